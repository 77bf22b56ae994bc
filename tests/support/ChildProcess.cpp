/*
 * Starts a program with fork and execve and follows it through a pidfd, so that waiting for its
 * end can have a time limit. The constructor prepares arguments, environment and descriptors in
 * the parent; the child only puts them in place. wait polls the pidfd, reaps the child and keeps
 * the status in m_status, which later waits return and which tells kill that the pid is gone. The
 * destructor goes through kill, and kill through wait.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qir_test {

namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The program's path: as given when it names a directory, else the first
// executable of that name on PATH, /usr/sbin or /sbin (as given when none).
std::string findProgram(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    const std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start < dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        // Empty entries are skipped, not read as the current directory. With PATH unset the list
        // is :/usr/sbin:/sbin, whose first entry has start 0 and end 0, and the search goes on at
        // 1.
        if (end > start) {
            const std::string candidate = dirs.substr(start, end - start) + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return program;
}

// The test's environment with the given names set to the given values.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // An inherited entry is left out when env sets its name: with LANG in env, LANG=C is
        // dropped here and the new value appended below.
        if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; }))
            entries.push_back(entry);
    }
    for (const auto& [name, value] : env)
        entries.push_back(name + "=" + value);
    return entries;
}

// The pointers lead into the strings' own buffers, so the vector must stay alive and unchanged
// until execve; the closing null ends the list, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// In the child: makes fd the descriptor target, open across exec.
void giveAs(int fd, int target) {
    if (fd < 0)
        return;
    // dup2 of a descriptor onto itself does nothing and would leave a close-on-exec flag set, so
    // the flag is cleared; a real dup2 copy starts without it.
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) : m_ownGroup(options.ownProcessGroup) {
    if (options.argv.empty())
        throw std::invalid_argument("ChildProcess: no program given");
    // Everything the child needs is made before the fork: the test has other
    // threads, so after it the child makes only async-signal-safe calls.
    std::vector<std::string> argStore = options.argv;
    argStore[0] = findProgram(argStore[0]);
    std::vector<char*> argv = pointers(argStore);
    std::vector<std::string> envStore = environment(options.env);
    std::vector<char*> envp = pointers(envStore);
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    int outFd = options.stdoutFd;
    int errFd = options.stderrFd;
    int fileFd = -1;
    if (!options.outputFile.empty()) {
        fileFd =
            ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fileFd < 0)
            throw systemError("open " + options.outputFile);
        outFd = errFd = fileFd;
    }

    m_pid = ::fork();
    if (m_pid == 0) {
        if (options.terminalSession)
            ::setsid();
        if (options.ownProcessGroup)
            ::setpgid(0, 0);
        giveAs(options.stdinFd, 0);
        giveAs(outFd, 1);
        giveAs(errFd, 2);
        // Needs the setsid above, as only a session leader can take a controlling terminal, and
        // standard input already in place, as descriptor 0 is the terminal meant.
        if (options.terminalSession)
            ::ioctl(0, TIOCSCTTY, 0);
        if (cwd && ::chdir(cwd) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Closing the file may change errno, so the value from fork is kept for the error below.
    const int forkErrno = errno;
    if (fileFd >= 0)
        ::close(fileFd);
    if (m_pid < 0) {
        errno = forkErrno;
        throw systemError("fork");
    }
    // Also here, so that a kill of the group right after the start reaches
    // the child even before it ran.
    if (options.ownProcessGroup)
        ::setpgid(m_pid, m_pid);
    m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    if (m_pidfd < 0) {
        // The destructor doesn't run for a constructor that throws, so the child is killed and
        // reaped here. The error is made first, while errno is still that of pidfd_open.
        const std::runtime_error error = systemError("pidfd_open");
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw error;
    }
}

ChildProcess::~ChildProcess() {
    // wait can throw, and an exception leaving the destructor would end the test program.
    try {
        kill();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[ ChildProcess ] process %d not reaped: %s\n",
                     static_cast<int>(m_pid), e.what());
    }
    ::close(m_pidfd);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (m_status)
        return m_status;
    struct pollfd p = {m_pidfd, POLLIN, 0};
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamped at 0 because a negative timeout makes poll block without end. After an
        // interruption only the rest is waited for: of 100 ms, about 70 if the signal came after
        // 30.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready > 0)
            break;
        if (ready == 0)
            return std::nullopt;
        if (errno != EINTR)
            throw systemError("poll pidfd");
    }
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw systemError("waitpid");
    }
    m_status = status;
    return m_status;
}

void ChildProcess::kill() {
    // The group may outlive its leader (a browser's helpers).
    if (m_ownGroup)
        ::kill(-m_pid, SIGKILL);
    // Once reaped, the pid may belong to another process, so it gets no signal.
    if (m_status)
        return;
    ::kill(m_pid, SIGKILL);
    if (!wait(std::chrono::seconds(10)))
        std::fprintf(stderr, "[ ChildProcess ] process %d did not end after SIGKILL\n",
                     static_cast<int>(m_pid));
}

std::optional<int> ChildProcess::exitCode(int waitStatus) {
    // On Linux a program that exits with 3 has wait status 0x0300 and gives 3; one ended by
    // SIGKILL has 9 and gives nothing.
    if (!WIFEXITED(waitStatus))
        return std::nullopt;
    return WEXITSTATUS(waitStatus);
}

}  // namespace qir_test
