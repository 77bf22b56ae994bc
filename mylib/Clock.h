// Where the request server reads the time and how long its real waits may
// sleep, so that tests can drive the time instead of waiting for it. The
// service runs on Clock::steady(); a test clock moves only when told and then
// tells whoever watches it, who wakes what sleeps on its behalf.
//
// Threads: every call on any thread. A watch callback runs on the thread that
// moves the clock, with the clock's own lock held: it may take locks of its
// own, read now() and wake or post, but must not watch or unwatch. now() and
// realWait() take no lock, so a waiter may call them with its lock held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace mylib {

class Clock {
public:
    typedef std::chrono::steady_clock::time_point TimePoint;
    typedef std::chrono::steady_clock::duration Duration;

    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;
    // How long a real wait for `until` may sleep before it looks at now()
    // again; zero once `until` has passed. On the steady clock what is left
    // until then; a test clock, which moves only when told, gives a long time
    // and tells its watchers when it moves.
    virtual Duration realWait(TimePoint until) const = 0;
    // realWait in whole milliseconds, at most a day: for poll-like waits.
    int realWaitMilliseconds(TimePoint until) const;

    // Calls `moved` each time the clock moves other than with real time (the
    // steady clock never does); a token for unwatch.
    virtual size_t watch(std::function<void()> moved) = 0;
    // Returns once no call of the token's callback runs; none follows.
    virtual void unwatch(size_t token) = 0;

    // The steady clock: the one the service runs on.
    static Clock& steady();
};

}  // namespace mylib
