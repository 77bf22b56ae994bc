#include "IOEngine.h"

#include "SDKManager.h"
#include "Session.h"

#include "mylib/Config.h"
#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"

#include <qir/plugin.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdsoap2.h>

#include <cstdio>
#include <cstring>
#include <iostream>

extern mylib::Config g_config;
extern mylib::IServiceNotify* g_launcher;

namespace {

const int kBindFailed = -7098;
const int kDefaultPort = 19999;
// More worker threads than this cost memory and scheduling without serving more.
const int kMaxWorkerThreads = 1024;
const unsigned long long kDefaultMaxBodyBytes = 64ull * 1024 * 1024;
const int kDefaultMaxJsonDepth = 1000;
// Prepared contexts kept for reuse; more than this many idle ones are freed.
const size_t kMaxPooledContexts = 256;

int hardwareThreads() {
    unsigned n = boost::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

// Binds the connection that the listener has just accepted to a context taken
// from the pool: socket and peer move over, and nothing of the context's
// previous connection (buffered input, error state) is kept.
void bindAccepted(struct soap* ctx, const struct soap* listener) {
    ctx->socket = listener->socket;
    ctx->peer = listener->peer;
    ctx->peerlen = listener->peerlen;
    ctx->ip = listener->ip;
    std::memcpy(ctx->ip6, listener->ip6, sizeof(ctx->ip6));
    ctx->port = listener->port;
    std::memcpy(ctx->host, listener->host, sizeof(ctx->host));
    ctx->keep_alive = listener->keep_alive;
    ctx->bufidx = 0;
    ctx->buflen = 0;
    ctx->ahead = 0;
    ctx->error = SOAP_OK;
    ctx->errnum = 0;
    // The previous connection's fault and header lived in memory freed by soap_end.
    ctx->fault = nullptr;
    ctx->header = nullptr;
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

}  // namespace

IOEngine::IOEngine()
    : listener(nullptr),
      stopped(true),
      m_remoteStop(false),
      m_maxBodyBytes(kDefaultMaxBodyBytes),
      m_maxJsonDepth(kDefaultMaxJsonDepth) {}

IOEngine::~IOEngine() {
    // Sessions never served are released here; they must not reach the queue
    // (whose lock is about to go) while they do.
    std::deque<boost::shared_ptr<Session>> left;
    {
        boost::lock_guard<boost::mutex> lock(sessionsLock);
        left.swap(sessions);
    }
    for (auto& s : left) {
        s->engine = nullptr;
    }
    left.clear();
    if (m_stopper.joinable()) {
        m_stopper.join();
    }
    freeContexts();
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
    stopped = false;

    listener->mode |= SOAP_IO_KEEPALIVE;
    listener->imode |= SOAP_IO_KEEPALIVE;
    listener->omode |= SOAP_IO_KEEPALIVE;
    listener->recv_timeout = 60;
    listener->send_timeout = 60;
    listener->transfer_timeout = 60;
    listener->accept_timeout = -1000000;

    m_remoteStop = g_config.GetValue("Base", "remote_stop", false);
    long long maxBody = static_cast<long long>(g_config.GetValue(
        "Base", "max_body_bytes", static_cast<unsigned long>(kDefaultMaxBodyBytes)));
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
        Stop();
        workers.reset();
        g_sdkKManager.unloadAll();
        freeListener();
        return kBindFailed;
    }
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

void IOEngine::Accept() {
    g_Log.Log(LLInfo, "", "IOEngine Accept running...");
    while (!stopped) {
        try {
            if (!soap_valid_socket(soap_accept(listener))) {
                mylib::threadSleep(50);
                continue;
            }
            struct soap* connection = takeContext();
            if (connection == nullptr) {
                soap_closesock(listener);
                continue;
            }
            onAccept(connection);
        } catch (...) {
            g_Log.Log(LLError, "", "accept exception...");
        }
    }
    g_Log.Log(LLInfo, "", "IOEngine Accept stoped...");
}

struct soap* IOEngine::takeContext() {
    struct soap* ctx = nullptr;
    {
        boost::lock_guard<boost::mutex> lock(m_poolLock);
        if (!m_pool.empty()) {
            ctx = m_pool.back();
            m_pool.pop_back();
        }
    }
    if (ctx == nullptr) {
        return soap_copy(listener);
    }
    bindAccepted(ctx, listener);
    return ctx;
}

void IOEngine::recycle(struct soap* connection) {
    {
        boost::lock_guard<boost::mutex> lock(m_poolLock);
        if (!stopped && m_pool.size() < kMaxPooledContexts) {
            m_pool.push_back(connection);
            return;
        }
    }
    soap_free(connection);
}

void IOEngine::freeListener() {
    if (listener != nullptr) {
        soap_destroy(listener);
        soap_end(listener);
        soap_free(listener);
        listener = nullptr;
    }
}

void IOEngine::freeContexts() {
    std::vector<struct soap*> pool;
    {
        boost::lock_guard<boost::mutex> lock(m_poolLock);
        pool.swap(m_pool);
    }
    for (struct soap* ctx : pool) {
        soap_free(ctx);
    }
}

void IOEngine::onAccept(struct soap* connection) {
    boost::shared_ptr<Session> session = Session::create(this, connection);
    {
        boost::lock_guard<boost::mutex> lock(sessionsLock);
        sessions.push_back(session);
    }
    sessionsReady.notify_one();
}

void IOEngine::RWThread() {
    g_Log.Log(LLInfo, "", "IOEngine RWThread running...");
    while (!stopped) {
        try {
            boost::shared_ptr<Session> chosen;
            mylib::DataLock<boost::recursive_mutex> served;
            {
                boost::unique_lock<boost::mutex> lock(sessionsLock);
                for (;;) {
                    for (auto& s : sessions) {
                        if (s->trylock(served)) {
                            chosen = s;
                            break;
                        }
                    }
                    if (chosen || stopped) {
                        break;
                    }
                    // Nothing to serve: sleep until a session arrives or leaves.
                    sessionsReady.wait(lock);
                }
            }
            if (chosen) {
                chosen->active();
            }
        } catch (...) {
            g_Log.Log(LLError, "", "IOEngine RWThread exception...");
        }
    }
    g_Log.Log(LLInfo, "", "IOEngine RWThread stoped...");
}

void IOEngine::onDisconnect(Session* session) {
    // No wake-up here: a queued session is either locked by the worker serving
    // it or free to take, and a waiting worker found none free, so a session
    // leaving makes no work for it. Arrivals wake workers (onAccept).
    boost::lock_guard<boost::mutex> lock(sessionsLock);
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->get() == session) {
            sessions.erase(it);
            break;
        }
    }
}

