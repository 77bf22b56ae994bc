// A movable lock holder: owns at most one lock on a mutex and unlocks it when
// destroyed or when given another lock.
#pragma once

namespace mylib {

template <typename Mutex>
class DataLock {
public:
    DataLock() = default;
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;
    DataLock(DataLock&& other) noexcept : m_mutex(other.m_mutex), m_owns(other.m_owns) {
        other.m_mutex = nullptr;
        other.m_owns = false;
    }
    DataLock& operator=(DataLock&& other) noexcept {
        if (this != &other) {
            unlock();
            m_mutex = other.m_mutex;
            m_owns = other.m_owns;
            other.m_mutex = nullptr;
            other.m_owns = false;
        }
        return *this;
    }
    ~DataLock() { unlock(); }

    // Takes over a lock that the caller already holds on m, letting go of any
    // lock held before.
    void adopt(Mutex& m) {
        unlock();
        m_mutex = &m;
        m_owns = true;
    }
    void unlock() {
        if (m_owns && m_mutex != nullptr) {
            m_mutex->unlock();
        }
        m_owns = false;
        m_mutex = nullptr;
    }
    bool owns_lock() const { return m_owns; }

private:
    Mutex* m_mutex = nullptr;
    bool m_owns = false;
};

// Base of scope-bound actions: Exec runs when the holding scope ends.
template <typename R>
class YRX_MyLambdaBase {
public:
    virtual R Exec() = 0;

protected:
    ~YRX_MyLambdaBase() = default;
};

}  // namespace mylib
