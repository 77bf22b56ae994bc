// A reader-writer mutex whose lock contracts the compiler checks (see
// LockAnnotations.h): std::shared_mutex with the analysis' annotations.
// Guard it with ExclusiveLock (writers) or SharedLock (readers).
#pragma once

#include "mylib/LockAnnotations.h"

#include <shared_mutex>

namespace mylib {

class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    void lockShared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void unlockShared() RELEASE_SHARED() { m_mutex.unlock_shared(); }

private:
    std::shared_mutex m_mutex;
};

}  // namespace mylib
