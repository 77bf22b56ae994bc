/*
 * Waits on a steady_timer for a deadline of another clock, and works out the wait afresh whenever
 * that clock moves or the wait ends early.
 */
#include "service/net/LoopTimer.h"

#include <boost/asio/post.hpp>

#include <utility>

LoopTimer::LoopTimer(boost::asio::io_context& io, mylib::Clock& clock)
    : m_io(io), m_clock(clock), m_timer(io) {
    // A clock that moved looks at the time again on the loop.
    m_watch = m_clock.watch([this] {
        // Posted, since armed and arm may run on the loop's thread only.
        boost::asio::post(m_io, [this] {
            if (armed()) {
                arm();
            }
        });
    });
}

LoopTimer::~LoopTimer() {
    m_clock.unwatch(m_watch);
}

void LoopTimer::at(mylib::Clock::TimePoint when, std::function<void()> fire) {
    m_due = when;
    m_fire = std::move(fire);
    arm();
}

void LoopTimer::after(mylib::Clock::Duration delay, std::function<void()> fire) {
    at(m_clock.now() + delay, std::move(fire));
}

void LoopTimer::cancel() {
    ++m_generation;
    m_fire = nullptr;
    m_timer.cancel();
}

void LoopTimer::arm() {
    // Outdates earlier waits, even one whose handler is already queued without an error.
    const size_t generation = ++m_generation;
    m_timer.expires_after(m_clock.realWait(m_due));
    m_timer.async_wait([this, generation](const boost::system::error_code& ec) {
        if (ec || generation != m_generation || !armed()) {
            return;
        }
        if (m_clock.now() < m_due) {
            arm();  // a test clock that has not got there yet
            return;
        }
        // Emptied before the call, so that fire can set the timer again without losing the new
        // callback.
        std::function<void()> fire = std::move(m_fire);
        m_fire = nullptr;
        fire();
    });
}
