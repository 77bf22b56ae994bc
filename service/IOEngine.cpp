/*
 * Runs a gSOAP request server from bind to shutdown. onInit binds the port, fixes the limits,
 * loads the plug-ins and starts the workers; Run then blocks while one accept thread drives the
 * gatherer's loop. Each gathered connection goes through the ready queue to a worker, which
 * attaches it to a gSOAP context and runs a session, and giveBack takes the context back. m_held
 * is lowered wherever a delivered connection ends. Stop only signals the threads; onUninit and the
 * destructor release what they used, so they must come after it.
 */
#include "IOEngine.h"

#include "ConnectionGatherer.h"
#include "GatheredRequest.h"
#include "ReadyQueue.h"
#include "SDKManager.h"
#include "Session.h"

#include "mylib/Config.h"
#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"

#include <qir/plugin.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdsoap2.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

extern mylib::Config g_config;
extern mylib::IServiceNotify* g_launcher;

namespace {

const int kBindFailed = -7098;
const int kDefaultPort = 19999;
// More worker threads than this cost memory and scheduling without serving more.
const int kMaxWorkerThreads = 1024;
const unsigned long long kDefaultMaxBodyBytes = 64ull * 1024 * 1024;
const int kDefaultMaxJsonDepth = 1000;
// Descriptors left to log files, plug-ins and the event loop itself.
const unsigned long kReservedDescriptors = 128;
// Finished contexts a worker keeps for its next connections.
const size_t kSpareContexts = 4;

int hardwareThreads() {
    // Boost reports 0 when the processor count is unknown; one thread is then assumed.
    unsigned n = boost::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

// The default cap on held connections: the descriptor limit less a reserve.
unsigned long defaultMaxConnections() {
    struct rlimit limit;
    unsigned long files = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        files = static_cast<unsigned long>(limit.rlim_cur);
    }
    // A limit of 1024 gives 896 connections. At 256 or below the reserve would take half or more,
    // so half is used instead: 200 gives 100.
    return files > 2 * kReservedDescriptors ? files - kReservedDescriptors : files / 2;
}

// The configured listening port: the default when the key is missing or empty, else a
// decimal number 1-65535. False (with an LLError line naming the value) otherwise.
bool configuredPort(int& port) {
    const std::string text = g_config.GetValue("Base", "port", std::string());
    if (text.empty()) {
        port = kDefaultPort;
        return true;
    }
    // At most five digits and nothing else, so the number cannot overflow.
    bool valid = text.size() <= 5;
    // Leading zeros pass within the five characters: "00080" is port 80. A non-digit still enters
    // the sum, but valid is false by then and the number is discarded.
    long number = 0;
    for (size_t i = 0; valid && i < text.size(); ++i) {
        valid = text[i] >= '0' && text[i] <= '9';
        number = number * 10 + (text[i] - '0');
    }
    if (!valid || number < 1 || number > 65535) {
        g_Log.Log(LLError, "",
                  mylib::format("Invalid configuration: [Base] port = %s is no port number "
                                "(1-65535)",
                                text));
        return false;
    }
    port = static_cast<int>(number);
    return true;
}

// The contexts a worker keeps for reuse; set while the worker runs.
thread_local std::vector<struct soap*>* t_spares = nullptr;

}  // namespace

IOEngine::IOEngine()
    : listener(nullptr),
      stopped(true),
      m_held(0),
      m_socketRecv(nullptr),
      m_remoteStop(false),
      m_maxBodyBytes(kDefaultMaxBodyBytes),
      m_maxJsonDepth(kDefaultMaxJsonDepth),
      m_maxConnections(0) {}

IOEngine::~IOEngine() {
    // The stop thread is joined first, and the gatherer goes before the listener, because it works
    // on the listening socket that belongs to that context.
    if (m_stopper.joinable()) {
        m_stopper.join();
    }
    dropConnections();
    freeListener();
}

