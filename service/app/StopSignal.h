// SIGTERM as an orderly stop: the handler only writes one byte to a pipe, and a
// thread of its own reads it and runs the stop callback, so nothing but
// write(2) happens inside the handler.
#pragma once

#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

class StopSignal {
public:
    StopSignal() = default;
    // Ends the thread if stop was not called.
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Installs the SIGTERM handler and starts the thread that calls onStop once
    // per SIGTERM received. Called once, on the main thread. False (and SIGTERM
    // left as it was) when the pipe or the thread cannot be made.
    bool start(boost::function<void()> onStop);
    // Ends the thread after a stop callback in progress has returned. SIGTERMs
    // arriving afterwards are ignored.
    void stop();

private:
    void run();
    void closePipe();

    int m_pipe[2] = {-1, -1};
    boost::function<void()> m_onStop;
    boost::thread m_thread;
};
