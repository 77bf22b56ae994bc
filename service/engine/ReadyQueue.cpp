#include "service/engine/ReadyQueue.h"

#include "mylib/MutexLock.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

size_t ringSize(size_t capacity) {
    size_t n = 1;
    while (n < capacity) {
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
      m_closed(false) {
    for (size_t i = 0; i < m_cells.size(); ++i) {
        m_cells[i].sequence.store(i, std::memory_order_relaxed);
        m_cells[i].request = nullptr;
        m_cells[i].deadline.store(0, std::memory_order_relaxed);
    }
}

ReadyQueue::~ReadyQueue() {
    drain();
}

// A cell is free for position p when its sequence is p, and holds the request
// of position p when its sequence is p + 1.
bool ReadyQueue::tryPush(Connection* request) {
    size_t at = m_pushAt.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = m_cells[at & m_mask];
        const size_t sequence = cell.sequence.load(std::memory_order_acquire);
        const long diff = static_cast<long>(sequence) - static_cast<long>(at);
        if (diff == 0) {
            if (m_pushAt.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                cell.request = request;
                cell.deadline.store(request->waitDeadline().time_since_epoch().count(),
                                    std::memory_order_relaxed);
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

bool ReadyQueue::tryPop(Connection*& request) {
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

std::unique_ptr<Connection> ReadyQueue::popExpired(std::chrono::steady_clock::time_point now) {
    size_t at = m_popAt.load(std::memory_order_relaxed);
    Cell& cell = m_cells[at & m_mask];
    if (cell.sequence.load(std::memory_order_acquire) != at + 1) {
        return nullptr;  // empty, or its next request still being written
    }
    // The deadline read belongs to position `at`: should the exchange below
    // succeed, nobody took that position meanwhile, so the cell still holds it.
    if (cell.deadline.load(std::memory_order_relaxed) > now.time_since_epoch().count()) {
        return nullptr;
    }
    if (!m_popAt.compare_exchange_strong(at, at + 1, std::memory_order_relaxed)) {
        return nullptr;  // a taker was quicker; the next check looks again
    }
    Connection* item = cell.request;
    cell.sequence.store(at + m_mask + 1, std::memory_order_release);
    return std::unique_ptr<Connection>(item);
}

void ReadyQueue::push(std::unique_ptr<Connection> request) {
    Connection* item = request.release();
    // Full only when more complete requests wait than the ring holds: the
    // workers are behind, so the gatherer waits for them.
    while (!tryPush(item)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_idleCount.load() != 0) {
        wakeOne();
    }
}

void ReadyQueue::wakeOne() {
    // Woken under the lock: the taker's leaveIdle waits for it, so a taker
    // that leaves (and may then end its thread and close its wait) is never
    // woken after that.
    mylib::MutexLock lock(m_lock);
    if (m_idle.empty()) {
        return;
    }
    mylib::port::IdleWait* taker = m_idle.back();
    m_idle.pop_back();
    m_idleCount.fetch_sub(1);
    taker->wake();
}

std::unique_ptr<Connection> ReadyQueue::tryPop() {
    Connection* item = nullptr;
    if (!tryPop(item)) {
        return nullptr;
    }
    return std::unique_ptr<Connection>(item);
}

void ReadyQueue::enterIdle(mylib::port::IdleWait& wait) {
    {
        mylib::MutexLock lock(m_lock);
        m_idle.push_back(&wait);
        m_idleCount.fetch_add(1);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool ReadyQueue::leaveIdle(mylib::port::IdleWait& wait) {
    mylib::MutexLock lock(m_lock);
    // Searched from the back: the taker that entered last is likeliest to leave.
    for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
        if (*it == &wait) {
            m_idle.erase(std::next(it).base());
            m_idleCount.fetch_sub(1);
            return true;
        }
    }
    return false;
}

std::unique_ptr<Connection> ReadyQueue::pop(mylib::port::IdleWait& wait) {
    if (!wait.valid()) {
        throw std::runtime_error("cannot make a wait for the ready queue");
    }
    for (;;) {
        std::unique_ptr<Connection> request = tryPop();
        if (request) {
            return request;
        }
        enterIdle(wait);
        request = tryPop();
        if (request || closed()) {
            leaveIdle(wait);
            // A close follows the last push: what is in the ring now is all.
            return request ? std::move(request) : tryPop();
        }
        wait.wait(-1);
        leaveIdle(wait);
    }
}

void ReadyQueue::close() {
    // Under the lock for the reason wakeOne gives.
    mylib::MutexLock lock(m_lock);
    m_closed.store(true);
    for (mylib::port::IdleWait* taker : m_idle) {
        taker->wake();
    }
    m_idle.clear();
    m_idleCount.store(0);
}

size_t ReadyQueue::drain() {
    size_t dropped = 0;
    Connection* item = nullptr;
    while (tryPop(item)) {
        delete item;
        ++dropped;
    }
    return dropped;
}
