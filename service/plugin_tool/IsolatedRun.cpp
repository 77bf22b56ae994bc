#include "service/plugin_tool/IsolatedRun.h"

#include "mylib/myfunction.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qirplugin {

void LineWriter::line(const std::string& text) {
    const std::string line = text + "\n";
    mylib::writeAll(fd_, line.data(), line.size());
}

std::string IsolatedRun::Outcome::describe() const {
    if (timedOut) {
        return "did not finish in time";
    }
    if (signal != 0) {
        const char* name = mylib::signalName(signal);
        return std::string("crashed (") + (name ? name : "signal " + std::to_string(signal)) + ")";
    }
    if (finished) {
        return "finished";
    }
    return exitStatus >= 0
               ? "ended before finishing (exit status " + std::to_string(exitStatus) + ")"
               : "ended before finishing";
}

IsolatedRun::Outcome IsolatedRun::run(const std::function<void(LineWriter&)>& work,
                                      std::chrono::seconds limit) {
    Outcome outcome;
    int fds[2];
    if (pipe(fds) != 0) {
        return outcome;
    }
    // Buffered output would otherwise be written twice, by parent and child.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return outcome;
    }
    if (pid == 0) {
        close(fds[0]);
        LineWriter writer(fds[1]);
        work(writer);
        writer.line("\x01finished");
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    close(fds[1]);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            continue;  // the deadline is checked above
        }
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // every copy of the write end is closed: the child ended
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "\x01finished") {
                outcome.finished = true;
            } else {
                outcome.lines.push_back(std::move(line));
            }
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status) && !outcome.timedOut) {
        outcome.signal = WTERMSIG(status);
    }
    if (WIFEXITED(status)) {
        outcome.exitStatus = WEXITSTATUS(status);
        if (outcome.exitStatus != 0) {
            outcome.finished = false;
        }
    }
    return outcome;
}

}  // namespace qirplugin
