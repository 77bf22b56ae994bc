// A condition variable for mylib::Mutex: std::condition_variable on the
// mutex's underlying std::mutex, with the waits annotated as needing the
// mutex held. The waits have no predicate form on purpose: the caller loops
// over its condition in its own body, where the analysis sees the mutex held
// (a predicate lambda would be checked as a function holding no lock).
//
// Spurious wake-ups are possible, as with std::condition_variable.
#pragma once

#include "mylib/Mutex.h"

#include <chrono>
#include <condition_variable>

namespace mylib {

class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Releases mutex while blocked and holds it again on return.
    void wait(Mutex& mutex) REQUIRES(mutex) {
        Waiter waiter(mutex);
        m_cv.wait(waiter.native);
    }

    // As wait, returning at the latest at deadline; std::cv_status::timeout then.
    template <typename Clock, typename Duration>
    std::cv_status waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(mutex) {
        Waiter waiter(mutex);
        return m_cv.wait_until(waiter.native, deadline);
    }

    void notifyOne() noexcept { m_cv.notify_one(); }
    void notifyAll() noexcept { m_cv.notify_all(); }

private:
    // Lends the held std::mutex to the wait for its duration: the owner record
    // is cleared while another thread may take the mutex, and the caller's
    // hold is left in place (not unlocked) when the wait returns or throws.
    struct Waiter {
        explicit Waiter(Mutex& m) : mutex(m), native(m.m_mutex, std::adopt_lock) {
            mutex.clearOwner();
        }
        ~Waiter() {
            mutex.setOwner();
            native.release();
        }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

        Mutex& mutex;
        std::unique_lock<std::mutex> native;
    };

    std::condition_variable m_cv;
};

}  // namespace mylib
