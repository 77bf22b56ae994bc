#include "service/engine/IOEngine.h"

#include "service/engine/ErrorCodes.h"
#include "service/engine/PluginCalls.h"
#include "service/engine/ReadyQueue.h"
#include "service/engine/ServiceOptions.h"
#include "service/engine/Session.h"
#include "service/engine/SoapTransport.h"
#include "service/engine/WorkerPool.h"
#include "service/net/ConnectionGatherer.h"
#include "service/net/GatheredRequest.h"

#include "mylib/Config.h"
#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"

#include <qir/plugin.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdsoap2.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using qir_code::kBindFailed;
// Finished contexts a worker keeps for its next connections.
const size_t kSpareContexts = 4;

// The contexts a worker keeps for reuse; set while the worker runs.
thread_local std::vector<struct soap*>* t_spares = nullptr;

// Gathering threads for a worker count: one for every three workers (measured
// best from 4 to 15 workers), but no more than a quarter of the machine's
// threads, which would take the workers' place.
int gatheringThreads(int workers) {
    const int cores = static_cast<int>(std::max(1u, boost::thread::hardware_concurrency()));
    return std::max(1, std::min((workers + 2) / 3, (cores + 3) / 4));
}

}  // namespace

IOEngine::IOEngine(PluginCalls& plugins, mylib::Config& config, std::function<void()> stopService)
    : listener(nullptr),
      stopped(true),
      m_plugins(plugins),
      m_config(config),
      m_stopService(std::move(stopService)),
      m_remoteStop(false) {}

IOEngine::~IOEngine() {
    if (m_stopper.joinable()) {
        m_stopper.join();
    }
    dropConnections();
    freeListener();
}

int IOEngine::onInit() {
    const std::string path = mylib::getWorkingDir(false) + "/" + "QIRConfig.ini";
    m_config.SetSource(path);
    LogLLInfoF("QIRConfi Path  = %s", path);

    const ServiceOptions options = readServiceOptions(m_config);
    if (!options.portError.empty()) {
        g_Log.Log(LLError, "", options.portError);
        return kBindFailed;
    }
    if (!options.listenAddressError.empty()) {
        g_Log.Log(LLError, "", options.listenAddressError);
        return kBindFailed;
    }
    const int port = options.port;
    listener = soap_new1(SOAP_C_UTFSTRING);
    // Address reuse lets a restarted service bind while connections of the
    // previous run linger in TIME_WAIT; a port another socket listens on is
    // still refused.
    listener->bind_flags = SO_REUSEADDR;
    const char* host = options.listenAddress.empty() ? nullptr : options.listenAddress.c_str();
    if (!soap_valid_socket(soap_bind(listener, host, port, 65535))) {
        onSoapError(listener);
        return kBindFailed;
    }
    LogLLInfoF("listen port = %d", port);
    stopped = false;

    listener->mode |= SOAP_IO_KEEPALIVE;
    listener->imode |= SOAP_IO_KEEPALIVE;
    listener->omode |= SOAP_IO_KEEPALIVE;
    listener->recv_timeout = 60;
    listener->send_timeout = 60;
    listener->transfer_timeout = 60;
    listener->accept_timeout = -1000000;
    prepareListener();

    m_remoteStop = options.remoteStop;
    for (const std::string& error : options.originErrors) {
        g_Log.Log(LLError, "", error);
    }
    for (const std::string& warning : options.originWarnings) {
        g_Log.Log(LLWarnings, "", warning);
    }
    m_originPolicy =
        OriginPolicy(options.allowedOrigins, options.accessToken, options.allowCredentials);
    m_stopGraceSeconds = options.stopGraceSeconds;
    // Every connection inherits these limits through its copy of the listener.
    qir_json_set_limits(listener, static_cast<size_t>(options.maxBodyBytes), options.maxJsonDepth);
    qir_json_set_max_memory(listener, options.maxRequestMemory);
    ConnectionGatherer::Settings gathering;
    gathering.listenSocket = listener->master;
    gathering.maxConnections = options.maxConnections;
    gathering.maxBodyBytes = options.maxBodyBytes;
    gathering.timeoutSeconds = listener->transfer_timeout;
    m_ready.reset(new ReadyQueue(options.maxConnections));
    WorkerPool::Settings pooling;
    pooling.listenSocket = listener->master;
    pooling.workers = static_cast<size_t>(std::max(1, options.rwThreadCount));
    pooling.maxConnections = options.maxConnections;
    pooling.maxBodyBytes = options.maxBodyBytes;
    pooling.timeoutSeconds = listener->transfer_timeout;
    WorkerPool::Callbacks callbacks;
    callbacks.serve = [this](std::unique_ptr<GatheredRequest> r) { serve(std::move(r)); };
    callbacks.adopt = [this](std::unique_ptr<GatheredRequest> r, const RequestScanner& scanner,
                             std::chrono::steady_clock::time_point deadline) {
        const size_t i = m_nextAdopter.fetch_add(1) % m_gatherers.size();
        m_gatherers[i]->adopt(std::move(r), scanner, deadline);
    };
    callbacks.refused = [this] { m_gatherers.front()->noteRefused(); };
    callbacks.acceptError = [this](int error) { m_gatherers.front()->noteAcceptError(error); };
    callbacks.passFailed = [] { g_Log.Log(LLError, "", "IOEngine RWThread exception..."); };
    try {
        m_pool.reset(new WorkerPool(pooling, m_tally, *m_ready, std::move(callbacks)));
    } catch (const std::exception& e) {
        g_Log.Log(LLError, "", mylib::format("Error:%s", std::string(e.what())));
        stopped = true;
        freeListener();
        return kBindFailed;
    }
    for (int i = 0; i < gatheringThreads(options.rwThreadCount); ++i) {
        // The first always listens; each further one while the one before it
        // falls behind.
        gathering.listenWhenAsked = i > 0;
        m_gatherers.emplace_back(new ConnectionGatherer(
            gathering, m_tally,
            [this](std::unique_ptr<GatheredRequest> r) { m_ready->push(std::move(r)); }));
        if (i > 0) {
            m_gatherers[i - 1]->setHelper(*m_gatherers[i]);
        }
    }

    m_plugins.loadAll();

    const int count = options.rwThreadCount;
    for (const std::string& error : options.rwThreadCountErrors) {
        g_Log.Log(LLError, "", error);
    }
    LogLLInfoF("RW thread count = %d", count);
    workers.reset(new mylib::ThreadPool());
    try {
        // All at once: the pool wakes its waiting threads once per start, so
        // starting them one by one would cost a wake-up of every earlier
        // thread for each new one.
        workers->start(static_cast<unsigned long>(count));
    } catch (const std::exception& e) {
        g_Log.Log(LLError, "",
                  mylib::format("Error:cannot start %d worker threads: %s", count,
                                std::string(e.what())));
        // The threads made before the failure are in the pool, which a failed
        // start leaves Stopped; a start of none makes it Running, so that the
        // stop below reaches and joins them.
        workers->start(0);
        Stop();
        workers.reset();
        m_plugins.unloadAll();
        dropConnections();
        freeListener();
        return kBindFailed;
    }
    for (int i = 0; i < count; ++i) {
        workers->async(&IOEngine::RWThread, this);
    }
    return 0;
}

