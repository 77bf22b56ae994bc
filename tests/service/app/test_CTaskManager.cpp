/*
 * Checks how a task manager sizes its worker pool, moves between Running and Stopped, and runs a
 * job handed to packjob. The pool tests mostly pass in a made-up hardware thread count, so their
 * expected sizes hold on whatever machine runs them. The packjob tests never start the manager:
 * the job runs on the calling thread, and isBusy tells whether it is under way.
 */
#include "service/app/CTaskManager.h"

#include <gtest/gtest.h>

#include <boost/function.hpp>

#include <stdexcept>
#include <thread>

namespace {

// Exposes the start for a given hardware thread count and the worker list.
class TestTaskManager : public CTaskManager {
public:
    using CTaskManager::startFor;
    size_t workerCount() { return heldThreadCount(); }
};

TEST(CTaskManager, DefaultThreadCountIsHalfTheHardwareThreads) {
    // Half, rounded down, with a floor of one: 15 gives 7, while 0 and 1 would halve to 0 and
    // still get a worker. Zero is a real input, since hardware_concurrency returns 0 when it
    // cannot tell.
    const struct {
        unsigned int hardware;
        unsigned long workers;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {8, 4}, {15, 7}, {16, 8}};
    for (const auto& c : cases) {
        EXPECT_EQ(CTaskManager::defaultThreadCount(c.hardware), c.workers) << c.hardware;
    }
}

TEST(CTaskManager, StartCreatesDefaultWorkersOnceOnly) {
    const struct {
        unsigned int hardware;
        size_t workers;
    } cases[] = {{1, 1}, {16, 8}};
    for (const auto& c : cases) {
        TestTaskManager manager;
        manager.startFor(c.hardware);
        EXPECT_EQ(manager.getState(), mylib::Running);
        EXPECT_EQ(manager.workerCount(), c.workers) << c.hardware;
        manager.startFor(c.hardware);  // already Running: adds none
        EXPECT_EQ(manager.workerCount(), c.workers) << c.hardware;
        manager.stop();
        EXPECT_EQ(manager.getState(), mylib::Stopped);
        EXPECT_EQ(manager.workerCount(), 0u);
    }
}

TEST(CTaskManager, StartUsesTheMachinesHardwareThreads) {
    TestTaskManager manager;
    manager.start();
    EXPECT_EQ(manager.workerCount(),
              CTaskManager::defaultThreadCount(boost::thread::hardware_concurrency()));
    manager.start();
    EXPECT_EQ(manager.workerCount(),
              CTaskManager::defaultThreadCount(boost::thread::hardware_concurrency()));
}

TEST(CTaskManager, StartAfterStopStartsAgain) {
    TestTaskManager manager;
    manager.startFor(4);
    manager.stop();
    manager.startFor(4);
    EXPECT_EQ(manager.getState(), mylib::Running);
    // Had stop kept the first two workers, the second start would bring the count to 4.
    EXPECT_EQ(manager.workerCount(), 2u);
}

TEST(CTaskManager, PackjobRunsOnCallerThreadWhileBusy) {
    CTaskManager manager;
    // A default id matches no running thread, so the comparison below also fails if the job never
    // ran.
    std::thread::id ranOn;
    bool busyInside = false;
    EXPECT_FALSE(manager.isBusy());
    manager.packjob([&] {
        ranOn = std::this_thread::get_id();
        busyInside = manager.isBusy();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(busyInside);
    EXPECT_FALSE(manager.isBusy());
}

TEST(CTaskManager, PackjobFailuresPropagateAndLeaveBusy) {
    {
        CTaskManager manager;
        try {
            manager.packjob(boost::function<void()>());
            FAIL() << "empty job did not throw";
        } catch (const boost::bad_function_call& e) {
            EXPECT_STREQ(e.what(), "call to empty boost::function");
        }
        EXPECT_TRUE(manager.isBusy());
    }
    {
        // A fresh manager, because the one above is already busy and would prove nothing about
        // this failure.
        CTaskManager manager;
        EXPECT_THROW(manager.packjob([] { throw std::runtime_error("job failed"); }),
                     std::runtime_error);
        EXPECT_TRUE(manager.isBusy());
    }
}

}  // namespace
