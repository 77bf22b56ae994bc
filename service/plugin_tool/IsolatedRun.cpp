/*
 * Runs work in a child process and rebuilds its report in the parent. Text arrives in pieces of
 * any size, gathers in pending and is cut into lines at each line break. After work returns, the
 * child sends a marker line that sets finished and is not listed among the lines. The signal, exit
 * status and time limit then complete the outcome that describe() puts into words.
 */
#include "service/plugin_tool/IsolatedRun.h"

#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <cstdio>

namespace qirplugin {

void LineWriter::line(const std::string& text) {
    const std::string line = text + "\n";
    mylib::writeAll(m_fd, line.data(), line.size());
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
    std::string pending;
    mylib::port::ChildOptions options;
    options.limit = limit;
    options.onOutput = [&](const char* data, size_t size) {
        pending.append(data, size);
        size_t end;
        // One piece may hold several lines or part of one: "ab" and then "c\nd" gives the line
        // "abc" and leaves "d" waiting. Text without a final line break is never reported.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "\x01finished") {
                outcome.finished = true;
            } else {
                outcome.lines.push_back(std::move(line));
            }
        }
    };
    // Buffered output would otherwise be written twice, by parent and child.
    std::fflush(stdout);
    std::fflush(stderr);
    const mylib::port::ChildOutcome child = mylib::port::runInChild(
        [&](int fd) {
            LineWriter writer(fd);
            work(writer);
            writer.line("\x01finished");
            std::fflush(stdout);
            std::fflush(stderr);
            return 0;
        },
        options);
    outcome.timedOut = child.timedOut;
    if (child.signal != 0 && !child.timedOut) {
        // A child killed at the time limit keeps signal 0 here, so it does not count as a crash.
        outcome.signal = child.signal;
    }
    if (child.exitStatus >= 0) {
        outcome.exitStatus = child.exitStatus;
        if (outcome.exitStatus != 0) {
            outcome.finished = false;
        }
    }
    return outcome;
}

}  // namespace qirplugin
