#include "service/engine/ReadyQueue.h"

#include <chrono>
#include <thread>

namespace {

std::atomic<unsigned long long> g_nextQueueId{1};

size_t ringSize(size_t capacity) {
    size_t n = 64;
    while (n < capacity && n < 65536) {
        n *= 2;
    }
    return n;
}

}  // namespace

ReadyQueue::ReadyQueue(size_t capacity)
    : m_cells(ringSize(capacity)),
      m_mask(m_cells.size() - 1),
      m_pushAt(0),
      m_popAt(0),
      m_available(0),
      m_closed(false),
      m_id(g_nextQueueId.fetch_add(1)) {
    for (size_t i = 0; i < m_cells.size(); ++i) {
        m_cells[i].sequence.store(i, std::memory_order_relaxed);
        m_cells[i].request = nullptr;
    }
}

ReadyQueue::~ReadyQueue() {
    drain();
}

// A cell is free for position p when its sequence is p, and holds the request
// of position p when its sequence is p + 1.
bool ReadyQueue::tryPush(GatheredRequest* request) {
    size_t at = m_pushAt.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = m_cells[at & m_mask];
        const size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const long diff = static_cast<long>(sequence) - static_cast<long>(at);
        if (diff == 0) {
            if (m_pushAt.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                cell.request = request;
                cell.sequence.store(at + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;  // full
        } else {
            at = m_pushAt.load(std::memory_order_relaxed);
        }
    }
}

bool ReadyQueue::tryPop(GatheredRequest*& request) {
    size_t at = m_popAt.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = m_cells[at & m_mask];
        const size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const long diff = static_cast<long>(sequence) - static_cast<long>(at + 1);
        if (diff == 0) {
            if (m_popAt.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                request = cell.request;
                cell.sequence.store(at + m_mask + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;  // empty, or its next request still being written
        } else {
            at = m_popAt.load(std::memory_order_relaxed);
        }
    }
}

void ReadyQueue::push(std::unique_ptr<GatheredRequest> request) {
    GatheredRequest* item = request.release();
    // Full only when more complete requests wait than the ring holds: the
    // workers are behind, so the gatherer waits for them.
    while (!tryPush(item)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m_available.fetch_add(1) >= 0) {
        return;
    }
    // A taker waits for exactly this request.
    Waiter* waiter = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_sleepers.empty()) {
            ++m_wakeups;  // it has not gone to sleep yet
            return;
        }
        waiter = m_sleepers.back();
        m_sleepers.pop_back();
    }
    waiter->granted.store(true);
    waiter->wake.post();
}

ReadyQueue::Waiter& ReadyQueue::callingThreadWaiter() {
    thread_local unsigned long long t_queue = 0;
    thread_local Waiter* t_waiter = nullptr;
    if (t_queue != m_id) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_waiters.emplace_back();
        t_waiter = &m_waiters.back();
        t_queue = m_id;
    }
    return *t_waiter;
}

bool ReadyQueue::sleep() {
    Waiter& self = callingThreadWaiter();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_wakeups > 0) {
            --m_wakeups;
            return true;
        }
        if (m_closed.load()) {
            return false;
        }
        m_sleepers.push_back(&self);
    }
    self.wake.wait();
    return self.granted.exchange(false);
}

std::unique_ptr<GatheredRequest> ReadyQueue::pop() {
    if (m_available.fetch_sub(1) <= 0 && !sleep()) {
        return nullptr;  // closed, and nothing left for this taker
    }
    // A request is ours: its push has counted it, so it is in the ring (another
    // pusher may still be writing an older cell, hence the retry).
    GatheredRequest* item = nullptr;
    while (!tryPop(item)) {
        std::this_thread::yield();
    }
    return std::unique_ptr<GatheredRequest>(item);
}

void ReadyQueue::close() {
    std::vector<Waiter*> sleepers;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed.store(true);
        sleepers.swap(m_sleepers);
    }
    for (Waiter* waiter : sleepers) {
        waiter->wake.post();
    }
}

size_t ReadyQueue::drain() {
    size_t dropped = 0;
    GatheredRequest* item = nullptr;
    while (tryPop(item)) {
        delete item;
        ++dropped;
    }
    return dropped;
}
