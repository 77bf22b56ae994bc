#include "service/engine/IOEngine.h"

#include "service/session/CallRegistry.h"
#include "service/session/ErrorCodes.h"
#include "service/engine/NoWorkerHost.h"
#include "service/session/PluginCalls.h"
#include "service/session/Session.h"
#include "service/session/SoapTransport.h"
#include "service/net/AnswerFinisher.h"
#include "service/net/Connection.h"

#include "mylib/Config.h"
#include "mylib/MutexLock.h"
#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <qir/plugin.h>

#include <stdsoap2.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using qir_code::kBindFailed;

// How often slow calls and requests waiting for a worker are looked at.
const std::chrono::milliseconds kCheckInterval(250);
// How long a stop waits beyond its second grace for workers that are in no
// plug-in call.
const std::chrono::milliseconds kLastWorkSlack(500);

}  // namespace

IOEngine::IOEngine(PluginCalls& plugins, mylib::Config& config, std::function<void()> stopService)
    : m_clock(mylib::Clock::steady()),
      m_plugins(plugins),
      m_config(config),
      m_stops(std::move(stopService), m_clock),
      m_host(plugins, m_stops) {}

IOEngine::~IOEngine() {
    m_stops.waitRequested();
    dropConnections();
    freeListener();
}

std::string IOEngine::configPath() {
    return mylib::pathBesideExecutable("QIRConfig.ini");
}

int IOEngine::onInit() {
    const std::string path = configPath();
    m_config.SetSource(path);
    LogLLInfoF("QIRConfi Path  = %s", path);

    const ServiceOptions options = readServiceOptions(m_config);
    const std::vector<std::string> errors = options.startErrors();
    if (!errors.empty()) {
        for (const std::string& error : errors) {
            g_Log.Log(LLError, "", error);
        }
        return kBindFailed;
    }
    g_Log.SetJournalPriority(options.journalPriority);
    g_Log.SetKeepDays(options.logKeepDays);
    m_listener = soap_new1(SOAP_C_UTFSTRING);
    // Address reuse lets a restarted service bind while connections of the
    // previous run linger in TIME_WAIT; a port another socket listens on is
    // still refused.
    m_listener->bind_flags = SO_REUSEADDR;
    const char* host = options.listenAddress.empty() ? nullptr : options.listenAddress.c_str();
    if (!soap_valid_socket(soap_bind(m_listener, host, options.port, options.listenBacklog))) {
        onSoapError(m_listener);
        return kBindFailed;
    }
    LogLLInfoF("listen address = %s", options.listenAddressText());
    LogLLInfoF("listen port = %d", options.port);
    if (!options.exposureWarning.empty()) {
        g_Log.Log(LLWarnings, "", options.exposureWarning);
    }
    m_stopped = false;
    prepareListener(options);

    for (const std::string& warning : options.originWarnings) {
        g_Log.Log(LLWarnings, "", warning);
    }
    for (const std::string& error : options.timeErrors) {
        g_Log.Log(LLError, "", error);
    }
    m_host.calls().setSlowSeconds(options.slowCallSeconds);
    m_abandoned = false;
    m_stops.configure(options.remoteStop, options.stopGraceSeconds);
    m_host.setOriginPolicy(
        OriginPolicy(options.allowedOrigins, options.accessToken, options.allowCredentials));
    if (!buildServer(options)) {
        m_stopped = true;
        freeListener();
        return kBindFailed;
    }

    PluginHosting hosting;
    hosting.process = options.pluginHostProcess;
    hosting.callTimeoutSeconds = options.pluginCallTimeoutSeconds;
    hosting.maxMb = options.pluginHostMaxMb;
    hosting.callers = std::max(1, options.rwThreadCount) + 1;
    // A request waiting for a host to take its call waits under the same
    // time-out as one waiting for a worker.
    hosting.waitSeconds = options.connectionTimeoutSeconds;
    m_plugins.configure(hosting);
    m_plugins.loadAll();

    const int count = options.rwThreadCount;
    for (const std::string& error : options.rwThreadCountErrors) {
        g_Log.Log(LLError, "", error);
    }
    LogLLInfoF("RW thread count = %d", count);
    m_workers.reset(new mylib::ThreadPool());
    try {
        // All at once: the pool wakes its waiting threads once per start, so
        // starting them one by one would cost a wake-up of every earlier
        // thread for each new one.
        m_workers->start(static_cast<unsigned long>(count));
    } catch (const std::exception& e) {
        g_Log.Log(LLError, "",
                  mylib::format("Error:cannot start %d worker threads: %s", count,
                                std::string(e.what())));
        // The threads made before the failure are in the pool, which a failed
        // start leaves Stopped; a start of none makes it Running, so that the
        // stop below reaches and joins them.
        m_workers->start(0);
        Stop();
        m_workers.reset();
        m_plugins.unloadAll();
        dropConnections();
        freeListener();
        return kBindFailed;
    }
    for (int i = 0; i < count; ++i) {
        m_workers->async(&IOEngine::RWThread, this);
    }
    if (!m_checks.start(kCheckInterval, [this] { check(); })) {
        g_Log.Log(LLError, "", "Error:cannot start the thread that watches for slow calls");
    }
    return 0;
}

bool IOEngine::Run() {
    // Tells a waiting Stop that the gatherers have ended, also when the accept
    // thread could not be made.
    struct GatheringOver {
        Server* server;
        ~GatheringOver() {
            if (server != nullptr) {
                server->endGathering();
            }
        }
    } over{m_server.get()};
    if (m_server) {
        m_server->beginGathering();
    }
    m_acceptThread = boost::thread(&IOEngine::Accept, this);
    m_acceptThread.join();
    return true;
}

