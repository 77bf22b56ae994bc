// The platform layer: everything that differs between Linux and macOS lives
// behind these functions (port_posix.cpp), so no other file needs an #ifdef.
#pragma once

#include <sys/socket.h>

#include <string>

namespace mylib {
namespace port {

// The running executable's full path, of any length; empty when the system
// cannot tell. Linux reads /proc/self/exe, macOS asks _NSGetExecutablePath.
std::string executablePath();

// The kernel's id of the calling thread (gettid on Linux,
// pthread_threadid_np on macOS).
long threadId();

// Whether a file with this extension (dot included, as extractionFileExt gives
// it) is a plug-in library: one whose extension contains "dylib", and on Linux
// also exactly ".so".
bool isPluginLibraryExtension(const std::string& ext);

// Accepts one connection on a listening socket; the new socket is
// non-blocking and closed on exec (accept4 on Linux, accept + fcntl elsewhere).
// -1 with errno as accept sets it.
int acceptNonBlocking(int listener, struct sockaddr_storage* peer, socklen_t* length);

// The send(2) flag that keeps a write to a closed peer from raising SIGPIPE,
// where the system has one (0 elsewhere; the service ignores SIGPIPE anyway).
int sendNoSignalFlag();

// The send(2) flag that lets the last partial segment of a write wait for the
// next write or for the socket's shutdown, so that a closing answer and its FIN
// leave in one segment (MSG_MORE on Linux; 0 where the system has none). The
// kernel sends what waits after about 200 ms in any case.
int sendMoreFlag();

// A counting semaphore between the threads of one process: post from any
// thread, wait on the thread that sleeps. Unlike a condition variable, waking
// costs neither side a lock (sem_t on Linux, a dispatch semaphore on macOS).
// Makes a descriptor non-blocking; false with errno set on failure.
bool setNonBlocking(int fd);

// A descriptor that becomes readable when a connection waits on `listener`,
// for an event loop that can only wait on descriptors (Boost.Asio's). On Linux
// an epoll set holding the listener with EPOLLEXCLUSIVE, so that a connection
// wakes one waiter, not every one; elsewhere a duplicate of the listener.
// -1 with errno set on failure; the caller closes it.
int exclusiveListenDescriptor(int listener);

// Where a worker thread sleeps while it has nothing to do: until a connection
// waits on the listening socket (if it listens), until another thread wakes
// it, or until a time-out. On Linux an epoll set with the listener added
// EPOLLEXCLUSIVE and an eventfd, so that a connection wakes exactly one worker
// that sleeps here, the first registered first; on macOS a kqueue with a user
// event (every sleeping worker wakes). wait and waitReadable belong to the
// thread that sleeps here; wake and stopListening may be called from any
// thread.
class IdleWait {
public:
    struct Events {
        bool listener = false;  // a connection may wait on the listening socket
        bool woken = false;     // wake was called since the last wait
    };
    // listener < 0: wakes only for wake.
    explicit IdleWait(int listener);
    ~IdleWait();
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

    // Whether the sets could be made; failed ones report nothing but time-outs.
    bool valid() const { return m_handle >= 0 && m_readHandle >= 0; }
    // Sleeps until an event or timeoutMs (-1: no time-out) has passed.
    Events wait(int timeoutMs);
    // Sleeps until `fd` has data (or has ended): true; false after timeoutMs
    // or a wake. Meanwhile this waiter does not count as one that sleeps on
    // the listener, so a connection goes to another.
    bool waitReadable(int fd, int timeoutMs);
    void wake();
    // The listener no longer wakes this waiter; startListening undoes it (and
    // puts this waiter behind all others registered on the listener).
    void stopListening();
    void startListening();

private:
    int m_handle = -1;      // the epoll set or kqueue with the listener
    int m_readHandle = -1;  // the one for waitReadable
    int m_wakeFd = -1;      // the eventfd (Linux), in both sets
    int m_listener = -1;
};

class Semaphore {
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post();
    // Sleeps until the count is above zero, then lowers it.
    void wait();

private:
    void* m_handle;
};

}  // namespace port
}  // namespace mylib