int IOEngine::onInit() {
    const std::string path = mylib::getWorkingDir(false) + "/" + "QIRConfig.ini";
    g_config.SetSource(path);
    LogLLInfoF("QIRConfi Path  = %s", path);

    int port = kDefaultPort;
    if (!configuredPort(port)) {
        return kBindFailed;
    }
    listener = soap_new1(SOAP_C_UTFSTRING);
    // Address reuse lets a restarted service bind while connections of the
    // previous run linger in TIME_WAIT; a port another socket listens on is
    // still refused.
    listener->bind_flags = SO_REUSEADDR;
    if (!soap_valid_socket(soap_bind(listener, nullptr, port, 65535))) {
        onSoapError(listener);
        return kBindFailed;
    }
    LogLLInfoF("listen port = %d", port);
    // Must be cleared before the workers and the accept thread start, since their loops end as
    // soon as they see it set.
    stopped = false;

    listener->mode |= SOAP_IO_KEEPALIVE;
    listener->imode |= SOAP_IO_KEEPALIVE;
    listener->omode |= SOAP_IO_KEEPALIVE;
    listener->recv_timeout = 60;
    listener->send_timeout = 60;
    listener->transfer_timeout = 60;
    // gSOAP takes a negative time-out as microseconds, so this is one second, while the positive
    // values above are whole seconds.
    listener->accept_timeout = -1000000;
    prepareListener();

    m_remoteStop = g_config.GetValue("Base", "remote_stop", false);
    long long maxBody = static_cast<long long>(g_config.GetValue(
        "Base", "max_body_bytes", static_cast<unsigned long>(kDefaultMaxBodyBytes)));
    // Zero, or a setting so large that it turns negative as a signed number, falls back to the
    // default of 64 MiB.
    m_maxBodyBytes = maxBody > 0 ? static_cast<unsigned long long>(maxBody) : kDefaultMaxBodyBytes;
    const int depth = g_config.GetValue("Base", "max_json_depth", kDefaultMaxJsonDepth);
    m_maxJsonDepth = depth > 0 ? depth : kDefaultMaxJsonDepth;
    // Every connection inherits these limits through its copy of the listener.
    qir_json_set_limits(listener, static_cast<size_t>(m_maxBodyBytes), m_maxJsonDepth);
    // Memory one request's parsed value may take (0: no bound).
    qir_json_set_max_memory(
        listener, static_cast<size_t>(
                      g_config.GetValue("Base", "max_request_memory",
                                        static_cast<unsigned long>(QIR_JSON_DEFAULT_MAX_MEMORY))));

    const unsigned long maxConnections =
        g_config.GetValue("Base", "max_connections", defaultMaxConnections());
    m_maxConnections = maxConnections > 0 ? maxConnections : defaultMaxConnections();
    ConnectionGatherer::Settings gathering;
    gathering.listenSocket = listener->master;
    gathering.maxConnections = m_maxConnections;
    gathering.maxBodyBytes = m_maxBodyBytes;
    // The same 60 seconds bound the gathering of a request, counted from its acceptance.
    gathering.timeoutSeconds = listener->transfer_timeout;
    // Read from the listener, whose receive hook is still gSOAP's own; attach gets it for input
    // that follows the gathered bytes.
    m_socketRecv = listener->frecv;
    // The queue is made before the gatherer, whose delivery callback pushes into it.
    m_ready.reset(new ReadyQueue(m_maxConnections));
    m_gatherer.reset(new ConnectionGatherer(
        gathering, m_held,
        [this](std::unique_ptr<GatheredRequest> r) { m_ready->push(std::move(r)); }));

    // Plug-ins are loaded before any worker exists, so no request can be dispatched while loading
    // is under way.
    g_sdkKManager.loadAll();

    int count = g_config.GetValue("Base", "rw_thread_count", hardwareThreads());
    if (count < 1) {
        const int fallback = hardwareThreads();
        g_Log.Log(LLError, "",
                  mylib::format("rw_thread_count = %d is below 1, using %d worker threads", count,
                                fallback));
        count = fallback;
    }
    if (count > kMaxWorkerThreads) {
        g_Log.Log(LLError, "",
                  mylib::format("rw_thread_count = %d is above %d, using %d worker threads", count,
                                kMaxWorkerThreads, kMaxWorkerThreads));
        count = kMaxWorkerThreads;
    }
    LogLLInfoF("RW thread count = %d", count);
    workers.reset(new mylib::ThreadPool());
    try {
        // One at a time, so that the threads made before a failure are known
        // to the pool and stopped with it.
        for (int i = 0; i < count; ++i) {
            workers->start(1);
        }
    } catch (const std::exception& e) {
        g_Log.Log(LLError, "",
                  mylib::format("Error:cannot start %d worker threads: %s", count,
                                std::string(e.what())));
        // Undoes onInit in reverse: threads are stopped before the plug-ins they would call are
        // unloaded, and connections are dropped before the listener is freed.
        Stop();
        workers.reset();
        g_sdkKManager.unloadAll();
        dropConnections();
        freeListener();
        return kBindFailed;
    }
    // The worker loops are queued only once every thread has started, so a failed start above
    // never leaves one serving requests.
    for (int i = 0; i < count; ++i) {
        workers->async(&IOEngine::RWThread, this);
    }
    return 0;
}

bool IOEngine::Run() {
    acceptThread = boost::thread(&IOEngine::Accept, this);
    acceptThread.join();
    return true;
}

