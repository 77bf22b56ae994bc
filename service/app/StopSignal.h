// SIGTERM as an orderly stop, taken in one place: main blocks the signals the
// service acts on before any thread exists (blockServiceSignals), and a
// thread of its own takes them from a platform signal wait and runs the stop
// callback; no signal handler runs for them on any thread.
#pragma once

#include "mylib/port.h"

#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include <memory>

class StopSignal {
public:
    StopSignal() = default;
    // Ends the thread if stop was not called.
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // SIGTERM, SIGINT and SIGHUP blocked in the calling thread, and so in
    // every thread it starts; SIGPIPE as well (it is also ignored, see main).
    // Called first thing in main, before any thread exists.
    static void blockServiceSignals();

    // Starts the thread that takes the blocked signals: onStop once per
    // SIGTERM; SIGINT and SIGHUP are taken and have no effect. Called once,
    // on the main thread. False when the wait or the thread cannot be made;
    // SIGTERM is then unblocked again on the calling thread, so that it ends
    // the process by its default action.
    bool start(boost::function<void()> onStop);
    // Ends the thread after a stop callback in progress has returned. SIGTERMs
    // arriving afterwards stay blocked and pending: the process is ending.
    void stop();

private:
    void run();

    std::unique_ptr<mylib::port::SignalWait> m_wait;
    boost::function<void()> m_onStop;
    boost::thread m_thread;
};
