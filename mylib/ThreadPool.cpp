#include "ThreadPool.h"

#include <boost/chrono.hpp>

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
        boost::mutex::scoped_lock lock(threadsLock);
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
        boost::mutex::scoped_lock lock(tasksLock);
        tasks.push_back(std::move(task));
    }
    wakeup.notify_one();
}

void ThreadPool::wakeAll() {
    // Passing through tasksLock orders the state change before any worker's next
    // predicate check, so a worker between its check and its wait cannot miss
    // the notification.
    { boost::mutex::scoped_lock lock(tasksLock); }
    wakeup.notify_all();
}

bool ThreadPool::canrun() {
    const PoolState s = state.load();
    return (!tasks.empty() && s == Running) || s == Stopping;
}

void ThreadPool::thread_func() {
    for (;;) {
        boost::function<void()> task;
        {
            boost::mutex::scoped_lock lock(tasksLock);
            const bool ready = wakeup.wait_for(lock, boost::chrono::milliseconds(2000),
                                               [this] { return canrun(); });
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
    boost::mutex::scoped_lock lock(threadsLock);
    threads.clear();
}

size_t ThreadPool::heldThreadCount() {
    boost::mutex::scoped_lock lock(threadsLock);
    return threads.size();
}

void ThreadPool::join() {
    boost::mutex::scoped_lock lock(threadsLock);
    for (boost::thread& t : threads) {
        if (t.joinable()) {
            t.join();  // throws thread_resource_error (EDEADLK) on the calling thread itself
        }
    }
}

}  // namespace mylib
