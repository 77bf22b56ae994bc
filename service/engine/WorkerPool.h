// The workers' side of the request server: each worker sleeps on the
// listening socket and on the ready queue at once, and serves on its own
// thread the connection it woke for whenever its request has arrived, so a
// request costs the wake-up of one thread. What a worker cannot serve at once
// goes to the connection gatherers: a connection whose request is still on its
// way after a short wait (slow and idle clients hold no worker), and what
// waits on the socket while every worker is held (long plug-in calls), which
// the gatherers accept, gather and queue.
//
// Each worker serves a request in a Session on a gSOAP context it keeps for
// the next one (up to a few spare contexts per worker): the worker is the
// session's host, which takes the context back and passes everything else on
// to the pool's host.
//
// Threads: run is the body of each worker (IOEngine::RWThread); quiesce is
// called by the stop, on the stopping thread; the counters on any thread.
#pragma once

#include "service/engine/ConnectionHandoff.h"
#include "service/engine/ReadyQueue.h"
#include "service/engine/StopPolicy.h"
#include "service/net/Acceptor.h"
#include "service/net/RequestReader.h"
#include "service/session/SessionHost.h"

#include "mylib/Clock.h"
#include "mylib/ConditionVariable.h"
#include "mylib/LockAnnotations.h"
#include "mylib/Mutex.h"
#include "mylib/port.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

struct soap;
class AnswerFinisher;

class WorkerPool {
public:
    struct Settings : ConnectionLimits {
        size_t workers = 1;
        // How long a worker waits for the rest of a request it accepted
        // before it hands the connection to a gatherer, on the limits' clock
        // (as are the pause after an accept error and waitEnded).
        int holdMilliseconds = 0;
        // Finished contexts a worker keeps for its next connections.
        size_t spareContexts = 0;
        // What every connection's context is a copy of; not owned.
        struct soap* listener = nullptr;
        // Takes over answers the socket does not take at once; not owned, may be null.
        AnswerFinisher* finisher = nullptr;
    };
    // Registers one sleeping place per worker on the listening socket; they
    // are woken before any gatherer made after them. Throws
    // std::runtime_error when the system cannot make them.
    // acceptor: takes connections off the listening socket; ready: the
    // complete requests the gatherers queue; host: dispatches the sessions'
    // requests; handoff: takes the connections whose request has not arrived;
    // stops: whose grace, once run out, ends what is served unread. All
    // outlive the pool.
    WorkerPool(const Settings& settings, Acceptor& acceptor, ReadyQueue& ready, SessionHost& host,
               ConnectionHandoff& handoff, StopPolicy& stops);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Body of each worker: serves until the ready queue is closed and empty.
    void run();
    // The workers accept no further connection; returns once what they had
    // accepted is being served or has been handed to a gatherer.
    void quiesce();
    // Waits until every worker that began run has left it, or until `until`
    // on the settings' clock; true when they all have. Any thread.
    bool waitEnded(mylib::Clock::TimePoint until);
    // gSOAP contexts made for connections (each worker makes one, and another
    // only when it has no spare one left).
    size_t contextsMade() const { return m_contextsMade.load(std::memory_order_relaxed); }
    // Passes of a worker that an exception ended ("IOEngine RWThread exception...").
    size_t failedPasses() const { return m_failedPasses.load(std::memory_order_relaxed); }

private:
    struct Worker;
    // One turn of a worker's loop; false once the queue is closed and empty.
    bool pass(Worker& self);
    // Serves one connection on the calling worker.
    void serve(Worker& self, std::unique_ptr<Connection> connection);
    // A context for a connection: the worker's spare one or a fresh copy of the listener.
    struct soap* takeContext(Worker& self);
    // Logs and counts an exception that ended a pass.
    void passFailed();
    // Accepts one waiting connection, serves it if its request arrives within
    // the hold, and hands it on otherwise; false when none was waiting.
    bool acceptOne(Worker& self);
    // Brackets what a worker does with the listening socket, so that quiesce
    // can wait for it to end; false (and nothing to end) once quiescing.
    bool beginAccepting();
    void endAccepting();

    const Settings m_settings;
    Acceptor& m_acceptor;
    ReadyQueue& m_ready;
    SessionHost& m_host;
    ConnectionHandoff& m_handoff;
    StopPolicy& m_stops;
    mylib::Clock& m_clock;  // the settings'
    size_t m_watch = 0;     // its watch, set last in the constructor
    // One per worker, made by the constructor; the n-th worker to run takes the n-th.
    std::vector<std::unique_ptr<mylib::port::IdleWait>> m_waits;
    std::atomic<size_t> m_started{0};
    std::atomic<size_t> m_contextsMade{0};
    std::atomic<size_t> m_failedPasses{0};

    std::atomic<bool> m_quiescing{false};
    std::atomic<int> m_accepting{0};  // workers between beginAccepting and endAccepting
    mylib::Mutex m_quiesceLock;       // with m_acceptingEnded, only for quiesce's wait
    mylib::ConditionVariable m_acceptingEnded;
    // Workers in run, and their end for waitEnded.
    mylib::Mutex m_runningLock;
    mylib::ConditionVariable m_runningEnded;
    size_t m_running GUARDED_BY(m_runningLock) = 0;
};
