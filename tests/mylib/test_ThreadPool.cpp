/*
 * Checks the pool's life cycle, task order, concurrency and failure handling through its public
 * calls alone. In most tests a last task opens a gate, the test thread waits on that gate, and
 * stop() comes before the results are read. With one worker and a queue served in order, the open
 * gate shows that the tasks queued earlier have had their turn. Whatever the tasks refer to is
 * declared before the pool, so the pool is destroyed first.
 */
#include "mylib/ThreadPool.h"

#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A one-shot gate: wait() blocks until open() has been called.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        // Notified with the mutex held, so a waiter cannot return from wait(), and perhaps destroy
        // the gate, before notify_all() has finished.
        cv_.notify_all();
    }
    // Returns false if the limit passes first, so a hung pool fails the test instead of blocking
    // it. The predicate also covers a gate opened before the call and spurious wakeups.
    bool wait(std::chrono::seconds limit = 30s) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Records the order in which tasks ran and the largest number running at once.
struct Recorder {
    std::mutex m;
    std::vector<int> order;
    int active = 0;
    int maxActive = 0;

    // Takes the lock twice and yields in between, which gives a second worker the chance to enter
    // while this task still counts as active. The ids are therefore recorded in the order tasks
    // finish.
    void run(int id) {
        {
            std::lock_guard<std::mutex> lock(m);
            // The first task makes active 1 and maxActive 1; a second one entering before the
            // first has left would raise both to 2.
            maxActive = std::max(maxActive, ++active);
        }
        std::this_thread::yield();
        std::lock_guard<std::mutex> lock(m);
        order.push_back(id);
        --active;
    }
    void append(std::string text) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(static_cast<int>(text.size()));
    }
};

// A failed ASSERT_EQ returns from this helper only; the calling test carries on.
void waitForState(const mylib::ThreadPool& pool, mylib::PoolState wanted) {
    qir_test::waitUntil([&] { return pool.getState() == wanted; }, 10s);
    ASSERT_EQ(pool.getState(), wanted);
}

TEST(ThreadPool, ConstructedStoppedAndEmpty) {
    mylib::ThreadPool pool;
    EXPECT_EQ(pool.getState(), mylib::Stopped);
    EXPECT_EQ(pool.getThreadCount(), 0u);
}

TEST(ThreadPool, TasksQueuedBeforeStartRunAfterStartInQueueOrder) {
    Recorder rec;
    Gate done;
    mylib::ThreadPool pool;
    for (int i = 0; i < 50; ++i) {
        pool.async(&Recorder::run, &rec, i);
    }
    pool.push_task([&done] { done.open(); });
    // Read without the lock, as no worker exists before start().
    EXPECT_TRUE(rec.order.empty());
    pool.start(1);
    EXPECT_EQ(pool.getState(), mylib::Running);
    EXPECT_EQ(pool.getThreadCount(), 1u);
    ASSERT_TRUE(done.wait());
    pool.stop();
    EXPECT_EQ(pool.getState(), mylib::Stopped);
    ASSERT_EQ(rec.order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(rec.order[i], i);
    }
}

TEST(ThreadPool, OneThreadPoolRunsTasksOneAfterTheOther) {
    Recorder rec;
    Gate done;
    mylib::ThreadPool pool;
    pool.start(1);
    for (int i = 0; i < 500; ++i) {
        pool.async(&Recorder::run, &rec, i);
    }
    pool.push_task([&done] { done.open(); });
    ASSERT_TRUE(done.wait());
    pool.stop();
    EXPECT_EQ(rec.maxActive, 1);
    ASSERT_EQ(rec.order.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(rec.order[i], i);
    }
}

TEST(ThreadPool, AsyncCopiesStringArgumentIntoTheTask) {
    Recorder rec;
    Gate done;
    mylib::ThreadPool pool;
    std::string text = "four";
    pool.async(&Recorder::append, &rec, text);
    // Changed before the pool starts: a task that merely referred to text would record 18, the new
    // length, instead of 4.
    text = "a much longer text";
    pool.push_task([&done] { done.open(); });
    pool.start(1);
    ASSERT_TRUE(done.wait());
    pool.stop();
    ASSERT_EQ(rec.order.size(), 1u);
    EXPECT_EQ(rec.order[0], 4);
}

TEST(ThreadPool, WorkersRunTasksConcurrently) {
    constexpr int kThreads = 4;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    int sawAll = 0;
    mylib::ThreadPool pool;
    pool.start(kThreads);
    EXPECT_EQ(pool.getThreadCount(), static_cast<uint64_t>(kThreads));
    for (int i = 0; i < kThreads; ++i) {
        // Each task waits until all four are running at the same time.
        pool.push_task([&] {
            std::unique_lock<std::mutex> lock(m);
            ++arrived;
            cv.notify_all();
            // Waiting releases the mutex, which lets the other tasks arrive. With fewer than four
            // workers the early tasks would hold them all until the limit, and sawAll could not
            // reach 4.
            if (cv.wait_for(lock, 30s, [&] { return arrived == kThreads; })) {
                ++sawAll;
            }
            // The test thread waits on the same condition variable for sawAll, so it has to be
            // woken after the count rises.
            cv.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return sawAll == kThreads; }));
    }
    pool.stop();
}

