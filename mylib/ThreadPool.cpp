#include "mylib/ThreadPool.h"

#include "mylib/MutexLock.h"

#include <chrono>

namespace mylib {

ThreadPool::ThreadPool() : threadCount(0), state(Stopped) {}

ThreadPool::~ThreadPool() {
    stop();
    // A stop requested on one of the workers leaves the pool Stopping with its
    // threads unjoined; wait for them here so no worker outlives the pool.
    if (state.load() == Stopping) {
        join();
    }
}

void ThreadPool::start(unsigned long n) {
    threadCount = n;
    {
        MutexLock lock(threadsLock);
        threads.reserve(threads.size() + n);
        for (unsigned long i = 0; i < n; ++i) {
            threads.push_back(boost::thread(&ThreadPool::thread_func, this));
        }
    }
    state.store(Running);
    wakeAll();
}

void ThreadPool::push_task(boost::function<void()> task) {
    {
        MutexLock lock(tasksLock);
        tasks.push_back(std::move(task));
    }
    wakeup.notifyOne();
}

void ThreadPool::wakeAll() {
    // Passing through tasksLock orders the state change before any worker's next
    // predicate check, so a worker between its check and its wait cannot miss
    // the notification.
    { MutexLock lock(tasksLock); }
    wakeup.notifyAll();
}

bool ThreadPool::canrun() {
    const PoolState s = state.load();
    return (!tasks.empty() && s == Running) || s == Stopping;
}

void ThreadPool::thread_func() {
    for (;;) {
        boost::function<void()> task;
        {
            MutexLock lock(tasksLock);
            // Waits at most 2 s for canrun(), then looks at the state again.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            bool ready = canrun();
            while (!ready) {
                const bool timedOut =
                    wakeup.waitUntil(tasksLock, deadline) == std::cv_status::timeout;
                ready = canrun();
                if (timedOut) {
                    break;
                }
            }
            if (state.load() == Stopping) {
                return;
            }
            if (!ready) {
                continue;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            // Task failures are the task's own business.
        }
    }
}

void ThreadPool::stop() {
    PoolState expected = Running;
    if (!state.compare_exchange_strong(expected, Stopping)) {
        return;  // already Stopping or Stopped
    }
    wakeAll();
    join();
    state.store(Stopped);
    MutexLock lock(threadsLock);
    threads.clear();
}

size_t ThreadPool::heldThreadCount() {
    MutexLock lock(threadsLock);
    return threads.size();
}

void ThreadPool::join() {
    MutexLock lock(threadsLock);
    for (boost::thread& t : threads) {
        if (t.joinable()) {
            t.join();  // throws thread_resource_error (EDEADLK) on the calling thread itself
        }
    }
}

}  // namespace mylib
