/*
 * Checks the mutex, lock guard, condition variable and shared mutex wrappers by looking at them
 * from a second thread. Whether a lock is held is found out by a try_lock elsewhere, and whether a
 * thread is blocked by a future that does not become ready in time. Long time limits turn a hang
 * in a wait into a failure; the short ones are waits that are expected to run out.
 */
#include "mylib/ConditionVariable.h"
#include "mylib/ExclusiveLock.h"
#include "mylib/Mutex.h"
#include "mylib/MutexLock.h"
#include "mylib/SharedLock.h"
#include "mylib/SharedMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Whether another thread can take mu right now (it gives it back at once).
bool freeForAnotherThread(mylib::Mutex& mu) {
    // The async policy forces a new thread. A deferred call would run in get() on the calling
    // thread, which may be the owner itself.
    return std::async(std::launch::async,
                      [&mu] {
                          if (!mu.try_lock()) {
                              return false;
                          }
                          mu.unlock();
                          return true;
                      })
        .get();
}

TEST(Mutex, MutexLockHoldsForItsScopeOnly) {
    mylib::Mutex mu;
    {
        mylib::MutexLock lock(mu);
        EXPECT_FALSE(freeForAnotherThread(mu));
        mu.assertHeld();  // held by this thread: no abort in any build
    }
    EXPECT_TRUE(freeForAnotherThread(mu));
}

TEST(Mutex, AssertHeldAbortsWhenTheCallerDoesNotHoldIt) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertHeld checks only in debug builds";
#else
    // In this style the child process runs the test program again up to the death statement,
    // instead of going on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mylib::Mutex mu;
    EXPECT_DEATH(mu.assertHeld(), "does not hold the mutex");
    // Held, but by another thread.
    mylib::MutexLock lock(mu);
    // The other thread starts inside the death statement, so it runs and aborts in the child
    // process.
    EXPECT_DEATH(std::async(std::launch::async, [&mu] { mu.assertHeld(); }).get(),
                 "does not hold the mutex");
#endif
}

// A value of 0 means that nothing has arrived yet.
struct Mailbox {
    mylib::Mutex mu;
    mylib::ConditionVariable changed;
    int value GUARDED_BY(mu) = 0;
};

TEST(ConditionVariable, WaitReleasesTheMutexAndHoldsItAgainOnReturn) {
    Mailbox box;
    auto producer = std::async(std::launch::async, [&box] {
        mylib::MutexLock lock(box.mu);  // possible only while the consumer waits
        box.value = 7;
        box.changed.notifyAll();
    });
    {
        mylib::MutexLock lock(box.mu);
        const auto deadline = std::chrono::steady_clock::now() + 30s;  // safety bound
        // The loop guards against spurious wake-ups. It also covers the producer getting the mutex
        // first: value is then already 7 and no wait takes place, so the notification is not
        // missed.
        while (box.value == 0 && std::chrono::steady_clock::now() < deadline) {
            box.changed.waitUntil(box.mu, deadline);
        }
        EXPECT_EQ(box.value, 7);
        box.mu.assertHeld();  // the owner record came back with the mutex
        EXPECT_FALSE(freeForAnotherThread(box.mu));
    }
    producer.get();
}

TEST(ConditionVariable, WaitUntilTimesOutWithTheMutexHeld) {
    Mailbox box;
    mylib::MutexLock lock(box.mu);
    EXPECT_EQ(box.changed.waitUntil(box.mu, std::chrono::steady_clock::now() + 10ms),
              std::cv_status::timeout);
    box.mu.assertHeld();
    EXPECT_FALSE(freeForAnotherThread(box.mu));
}

TEST(SharedMutex, ReadersShareAndAWriterWaitsForThem) {
    mylib::SharedMutex mu;
    std::promise<void> writerHolds;
    std::future<void> writerHeld = writerHolds.get_future();
    // Declared outside the reader's scope because the destructor of a std::async future waits for
    // its task. Inside the scope it would wait for the writer while the reader still held the
    // lock.
    std::future<void> writer;
    {
        mylib::SharedLock reader(mu);
        // A second reader gets in while the first holds it.
        auto second = std::async(std::launch::async, [&mu] { mylib::SharedLock r(mu); });
        ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
        writer = std::async(std::launch::async, [&mu, &writerHolds] {
            mylib::ExclusiveLock w(mu);
            writerHolds.set_value();
        });
        // Running out of time is the expected result: the writer cannot report while the reader is
        // in scope. After the scope it has to get through.
        EXPECT_EQ(writerHeld.wait_for(50ms), std::future_status::timeout);
    }
    EXPECT_EQ(writerHeld.wait_for(30s), std::future_status::ready);
    writer.get();
}

}  // namespace
