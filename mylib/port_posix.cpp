#include "mylib/port.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <dispatch/dispatch.h>
#include <mach-o/dyld.h>
#else
#include <semaphore.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace mylib {
namespace port {

std::string executablePath() {
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size + 1, '\0');
    if (_NSGetExecutablePath(&buffer[0], &size) != 0) {
        return std::string();
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
#else
    // readlink does not say how long the target is; grow until it fits.
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", &buffer[0], buffer.size());
        if (n < 0) {
            return std::string();
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
#endif
}

long threadId() {
#ifdef __APPLE__
    uint64_t tid = 0;
    pthread_threadid_np(nullptr, &tid);
    return static_cast<long>(tid);
#else
    return static_cast<long>(static_cast<int32_t>(syscall(SYS_gettid)));
#endif
}

bool isPluginLibraryExtension(const std::string& ext) {
    if (ext.find("dylib") != std::string::npos) {
        return true;
    }
#ifdef __APPLE__
    return false;
#else
    // What every Linux build system names a shared library.
    return ext == ".so";
#endif
}

int acceptNonBlocking(int listener, struct sockaddr_storage* peer, socklen_t* length) {
#ifdef __linux__
    const int fd = ::accept4(listener, reinterpret_cast<struct sockaddr*>(peer), length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    const int fd = ::accept(listener, reinterpret_cast<struct sockaddr*>(peer), length);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
#endif
    return fd;
}

int sendNoSignalFlag() {
#ifdef MSG_NOSIGNAL
    return MSG_NOSIGNAL;
#else
    return 0;
#endif
}

int sendMoreFlag() {
#ifdef MSG_MORE
    return MSG_MORE;
#else
    return 0;
#endif
}

#ifdef __APPLE__
Semaphore::Semaphore() : m_handle(dispatch_semaphore_create(0)) {}

Semaphore::~Semaphore() {
    dispatch_release(static_cast<dispatch_semaphore_t>(m_handle));
}

void Semaphore::post() {
    dispatch_semaphore_signal(static_cast<dispatch_semaphore_t>(m_handle));
}

void Semaphore::wait() {
    dispatch_semaphore_wait(static_cast<dispatch_semaphore_t>(m_handle), DISPATCH_TIME_FOREVER);
}
#else
Semaphore::Semaphore() : m_handle(new sem_t) {
    sem_init(static_cast<sem_t*>(m_handle), 0, 0);
}

Semaphore::~Semaphore() {
    sem_destroy(static_cast<sem_t*>(m_handle));
    delete static_cast<sem_t*>(m_handle);
}

void Semaphore::post() {
    sem_post(static_cast<sem_t*>(m_handle));
}

void Semaphore::wait() {
    while (sem_wait(static_cast<sem_t*>(m_handle)) != 0 && errno == EINTR) {
    }
}
#endif

bool setSignalHandler(int signo, void (*handler)(int), unsigned flags) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    action.sa_flags = ((flags & kSignalRestart) != 0 ? SA_RESTART : 0) |
                      ((flags & kSignalResetOnEntry) != 0 ? SA_RESETHAND : 0);
    sigemptyset(&action.sa_mask);
    return sigaction(signo, &action, nullptr) == 0;
}

bool openPipe(int ends[2], PipeWrite write) {
#ifdef __APPLE__
    // No pipe2 here: close-on-exec is set right after, which leaves a moment in
    // which another thread's fork and exec can inherit the ends.
    if (::pipe(ends) != 0) {
        return false;
    }
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
#endif
    if (write == PipeWrite::NonBlocking) {
        ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    }
    return true;
}

bool redirectDescriptor(int descriptor, int to) {
    int rc;
    while ((rc = ::dup2(to, descriptor)) < 0 && errno == EINTR) {
    }
    return rc >= 0;
}

std::optional<unsigned long> openFileLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace port
}  // namespace mylib
