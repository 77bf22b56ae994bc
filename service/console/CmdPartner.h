// The operator console: a thread that reads command lines from standard input,
// executes them and passes each accepted line on to the plug-ins.
#pragma once

#include "service/console/ConsoleTargets.h"

#include "mylib/port.h"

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
    // Sets the stop flag, ends the loop's pause or wait for input, and waits
    // for the console thread to end (a command being run is finished first).
    void stop();
    // As stop, waiting at most `limit` (the thread may be held in a plug-in
    // call that never ends); true when the thread has ended.
    bool stopWithin(std::chrono::milliseconds limit);

    boost::thread m_thread;
    std::atomic<bool> m_stopFlag{false};

private:
    // Whether standard input has something to read within timeoutMs; a stop
    // ends the wait (false).
    bool inputReadable(int timeoutMs);

    const ConsoleTargets m_targets;
    // Where the loop pauses and waits for input; stop wakes it.
    mylib::port::IdleWait m_wait{-1};
};
