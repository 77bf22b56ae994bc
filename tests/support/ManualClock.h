// A clock for tests that moves only when the test moves it: what the service
// measures on it (time-outs, holds, pauses, a stop's grace) then happens at
// once instead of after real seconds, and never before the test says so.
#pragma once

#include "mylib/Clock.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace qir_test {

class ManualClock : public mylib::Clock {
public:
    // Starts an hour after the steady clock's epoch (0 means "not set" to some
    // of the clock's users).
    ManualClock() : m_now(Duration(std::chrono::hours(1)).count()) {}

    TimePoint now() const override { return TimePoint(Duration(m_now.load())); }
    // Nothing happens on this clock by itself: a wait for a time still to
    // come lasts until the clock is moved (its watchers wake it).
    Duration realWait(TimePoint until) const override {
        return until <= now() ? Duration::zero() : Duration(std::chrono::hours(1));
    }

    size_t watch(std::function<void()> moved) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_watchers.emplace(++m_lastToken, std::move(moved));
        return m_lastToken;
    }
    void unwatch(size_t token) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_watchers.erase(token);
    }

    // Moves the clock on and tells every watcher, on the calling thread.
    void advance(Duration by) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_now.fetch_add(by.count());
        for (auto& [token, moved] : m_watchers) {
            (void)token;
            moved();
        }
    }

private:
    // Read without the lock: watchers and waiters read the time while holding
    // locks of their own, which the lock's holder may take in a callback.
    std::atomic<Duration::rep> m_now;
    std::mutex m_lock;  // the watchers; held while they are told
    std::map<size_t, std::function<void()>> m_watchers;
    size_t m_lastToken = 0;
};

}  // namespace qir_test
