// Waiting in tests for what they can observe: a condition that another thread
// or process makes true, looked at again every few milliseconds.
#pragma once

#include <chrono>
#include <thread>

namespace qir_test {

// Looks at `done` until it holds, for at most `limit`; whether it held. The
// last look comes after the limit, so a slow machine only makes it slower.
template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace qir_test
