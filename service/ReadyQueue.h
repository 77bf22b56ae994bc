// The workers' work, oldest first: complete requests from the connection
// gatherers, and turns at running a gatherer's loop (one turn per gatherer
// circulates, so that each loop is run by one worker at a time and whichever
// worker is free takes it). Handing over and taking are lock-free (a bounded
// ring of cells with sequence numbers); a lock is taken only to put an idle
// worker to sleep or to wake one.
#pragma once

#include "service/GatheredRequest.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

class ConnectionGatherer;

// What a worker takes from the queue: a request to serve or a loop to run;
// neither once the queue is closed.
struct ReadyWork {
    std::unique_ptr<GatheredRequest> request;
    ConnectionGatherer* loop = nullptr;
};

class ReadyQueue {
public:
    // Room for at least `capacity` items (at least 64, at most 65536). A
    // push into a full queue waits for room.
    explicit ReadyQueue(size_t capacity);
    ~ReadyQueue();  // drops (and so closes) what is still queued
    ReadyQueue(const ReadyQueue&) = delete;
    ReadyQueue& operator=(const ReadyQueue&) = delete;

    // Queues a request and wakes one sleeping worker if there is one. Any thread.
    void push(std::unique_ptr<GatheredRequest> request);
    // Queues a turn at running a loop, as push does.
    void pushLoop(ConnectionGatherer* loop);
    // The oldest work; sleeps while there is none. Empty once close was called.
    ReadyWork pop();
    // Wakes every sleeping worker; pop returns null from now on.
    void close();
    // Takes out what is still queued (after close); the number of requests dropped.
    size_t drain();

private:
    struct Item {
        GatheredRequest* request;
        ConnectionGatherer* loop;
    };
    struct Cell {
        std::atomic<size_t> sequence;
        Item item;
    };
    void pushItem(const Item& item);
    bool tryPush(const Item& item);
    bool tryPop(Item& item);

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
