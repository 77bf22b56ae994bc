/*
 * Wraps std::mutex and records the holding thread, touching that record only while the mutex is
 * held.
 */
#include "mylib/Mutex.h"

#include <cstdio>
#include <cstdlib>

namespace mylib {

void Mutex::lock() {
    m_mutex.lock();
    setOwner();
}

void Mutex::unlock() {
    // Cleared before the release, since clearing afterwards could wipe the next holder's record.
    clearOwner();
    m_mutex.unlock();
}

bool Mutex::try_lock() {
    if (!m_mutex.try_lock()) {
        return false;
    }
    setOwner();
    return true;
}

void Mutex::assertHeld() const {
#ifndef NDEBUG
    if (m_owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        std::fputs("mylib::Mutex::assertHeld: the calling thread does not hold the mutex\n",
                   stderr);
        std::abort();
    }
#endif
}

}  // namespace mylib