TEST(ThreadPool, ThrowingTasksDoNotEndTheWorker) {
    Gate done;
    int ran = 0;
    mylib::ThreadPool pool;
    pool.start(1);
    pool.push_task([] { throw std::runtime_error("task failure"); });
    pool.push_task([] { throw 42; });
    pool.push_task(boost::function<void()>());  // empty task: bad_function_call
    pool.push_task([&ran] { ++ran; });
    pool.push_task([&done] { done.open(); });
    ASSERT_TRUE(done.wait());
    pool.stop();
    EXPECT_EQ(ran, 1);
}

TEST(ThreadPool, StartZeroRunsNothingAndStopsAtOnce) {
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    bool ran = false;
    {
        mylib::ThreadPool pool;
        pool.start(0);
        EXPECT_EQ(pool.getState(), mylib::Running);
        EXPECT_EQ(pool.getThreadCount(), 0u);
        pool.push_task([&ran, sentinel] { ran = true; });
        // The queued task now holds the last reference, so watch expires exactly when that task is
        // destroyed.
        sentinel.reset();
        pool.stop();
        EXPECT_EQ(pool.getState(), mylib::Stopped);
        EXPECT_FALSE(watch.expired());  // still queued
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());  // destroyed with the pool, never run
}

TEST(ThreadPool, StopLeavesQueuedTaskUnrunAndDestructorDiscardsIt) {
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    bool secondRan = false;
    Gate firstRunning;
    Gate release;
    {
        mylib::ThreadPool pool;
        pool.start(1);
        pool.push_task([&] {
            firstRunning.open();
            release.wait();
        });
        pool.push_task([&secondRan, sentinel] { secondRan = true; });
        sentinel.reset();
        // Without this wait, stop() could take effect before the worker has picked up the first
        // task.
        ASSERT_TRUE(firstRunning.wait());
        // stop() waits for the busy worker, so it runs on its own thread while this one still has
        // to open the gate.
        std::thread stopper([&pool] { pool.stop(); });
        // Opening the gate earlier would let the worker finish while the pool is still Running and
        // take the second task.
        waitForState(pool, mylib::Stopping);
        release.open();  // the running task returns; the worker then sees Stopping
        stopper.join();
        EXPECT_EQ(pool.getState(), mylib::Stopped);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_FALSE(secondRan);
    EXPECT_TRUE(watch.expired());
}

TEST(ThreadPool, SecondStopReturnsAtOnceAndPoolCanStartAgain) {
    Gate done;
    bool ran = false;
    mylib::ThreadPool pool;
    pool.start(2);
    pool.stop();
    pool.stop();
    EXPECT_EQ(pool.getState(), mylib::Stopped);
    pool.push_task([&ran, &done] {
        ran = true;
        done.open();
    });
    pool.start(1);
    ASSERT_TRUE(done.wait());
    pool.stop();
    EXPECT_TRUE(ran);
    EXPECT_EQ(pool.getState(), mylib::Stopped);
}

// The state turns to Stopping before the join fails, and it stays there because the exception cuts
// stop() short. The promise carries the error code and text from the worker to the test thread.
TEST(ThreadPool, StopFromOwnTaskReportsSelfJoinAndLeavesStopping) {
    std::promise<std::pair<int, std::string>> caught;
    auto result = caught.get_future();
    mylib::ThreadPool pool;
    pool.start(1);
    pool.push_task([&pool, &caught] {
        try {
            pool.stop();
            caught.set_value({0, "no error"});
        } catch (const boost::thread_resource_error& e) {
            caught.set_value({e.code().value(), e.what()});
        }
    });
    // Blocks until the task has set its value; a code of 0 would mean that stop() did not throw.
    auto [code, text] = result.get();
    EXPECT_EQ(code, EDEADLK);
    EXPECT_NE(text.find("boost thread: trying joining itself"), std::string::npos) << text;
    pool.join();  // the worker ends once its task has returned
    EXPECT_EQ(pool.getState(), mylib::Stopping);
    pool.stop();  // no effect while Stopping
    EXPECT_EQ(pool.getState(), mylib::Stopping);
}

TEST(ThreadPool, JoinWaitsForStopFromAnotherThread) {
    mylib::ThreadPool pool;
    pool.start(2);
    std::atomic<bool> joined{false};
    std::thread waiter([&] {
        pool.join();
        joined = true;
    });
    // Gives join() time to return wrongly. A waiter thread that starts late cannot make the next
    // check fail.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(joined.load());  // idle workers keep join waiting
    EXPECT_EQ(pool.getState(), mylib::Running);
    pool.stop();
    waiter.join();
    EXPECT_TRUE(joined.load());
    pool.join();  // nothing left to wait for
}

}  // namespace
