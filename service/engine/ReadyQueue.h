// Complete requests on their way from the connection gatherers to the workers,
// oldest first. Handing over and taking are lock-free (a bounded ring of
// cells with sequence numbers); a lock is taken only to register an idle
// worker or to pick one and wake it (one eventfd write).
#pragma once

#include "service/net/Connection.h"

#include "mylib/LockAnnotations.h"
#include "mylib/Mutex.h"
#include "mylib/port.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

class ReadyQueue {
public:
    // Room for at least `capacity` requests (rounded up to a power of two).
    // A push into a full queue waits for room.
    explicit ReadyQueue(size_t capacity);
    ~ReadyQueue();  // drops (and so closes) what is still queued
    ReadyQueue(const ReadyQueue&) = delete;
    ReadyQueue& operator=(const ReadyQueue&) = delete;

    // Queues a request and wakes one idle taker if there is one. Any thread.
    void push(std::unique_ptr<Connection> request);
    // The oldest request, or null when there is none. Any thread.
    std::unique_ptr<Connection> tryPop();
    // The oldest request if its wait deadline (Connection::waitDeadline,
    // as it was when pushed) has passed by `now`, else null. Any thread.
    std::unique_ptr<Connection> popExpired(std::chrono::steady_clock::time_point now);
    // The oldest request; sleeps on `wait` (the calling taker's own, made
    // with no listener) while there is none. Null once the queue is closed
    // and empty. Throws std::runtime_error when the wait could not be made.
    std::unique_ptr<Connection> pop(mylib::port::IdleWait& wait);

    // A taker that sleeps on `wait` (see WorkerPool) asks to be woken by the
    // next push: enterIdle before its last tryPop, leaveIdle once it is awake
    // again, whatever woke it. The last one to enter is woken first, since it
    // is the likeliest to find its caches warm.
    // leaveIdle is false when a push has picked this taker to wake: it then
    // takes a request, or passes the wake-up on with wakeOne. Once leaveIdle
    // has returned, no wake reaches `wait` any more, so it may be destroyed.
    void enterIdle(mylib::port::IdleWait& wait);
    bool leaveIdle(mylib::port::IdleWait& wait);
    // Wakes the idle taker that entered last, if there is one.
    void wakeOne();

    // No request follows: the takers take what is queued, then pop returns
    // null; wakes every idle taker. Called after the last push returned.
    void close();
    bool closed() const { return m_closed.load(); }
    // Takes out what is still queued (after close); the number dropped.
    size_t drain();

private:
    struct Cell {
        std::atomic<size_t> sequence;
        Connection* request;
        // The request's wait deadline on the steady clock, written with it.
        std::atomic<std::chrono::steady_clock::rep> deadline;
    };
    bool tryPush(Connection* request);
    bool tryPop(Connection*& request);

    std::vector<Cell> m_cells;
    size_t m_mask;
    std::atomic<size_t> m_pushAt;
    std::atomic<size_t> m_popAt;
    std::atomic<bool> m_closed;

    // Idle takers, the latest last. m_idleCount is their
    // number, read by a push without the lock: a push stores its cell before
    // it reads the count, a taker raises the count before its last tryPop, so
    // one of the two sees the other.
    mylib::Mutex m_lock;
    std::vector<mylib::port::IdleWait*> m_idle GUARDED_BY(m_lock);
    std::atomic<size_t> m_idleCount{0};
};