void IOEngine::prepareListener(const ServiceOptions& options) {
    // Every connection's context is a copy of the listener's: the time-outs
    // bound its session's reads and writes, the JSON limits its request (its
    // answers say "Connection: close": one request per connection).
    m_listener->mode |= SOAP_IO_KEEPALIVE;
    m_listener->imode |= SOAP_IO_KEEPALIVE;
    m_listener->omode |= SOAP_IO_KEEPALIVE;
    m_listener->recv_timeout = options.connectionTimeoutSeconds;
    m_listener->send_timeout = options.connectionTimeoutSeconds;
    m_listener->transfer_timeout = options.connectionTimeoutSeconds;
    qir_json_set_limits(m_listener, static_cast<size_t>(options.maxBodyBytes),
                        options.maxJsonDepth);
    qir_json_set_max_memory(m_listener, options.maxRequestMemory);
    // What gSOAP would set on every accepted socket; accepted sockets inherit it.
    mylib::port::setListenerOptions(m_listener->master, m_listener->sndbuf, m_listener->rcvbuf);
}

bool IOEngine::buildServer(const ServiceOptions& options) {
    m_finisher.reset(new AnswerFinisher(m_count));
    if (!m_finisher->start()) {
        // The workers then write every answer whole themselves.
        g_Log.Log(LLError, "", "Error:cannot start the thread that finishes answers");
    }
    Server::Parts parts;
    parts.listener = m_listener;
    parts.count = &m_count;
    parts.host = &m_host;
    parts.stops = &m_stops;
    parts.finisher = m_finisher.get();
    parts.callerCheck = &m_host.originPolicy();
    parts.clock = &m_clock;
    try {
        m_server.reset(new Server(options, parts));
    } catch (const std::exception& e) {
        g_Log.Log(LLError, "", mylib::format("Error:%s", std::string(e.what())));
        return false;
    }
    return true;
}

void IOEngine::Accept() {
    g_Log.Log(LLInfo, "", "IOEngine Accept running...");
    if (m_server) {
        m_server->gather();
    }
    g_Log.Log(LLInfo, "", "IOEngine Accept stoped...");
}

void IOEngine::RWThread() {
    g_Log.Log(LLInfo, "", "IOEngine RWThread running...");
    m_server->work();
    g_Log.Log(LLInfo, "", "IOEngine RWThread stoped...");
}

void IOEngine::freeListener() {
    if (m_listener != nullptr) {
        soap_destroy(m_listener);
        soap_end(m_listener);
        soap_free(m_listener);
        m_listener = nullptr;
    }
}

void IOEngine::dropConnections() {
    if (m_server) {
        m_server->dropConnections();
    }
}

size_t IOEngine::clientCount() {
    return m_count.held();
}

int IOEngine::Stop() {
    m_stopped = true;
    if (m_server) {
        m_server->stop();
    }
    // The workers serve what is queued and end when the queue is empty; the
    // calls still running at the grace's end get one grace more.
    const auto callsEnd = m_stops.beginGrace() + std::chrono::seconds(m_stops.graceSeconds());
    m_callsEnd = callsEnd;
    if (m_server && m_workers && !m_abandoned) {
        // A worker that is in no plug-in call is about to end (its answer's
        // rest goes to the finisher): it gets a moment more, no call does.
        if (m_server->join(callsEnd) ||
            (calls().count() == 0 && m_server->join(callsEnd + kLastWorkSlack))) {
            m_workers->stop();
        } else {
            abandonCalls();
        }
    }
    if (m_finisher) {
        m_finisher->close(callsEnd);
    }
    return 0;
}

void IOEngine::abandonCalls() {
    m_abandoned = true;
    const auto now = std::chrono::steady_clock::now();
    for (const CallRegistry::Call& call : calls().running()) {
        g_Log.Log(LLError, "",
                  "Abandoned plug-in call at stop: " + CallRegistry::describe(call, now));
    }
    while (std::unique_ptr<Connection> connection = m_server->ready().tryPop()) {
        answerUnserved(std::move(connection));
    }
}

void IOEngine::check() {
    const auto now = m_clock.now();
    calls().warnSlow(now);
    while (std::unique_ptr<Connection> connection = m_server->ready().popExpired(now)) {
        answerUnserved(std::move(connection));
    }
}

void IOEngine::answerUnserved(std::unique_ptr<Connection> connection) {
    struct soap* ctx = soap_copy(m_listener);
    if (ctx == nullptr) {
        return;  // the connection is closed with it
    }
    NoWorkerHost host(m_host);
    SoapTransport transport(connection->request(), ctx, m_finisher.get());
    Session session(host, ctx);
    session.active();
}

int IOEngine::onUninit() {
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    m_checks.stop();
    // A call that no worker runs (a console line's) gets the same time as
    // the workers' calls.
    if (!m_abandoned &&
        !calls().waitIdle(std::chrono::steady_clock::now() + m_clock.realWait(m_callsEnd))) {
        // Given up on like a worker's call: the process then ends beside it.
        abandonCalls();
    }
    const size_t running = calls().count();
    if (running > 0) {
        // "deinit" must not run beside a call, nor may a library it runs in close.
        g_Log.Log(LLError, "",
                  mylib::format("Plug-ins not sent \"deinit\" and left loaded: %d plug-in calls "
                                "still run, and \"deinit\" must not run beside a call",
                                static_cast<unsigned long long>(running)));
        m_plugins.abandonAll();
    } else {
        m_plugins.unloadAll();
    }
    dropConnections();
    if (!m_abandoned) {
        // Workers given up on may still copy it for a connection.
        freeListener();
    }
    return 0;
}

void IOEngine::waitStopRequest() {
    m_stops.waitRequested();
}
