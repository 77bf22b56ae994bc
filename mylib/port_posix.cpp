#include "mylib/port.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __APPLE__
#include <dispatch/dispatch.h>
#include <mach-o/dyld.h>
#include <sys/event.h>
#else
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>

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

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

#ifdef __APPLE__
int exclusiveListenDescriptor(int listener) {
    return ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
}

namespace {
void changeEvent(int queue, uintptr_t ident, short filter, unsigned short flags,
                 unsigned int fflags) {
    struct kevent change;
    EV_SET(&change, ident, filter, flags, fflags, 0, nullptr);
    ::kevent(queue, &change, 1, nullptr, 0, nullptr);
}

// Waits on a kqueue; bit 1: the user event, bit 2: another one.
int waitQueue(int queue, int timeoutMs, int* otherIdent) {
    struct kevent got[4];
    struct timespec limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    const int n = ::kevent(queue, nullptr, 0, got, 4, timeoutMs < 0 ? nullptr : &limit);
    int seen = 0;
    for (int i = 0; i < n; ++i) {
        if (got[i].filter == EVFILT_USER) {
            seen |= 1;
        } else {
            seen |= 2;
            *otherIdent = static_cast<int>(got[i].ident);
        }
    }
    return seen;
}
}  // namespace

IdleWait::IdleWait(int listener)
    : m_handle(::kqueue()), m_readHandle(::kqueue()), m_listener(listener) {
    for (int queue : {m_handle, m_readHandle}) {
        if (queue >= 0) {
            ::fcntl(queue, F_SETFD, FD_CLOEXEC);
            changeEvent(queue, 0, EVFILT_USER, EV_ADD | EV_CLEAR, 0);
        }
    }
    startListening();
}

IdleWait::~IdleWait() {
    for (int queue : {m_handle, m_readHandle}) {
        if (queue >= 0) {
            ::close(queue);
        }
    }
}

IdleWait::Events IdleWait::wait(int timeoutMs) {
    Events events;
    int ident = -1;
    const int seen = waitQueue(m_handle, timeoutMs, &ident);
    events.woken = (seen & 1) != 0;
    events.listener = (seen & 2) != 0;
    return events;
}

bool IdleWait::waitReadable(int fd, int timeoutMs) {
    changeEvent(m_readHandle, static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD | EV_ONESHOT, 0);
    int ident = -1;
    const int seen = waitQueue(m_readHandle, timeoutMs, &ident);
    changeEvent(m_readHandle, static_cast<uintptr_t>(fd), EVFILT_READ, EV_DELETE, 0);
    if ((seen & 1) != 0) {
        wake();  // the wake is for the next wait as well
    }
    return (seen & 2) != 0;
}

void IdleWait::wake() {
    changeEvent(m_handle, 0, EVFILT_USER, 0, NOTE_TRIGGER);
    changeEvent(m_readHandle, 0, EVFILT_USER, 0, NOTE_TRIGGER);
}

void IdleWait::stopListening() {
    if (m_handle >= 0 && m_listener >= 0) {
        changeEvent(m_handle, static_cast<uintptr_t>(m_listener), EVFILT_READ, EV_DELETE, 0);
    }
}

void IdleWait::startListening() {
    if (m_handle >= 0 && m_listener >= 0) {
        changeEvent(m_handle, static_cast<uintptr_t>(m_listener), EVFILT_READ, EV_ADD, 0);
    }
}
#else
namespace {
// The epoll data of the sets' members: which one reported.
enum Member : uint64_t { kListener = 1, kWake = 2, kRead = 3 };

bool addToSet(int set, int fd, uint32_t events, Member member) {
    struct epoll_event event = {};
    event.events = events;
    event.data.u64 = member;
    return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) == 0;
}
}  // namespace

int exclusiveListenDescriptor(int listener) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set >= 0 && !addToSet(set, listener, EPOLLIN | EPOLLEXCLUSIVE, kListener)) {
        const int error = errno;
        ::close(set);
        errno = error;
        return -1;
    }
    return set;
}

IdleWait::IdleWait(int listener)
    : m_handle(::epoll_create1(EPOLL_CLOEXEC)),
      m_readHandle(::epoll_create1(EPOLL_CLOEXEC)),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_listener(listener) {
    if (m_wakeFd < 0 || m_handle < 0 || m_readHandle < 0 ||
        !addToSet(m_handle, m_wakeFd, EPOLLIN, kWake) ||
        !addToSet(m_readHandle, m_wakeFd, EPOLLIN, kWake)) {
        for (int* fd : {&m_handle, &m_readHandle}) {
            if (*fd >= 0) {
                ::close(*fd);
            }
            *fd = -1;
        }
        return;
    }
    startListening();
}

IdleWait::~IdleWait() {
    for (int fd : {m_handle, m_readHandle, m_wakeFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

IdleWait::Events IdleWait::wait(int timeoutMs) {
    Events events;
    if (!valid()) {
        if (timeoutMs >= 0) {
            ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        }
        return events;
    }
    struct epoll_event got[2];
    const int n = ::epoll_wait(m_handle, got, 2, timeoutMs);
    for (int i = 0; i < n; ++i) {
        if (got[i].data.u64 == kListener) {
            events.listener = true;
        } else {
            events.woken = true;
            uint64_t count = 0;
            while (::read(m_wakeFd, &count, sizeof(count)) < 0 && errno == EINTR) {
            }
        }
    }
    return events;
}

bool IdleWait::waitReadable(int fd, int timeoutMs) {
    if (!valid() || !addToSet(m_readHandle, fd, EPOLLIN | EPOLLRDHUP, kRead)) {
        return false;
    }
    struct epoll_event got[2];
    const int n = ::epoll_wait(m_readHandle, got, 2, timeoutMs);
    ::epoll_ctl(m_readHandle, EPOLL_CTL_DEL, fd, nullptr);
    bool readable = false;
    for (int i = 0; i < n; ++i) {
        readable = readable || got[i].data.u64 == kRead;
    }
    // A wake stays pending in the eventfd for the next wait.
    return readable;
}

void IdleWait::wake() {
    const uint64_t one = 1;
    while (::write(m_wakeFd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void IdleWait::stopListening() {
    if (m_handle >= 0 && m_listener >= 0) {
        ::epoll_ctl(m_handle, EPOLL_CTL_DEL, m_listener, nullptr);
    }
}

void IdleWait::startListening() {
    if (m_handle >= 0 && m_listener >= 0) {
        addToSet(m_handle, m_listener, EPOLLIN | EPOLLEXCLUSIVE, kListener);
    }
}
#endif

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

}  // namespace port
}  // namespace mylib
