// A one-shot timer on a Boost.Asio loop that keeps the time of a
// mylib::Clock: it fires once the clock reaches its time, whether real time
// brings it there or a test clock is moved there.
//
// Threads: at, after, cancel and armed on the loop's thread only; the timer
// lives as long as the loop may run its handlers (it is the loop owner's).
#pragma once

#include "mylib/Clock.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <functional>

class LoopTimer {
public:
    LoopTimer(boost::asio::io_context& io, mylib::Clock& clock);
    ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // Calls `fire` on the loop once the clock has reached `when`, unless the
    // timer is cancelled or set again before; replaces what was set.
    void at(mylib::Clock::TimePoint when, std::function<void()> fire);
    void after(mylib::Clock::Duration delay, std::function<void()> fire);
    void cancel();
    // Set and not yet fired or cancelled.
    bool armed() const { return static_cast<bool>(m_fire); }
    mylib::Clock::TimePoint due() const { return m_due; }

private:
    // Sleeps for what is left until m_due, as the clock says now.
    void arm();

    boost::asio::io_context& m_io;
    mylib::Clock& m_clock;
    boost::asio::steady_timer m_timer;
    mylib::Clock::TimePoint m_due;
    std::function<void()> m_fire;
    // Tells a wait that ended after the timer was set again or cancelled.
    size_t m_generation = 0;
    size_t m_watch = 0;
};
