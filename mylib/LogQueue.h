// The log lines on their way from the threads that log them to the one writer,
// in the order they were queued. Callers append to one of a few stripes, each
// under its own lock, so that threads logging at the same time rarely wait for
// each other; every line takes a number from one counter while its stripe is
// held, and the writer merges the stripes by that number.
//
// Threads: add from any thread; take and endDrain on the writer (one at a time);
// open and close from the logger's owner. Locks: each stripe's lock guards its
// lines; the writer's held lines and what it has taken are its own.
#pragma once

#include "mylib/LogLineBatch.h"
#include "mylib/Mutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mylib {

class LogQueue {
public:
    enum class Added {
        dropped,    // closed: the line is not kept
        queued,     // kept; a drain is already due
        firstSince  // kept, and no drain is due: the caller must schedule one
    };

    LogQueue() = default;
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Keeps one finished line of that level, unless the queue is closed.
    Added add(std::string_view line, int level);
    // Moves every line queued before this call that the writer has not taken
    // yet into out (empty on entry), oldest first. false: there was none.
    bool take(LogLineBatch& out);
    // The writer found nothing more to take and stops draining. true: lines
    // came in meanwhile and no one else will drain them, so the caller must go
    // on (its drain is due again).
    bool endDrain();
    // Lines kept so far over the queue's life. Lock-free, safe in a signal handler.
    uint64_t queued() const { return m_queued.load(); }

    // add keeps lines from now on; no drain is due.
    void open();
    // add drops lines from now on; returns once every add that kept its line
    // has finished appending it, so that a following take sees them all.
    void close();

private:
    static const size_t kStripes = 8;
    struct alignas(64) Stripe {
        Mutex lock;
        LogLineBatch lines GUARDED_BY(lock);
    };

    // The stripe of the calling thread: threads are dealt round-robin over
    // the stripes at their first line.
    Stripe& stripeOfThisThread();

    Stripe m_stripes[kStripes];
    std::atomic<uint64_t> m_queued{0};
    std::atomic<bool> m_open{false};
    // A drain is scheduled or running.
    std::atomic<bool> m_drainDue{false};
    std::atomic<unsigned> m_nextStripe{0};
    // The writer's: the lines of each stripe taken out but not yet merged
    // (numbered from the round's limit on), and how many lines it has merged.
    LogLineBatch m_held[kStripes];
    uint64_t m_taken = 0;
};

}  // namespace mylib
