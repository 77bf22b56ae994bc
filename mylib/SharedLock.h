// Holds a mylib::SharedMutex shared (as a reader) for the rest of the scope.
#pragma once

#include "mylib/SharedMutex.h"

namespace mylib {

class SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : m_mutex(mutex) {
        m_mutex.lockShared();
    }
    ~SharedLock() RELEASE() { m_mutex.unlockShared(); }

    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& m_mutex;
};

}  // namespace mylib
