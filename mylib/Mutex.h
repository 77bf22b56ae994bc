// A non-recursive mutex whose lock contracts the compiler checks (see
// LockAnnotations.h). Same semantics as std::mutex; in addition it records
// which thread holds it, so that assertHeld can check a contract at run time
// in debug builds where the analysis cannot follow (callbacks, lambdas).
//
// Guard it with MutexLock; wait on it with ConditionVariable.
#pragma once

#include "mylib/LockAnnotations.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace mylib {

class ConditionVariable;

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();
    bool try_lock() TRY_ACQUIRE(true);

    // Tells the analysis that the calling thread holds this mutex; in debug
    // builds aborts when it does not.
    void assertHeld() const ASSERT_CAPABILITY(this);

private:
    friend class ConditionVariable;

    // The owner record is kept in every build, so the layout does not depend
    // on NDEBUG; only the check in assertHeld does.
    void setOwner() { m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void clearOwner() { m_owner.store(std::thread::id(), std::memory_order_relaxed); }

    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
};

}  // namespace mylib
