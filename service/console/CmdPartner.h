// The operator console: a thread that reads command lines from standard input,
// executes them and passes each accepted line on to the plug-ins.
#pragma once

#include <boost/thread/thread.hpp>

#include <atomic>
#include <string>

class CmdPartner {
public:
    // Starts the console thread (a thread object already there is replaced).
    void start();
    // The console thread's read loop.
    void runer();
    // Sets the stop flag and waits for the console thread to end.
    void stop();

    boost::thread thread;
    std::atomic<bool> stopFlag{false};
};

// True when line is not empty and its first byte is a digit or lies in 'A'..'z'.
bool IsCmdInArea(std::string line);
