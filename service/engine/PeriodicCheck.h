// A thread of its own that runs one check at a fixed interval until stopped:
// the engine's look at calls that have become slow and at requests that have
// waited too long for a worker. Its own lock only guards the stop.
// start and stop on the starting and stopping thread.
#pragma once

#include "mylib/ConditionVariable.h"
#include "mylib/LockAnnotations.h"
#include "mylib/Mutex.h"

#include <boost/thread/thread.hpp>

#include <chrono>
#include <functional>

class PeriodicCheck {
public:
    PeriodicCheck() = default;
    ~PeriodicCheck();  // stops
    PeriodicCheck(const PeriodicCheck&) = delete;
    PeriodicCheck& operator=(const PeriodicCheck&) = delete;

    // Runs check every `interval`, the first time one interval from now;
    // false when no thread can be made. An exception of check is logged and
    // the checks go on.
    bool start(std::chrono::milliseconds interval, std::function<void()> check) EXCLUDES(m_lock);
    // Returns once a check in progress has ended; no check runs afterwards.
    void stop() EXCLUDES(m_lock);

private:
    void run() EXCLUDES(m_lock);

    std::chrono::milliseconds m_interval{0};
    std::function<void()> m_check;
    mylib::Mutex m_lock;
    mylib::ConditionVariable m_stopped;
    bool m_stopping GUARDED_BY(m_lock) = false;
    boost::thread m_thread;
};
