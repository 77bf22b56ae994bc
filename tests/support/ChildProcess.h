// A program started by a test, owned by one object: killed and reaped when the
// object goes away, so no test leaves a process behind, and every wait for it
// has a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qir_test {

class ChildProcess {
public:
    struct Options {
        // The program and its arguments; a program name without '/' is looked
        // up on PATH (then /usr/sbin and /sbin).
        std::vector<std::string> argv;
        // Set in (or replacing the same names of) the test's own environment.
        std::vector<std::pair<std::string, std::string>> env;
        // The child's current directory; empty: the test's. A directory that
        // cannot be entered ends the child with status 126.
        std::string cwd;
        // Descriptors the child gets as standard input, output and error;
        // -1: the test's own.
        int stdinFd = -1;
        int stdoutFd = -1;
        int stderrFd = -1;
        // Standard output and error appended to this file (created if
        // missing) instead; empty: as stdoutFd and stderrFd say.
        std::string outputFile;
        // The child leads a session of its own, with its standard input (a
        // terminal) as the session's controlling terminal.
        bool terminalSession = false;
        // The child leads a process group of its own, and the kill on
        // destruction ends the whole group (a browser's helper processes).
        bool ownProcessGroup = false;
    };

    // Starts the program; throws std::runtime_error when it cannot be
    // started (no fork, no file to write to). A program that cannot be
    // executed ends with status 127.
    explicit ChildProcess(const Options& options);
    // As kill: nothing of the child, or of its group, outlives the object.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Waits at most limit for the child to end; its wait status (as waitpid
    // gives it), or nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running() { return !wait(std::chrono::milliseconds(0)).has_value(); }
    // The wait status once a wait has seen the end; nothing before.
    const std::optional<int>& status() const { return m_status; }
    // Sends SIGKILL to the child unless it has ended, and reaps it (waiting at
    // most ten seconds); with ownProcessGroup also to what is left of its
    // group, which may outlive its leader.
    void kill();

    // The exit code of a wait status, or nothing when the process was ended
    // by a signal.
    static std::optional<int> exitCode(int waitStatus);

private:
    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_ownGroup = false;
    std::optional<int> m_status;
};

}  // namespace qir_test
