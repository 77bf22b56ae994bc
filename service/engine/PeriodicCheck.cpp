/*
 * Runs a callback on one thread against a steady-clock due time. start stores the interval and
 * callback before it makes the thread, which reads them without the lock. stop sets the flag,
 * wakes the wait and joins.
 */
#include "service/engine/PeriodicCheck.h"

#include "mylib/MutexLock.h"
#include "mylib/myLogManager.h"

PeriodicCheck::~PeriodicCheck() {
    stop();
}

bool PeriodicCheck::start(std::chrono::milliseconds interval, std::function<void()> check) {
    if (m_thread.joinable()) {
        return false;
    }
    {
        mylib::MutexLock lock(m_lock);
        m_stopping = false;
    }
    m_interval = interval;
    m_check = std::move(check);
    try {
        m_thread = boost::thread(&PeriodicCheck::run, this);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void PeriodicCheck::stop() {
    if (!m_thread.joinable()) {
        return;
    }
    {
        // Set under the lock, so run cannot miss the notify between testing the flag and starting
        // to wait.
        mylib::MutexLock lock(m_lock);
        m_stopping = true;
    }
    m_stopped.notifyAll();
    m_thread.join();
}

void PeriodicCheck::run() {
    auto next = std::chrono::steady_clock::now() + m_interval;
    for (;;) {
        {
            mylib::MutexLock lock(m_lock);
            while (!m_stopping && std::chrono::steady_clock::now() < next) {
                m_stopped.waitUntil(m_lock, next);
            }
            if (m_stopping) {
                return;
            }
        }
        try {
            m_check();
        } catch (...) {
            g_Log.Log(LLError, "", "periodic check exception...");
        }
        next += m_interval;
        const auto now = std::chrono::steady_clock::now();
        // With 250 ms, a check due at 250 that ends at 300 leaves the next at 500; ending at 600
        // moves it to 850.
        if (next < now) {
            next = now + m_interval;  // a long check does not make up for lost turns
        }
    }
}
