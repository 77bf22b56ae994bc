#include "mylib/Clock.h"

#include <algorithm>

namespace mylib {

namespace {

class SteadyClock : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    Duration realWait(TimePoint until) const override {
        return std::max(until - now(), Duration::zero());
    }
    size_t watch(std::function<void()>) override { return 0; }
    void unwatch(size_t) override {}
};

}  // namespace

int Clock::realWaitMilliseconds(TimePoint until) const {
    const auto wait = realWait(until);
    if (wait >= std::chrono::hours(24)) {
        return 24 * 3600 * 1000;
    }
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
}

Clock& Clock::steady() {
    static SteadyClock clock;
    return clock;
}

}  // namespace mylib
