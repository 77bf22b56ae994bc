#include "service/engine/Server.h"

#include "mylib/MutexLock.h"
#include "mylib/myFormat.h"
#include "mylib/myLogManager.h"
#include "mylib/port.h"

#include <stdsoap2.h>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace {

ConnectionLimits limitsOf(const ServiceOptions& options, const Server::Parts& parts) {
    ConnectionLimits limits = options.connectionLimits(parts.listener->master);
    // Every request's sender is judged as soon as its header block is in.
    limits.callerCheck = parts.callerCheck;
    limits.clock = parts.clock;
    return limits;
}

}  // namespace

Server::Server(const ServiceOptions& options, const Parts& parts)
    : m_clock(*parts.clock),
      m_stops(*parts.stops),
      m_listenSocket(parts.listener->master),
      m_acceptor(limitsOf(options, parts), *parts.count),
      m_ready(options.readyQueueCapacity()) {
    const ConnectionLimits limits = limitsOf(options, parts);
    WorkerPool::Settings pooling;
    static_cast<ConnectionLimits&>(pooling) = limits;
    pooling.listener = parts.listener;
    pooling.workers = static_cast<size_t>(std::max(1, options.rwThreadCount));
    pooling.holdMilliseconds = options.workerHoldMilliseconds;
    pooling.spareContexts = options.spareContexts;
    pooling.finisher = parts.finisher;
    m_pool.reset(new WorkerPool(pooling, m_acceptor, m_ready, *parts.host, *this, m_stops));

    ConnectionGatherer::Settings gathering;
    static_cast<ConnectionLimits&>(gathering) = limits;
    gathering.acceptBatch = options.acceptBatch;
    gathering.helperBacklog = options.helperBacklog;
    gathering.acceptDelayMicroseconds = options.gathererDelayMicroseconds;
    const auto wait = std::chrono::seconds(options.connectionTimeoutSeconds);
    for (int i = 0; i < options.gatheringThreads(); ++i) {
        // The first always listens; each further one while the one before it
        // falls behind.
        gathering.listenWhenAsked = i > 0;
        m_gatherers.emplace_back(new ConnectionGatherer(
            gathering, m_acceptor, [this, wait](std::unique_ptr<Connection> connection) {
                m_queued.fetch_add(1, std::memory_order_relaxed);
                connection->waitUntil(m_clock.now() + wait);
                m_ready.push(std::move(connection));
            }));
        if (i > 0) {
            m_gatherers[i - 1]->setHelper(*m_gatherers[i]);
        }
    }
    // The first gatherer always runs: it writes the acceptor's report.
    m_acceptor.setReporter(m_gatherers.front().get());
}

Server::~Server() {
    dropConnections();
}

void Server::handOff(std::unique_ptr<Connection> connection, const RequestScanner& scanner) {
    m_handedOff.fetch_add(1, std::memory_order_relaxed);
    const size_t i = m_nextAdopter.fetch_add(1) % m_gatherers.size();
    m_gatherers[i]->adopt(std::move(connection), scanner);
}

void Server::gather() {
    if (m_gatherers.empty()) {
        return;
    }
    std::vector<boost::thread> helpers;
    for (size_t i = 1; i < m_gatherers.size(); ++i) {
        try {
            ConnectionGatherer* gatherer = m_gatherers[i].get();
            helpers.emplace_back([this, gatherer] { runGatherer(*gatherer); });
        } catch (const std::exception& e) {
            // The gatherers that run serve the listening socket as well.
            g_Log.Log(LLError, "",
                      mylib::format("cannot start a gathering thread: %s", std::string(e.what())));
            break;
        }
    }
    runGatherer(*m_gatherers.front());
    for (boost::thread& helper : helpers) {
        helper.join();
    }
    // What was refused or failed after the last report of a loop.
    m_acceptor.report();
}

void Server::runGatherer(ConnectionGatherer& gatherer) {
    // run returns once the gatherer has drained (stop); a handler's exception
    // leaves the loop where it was.
    for (;;) {
        try {
            gatherer.run();
            return;
        } catch (...) {
            g_Log.Log(LLError, "", "accept exception...");
        }
    }
}

void Server::work() {
    m_pool->run();
}

void Server::beginGathering() {
    mylib::MutexLock lock(m_lock);
    m_gathering = true;
}

void Server::endGathering() {
    {
        mylib::MutexLock lock(m_lock);
        m_gatheringOver = true;
    }
    m_gatheringEnded.notifyAll();
}

void Server::stop() {
    bool first = false;
    bool gathering = false;
    {
        mylib::MutexLock lock(m_lock);
        first = !m_stopping;
        m_stopping = true;
        gathering = m_gathering;
    }
    if (first) {
        // Nothing is accepted from here on: the workers hand on what they
        // hold to the gatherers, then the gatherers stop accepting; those that
        // have not started yet end as soon as they run.
        const auto graceEnd = m_stops.beginGrace();
        m_pool->quiesce();
        for (const std::unique_ptr<ConnectionGatherer>& gatherer : m_gatherers) {
            gatherer->drain(graceEnd);
        }
        mylib::port::refuseNewConnections(m_listenSocket);
        LogLLInfoF("IOEngine stopping: no new connections, %d s for the requests on their way",
                   m_stops.graceSeconds());
    }
    if (gathering) {
        // The gatherers hand on everything they hold within the grace; only
        // then does the queue get its last request.
        mylib::MutexLock lock(m_lock);
        while (!m_gatheringOver) {
            m_gatheringEnded.wait(m_lock);
        }
    }
    m_ready.close();
}

bool Server::join(mylib::Clock::TimePoint until) {
    return m_pool->waitEnded(until);
}

void Server::dropConnections() {
    m_acceptor.setReporter(nullptr);
    m_gatherers.clear();
    m_ready.drain();
}
