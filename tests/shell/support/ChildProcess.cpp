/*
 * Starts a program with fork() and execve() and follows it through two descriptors: the read end
 * of a pipe that carries its output, and a process descriptor that becomes readable when it ends.
 * readSome() and drain() move the pipe's contents into output_ and set outFd_ to -1 at the end of
 * output. reap() alone calls waitpid() and sets exited_, and once that is set the pid is no longer
 * signalled.
 */
#include "tests/shell/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace shelltest {

namespace {

// Splits each entry at its first '=', so "A=b=c" gives the name A and the value "b=c"; entries
// without one are dropped. Overrides replace inherited values of the same name.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [key, value] : overrides) {
        merged[key] = value;
    }
    std::vector<std::string> result;
    for (const auto& [key, value] : merged) {
        result.push_back(key + "=" + value);
    }
    return result;
}

// Returns -1 where the headers or the running kernel lack the call; waitForExit() then has only
// the pipe to go by.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, Options options) {
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray write end
    // there would hold back the end of output. The copies made by dup2() do not inherit the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> args;
    args.push_back(program);
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    const std::vector<std::string> env = mergedEnvironment(options.environment);
    // Everything the child needs is prepared before fork().
    std::vector<char*> argv;
    // argv and envp point into the strings of args and env, which must therefore stay unchanged
    // until execve().
    for (auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(devNull, STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        dup2(options.captureStderr ? fds[1] : devNull, STDERR_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        // A program that cannot be executed thus shows up as exit status 127. _exit() skips the
        // exit handlers and buffered output copied from the parent.
        _exit(127);
    }
    // While the parent holds a write end, read() never reports the end of output.
    close(fds[1]);
    if (devNull >= 0) {
        close(devNull);
    }
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    pid_ = pid;
    outFd_ = fds[0];
    // Lets drain() stop at an empty pipe even if a grandchild still holds the write end. The
    // child's own end stays blocking.
    fcntl(outFd_, F_SETFL, fcntl(outFd_, F_GETFL) | O_NONBLOCK);
    pidFd_ = openPidFd(pid);
}

ChildProcess::~ChildProcess() {
    kill();
    if (outFd_ >= 0) {
        close(outFd_);
    }
    if (pidFd_ >= 0) {
        close(pidFd_);
    }
}

// True means "try again", even when a signal interrupted the wait and nothing was read.
bool ChildProcess::readSome(std::chrono::steady_clock::time_point deadline) {
    if (outFd_ < 0) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd fd{outFd_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
        return ready == 0 ? false : errno == EINTR;
    }
    char buffer[4096];
    const ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n > 0) {
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    // End of output.
    close(outFd_);
    outFd_ = -1;
    return false;
}

bool ChildProcess::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything collected so far, so a needle split over two reads, or read by an
    // earlier call, is found.
    while (output_.find(needle) == std::string::npos) {
        if (!readSome(deadline)) {
            return output_.find(needle) != std::string::npos;
        }
    }
    return true;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !exited_) {
        pollfd fds[2];
        nfds_t count = 0;
        if (outFd_ >= 0) {
            // The pipe takes slot 0 whenever it is open; the check of fds[0] below relies on that.
            fds[count++] = pollfd{outFd_, POLLIN, 0};
        }
        if (pidFd_ >= 0) {
            fds[count++] = pollfd{pidFd_, POLLIN, 0};
        }
        if (count == 0) {
            // Output closed and no process descriptor: the child is on its way out.
            reap(true);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = left.count() > 0 ? poll(fds, count, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            // Also reaps the child, so exited() is true afterwards although this call reports
            // false.
            kill();
            return false;
        }
        if (outFd_ >= 0 && fds[0].revents != 0) {
            readSome(deadline);
            continue;
        }
        // The child has ended; take what it left in the pipe.
        drain();
        reap(true);
    }
    return exited_;
}

void ChildProcess::drain() {
    while (outFd_ >= 0) {
        char buffer[4096];
        const ssize_t n = read(outFd_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) {
                close(outFd_);
                outFd_ = -1;
            }
            return;
        }
    }
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGTERM);
        waitForExit(grace);
    }
}

void ChildProcess::kill() {
    // The check on pid_ matters: for a child that never started it is -1, and kill(-1) would
    // signal every process the user may reach.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

void ChildProcess::reap(bool block) {
    if (pid_ <= 0 || exited_) {
        return;
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) {
        exited_ = true;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
}

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory: "/a::/b" tries /a, then ".", then /b.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

}  // namespace shelltest