size_t IOEngine::clientCount() {
    boost::lock_guard<boost::mutex> lock(sessionsLock);
    return sessions.size();
}

int IOEngine::Stop() {
    {
        // Set under the queue lock so no worker between its test and its wait misses it.
        boost::lock_guard<boost::mutex> lock(sessionsLock);
        stopped = true;
    }
    sessionsReady.notify_all();
    if (workers) {
        workers->stop();
    }
    return 0;
}

int IOEngine::onUninit() {
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
    g_sdkKManager.unloadAll();
    freeContexts();
    freeListener();
    return 0;
}

void IOEngine::requestStop() {
    boost::lock_guard<boost::mutex> lock(m_stopLock);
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

std::string getSoapError(struct soap* ctx) {
    const char** code = soap_faultcode(ctx);
    if (*code == nullptr) {
        soap_set_fault(ctx);
        code = soap_faultcode(ctx);
    }
    const char* subcode = ctx->version == 2 ? soap_fault_subcode(ctx) : nullptr;
    const char* reason = soap_fault_string(ctx);
    const char* detail = soap_fault_detail(ctx);
    return mylib::format("%s%d fault %s [%s]\n\"%s\"\nDetail: %s\n",
                         ctx->version ? "SOAP 1." : "Error ",
                         ctx->version ? static_cast<int>(ctx->version) : ctx->error,
                         *code ? *code : "", subcode ? subcode : "no subcode",
                         reason ? reason : "[no reason]", detail ? detail : "[no detail]");
}

void onSoapError(struct soap* ctx) {
    const std::string text = getSoapError(ctx);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    g_Log.Log(LLError, "", text);
}