bool IOEngine::Run() {
    // Tells a waiting Stop that the gatherers have ended, also when the accept
    // thread could not be made.
    struct GatheringOver {
        IOEngine& engine;
        ~GatheringOver() {
            {
                boost::lock_guard<boost::mutex> lock(engine.m_runLock);
                engine.m_gatheringOver = true;
            }
            engine.m_gatheringEnded.notify_all();
        }
    };
    {
        boost::lock_guard<boost::mutex> lock(m_runLock);
        m_gathering = true;
    }
    GatheringOver over{*this};
    acceptThread = boost::thread(&IOEngine::Accept, this);
    acceptThread.join();
    return true;
}

void IOEngine::prepareListener() {
    // What gSOAP would set on every accepted socket; accepted sockets inherit it.
    const int fd = listener->master;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    if (listener->sndbuf > 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &listener->sndbuf, sizeof(listener->sndbuf));
    }
    if (listener->rcvbuf > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &listener->rcvbuf, sizeof(listener->rcvbuf));
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void IOEngine::Accept() {
    g_Log.Log(LLInfo, "", "IOEngine Accept running...");
    if (!m_gatherers.empty()) {
        std::vector<boost::thread> helpers;
        for (size_t i = 1; i < m_gatherers.size(); ++i) {
            try {
                ConnectionGatherer* gatherer = m_gatherers[i].get();
                helpers.emplace_back([this, gatherer] { gather(*gatherer); });
            } catch (const std::exception& e) {
                // The gatherers that run serve the listening socket as well.
                g_Log.Log(
                    LLError, "",
                    mylib::format("cannot start a gathering thread: %s", std::string(e.what())));
                break;
            }
        }
        gather(*m_gatherers.front());
        for (boost::thread& helper : helpers) {
            helper.join();
        }
    }
    g_Log.Log(LLInfo, "", "IOEngine Accept stoped...");
}

