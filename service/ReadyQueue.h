// Complete requests on their way from the connection gatherer to the workers,
// oldest first. Handing over and taking are lock-free (a bounded ring of
// cells with sequence numbers); a lock is taken only to put an idle worker to
// sleep or to wake one.
#pragma once

#include "service/GatheredRequest.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

class ReadyQueue {
public:
    // Room for at least `capacity` requests (at least 64, at most 65536). A
    // push into a full queue waits for room.
    explicit ReadyQueue(size_t capacity);
    ~ReadyQueue();  // drops (and so closes) what is still queued
    ReadyQueue(const ReadyQueue&) = delete;
    ReadyQueue& operator=(const ReadyQueue&) = delete;

    // Queues a request and wakes one sleeping worker if there is one. Any thread.
    void push(std::unique_ptr<GatheredRequest> request);
    // The oldest request; sleeps while there is none. Null once close was called.
    std::unique_ptr<GatheredRequest> pop();
    // Wakes every sleeping worker; pop returns null from now on.
    void close();
    // Takes out what is still queued (after close); the number dropped.
    size_t drain();

private:
    struct Cell {
        std::atomic<size_t> sequence;
        GatheredRequest* request;
    };
    bool tryPush(GatheredRequest* request);
    bool tryPop(GatheredRequest*& request);

    std::vector<Cell> m_cells;
    size_t m_mask;
    std::atomic<size_t> m_pushAt;
    std::atomic<size_t> m_popAt;
    // Queued requests minus the workers waiting for one: negative while
    // workers wait. A taker that brings it down from a positive value owns one.
    std::atomic<long> m_available;
    std::atomic<bool> m_closed;

    // A worker sleeping for a request.
    struct Sleeper {
        boost::condition_variable wake;
        bool woken = false;
    };
    // Sleeping workers, the latest to fall asleep last: it is woken first,
    // since it is the likeliest to wake quickly and to find its caches warm.
    // Wake-ups granted before their worker went to sleep are counted in
    // m_wakeups. All three are guarded by m_lock.
    boost::mutex m_lock;
    std::vector<Sleeper*> m_sleepers;
    long m_wakeups = 0;
};
