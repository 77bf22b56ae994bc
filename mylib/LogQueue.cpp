#include "mylib/LogQueue.h"

#include "mylib/MutexLock.h"

namespace mylib {

LogQueue::Stripe& LogQueue::stripeOfThisThread() {
    // Only a hint of where this thread's lines go, any stripe would be right:
    // a thread keeps the one the first queue it logged to dealt it.
    thread_local const unsigned t_stripe = m_nextStripe.fetch_add(1) % kStripes;
    return m_stripes[t_stripe];
}

LogQueue::Added LogQueue::add(std::string_view line, int level) {
    {
        Stripe& stripe = stripeOfThisThread();
        MutexLock guard(stripe.lock);
        if (!m_open.load()) {
            return Added::dropped;
        }
        // Numbered and appended under the stripe's lock: a take that counts
        // this number finds the line once it has held the stripe.
        stripe.lines.add(line, level, m_queued.fetch_add(1));
    }
    // Read before it is written: under load the drain is due nearly always,
    // and a read leaves the other threads' copies of the flag as they are.
    return m_drainDue.load() || m_drainDue.exchange(true) ? Added::queued : Added::firstSince;
}

bool LogQueue::take(LogLineBatch& out) {
    const uint64_t limit = m_queued.load();
    if (limit == m_taken) {
        return false;
    }
    for (size_t i = 0; i < kStripes; ++i) {
        MutexLock guard(m_stripes[i].lock);
        if (m_held[i].empty()) {
            m_held[i].swap(m_stripes[i].lines);
        } else {
            m_held[i].append(m_stripes[i].lines);
            m_stripes[i].lines.clear();
        }
    }
    // Every line numbered below the limit is held now; lines numbered from it
    // on wait for the next round, since an older one may still be on its way.
    size_t next[kStripes] = {};
    for (;;) {
        size_t oldest = kStripes;
        for (size_t i = 0; i < kStripes; ++i) {
            if (next[i] < m_held[i].size() && m_held[i].number(next[i]) < limit &&
                (oldest == kStripes ||
                 m_held[i].number(next[i]) < m_held[oldest].number(next[oldest]))) {
                oldest = i;
            }
        }
        if (oldest == kStripes) {
            break;
        }
        out.append(m_held[oldest], next[oldest]);
        ++next[oldest];
    }
    for (size_t i = 0; i < kStripes; ++i) {
        m_held[i].dropFront(next[i]);
    }
    m_taken = limit;
    return true;
}

bool LogQueue::endDrain() {
    m_drainDue.store(false);
    // A line numbered before this point was either seen by the last take or
    // its add finds the drain no longer due and schedules one itself, unless
    // this writer takes the drain back first.
    return m_queued.load() != m_taken && !m_drainDue.exchange(true);
}

void LogQueue::open() {
    m_drainDue.store(false);
    m_open.store(true);
}

void LogQueue::close() {
    m_open.store(false);
    for (Stripe& stripe : m_stripes) {
        MutexLock guard(stripe.lock);
    }
}

}  // namespace mylib
