/*
 * Takes and moves places in a shared atomic count, with or without a cap.
 */
#include "service/net/ConnectionCount.h"

ConnectionCount::Slot& ConnectionCount::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        m_count = other.m_count;
        other.m_count = nullptr;
    }
    return *this;
}

ConnectionCount::Slot ConnectionCount::tryHold(size_t cap) {
    size_t now = m_held.load();
    // A failed exchange reloads now, so each retry tests the cap against the current count.
    do {
        if (now >= cap) {
            return Slot();
        }
    } while (!m_held.compare_exchange_weak(now, now + 1));
    return Slot(&m_held);
}

ConnectionCount::Slot ConnectionCount::hold() {
    m_held.fetch_add(1);
    return Slot(&m_held);
}