// Return values are ignored: a refused option leaves the system default and the service still
// runs.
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
    // An exception from a handler ends only the current run; it is logged and the loop entered
    // again, until Stop sets the flag.
    while (!stopped && m_gatherer) {
        try {
            m_gatherer->run();
        } catch (...) {
            g_Log.Log(LLError, "", "accept exception...");
        }
    }
    g_Log.Log(LLInfo, "", "IOEngine Accept stoped...");
}

// A null from pop means the queue was closed, and the loop then ends because Stop sets the flag
// before closing it. An exception costs one request, not the worker. The spare contexts belong to
// this thread alone, so they need no lock and are freed here.
void IOEngine::RWThread() {
    g_Log.Log(LLInfo, "", "IOEngine RWThread running...");
    std::vector<struct soap*> spares;
    t_spares = &spares;
    while (!stopped) {
        try {
            std::unique_ptr<GatheredRequest> request = m_ready->pop();
            if (request) {
                serve(std::move(request));
            }
        } catch (...) {
            g_Log.Log(LLError, "", "IOEngine RWThread exception...");
        }
    }
    t_spares = nullptr;
    for (struct soap* ctx : spares) {
        soap_free(ctx);
    }
    g_Log.Log(LLInfo, "", "IOEngine RWThread stoped...");
}

// The request is a parameter and therefore outlives the local session, as attach demands. On the
// normal path the session returns the context through giveBack, which lowers m_held; without a
// context that has to happen here.
void IOEngine::serve(std::unique_ptr<GatheredRequest> request) {
    struct soap* ctx = takeContext();
    if (ctx == nullptr) {
        request.reset();  // closes the connection
        m_held.fetch_sub(1);
        return;
    }
    request->attach(ctx, m_socketRecv);
    Session session(this, ctx, request->accepted());
    session.active();
}

// The spare returned last is reused first. It may still carry state of its previous connection,
// which attach clears.
struct soap* IOEngine::takeContext() {
    if (t_spares != nullptr && !t_spares->empty()) {
        struct soap* ctx = t_spares->back();
        t_spares->pop_back();
        return ctx;
    }
    return soap_copy(listener);
}

// Call it once for each served connection: it also lowers m_held, which makes room under the
// connection cap. Once stopped, or with four spares kept, the context is freed.
void IOEngine::giveBack(struct soap* connection) {
    if (t_spares != nullptr && !stopped && t_spares->size() < kSpareContexts) {
        t_spares->push_back(connection);
    } else {
        soap_free(connection);
    }
    m_held.fetch_sub(1);
}

int IOEngine::dispatch(value request, value* result) {
    return g_sdkKManager.metaCall(request, result);
}

// C++ objects go first, then the context's other memory, then the context itself. The pointer is
// cleared, so the failure path, onUninit and the destructor can each call this.
void IOEngine::freeListener() {
    if (listener != nullptr) {
        soap_destroy(listener);
        soap_end(listener);
        soap_free(listener);
        listener = nullptr;
    }
}

// With the gatherer gone nothing can push any more, so the drain leaves the queue empty. The
// drained connections never reach giveBack, so their count is taken off here.
void IOEngine::dropConnections() {
    m_gatherer.reset();
    if (m_ready) {
        m_held.fetch_sub(m_ready->drain());
    }
}

size_t IOEngine::clientCount() {
    return m_held.load();
}

int IOEngine::Stop() {
    // Set before anything is woken, so that a thread leaving its wait finds the flag and does not
    // start another round.
    stopped = true;
    if (m_ready) {
        m_ready->close();
    }
    if (m_gatherer) {
        m_gatherer->stop();
    }
    if (workers) {
        workers->stop();
    }
    return 0;
}

int IOEngine::onUninit() {
    // The accept thread may still be inside the gatherer's loop, so it has to end before the
    // gatherer is destroyed.
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
    g_sdkKManager.unloadAll();
    dropConnections();
    freeListener();
    return 0;
}

void IOEngine::requestStop() {
    boost::lock_guard<boost::mutex> lock(m_stopLock);
    // A joinable thread means a stop was already requested; further requests do nothing until
    // waitStopRequest has taken that thread over.
    if (m_stopper.joinable()) {
        return;
    }
    m_stopper = boost::thread([] {
        try {
            g_launcher->onServiceStop();
        } catch (...) {
            g_Log.Log(LLError, "", "stop request exception...");
        }
    });
}

void IOEngine::waitStopRequest() {
    boost::thread stopper;
    {
        boost::lock_guard<boost::mutex> lock(m_stopLock);
        // The thread is moved out under the lock but joined outside it, so a worker calling
        // requestStop meanwhile is not held up for the whole stop.
        stopper.swap(m_stopper);
    }
    if (stopper.joinable()) {
        stopper.join();
    }
}

// Without remote_stop only loopback peers qualify; an address family other than IPv4 and IPv6 is
// refused.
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
