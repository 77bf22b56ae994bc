#include "mylib/port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/event.h>
#else
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mylib {
namespace port {

std::string executablePath() {
#ifdef __APPLE__
    // With size 0 the first call fails on purpose and only stores the size that is needed.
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
        // readlink cuts a long target silently and adds no terminator, so a result that fills the
        // buffer counts as cut: a path of exactly 256 bytes is read again with 512.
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

// "dylib" may stand anywhere in the extension, so ".dylib2" passes, while ".so" must match
// exactly, case included.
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
    // Both flags are set by the accept itself, so another thread's fork and exec cannot inherit
    // the socket in between.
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

// Call it before connections are accepted, as a socket takes over the options its listener has at
// that moment. A size of 0 or less leaves the system's default in place.
void setListenerOptions(int listener, int sendBuffer, int receiveBuffer) {
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    if (sendBuffer > 0) {
        ::setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    }
    if (receiveBuffer > 0) {
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void refuseNewConnections(int listener) {
    ::shutdown(listener, SHUT_RD);
}

// Only EINTR is retried. EAGAIN on a non-blocking socket goes back to the caller, and 0 means that
// the peer has finished sending.
ssize_t receive(int socket, void* buffer, size_t size) {
    ssize_t n;
    do {
        n = ::recv(socket, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// May take fewer than size bytes; the caller has to send the rest.
ssize_t sendSome(int socket, const void* data, size_t size, int flags) {
    ssize_t n;
    do {
        n = ::send(socket, data, size, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

int waitWritable(int socket, int timeoutMs) {
    // poll reports errors and hang-ups unasked, so 1 can also mean a broken connection; the next
    // send then gives the reason.
    struct pollfd p = {socket, POLLOUT, 0};
    return ::poll(&p, 1, timeoutMs);
}

void closeDescriptor(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool setNonBlocking(int fd) {
    // The present flags are read first, so that setting O_NONBLOCK does not clear the others.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

#ifdef __APPLE__
int exclusiveListenDescriptor(int listener) {
    return ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
}

namespace {
// Applies one change and fetches no events. A failure is dropped, so deleting a registration that
// has already gone does no harm.
void changeEvent(int queue, uintptr_t ident, short filter, unsigned short flags,
                 unsigned int fflags) {
    struct kevent change;
    EV_SET(&change, ident, filter, flags, fflags, 0, nullptr);
    ::kevent(queue, &change, 1, nullptr, 0, nullptr);
}

// Waits on a kqueue; bit 1: the user event, bit 2: another one.
int waitQueue(int queue, int timeoutMs, int* otherIdent) {
    struct kevent got[4];
    // 1500 ms becomes 1 s and 500,000,000 ns. For a negative time-out the value is not used:
    // kevent gets a null pointer and waits without limit.
    struct timespec limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    const int n = ::kevent(queue, nullptr, 0, got, 4, timeoutMs < 0 ? nullptr : &limit);
    int seen = 0;
    // After a failed or interrupted kevent n is -1, the loop is skipped, and the result looks like
    // a time-out.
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
            // EV_CLEAR resets the user event once it has been reported, so several wakes before a
            // wait are reported as one.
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

bool IdleWait::valid() const {
    return m_handle >= 0 && m_readHandle >= 0;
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
    // After a time-out or a wake the one-shot event has not fired and would still be registered,
    // so it is deleted here.
    changeEvent(m_readHandle, static_cast<uintptr_t>(fd), EVFILT_READ, EV_DELETE, 0);
    if ((seen & 1) != 0) {
        wake();  // the wake is for the next wait as well
    }
    return (seen & 2) != 0;
}

void IdleWait::wake() {
    // Each queue has its own user event, and the sleeper may be in either, so both are triggered.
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

// The tag, not the descriptor, is stored with the registration, so a reported event tells directly
// which member it came from.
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
        // close may change errno, so the reason of the failed registration is saved across it.
        const int error = errno;
        ::close(set);
        errno = error;
        return -1;
    }
    return set;
}

IdleWait::IdleWait(int listener)
    : m_handle(::epoll_create1(EPOLL_CLOEXEC)),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_listener(listener) {
    if (m_wakeFd < 0 || m_handle < 0 || !addToSet(m_handle, m_wakeFd, EPOLLIN, kWake)) {
        if (m_handle >= 0) {
            ::close(m_handle);
        }
        m_handle = -1;
        return;
    }
    startListening();
}

IdleWait::~IdleWait() {
    for (int fd : {m_handle, m_wakeFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool IdleWait::valid() const {
    return m_handle >= 0;
}

IdleWait::Events IdleWait::wait(int timeoutMs) {
    Events events;
    // A finite time-out is still slept through, so that a caller looping with one does not spin.
    if (!valid()) {
        if (timeoutMs >= 0) {
            ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        }
        return events;
    }
    // Two entries are enough: the set holds at most the listener and the eventfd.
    struct epoll_event got[2];
    const int n = ::epoll_wait(m_handle, got, 2, timeoutMs);
    for (int i = 0; i < n; ++i) {
        if (got[i].data.u64 == kListener) {
            events.listener = true;
        } else {
            events.woken = true;
            uint64_t count = 0;
            // Reading sets the eventfd's counter back to 0; left unread, it would end every later
            // wait at once. Three wakes before a wait leave a count of 3, read in one go and
            // reported as one.
            while (::read(m_wakeFd, &count, sizeof(count)) < 0 && errno == EINTR) {
            }
        }
    }
    return events;
}

bool IdleWait::waitReadable(int fd, int timeoutMs) {
    if (!valid()) {
        return false;
    }
    // One poll of the connection and the wake, where a set would take three
    // calls (add, wait, delete) for the one wait.
    struct pollfd watched[2] = {{fd, POLLIN | POLLRDHUP, 0}, {m_wakeFd, POLLIN, 0}};
    if (::poll(watched, 2, timeoutMs) <= 0) {
        return false;
    }
    // A wake stays pending in the eventfd for the next wait.
    return watched[0].revents != 0;
}

void IdleWait::wake() {
    // One write reaches both sets, since both watch the same eventfd. EAGAIN would mean a full
    // counter, so a wake is already pending and nothing is lost.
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
        // EPOLLEXCLUSIVE can be given only when a descriptor is added, not when a registration is
        // modified, so pausing and resuming is a delete and a new add.
        addToSet(m_handle, m_listener, EPOLLIN | EPOLLEXCLUSIVE, kListener);
    }
}
#endif

bool setSignalHandler(int signo, void (*handler)(int), unsigned flags) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    action.sa_flags = ((flags & kSignalRestart) != 0 ? SA_RESTART : 0) |
                      ((flags & kSignalResetOnEntry) != 0 ? SA_RESETHAND : 0);
    // The signal itself is still held back while its handler runs, because SA_NODEFER is not set;
    // raised again there, it arrives when the handler returns.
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
    // Only the write end changes; a read from an empty pipe still waits.
    if (write == PipeWrite::NonBlocking) {
        ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    }
    return true;
}

namespace {
bool changeMask(int how, const std::vector<int>& signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : signals) {
        sigaddset(&set, signo);
    }
    const int rc = ::pthread_sigmask(how, &set, nullptr);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    return true;
}
}  // namespace

bool blockSignals(const std::vector<int>& signals) {
    return changeMask(SIG_BLOCK, signals);
}

bool unblockSignals(const std::vector<int>& signals) {
    return changeMask(SIG_UNBLOCK, signals);
}

SignalWait::SignalWait(const std::vector<int>& signals) {
    if (!openPipe(m_wake, PipeWrite::NonBlocking)) {
        m_wake[0] = m_wake[1] = -1;
        return;
    }
#ifdef __APPLE__
    // The signals stay blocked and pending; the queue notes each delivery
    // attempt all the same.
    m_signals = ::kqueue();
    if (m_signals >= 0) {
        ::fcntl(m_signals, F_SETFD, FD_CLOEXEC);
        for (const int signo : signals) {
            changeEvent(m_signals, static_cast<uintptr_t>(signo), EVFILT_SIGNAL, EV_ADD, 0);
        }
    }
#else
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : signals) {
        sigaddset(&set, signo);
    }
    m_signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
#endif
}

SignalWait::~SignalWait() {
    for (int fd : {m_signals, m_wake[0], m_wake[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

int SignalWait::wait() {
    if (!valid()) {
        return -1;
    }
    for (;;) {
        struct pollfd p[2] = {{m_wake[0], POLLIN, 0}, {m_signals, POLLIN, 0}};
        const int ready = ::poll(p, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            return 0;  // the byte stays, so every later wait ends as well
        }
        if ((p[1].revents & POLLIN) == 0) {
            continue;
        }
#ifdef __APPLE__
        struct kevent got;
        const struct timespec none = {0, 0};
        if (::kevent(m_signals, nullptr, 0, &got, 1, &none) == 1 && got.filter == EVFILT_SIGNAL) {
            const int signo = static_cast<int>(got.ident);
            // Taken off the pending set as well, as a signalfd read does; only
            // while it is pending, for sigwait would wait otherwise.
            sigset_t pending;
            if (::sigpending(&pending) == 0 && sigismember(&pending, signo) == 1) {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, signo);
                int taken = 0;
                ::sigwait(&one, &taken);
            }
            return signo;
        }
#else
        struct signalfd_siginfo info;
        const ssize_t n = ::read(m_signals, &info, sizeof(info));
        if (n == static_cast<ssize_t>(sizeof(info))) {
            return static_cast<int>(info.ssi_signo);
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return -1;
        }
#endif
    }
}

void SignalWait::interrupt() {
    if (m_wake[1] < 0) {
        return;
    }
    const char byte = 'Q';
    while (::write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

void restoreDefaultSignals() {
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction current;
        if (::sigaction(signo, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) {
            struct sigaction byDefault;
            std::memset(&byDefault, 0, sizeof(byDefault));
            byDefault.sa_handler = SIG_DFL;
            sigemptyset(&byDefault.sa_mask);
            ::sigaction(signo, &byDefault, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

bool redirectDescriptor(int descriptor, int to) {
    int rc;
    // dup2 takes the source first, the reverse of this function's parameters. The new descriptor
    // has close-on-exec off, which spawnAndWait relies on, except when both numbers are equal and
    // dup2 does nothing.
    while ((rc = ::dup2(to, descriptor)) < 0 && errno == EINTR) {
    }
    return rc >= 0;
}

bool replaceDescriptor(int descriptor, int to) {
    int rc;
#ifdef __APPLE__
    while ((rc = ::dup2(to, descriptor)) < 0 && errno == EINTR) {
    }
    if (rc >= 0) {
        ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    }
#else
    while ((rc = ::dup3(to, descriptor, O_CLOEXEC)) < 0 && errno == EINTR) {
    }
#endif
    return rc >= 0;
}

bool isJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) {
        return false;
    }
    struct stat st;
    return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

std::optional<unsigned long> openFileLimit() {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}

namespace {

// The two ends of a pipe, each closed when it goes out of scope unless closed
// before. Used on the parent's side only; the child leaves by _exit.
struct PipeEnds {
    int fd[2] = {-1, -1};

    PipeEnds() = default;
    PipeEnds(const PipeEnds&) = delete;
    PipeEnds& operator=(const PipeEnds&) = delete;
    ~PipeEnds() {
        // A caller reads errno after a failed fork, when this destructor has already run, so the
        // closes must not change it.
        const int savedErrno = errno;
        closeEnd(0);
        closeEnd(1);
        errno = savedErrno;
    }
    void closeEnd(int i) {
        if (fd[i] >= 0) {
            ::close(fd[i]);
            // With -1 stored, a second call does nothing, rather than closing a number that may by
            // then belong to another file.
            fd[i] = -1;
        }
    }
};

// The child's whole life, for every child this process makes: the service's
// signal mask and actions are its own, not the child's, so the child starts
// with the defaults; an exception that escapes body ends it through
// std::terminate (SIGABRT), never in the caller's code of the parent's copy.
[[noreturn]] void childMain(const std::function<int(int)>& body, int outputFd) noexcept {
    restoreDefaultSignals();
    ::_exit(body(outputFd));
}

// Hands what the child writes to onOutput until every copy of the write end is
// closed. False when the limit passed first; the child is then killed.
bool readOutput(int fd, pid_t pid, const ChildOptions& options) {
    const bool limited = options.limit.count() > 0;
    // One deadline covers the whole reading, including the time spent in onOutput; new output does
    // not extend it.
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    char buffer[4096];
    for (;;) {
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(pid, SIGKILL);
                return false;
            }
            struct pollfd p = {fd, POLLIN, 0};
            // poll takes an int, so a limit of 30 days (2,592,000,000 ms) is first cut to
            // 2,147,483,647; when that runs out, the loop computes the rest and polls again.
            const int ready =
                ::poll(&p, 1, static_cast<int>(left.count() < INT_MAX ? left.count() : INT_MAX));
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                continue;  // the deadline is checked above
            }
        }
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // 0 means that the last write end is closed. A read error also ends the reading as if the
        // output were complete.
        if (n <= 0) {
            return true;
        }
        options.onOutput(buffer, static_cast<size_t>(n));
    }
}

// Waits for the child, retried only on EINTR: ECHILD means the system has
// reaped the child itself (SIGCHLD ignored), and its status is then unknown.
void waitForChild(pid_t pid, ChildOutcome& outcome) {
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid) {
        return;
    }
    outcome.statusKnown = true;
    // Stopped children are not asked for, so a reaped child has either exited or been killed by a
    // signal. One killed at the time limit normally shows signal 9 and exitStatus -1.
    if (WIFEXITED(status)) {
        outcome.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
}

}  // namespace

ChildOutcome runInChild(const std::function<int(int outputFd)>& body, const ChildOptions& options) {
    ChildOutcome outcome;
    const bool reading = static_cast<bool>(options.onOutput);
    // Without onOutput both ends stay -1, and that is what body then receives.
    PipeEnds output;
    if (reading && !openPipe(output.fd, PipeWrite::Blocking)) {
        return outcome;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return outcome;
    }
    if (pid == 0) {
        if (reading) {
            ::close(output.fd[0]);
        }
        childMain(body, output.fd[1]);
    }
    outcome.forked = true;
    if (reading) {
        // The parent's own copy of the write end has to go first, or the read would never reach
        // the end of the output.
        output.closeEnd(1);
        try {
            outcome.timedOut = !readOutput(output.fd[0], pid, options);
        } catch (...) {
            // onOutput threw: the child is not left running or unreaped.
            ::kill(pid, SIGKILL);
            waitForChild(pid, outcome);
            throw;
        }
        // After a time-out, programs the child started may still hold the write end; with the read
        // end closed their writes fail instead of blocking on a full pipe.
        output.closeEnd(0);
    }
    waitForChild(pid, outcome);
    return outcome;
}

ChildOutcome spawnAndWait(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) {
        errno = EINVAL;
        return ChildOutcome();
    }
    // Prepared before fork: the child of a threaded process may only make
    // async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        // The pointers refer to argv's own strings, which stay alive because the call returns only
        // after the child has been dealt with.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // Whether exec succeeded is learnt from a close-on-exec pipe rather than
    // from the exit status, which is not known when SIGCHLD is ignored and
    // which the program itself may set to anything.
    PipeEnds execFailed;
    if (!openPipe(execFailed.fd, PipeWrite::Blocking)) {
        return ChildOutcome();
    }
    const int failedRead = execFailed.fd[0];
    const int failedWrite = execFailed.fd[1];
    ChildOutcome outcome = runInChild(
        [&](int outputFd) {
            ::close(failedRead);
            // If the write end itself has number 1, dup2 would do nothing and leave close-on-exec
            // set, so the exec would close the output; the flag is cleared instead.
            if (outputFd >= 0) {
                // The pipe becomes standard output without close-on-exec; the
                // original descriptor is closed by the exec.
                const bool moved = outputFd == STDOUT_FILENO
                                       ? ::fcntl(outputFd, F_SETFD, 0) == 0
                                       : redirectDescriptor(STDOUT_FILENO, outputFd);
                if (!moved) {
                    const int reason = errno;
                    ssize_t ignored = ::write(failedWrite, &reason, sizeof(reason));
                    (void)ignored;
                    return 127;
                }
            }
            ::execvp(args[0], args.data());
            // Reached only when the exec failed. errno is saved before the write can change it,
            // and an int is small enough to go into the empty pipe whole, without blocking.
            const int reason = errno;
            ssize_t ignored = ::write(failedWrite, &reason, sizeof(reason));
            (void)ignored;
            return 127;
        },
        options);
    if (!outcome.forked) {
        return outcome;
    }
    // With the parent's copy closed, the read ends once the child's copy is
    // closed too: by the exec, or by the child's end (which runInChild has
    // waited for, unless the system reaps children itself).
    execFailed.closeEnd(1);
    int reason = 0;
    ssize_t n;
    while ((n = ::read(failedRead, &reason, sizeof(reason))) < 0 && errno == EINTR) {
    }
    // No bytes means that the write end closed without a report. For a program that is not found,
    // the int ENOENT (2) arrives and becomes execError; a reported 0 is turned into EIO, so that
    // it still counts as a failure.
    if (n != 0) {
        outcome.execError = n > 0 && reason != 0 ? reason : (n < 0 ? errno : EIO);
    }
    return outcome;
}

int startProcess(const std::vector<std::string>& argv,
                 const std::vector<std::pair<int, int>>& descriptors) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Prepared before fork: the child of a threaded process may only make
    // async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const std::function<int(int)> body = [&](int) {
        // First every source is moved above the targets' range, so that no
        // dup2 overwrites a source that a later pair still needs.
        int moved[16];
        const size_t count = descriptors.size() < 16 ? descriptors.size() : 16;
        for (size_t i = 0; i < count; ++i) {
            moved[i] = ::fcntl(descriptors[i].first, F_DUPFD, 64);
            if (moved[i] < 0) {
                return 127;
            }
        }
        int firstFree = 3;
        for (size_t i = 0; i < count; ++i) {
            if (::dup2(moved[i], descriptors[i].second) < 0) {
                return 127;
            }
            ::close(moved[i]);
            if (descriptors[i].second >= firstFree) {
                firstFree = descriptors[i].second + 1;
            }
        }
#ifdef __APPLE__
        for (int fd = firstFree, last = ::getdtablesize(); fd < last; ++fd) {
            ::close(fd);
        }
#else
        ::close_range(static_cast<unsigned>(firstFree), ~0u, 0);
#endif
        ::execv(args[0], args.data());
        return 127;
    };
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        childMain(body, -1);
    }
    return static_cast<int>(pid);
}

ChildOutcome waitForProcess(int pid) {
    ChildOutcome outcome;
    outcome.forked = true;
    waitForChild(static_cast<pid_t>(pid), outcome);
    return outcome;
}

bool signalProcess(int pid, int signo) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), signo) == 0;
}

std::optional<size_t> residentBytes(int pid) {
#ifdef __APPLE__
    struct proc_taskinfo info;
    if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof(info)) != sizeof(info)) {
        return std::nullopt;
    }
    return static_cast<size_t>(info.pti_resident_size);
#else
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/statm", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char text[128];
    ssize_t n;
    while ((n = ::read(fd, text, sizeof(text) - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) {
        return std::nullopt;
    }
    text[n] = '\0';
    unsigned long long sizePages = 0;
    unsigned long long residentPages = 0;
    if (std::sscanf(text, "%llu %llu", &sizePages, &residentPages) != 2) {
        return std::nullopt;
    }
    return static_cast<size_t>(residentPages *
                               static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)));
#endif
}

bool openSocketPair(int ends[2]) {
#ifdef __APPLE__
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        const int noSigPipe = 1;
        ::setsockopt(ends[i], SOL_SOCKET, SO_NOSIGPIPE, &noSigPipe, sizeof(noSigPipe));
        if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
            const int saved = errno;
            ::close(ends[0]);
            ::close(ends[1]);
            errno = saved;
            return false;
        }
    }
    return true;
#else
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
#endif
}

// Both run the shell as a child of spawnAndWait rather than through popen or
// system, so that it starts with the default signal mask and actions as every
// other child does (both of those hand the caller's mask on).
std::string shellOutput(const std::string& commandLine) {
    std::string output;
    ChildOptions options;
    options.onOutput = [&output](const char* data, size_t size) { output.append(data, size); };
    spawnAndWait({"/bin/sh", "-c", commandLine}, options);
    return output;
}

int runShell(const std::string& commandLine) {
    const ChildOutcome outcome = spawnAndWait({"/bin/sh", "-c", commandLine});
    if (!outcome.forked || !outcome.statusKnown) {
        return -1;
    }
    // The wait status system(3) gives: a shell that cannot be run exits 127;
    // the exit status in the second byte, or the signal in the first.
    if (outcome.execError != 0) {
        return 127 << 8;
    }
    if (outcome.signal != 0) {
        return outcome.signal;
    }
    return (outcome.exitStatus & 0xff) << 8;
}

}  // namespace port
}  // namespace mylib

namespace mylib {
namespace port {

namespace {

// Set before the first registration; read by the process's exit.
std::atomic<void (*)(int, bool)> s_exitHandler{nullptr};

#ifndef __APPLE__
void onExitWithStatus(int status, void*) {
    s_exitHandler.load()(status, false);
}
#else
void onExitUnknown() {
    s_exitHandler.load()(-1, false);
}
#endif

void onQuickExit() {
    s_exitHandler.load()(-1, true);
}

}  // namespace

bool onProcessExit(void (*handler)(int status, bool quick)) {
    s_exitHandler.store(handler);
#ifndef __APPLE__
    // glibc's on_exit hands the handler exit's status.
    const bool normal = ::on_exit(onExitWithStatus, nullptr) == 0;
#else
    const bool normal = std::atexit(onExitUnknown) == 0;
#endif
    return normal && std::at_quick_exit(onQuickExit) == 0;
}

void endProcessNow(int status) {
    ::_exit(status);
}

}  // namespace port
}  // namespace mylib
