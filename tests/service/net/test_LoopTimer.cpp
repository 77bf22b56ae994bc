#include "service/net/LoopTimer.h"

#include "tests/support/ManualClock.h"
#include "tests/support/WaitUntil.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qir_test::waitUntil;

// A loop on a thread of its own, and a way to run something on it and wait
// for the end: what was posted before has run by then.
class Loop {
public:
    Loop() : work_(boost::asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    ~Loop() {
        work_.reset();
        io.stop();
        thread_.join();
    }
    void run(const std::function<void()>& f) {
        std::promise<void> done;
        boost::asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace

// A timer fires once its clock gets to its time, not when the clock stops
// short of it; set again, its new time and action replace the old ones; a
// cancelled one does not fire.
TEST(LoopTimer, FiresWhenItsClockGetsThere) {
    qir_test::ManualClock clock;
    Loop loop;
    std::atomic<int> fired{0};
    {
        // Made and destroyed off the loop, as a gatherer's are, the loop idle.
        LoopTimer timer(loop.io, clock);
        loop.run([&] { timer.at(clock.now() + 10s, [&] { fired = 1; }); });
        clock.advance(9999ms);
        bool armed = false;
        loop.run([&] { armed = timer.armed(); });  // after the loop has looked again
        EXPECT_TRUE(armed);
        EXPECT_EQ(fired.load(), 0) << "fired before its time";
        clock.advance(1ms);
        EXPECT_TRUE(waitUntil([&] { return fired.load() == 1; }, 5s));
        loop.run([&] { armed = timer.armed(); });
        EXPECT_FALSE(armed);

        loop.run([&] {
            timer.at(clock.now() + 5s, [&] { fired = 2; });
            timer.after(1s, [&] { fired = 3; });
        });
        clock.advance(1s);
        EXPECT_TRUE(waitUntil([&] { return fired.load() == 3; }, 5s));
        clock.advance(5s);
        EXPECT_FALSE(waitUntil([&] { return fired.load() == 2; }, 100ms)) << "the replaced one";

        loop.run([&] {
            timer.after(1s, [&] { fired = 4; });
            timer.cancel();
        });
        clock.advance(2s);
        EXPECT_FALSE(waitUntil([&] { return fired.load() == 4; }, 100ms)) << "a cancelled one";
        loop.run([] {});  // nothing of the timer's is left to run before it goes
    }
    loop.run([] {});
    EXPECT_EQ(fired.load(), 3);
}

// On the steady clock a timer fires when real time gets there.
TEST(LoopTimer, FiresInRealTimeOnTheSteadyClock) {
    Loop loop;
    std::atomic<bool> fired{false};
    LoopTimer timer(loop.io, mylib::Clock::steady());
    const auto start = std::chrono::steady_clock::now();
    loop.run([&] { timer.after(20ms, [&] { fired = true; }); });
    EXPECT_TRUE(waitUntil([&] { return fired.load(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    loop.run([] {});
}
