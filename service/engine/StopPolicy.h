// When and by whom the service may be stopped, and how long a stop waits for
// what it has taken in: [Base] remote_stop and stop_grace_seconds, a client's
// stop request carried out on a thread of its own (so that no worker ever
// joins itself), and the grace of the stop that has begun.
// configure runs on the starting thread before any worker; allowed, request
// and graceOver on any thread; beginGrace on the stopping thread.
#pragma once

#include "service/engine/ServiceOptions.h"

#include "mylib/Clock.h"
#include "mylib/LockAnnotations.h"
#include "mylib/Mutex.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <functional>

struct soap;

class StopPolicy {
public:
    // stopService stops the whole service; it and the clock the grace is
    // measured on outlive this object.
    explicit StopPolicy(std::function<void()> stopService,
                        mylib::Clock& clock = mylib::Clock::steady());
    ~StopPolicy();  // waits for a requested stop
    StopPolicy(const StopPolicy&) = delete;
    StopPolicy& operator=(const StopPolicy&) = delete;

    // At every start: the settings, and no grace begun.
    void configure(bool remoteStop, int graceSeconds);
    int graceSeconds() const { return m_graceSeconds; }

    // Whether a stop request from this connection's peer is honoured: any
    // peer with remote_stop, else only a loopback one.
    bool allowed(const struct soap* connection) const;
    // Starts the stop on a thread of its own, once.
    void request();
    // Waits until a stop started by request has finished.
    void waitRequested();

    // The end of the grace: fixed by the first call, now plus the grace.
    mylib::Clock::TimePoint beginGrace();
    // Whether a grace has begun and run out.
    bool graceOver() const;

private:
    const std::function<void()> m_stopService;
    mylib::Clock& m_clock;
    bool m_remoteStop = false;
    int m_graceSeconds = ServiceOptions::kDefaultStopGraceSeconds;
    // The grace's end on m_clock, 0 until it begins.
    std::atomic<mylib::Clock::Duration::rep> m_graceEnd{0};

    mylib::Mutex m_lock;
    boost::thread m_stopper GUARDED_BY(m_lock);
};
