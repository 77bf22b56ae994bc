// A fixed set of worker threads over a first-in-first-out queue of tasks.
// Besides running short tasks, the pool is used to start a known number of
// long-lived threads (one long task per thread) whose end can be awaited with
// join and forced with stop.
//
// Owns its worker threads (joined by stop and by the destructor) and the queued
// tasks. Thread safety: push_task/async may be called from any thread, the
// pool's own workers included; start, stop and join are called by the owner
// (stop from a worker fails with the self-join error, see stop). Tasks run on
// the workers without any of the pool's locks held.
#pragma once

#include "mylib/ConditionVariable.h"
#include "mylib/Mutex.h"

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace mylib {

// Life state of a pool.
enum PoolState : int32_t {
    Running = 1,   // workers take and run tasks
    Stopping = 2,  // stop requested: each worker ends at its next wake-up
    Stopped = 3,   // no worker threads (after construction and after stop)
};

class ThreadPool {
public:
    ThreadPool();
    virtual ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Creates n more worker threads and sets the state to Running; does not look
    // at the current state. Thread creation failure propagates.
    void start(unsigned long n) EXCLUDES(tasksLock, threadsLock);

    // Binds the member function f to its object pointer and further arguments
    // and queues the call. Always true.
    template <typename F, typename... Args>
    bool async(F f, Args... args) {
        push_task(boost::function<void()>(boost::bind(f, args...)));
        return true;
    }

    // Appends a task and wakes one waiting worker. Works in every state; a task
    // queued while the pool is not Running waits in the queue.
    void push_task(boost::function<void()> task) EXCLUDES(tasksLock);

    // Asks every worker to end and waits for them. Tasks still queued stay queued.
    // Called on one of the pool's own workers, the self-join error
    // (boost::thread_resource_error, EDEADLK) reaches the caller and the state stays Stopping.
    void stop() EXCLUDES(tasksLock, threadsLock);

    // Waits until every worker thread has ended; changes no state.
    void join() EXCLUDES(threadsLock);

    PoolState getState() const { return state.load(); }
    uint64_t getThreadCount() const { return threadCount; }
    // The worker threads the pool holds: every one started since the last stop.
    size_t heldThreadCount() EXCLUDES(threadsLock);

private:
    // Body of every worker thread.
    void thread_func() EXCLUDES(tasksLock);
    // Wait predicate of the workers.
    bool canrun() REQUIRES(tasksLock);
    // Wakes every waiting worker after a state change; passes through tasksLock.
    void wakeAll() EXCLUDES(tasksLock);

    Mutex tasksLock;
    std::deque<boost::function<void()>> tasks GUARDED_BY(tasksLock);
    ConditionVariable wakeup;  // waited on with tasksLock held
    Mutex threadsLock;
    std::vector<boost::thread> threads GUARDED_BY(threadsLock);
    uint64_t threadCount;          // written by start only (owner's thread)
    std::atomic<PoolState> state;  // lock-free; changes are published through wakeAll
};

}  // namespace mylib
