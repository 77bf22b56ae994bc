// The platform layer: everything that differs between Linux and macOS lives
// behind these functions (port_posix.cpp), so no other file needs an #ifdef.
// It is also the one place that makes the system calls for sockets, signals,
// processes and limits, so each is written, and fixed, once. (The plug-in
// SDK's library links none of this: its one memory call is its own.)
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The options a listening socket's accepted sockets inherit: TCP keep-alive,
// no Nagle delay, and the buffer sizes when above 0.
void setListenerOptions(int listener, int sendBuffer, int receiveBuffer);

// New connections to a listening socket are refused from now on instead of
// waiting in its backlog (shutdown for reading, where the system allows it).
void refuseNewConnections(int listener);

// recv(2) without flags and send(2) with these flags on a socket, retried
// on EINTR; -1 with errno set as they set it.
ssize_t receive(int socket, void* buffer, size_t size);
ssize_t sendSome(int socket, const void* data, size_t size, int flags);
// Waits until a socket takes more bytes: 1, 0 after timeoutMs (-1: none), -1
// with errno on failure (EINTR included).
int waitWritable(int socket, int timeoutMs);
// Closes a descriptor; a negative one is left alone.
void closeDescriptor(int fd);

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
    bool valid() const;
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
    int m_handle = -1;  // the epoll set or kqueue with the listener
#ifdef __APPLE__
    int m_readHandle = -1;  // the kqueue for waitReadable (Linux polls instead)
#endif
    int m_wakeFd = -1;  // the eventfd (Linux), in the set and in waitReadable's poll
    int m_listener = -1;
};

// ---- Signals -----------------------------------------------------------------

// How a handler set by setSignalHandler behaves; combine with |.
enum SignalFlags : unsigned {
    kSignalPlain = 0,
    // A system call that the signal interrupts is restarted (SA_RESTART).
    kSignalRestart = 1u << 0,
    // The action goes back to the default on entry to the handler, so the
    // signal raised again from the handler takes its default action
    // (SA_RESETHAND).
    kSignalResetOnEntry = 1u << 1,
};

// Sets the action of signo to handler (a function, SIG_IGN or SIG_DFL); no
// other signal is blocked while the handler runs. False, with errno as
// sigaction sets it, when the system refuses. Call from any thread; the action
// is the process's.
bool setSignalHandler(int signo, void (*handler)(int), unsigned flags);

// Blocks these signals in the calling thread; every thread it starts later
// inherits the mask. Called by main before any thread exists, so that no
// thread but the one waiting in a SignalWait ever takes them. False, with
// errno set, when the system refuses.
bool blockSignals(const std::vector<int>& signals);
// Unblocks them in the calling thread.
bool unblockSignals(const std::vector<int>& signals);

// Where one thread takes signals that every thread blocks (see blockSignals):
// a signalfd on Linux, a kqueue with EVFILT_SIGNAL on macOS, each beside a
// wake-up of its own. wait belongs to the thread that takes the signals;
// interrupt may be called from any thread.
class SignalWait {
public:
    explicit SignalWait(const std::vector<int>& signals);
    ~SignalWait();
    SignalWait(const SignalWait&) = delete;
    SignalWait& operator=(const SignalWait&) = delete;

    // Whether the descriptors could be made; a failed one only reports -1.
    bool valid() const { return m_signals >= 0 && m_wake[0] >= 0; }
    // Sleeps until one of the signals is pending and takes it: its number.
    // 0 once interrupt has been called (and from then on); -1 when the wait
    // is not valid or fails.
    int wait();
    // Ends the current and every later wait; safe from any thread.
    void interrupt();

private:
    int m_signals = -1;        // the signalfd or the kqueue
    int m_wake[2] = {-1, -1};  // a pipe: interrupt writes, wait polls
};

// In a child between fork and exec (async-signal-safe): every signal's
// action back to the default and an empty signal mask, so that the program
// run starts as if the service had changed nothing.
void restoreDefaultSignals();

// ---- Descriptors -------------------------------------------------------------

enum class PipeWrite { Blocking, NonBlocking };

// Makes a pipe, ends[0] to read and ends[1] to write, both closed on exec.
// With PipeWrite::NonBlocking a write to a full pipe fails with EAGAIN instead
// of waiting (for a signal handler's self-pipe). False, with errno set and
// nothing open, when no pipe can be made. The caller closes both ends.
bool openPipe(int ends[2], PipeWrite write);

// Makes descriptor refer to what `to` refers to (dup2): redirectDescriptor(
// STDOUT_FILENO, STDERR_FILENO) sends what is written to standard output to
// standard error. False, with errno set, when the system refuses.
bool redirectDescriptor(int descriptor, int to);
// The same, with descriptor kept closed on exec (dup3 with O_CLOEXEC on
// Linux; dup2, then FD_CLOEXEC, elsewhere). Whoever writes to descriptor
// meanwhile (a signal handler, say) writes to the old file or to the new one,
// never to a closed or reused number.
bool replaceDescriptor(int descriptor, int to);

// Whether this descriptor is the stream systemd's journal reads: the
// "device:inode" of JOURNAL_STREAM names it (a unit with StandardOutput=journal
// sets it). False when the variable is missing or names another file, for
// instance once standard output was redirected elsewhere.
bool isJournalStream(int fd);

