#include "mylib/port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

// Posts are counted: each lets one wait through, made before or after it, and
// a wait with none sleeps until another thread posts.
TEST(Semaphore, EachPostLetsOneWaitThrough) {
    mylib::port::Semaphore s;
    s.post();
    s.post();
    s.wait();
    s.wait();

    std::atomic<bool> through{false};
    std::thread waiter([&] {
        s.wait();
        through = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(through.load());
    s.post();
    waiter.join();
    EXPECT_TRUE(through.load());
}
