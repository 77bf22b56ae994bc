// A thread pool with a default thread count derived from the machine, and a
// runner that executes a job synchronously on the calling thread.
#pragma once

#include "mylib/ThreadPool.h"

#include <boost/function.hpp>

#include <atomic>

class CTaskManager : public mylib::ThreadPool {
public:
    CTaskManager();

    using mylib::ThreadPool::start;
    // Starts the default number of workers unless the pool is already Running.
    void start();
    void stop();

    // Runs job on the calling thread; busy is set meanwhile. An empty job throws
    // boost::bad_function_call. Exceptions propagate and leave busy set.
    void packjob(boost::function<void()> job);

    bool isBusy() const { return m_busy.load(); }

    // Workers for a machine with the given number of hardware threads: half of
    // them when there are 2 or more, else 1.
    static unsigned long defaultThreadCount(unsigned int hardwareThreads);

protected:
    // start() for a machine that reports the given number of hardware threads.
    void startFor(unsigned int hardwareThreads);

private:
    std::atomic<bool> m_busy;
};