// ---- Limits ------------------------------------------------------------------

// The soft limit on the number of descriptors this process may hold open;
// nothing when there is no limit or the system cannot tell.
std::optional<unsigned long> openFileLimit();

// ---- Processes ---------------------------------------------------------------

// What runInChild and spawnAndWait are asked to do beside waiting.
struct ChildOptions {
    // When set, the child is given the write end of a pipe (for spawnAndWait
    // its standard output), and the parent hands each piece it reads from the
    // pipe to onOutput, in order, on the calling thread, until every copy of
    // the write end is closed; only then does it wait for the child.
    std::function<void(const char* data, size_t size)> onOutput;
    // With onOutput, the longest the parent reads before it kills the child
    // (SIGKILL); zero for no limit. Without onOutput there is no pipe to read,
    // the parent simply waits, and the limit is not used.
    std::chrono::milliseconds limit{0};
};

// How a child made by runInChild or spawnAndWait ended.
struct ChildOutcome {
    // False when no child was made (no pipe or no fork); errno says why.
    bool forked = false;
    // spawnAndWait only: the errno of a failed exec, 0 when the program ran.
    // A program that could not be executed is told apart from one that ran
    // and exited with any status, 127 included.
    int execError = 0;
    // The child was killed after the time limit.
    bool timedOut = false;
    // False when the child's status is not known: the system reaped the child
    // itself (SIGCHLD ignored), so exitStatus and signal say nothing.
    bool statusKnown = false;
    int exitStatus = -1;  // the status the child exited with, else -1
    int signal = 0;       // the signal that ended the child, else 0

    // The program (spawnAndWait) or the body (runInChild) ran.
    bool ran() const { return forked && execError == 0; }
};

// Forks; the child runs body and ends with _exit of what body returns (no exit
// handlers and no stdio flush of the parent's state run in it). The child
// starts with every signal's default action and an empty signal mask
// (restoreDefaultSignals), whatever the parent blocks, ignores or handles.
// body gets the write end of the output pipe, or -1 without options.onOutput.
// The parent returns once the child has ended. In a process with more than
// one thread the body may make async-signal-safe calls only; flush stdio
// before the call when the child writes to it, or buffered output is written
// twice. An exception that escapes body ends the child through std::terminate
// (SIGABRT).
ChildOutcome runInChild(const std::function<int(int outputFd)>& body,
                        const ChildOptions& options = ChildOptions());

// Runs the program argv[0] (looked up in PATH when it has no slash) with argv as
// its argument vector, no shell parsing anything, and waits for it; with
// options.onOutput the program's standard output is the pipe. Built on
// runInChild, safe to call from any thread of a threaded process.
ChildOutcome spawnAndWait(const std::vector<std::string>& argv,
                          const ChildOptions& options = ChildOptions());

// Starts the program argv[0] (a path) with argv as its argument vector and
// does not wait for it. Each pair of `descriptors` is (what, as): the child
// gets descriptor `what` of the caller as its descriptor `as` (without
// close-on-exec); every other descriptor from the lowest free one above the
// targets up is closed in the child (close_range on Linux), so that nothing
// of the caller (its listening socket, for one) reaches it. The child's pid,
// or -1 with errno set when no child was made. The caller reaps the child with
// waitForProcess. Built on runInChild's child side (the child starts with the
// default signal mask and actions), safe to call from any thread of a threaded
// process.
int startProcess(const std::vector<std::string>& argv,
                 const std::vector<std::pair<int, int>>& descriptors);
// Waits until the child pid (from startProcess) has ended and reaps it; how it
// ended. Retried on EINTR only.
ChildOutcome waitForProcess(int pid);
// Sends signo to the process pid; false with errno set when the system refuses.
bool signalProcess(int pid, int signo);
// The resident memory of the process pid in bytes; nothing when the system
// cannot tell (/proc/<pid>/statm on Linux, proc_pidinfo on macOS).
std::optional<size_t> residentBytes(int pid);
// A connected pair of stream sockets between this process and a child, both
// closed on exec. False, with errno set and nothing open, on failure.
bool openSocketPair(int ends[2]);

// Runs commandLine through the system's shell (/bin/sh -c) and returns what it
// wrote to its standard output, as popen would; empty when it cannot be
// started. Its standard error is the caller's, its exit status is not
// reported. Built on spawnAndWait: the shell starts with default signals.
std::string shellOutput(const std::string& commandLine);

// Calls handler whenever the process is ended through exit() (status: what
// exit was given, or -1 where the system does not tell) or quick_exit() (-1),
// before the exit handlers registered earlier; false when the system refuses.
// The handler may end the process itself (endProcessNow).
bool onProcessExit(void (*handler)(int status, bool quick));

// Ends the process at once with the status: no exit handler, no static
// destructor, no stdio flush (_exit).
[[noreturn]] void endProcessNow(int status);

// Runs commandLine through the system's shell (/bin/sh -c) and waits for it:
// -1 when no shell could be started or its status is unknown (SIGCHLD
// ignored), else the shell's wait status, as system(3) gives it. Built on
// spawnAndWait: the shell starts with default signals.
int runShell(const std::string& commandLine);

}  // namespace port
}  // namespace mylib
