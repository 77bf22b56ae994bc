// Work that may crash, run in a child process: the child reports text lines
// through a pipe, the parent collects them and learns how the child ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qirplugin {

// The child's side: one call per line (no line breaks inside).
class LineWriter {
public:
    explicit LineWriter(int fd) : m_fd(fd) {}
    void line(const std::string& text);

private:
    int m_fd;
};

class IsolatedRun {
public:
    struct Outcome {
        std::vector<std::string> lines;  // what the child reported, in order
        bool finished = false;           // the child returned from work and exited
        int signal = 0;                  // the signal that ended the child, else 0
        bool timedOut = false;           // killed after the time limit
        int exitStatus = -1;             // the child's exit status when it exited
        // How the child ended, for a reason text: "crashed (SIGSEGV)", ...
        std::string describe() const;
    };

    // Forks; the child runs work and ends with _exit (no exit handlers of the
    // parent's state run in it). The parent waits for the child's lines until
    // it ends, killing it when it runs longer than limit. Call only while the
    // process has a single thread.
    static Outcome run(const std::function<void(LineWriter&)>& work, std::chrono::seconds limit);
};

}  // namespace qirplugin
