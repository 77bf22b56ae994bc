// The operator console: a thread that reads command lines from standard input,
// executes them and passes each accepted line on to the plug-ins.
#pragma once

#include "service/console/ConsoleTargets.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

class CmdPartner {
public:
    explicit CmdPartner(ConsoleTargets targets) : m_targets(std::move(targets)) {}

    // Starts the console thread (a thread object already there is replaced).
    void start();
    // The console thread's read loop.
    void runer();
    // Sets the stop flag and waits for the console thread to end.
    void stop();
    // As stop, waiting at most `limit` (the thread may be held in a plug-in
    // call that never ends); true when the thread has ended.
    bool stopWithin(std::chrono::milliseconds limit);

    boost::thread m_thread;
    std::atomic<bool> m_stopFlag{false};

private:
    const ConsoleTargets m_targets;
};
