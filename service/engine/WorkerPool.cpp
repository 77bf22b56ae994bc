#include "service/engine/WorkerPool.h"

#include "service/session/Session.h"
#include "service/session/SoapTransport.h"
#include "service/net/RequestScanner.h"

#include "mylib/MutexLock.h"
#include "mylib/myLogManager.h"

#include <stdsoap2.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

// What one worker keeps for itself while it runs: its wait, its read buffer,
// its accepting state and its spare contexts. It is the host of the sessions
// it serves: it takes their contexts back and passes the rest on.
struct WorkerPool::Worker final : SessionHost {
    Worker(WorkerPool& p, mylib::port::IdleWait& w, size_t turn) : pool(p), wait(w), reader(turn) {}
    ~Worker() {
        for (struct soap* ctx : spares) {
            soap_free(ctx);
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Kept during a stop's grace as well: the requests still served then are
    // served on them, and the worker frees them when its loop ends.
    void giveBack(struct soap* connection) override {
        if (spares.size() < pool.m_settings.spareContexts) {
            spares.push_back(connection);
        } else {
            soap_free(connection);
        }
    }
    bool stopAllowed(const struct soap* connection) const override {
        return pool.m_host.stopAllowed(connection);
    }
    void requestStop() override { pool.m_host.requestStop(); }
    int dispatch(value request, value* result) override {
        return pool.m_host.dispatch(std::move(request), result);
    }
    const OriginPolicy& originPolicy() const override { return pool.m_host.originPolicy(); }
    CallRegistry& calls() override { return pool.m_host.calls(); }

    WorkerPool& pool;
    mylib::port::IdleWait& wait;
    RequestReader reader;
    std::vector<struct soap*> spares;
    bool listening = false;
    bool paused = false;  // after an accept error, until resumeAt
    mylib::Clock::TimePoint resumeAt;
};

WorkerPool::WorkerPool(const Settings& settings, Acceptor& acceptor, ReadyQueue& ready,
                       SessionHost& host, ConnectionHandoff& handoff, StopPolicy& stops)
    : m_settings(settings),
      m_acceptor(acceptor),
      m_ready(ready),
      m_host(host),
      m_handoff(handoff),
      m_stops(stops),
      m_clock(*settings.clock) {
    if (settings.listenSocket >= 0) {
        mylib::port::setNonBlocking(settings.listenSocket);
    }
    for (size_t i = 0; i < settings.workers; ++i) {
        m_waits.emplace_back(new mylib::port::IdleWait(settings.listenSocket));
        if (!m_waits.back()->valid()) {
            throw std::runtime_error(std::string("cannot make a worker's wait: ") +
                                     std::strerror(errno));
        }
    }
    // A clock that moved ends the waits that are measured on it: a hold, a
    // pause, the wait for the workers' end. Each looks at the time again.
    m_watch = m_clock.watch([this] {
        for (const std::unique_ptr<mylib::port::IdleWait>& wait : m_waits) {
            wait->wake();
        }
        mylib::MutexLock lock(m_runningLock);
        m_runningEnded.notifyAll();
    });
}

WorkerPool::~WorkerPool() {
    m_clock.unwatch(m_watch);
}

void WorkerPool::run() {
    {
        mylib::MutexLock lock(m_runningLock);
        ++m_running;
    }
    // Counts this worker out however run ends.
    struct Running {
        WorkerPool& pool;
        ~Running() {
            {
                mylib::MutexLock lock(pool.m_runningLock);
                --pool.m_running;
            }
            pool.m_runningEnded.notifyAll();
        }
    } running{*this};
    const size_t index = m_started.fetch_add(1);
    if (index >= m_waits.size()) {
        // Beyond the workers counted at construction: only takes from the
        // queue, sleeping on a wait of its own.
        mylib::port::IdleWait own(-1);
        Worker self(*this, own, m_settings.readTurnBytes);
        while (std::unique_ptr<Connection> connection = m_ready.pop(own)) {
            serve(self, std::move(connection));
        }
        return;
    }
    Worker self(*this, *m_waits[index], m_settings.readTurnBytes);
    self.listening = m_settings.listenSocket >= 0;
    for (;;) {
        try {
            if (!pass(self)) {
                return;
            }
        } catch (...) {
            passFailed();
        }
    }
}

void WorkerPool::passFailed() {
    m_failedPasses.fetch_add(1, std::memory_order_relaxed);
    g_Log.Log(LLError, "", "IOEngine RWThread exception...");
}

bool WorkerPool::pass(Worker& self) {
    std::unique_ptr<Connection> request = m_ready.tryPop();
    if (request) {
        serve(self, std::move(request));
        return true;
    }
    if (self.listening && m_quiescing.load()) {
        self.listening = false;  // quiesce has taken the listener off our wait
    }
    // A connection already waiting is taken before this worker goes idle:
    // under load the workers take them from the socket one after the other.
    if (self.listening && !self.paused && acceptOne(self)) {
        return true;
    }
    m_ready.enterIdle(self.wait);
    request = m_ready.tryPop();
    if (request || m_ready.closed()) {
        if (!m_ready.leaveIdle(self.wait) && request) {
            // A push picked this worker after it had found a request: the
            // wake-up goes to another.
            m_ready.wakeOne();
        }
        if (!request) {
            // A close follows the last push: what the ring holds now is all.
            request = m_ready.tryPop();
            if (!request) {
                return false;
            }
        }
        serve(self, std::move(request));
        return true;
    }
    const mylib::port::IdleWait::Events events =
        self.wait.wait(self.paused ? m_clock.realWaitMilliseconds(self.resumeAt) : -1);
    const bool picked = !m_ready.leaveIdle(self.wait);
    const bool accepting = events.listener && self.listening && !self.paused;
    if (picked && accepting) {
        // A push picked this worker while a connection woke it: another one
        // takes the request, so that it does not wait behind this connection.
        m_ready.wakeOne();
    }
    if (self.paused && m_clock.now() >= self.resumeAt && beginAccepting()) {
        self.paused = false;
        self.wait.startListening();
        endAccepting();
    }
    if (accepting) {
        acceptOne(self);
    }
    return true;
}

bool WorkerPool::beginAccepting() {
    m_accepting.fetch_add(1);
    if (m_quiescing.load()) {
        endAccepting();
        return false;
    }
    return true;
}

void WorkerPool::endAccepting() {
    if (m_accepting.fetch_sub(1) == 1 && m_quiescing.load()) {
        mylib::MutexLock lock(m_quiesceLock);
        m_acceptingEnded.notifyAll();
    }
}

bool WorkerPool::acceptOne(Worker& self) {
    if (!beginAccepting()) {
        return false;
    }
    // Ends the accepting on every way out, before a request is served.
    struct Accepting {
        WorkerPool* pool;
        void end() {
            if (pool != nullptr) {
                pool->endAccepting();
                pool = nullptr;
            }
        }
        ~Accepting() { end(); }
    } accepting{this};

    typedef Acceptor::Accepted Accepted;
    Accepted taken = m_acceptor.acceptOne(Acceptor::ByWorker);
    if (taken.outcome == Accepted::Failed) {
        // The listener stays readable: pause instead of trying again at once.
        self.wait.stopListening();
        self.paused = true;
        self.resumeAt = taken.resumeAt;
        return false;
    }
    if (taken.outcome == Accepted::Empty || taken.outcome == Accepted::Retry) {
        return false;
    }
    if (taken.outcome == Accepted::Refused) {
        return true;
    }
    const auto accepted = taken.at;
    std::unique_ptr<Connection> connection = std::move(taken.connection);
    GatheredRequest& request = connection->request();
    const int fd = request.socket();
    RequestScanner scanner(m_settings.maxBodyBytes, m_settings.callerCheck);
    RequestReader::Progress progress = self.reader.pull(request, scanner);
    // While the service holds no more connections than it has workers, this
    // worker has nothing better to do than to wait for the rest; with more,
    // the others' requests would wait behind it.
    const bool hold = m_acceptor.count().held() <= m_settings.workers;
    const auto holdEnd =
        accepted + std::chrono::milliseconds(hold ? m_settings.holdMilliseconds : 0);
    while (progress == RequestReader::More || progress == RequestReader::Turn) {
        if (progress == RequestReader::More) {
            // Connections that come meanwhile go to other workers; a stop
            // (or a moved clock) ends the wait, and the connection goes to a
            // gatherer.
            const int left = m_clock.realWaitMilliseconds(holdEnd);
            if (left == 0 || !self.wait.waitReadable(fd, left)) {
                break;
            }
        }
        progress = self.reader.pull(request, scanner);
    }
    if (progress == RequestReader::Done || progress == RequestReader::Ended) {
        accepting.end();
        serve(self, std::move(connection));
        return true;
    }
    m_handoff.handOff(std::move(connection), scanner);
    return true;
}

void WorkerPool::serve(Worker& self, std::unique_ptr<Connection> connection) {
    try {
        GatheredRequest& request = connection->request();
        if (!request.inputEnded() && m_stops.graceOver()) {
            // Still unserved when the stop's grace ran out: it ends as at its
            // time-out, with nothing of it read, and is not dispatched.
            request.bytes.clear();
            request.endInput(0);
        }
        struct soap* ctx = takeContext(self);
        if (ctx == nullptr) {
            return;  // the connection is closed with it
        }
        SoapTransport transport(request, ctx, m_settings.finisher);
        Session session(self, ctx, &request.caller, transport.plainLength());
        session.active();
    } catch (...) {
        passFailed();
    }
}

struct soap* WorkerPool::takeContext(Worker& self) {
    if (!self.spares.empty()) {
        struct soap* ctx = self.spares.back();
        self.spares.pop_back();
        return ctx;
    }
    m_contextsMade.fetch_add(1, std::memory_order_relaxed);
    return soap_copy(m_settings.listener);
}

void WorkerPool::quiesce() {
    m_quiescing.store(true);
    // A worker waiting for the rest of a request hands it on at once.
    for (const std::unique_ptr<mylib::port::IdleWait>& wait : m_waits) {
        wait->wake();
    }
    {
        mylib::MutexLock lock(m_quiesceLock);
        while (m_accepting.load() != 0) {
            m_acceptingEnded.wait(m_quiesceLock);
        }
    }
    // No worker touches its listener from here on.
    for (const std::unique_ptr<mylib::port::IdleWait>& wait : m_waits) {
        wait->stopListening();
    }
}

bool WorkerPool::waitEnded(mylib::Clock::TimePoint until) {
    mylib::MutexLock lock(m_runningLock);
    while (m_running != 0 && m_clock.now() < until) {
        m_runningEnded.waitUntil(m_runningLock,
                                 std::chrono::steady_clock::now() + m_clock.realWait(until));
    }
    return m_running == 0;
}
