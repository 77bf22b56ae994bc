/*
 * Passes gathered connections to workers, using the mutex only when a worker must sleep or be
 * woken. m_available is the number of queued requests less the waiting workers. The queue owns the
 * raw pointers between push and pop; drain deletes what is left.
 */
#include "ReadyQueue.h"

ReadyQueue::ReadyQueue() : m_items(256), m_available(0), m_closed(false) {}

ReadyQueue::~ReadyQueue() {
    drain();
}

void ReadyQueue::push(std::unique_ptr<GatheredRequest> request) {
    m_items.push(request.release());
    if (m_available.fetch_add(1) < 0) {
        // A worker waits for exactly this request.
        {
            boost::lock_guard<boost::mutex> lock(m_lock);
            ++m_wakeups;
        }
        m_wake.notify_one();
    }
}

std::unique_ptr<GatheredRequest> ReadyQueue::pop() {
    if (m_closed.load()) {
        return nullptr;
    }
    // From 0 this leaves -1 and the worker sleeps; the next push sees -1 and grants one wakeup.
    if (m_available.fetch_sub(1) <= 0) {
        boost::unique_lock<boost::mutex> lock(m_lock);
        while (m_wakeups == 0 && !m_closed.load()) {
            m_wake.wait(lock);
        }
        if (m_wakeups == 0) {
            return nullptr;  // closed
        }
        --m_wakeups;
    }
    // A request is ours: its push has finished, so it is in m_items.
    GatheredRequest* item = nullptr;
    while (!m_items.pop(item)) {
        if (m_closed.load()) {
            return nullptr;
        }
    }
    return std::unique_ptr<GatheredRequest>(item);
}

void ReadyQueue::close() {
    {
        // Locked so that the flag cannot change between a worker's check and its wait, which would
        // lose the wakeup.
        boost::lock_guard<boost::mutex> lock(m_lock);
        m_closed.store(true);
    }
    m_wake.notify_all();
}

size_t ReadyQueue::drain() {
    size_t dropped = 0;
    GatheredRequest* item = nullptr;
    while (m_items.pop(item)) {
        delete item;
        ++dropped;
    }
    return dropped;
}
