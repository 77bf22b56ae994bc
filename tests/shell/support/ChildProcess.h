// A child process for end-to-end tests: started with a modified environment, its standard
// output (and, if asked, standard error) captured through a pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace shelltest {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;
        // Set (or, with an empty value, kept) on top of the test's own environment.
        std::map<std::string, std::string> environment;
        // Standard error goes into the same pipe; otherwise it is discarded.
        bool captureStderr = true;
    };

    ChildProcess(const std::string& program, Options options);
    // Kills a child that is still running and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads output until it contains `needle`; false when the deadline passes or the output
    // ends first.
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
    // Waits for the child to end, collecting its output; false (and the child killed) when it
    // has not ended by the deadline.
    bool waitForExit(std::chrono::milliseconds timeout);
    void kill();
    // Asks the child to end (SIGTERM) so that it can clean up; kills it when it has not ended
    // within `grace`.
    void terminate(std::chrono::milliseconds grace);

    bool exited() const { return exited_; }
    // The exit status, or -1 when the child was ended by a signal.
    int exitStatus() const { return exitStatus_; }
    const std::string& output() const { return output_; }

private:
    // Reads what is available within the time left; false when nothing more will come.
    bool readSome(std::chrono::steady_clock::time_point deadline);
    // Reads what is in the pipe now, without waiting.
    void drain();
    void reap(bool block);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int pidFd_ = -1;
    bool exited_ = false;
    int exitStatus_ = -1;
    std::string output_;
};

// The first executable named `name` on PATH, or an empty string.
std::string findOnPath(const std::string& name);

}  // namespace shelltest
