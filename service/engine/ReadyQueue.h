// Complete requests on their way from the connection gatherer to the workers,
// oldest first. Handing over and taking are lock-free (a bounded ring of
// cells with sequence numbers); a lock is taken only to put an idle worker to
// sleep or to pick one to wake, never while waking it.
#pragma once

#include "service/net/GatheredRequest.h"

#include "mylib/port.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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
    // The oldest request; sleeps while there is none. Null once the queue is
    // closed and empty.
    std::unique_ptr<GatheredRequest> pop();
    // No request follows: the takers take what is queued, then pop returns
    // null; wakes every sleeping worker. Called after the last push returned.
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

    // One per taking thread, made the first time the thread has to sleep and
    // kept as long as the queue: a pusher may still be inside its post when
    // the taker wakes and moves on. `granted` is set before `wake` is posted
    // when a request is the waiter's, and left unset when close wakes it.
    struct Waiter {
        mylib::port::Semaphore wake;
        std::atomic<bool> granted{false};
    };
    Waiter& callingThreadWaiter();
    // Puts the calling thread to sleep until a push picks it; false if the
    // queue was closed first.
    bool sleep();

    const unsigned long long m_id;  // tells this queue's waiters from another's
    // Waiters asleep, the latest to fall asleep last: it is woken first, since
    // it is the likeliest to wake quickly and to find its caches warm.
    // Wake-ups granted before their taker went to sleep are counted in
    // m_wakeups. These three are guarded by m_lock, held only to change them:
    // a waiter is signalled after m_lock is released.
    std::mutex m_lock;
    std::deque<Waiter> m_waiters;  // every taker's; guarded by m_lock
    std::vector<Waiter*> m_sleepers;
    long m_wakeups = 0;
};
