// The request server: the acceptor, the worker pool, the connection gatherers
// and the ready queue between them, wired once, and the stop that takes them
// down in order: the workers quiesce, the gatherers drain, the queue closes,
// the workers are joined. A connection goes acceptor -> worker, served at
// once; or worker -> hand-off -> a gatherer -> ready queue -> worker.
//
// Threads: gather is the body of the accept thread, work the body of each
// worker; beginGathering, endGathering, stop and join on the engine's
// starting and stopping threads (never a worker); the rest on any thread.
#pragma once

#include "service/engine/ConnectionHandoff.h"
#include "service/engine/ReadyQueue.h"
#include "service/engine/ServiceOptions.h"
#include "service/engine/StopPolicy.h"
#include "service/engine/WorkerPool.h"
#include "service/net/Acceptor.h"
#include "service/net/ConnectionCount.h"
#include "service/net/ConnectionGatherer.h"

#include "mylib/Clock.h"
#include "mylib/ConditionVariable.h"
#include "mylib/LockAnnotations.h"
#include "mylib/Mutex.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

struct soap;
class AnswerFinisher;
class CallerCheck;
class SessionHost;

class Server final : private ConnectionHandoff {
public:
    // What the server is built on; everything outlives it.
    struct Parts {
        // Bound and listening: its socket is accepted on, and every
        // connection's context is a copy of it.
        struct soap* listener = nullptr;
        ConnectionCount* count = nullptr;          // counts every connection held
        SessionHost* host = nullptr;               // dispatches the requests
        StopPolicy* stops = nullptr;               // the stop's grace
        AnswerFinisher* finisher = nullptr;        // may be null: answers written whole
        const CallerCheck* callerCheck = nullptr;  // may be null: nobody is judged
        mylib::Clock* clock = &mylib::Clock::steady();
    };

    // Throws std::runtime_error when the workers' waits cannot be made.
    Server(const ServiceOptions& options, const Parts& parts);
    // Closes what the gatherers and the queue still hold.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Body of the accept thread: runs the gatherers until they have drained
    // after stop, the first on the calling thread and each further one on a
    // thread of its own.
    void gather();
    // Body of each worker (see WorkerPool::run).
    void work();

    // The accept thread that will call gather is about to start: a stop
    // from now on waits for endGathering before it closes the queue.
    void beginGathering();
    // That thread has ended, or could not be made.
    void endGathering();

    // The stop, once: the workers accept no more and hand on what they hold,
    // the gatherers stop accepting, close silent connections and deliver
    // what arrives within the grace. Then (on every call) waits until the
    // gatherers have delivered everything and closes the queue: the workers
    // serve what is queued and leave.
    void stop();
    // Waits until every worker has left, or until `until` on the clock; true
    // when they all have.
    bool join(mylib::Clock::TimePoint until);
    // Closes the connections the gatherers and the queue still hold (after
    // stop, when the workers have been joined or given up on).
    void dropConnections();

    // The complete requests waiting for a worker (the engine's check takes
    // those that waited too long).
    ReadyQueue& ready() { return m_ready; }
    WorkerPool& pool() { return *m_pool; }
    const Acceptor& acceptor() const { return m_acceptor; }
    // Connections the workers handed to the gatherers, and connections the
    // gatherers queued.
    size_t handedOff() const { return m_handedOff.load(std::memory_order_relaxed); }
    size_t queued() const { return m_queued.load(std::memory_order_relaxed); }

private:
    void handOff(std::unique_ptr<Connection> connection, const RequestScanner& scanner) override;
    // Runs one gatherer until it has drained, on the calling thread.
    void runGatherer(ConnectionGatherer& gatherer);

    mylib::Clock& m_clock;
    StopPolicy& m_stops;
    const int m_listenSocket;
    Acceptor m_acceptor;
    ReadyQueue m_ready;
    // Made before the gatherers, so that a connection wakes a sleeping
    // worker before any gatherer.
    std::unique_ptr<WorkerPool> m_pool;
    // Each runs on one gathering thread only.
    std::vector<std::unique_ptr<ConnectionGatherer>> m_gatherers;
    // Spreads the connections the workers hand on over the gatherers.
    std::atomic<size_t> m_nextAdopter{0};
    std::atomic<size_t> m_handedOff{0};
    std::atomic<size_t> m_queued{0};

    // The stop and the accept thread meet here: the stop waits until the
    // gatherers that began have handed on everything, before it closes the
    // ready queue.
    mylib::Mutex m_lock;
    mylib::ConditionVariable m_gatheringEnded;
    bool m_stopping GUARDED_BY(m_lock) = false;
    bool m_gathering GUARDED_BY(m_lock) = false;      // beginGathering was called
    bool m_gatheringOver GUARDED_BY(m_lock) = false;  // and endGathering since
};