void IOEngine::gather(ConnectionGatherer& gatherer) {
    // run returns once the gatherer has drained (Stop); a handler's exception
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

void IOEngine::RWThread() {
    g_Log.Log(LLInfo, "", "IOEngine RWThread running...");
    std::vector<struct soap*> spares;
    t_spares = &spares;
    // Until the queue is closed and empty: during a stop, what was taken in is
    // still served.
    m_pool->run();
    t_spares = nullptr;
    for (struct soap* ctx : spares) {
        soap_free(ctx);
    }
    g_Log.Log(LLInfo, "", "IOEngine RWThread stoped...");
}

void IOEngine::serve(std::unique_ptr<GatheredRequest> request) {
    try {
        if (stopped && !request->inputEnded() && graceOver()) {
            // Still unserved when the stop's grace ran out: it ends as at its
            // time-out, with nothing of it read, and is not dispatched.
            request->bytes.clear();
            request->endInput(0);
        }
        struct soap* ctx = takeContext();
        if (ctx == nullptr) {
            request.reset();  // closes the connection
            m_tally.held.fetch_sub(1);
            return;
        }
        SoapTransport transport(*request, ctx);
        Session session(*this, ctx);
        session.active();
    } catch (...) {
        g_Log.Log(LLError, "", "IOEngine RWThread exception...");
    }
}

struct soap* IOEngine::takeContext() {
    if (t_spares != nullptr && !t_spares->empty()) {
        struct soap* ctx = t_spares->back();
        t_spares->pop_back();
        return ctx;
    }
    return soap_copy(listener);
}

void IOEngine::giveBack(struct soap* connection) {
    if (t_spares != nullptr && !stopped && t_spares->size() < kSpareContexts) {
        t_spares->push_back(connection);
    } else {
        soap_free(connection);
    }
    m_tally.held.fetch_sub(1);
}

int IOEngine::dispatch(value request, value* result) {
    return m_plugins.metaCall(request, result);
}

void IOEngine::freeListener() {
    if (listener != nullptr) {
        soap_destroy(listener);
        soap_end(listener);
        soap_free(listener);
        listener = nullptr;
    }
}

void IOEngine::dropConnections() {
    m_gatherers.clear();
    if (m_ready) {
        m_tally.held.fetch_sub(m_ready->drain());
    }
}

size_t IOEngine::clientCount() {
    return m_tally.held.load();
}

bool IOEngine::graceOver() const {
    return std::chrono::steady_clock::now().time_since_epoch().count() >= m_graceEnd.load();
}

int IOEngine::Stop() {
    const auto graceEnd =
        std::chrono::steady_clock::now() + std::chrono::seconds(m_stopGraceSeconds);
    bool first = false;
    bool gathering = false;
    {
        boost::lock_guard<boost::mutex> lock(m_runLock);
        first = !stopped;
        if (first) {
            m_graceEnd = graceEnd.time_since_epoch().count();
        }
        stopped = true;
        gathering = m_gathering;
    }
    if (first) {
        // Nothing is accepted from here on: the workers hand on what they
        // hold to the gatherers, then the gatherers stop accepting; those that
        // Run has not started yet end as soon as they run.
        if (m_pool) {
            m_pool->quiesce();
        }
        for (const std::unique_ptr<ConnectionGatherer>& gatherer : m_gatherers) {
            gatherer->drain(graceEnd);
        }
        if (listener != nullptr) {
            // Where the system allows it (Linux), new connections are refused
            // instead of waiting in the backlog until the socket is closed.
            ::shutdown(listener->master, SHUT_RD);
        }
        LogLLInfoF("IOEngine stopping: no new connections, %d s for the requests on their way",
                   m_stopGraceSeconds);
    }
    if (gathering) {
        // The gatherers hand on everything they hold within the grace; only
        // then does the queue get its last request.
        boost::unique_lock<boost::mutex> lock(m_runLock);
        m_gatheringEnded.wait(lock, [this] { return m_gatheringOver; });
    }
    if (m_ready) {
        m_ready->close();
    }
    // The workers serve what is queued and end when the queue is empty.
    if (workers) {
        workers->stop();
    }
    return 0;
}

int IOEngine::onUninit() {
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
    {
        boost::lock_guard<boost::mutex> lock(m_runLock);
        m_gathering = false;
        m_gatheringOver = false;
    }
    m_plugins.unloadAll();
    dropConnections();
    freeListener();
    return 0;
}

void IOEngine::requestStop() {
    boost::lock_guard<boost::mutex> lock(m_stopLock);
    if (m_stopper.joinable()) {
        return;
    }
    m_stopper = boost::thread([this] {
        try {
            m_stopService();
        } catch (...) {
            g_Log.Log(LLError, "", "stop request exception...");
        }
    });
}

void IOEngine::waitStopRequest() {
    boost::thread stopper;
    {
        boost::lock_guard<boost::mutex> lock(m_stopLock);
        stopper.swap(m_stopper);
    }
    if (stopper.joinable()) {
        stopper.join();
    }
}

bool IOEngine::stopAllowed(const struct soap* connection) const {
    if (m_remoteStop) {
        return true;
    }
    const struct sockaddr* peer = &connection->peer.addr;
    if (peer->sa_family == AF_INET) {
        const uint32_t addr = ntohl(connection->peer.in.sin_addr.s_addr);
        return (addr >> 24) == 127;
    }
    if (peer->sa_family == AF_INET6) {
        const struct sockaddr_in6* in6 =
            reinterpret_cast<const struct sockaddr_in6*>(&connection->peer.storage);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
            return true;
        }
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            return in6->sin6_addr.s6_addr[12] == 127;
        }
    }
    return false;
}
