// The service's [Base] settings of QIRConfig.ini: every key the service reads,
// with its default and the check applied to it, read by one function.
#pragma once

#include "mylib/Config.h"
#include "service/net/ConnectionLimits.h"

#include <qir/plugin.h>

#include <cstddef>
#include <string>
#include <vector>

struct ServiceOptions {
    // port: a decimal number 1-65535; missing or empty means the default.
    static constexpr int kDefaultPort = 19999;
    int port = kDefaultPort;
    // The LLError line for a port that cannot work; empty when the port is usable.
    std::string portError;
    // listen_address: the IPv4 address to listen on; empty (the default)
    // means every interface.
    std::string listenAddress;
    // The LLError line for a listen address that is no IPv4 address.
    std::string listenAddressError;
    // remote_stop: whether "stopQIR"/"exitQIR" are honoured from any peer.
    bool remoteStop = false;
    // allowed_origins: the web origins that may call the service, as browsers
    // send them, or "*" for any; empty (the default) means none.
    std::vector<std::string> allowedOrigins;
    // The start-up lines about allowed_origins: LLError for an entry that is
    // no origin (it fails the start), LLWarnings for "*".
    std::vector<std::string> originErrors;
    std::vector<std::string> originWarnings;
    // allow_credentials: whether answers to an allowed origin let the page
    // send cookies and HTTP authentication along (default false).
    bool allowCredentials = false;
    // access_token: when set, every request must carry
    // "Authorization: Bearer <token>". Never logged.
    std::string accessToken;
    // The LLWarnings line for listening beyond loopback without access_token;
    // empty otherwise.
    std::string exposureWarning;
    // log_keep_days: days an hourly log file is kept after its last line
    // (0, the default: kept for ever); a decimal number of days.
    int logKeepDays = 0;
    std::string logKeepDaysError;
    // journal_level: the least severe syslog priority echoed when standard
    // output is the journal ("error" 3, "warning" 4, the default, "info" 6,
    // "debug" 7).
    int journalPriority = 4;
    std::string journalLevelError;
    // max_body_bytes: the largest request body; 0 or less means the default.
    unsigned long long maxBodyBytes = QIR_JSON_DEFAULT_MAX_BYTES;
    // max_json_depth: the deepest nesting of a request; below 1 means the default.
    int maxJsonDepth = QIR_JSON_DEFAULT_MAX_DEPTH;
    // max_request_memory: what one request's parsed value may take (0: no bound).
    size_t maxRequestMemory = QIR_JSON_DEFAULT_MAX_MEMORY;
    // max_connections: connections held at once; 0 means the descriptor limit
    // less a reserve for log files, plug-ins and the event loop.
    size_t maxConnections = 0;
    // rw_thread_count: worker threads, at least 1 and at most 1024; the
    // default is the hardware threads.
    int rwThreadCount = hardwareThreads();
    // The LLError lines about a corrected rw_thread_count, logged where the
    // workers are started.
    std::vector<std::string> rwThreadCountErrors;
    // stop_grace_seconds: how long a stop waits for the requests on their way
    // (0: not at all); below 0 means the default, above 600 is lowered to 600.
    static constexpr int kDefaultStopGraceSeconds = 5;
    int stopGraceSeconds = kDefaultStopGraceSeconds;
    // request_timeout_seconds: the one time-out of a connection, 1-3600: for
    // gathering its request, for waiting for a worker, and for delivering the
    // whole answer (counted from its first byte). Read into
    // connectionTimeoutSeconds below.
    // slow_call_seconds: a plug-in call running longer is warned about once
    // (0: never); below 0 means the default.
    int slowCallSeconds = 10;
    // The LLError lines about a request_timeout_seconds or slow_call_seconds
    // that was out of range (the default is used).
    std::vector<std::string> timeErrors;
    // plugin_host: "inline" (the default: the plug-ins in this process) or
    // "process" (in one supervised host process); pluginHostError is the
    // start's LLError line for any other value.
    bool pluginHostProcess = false;
    std::string pluginHostError;
    // plugin_call_timeout_seconds: the longest a plug-in call may run in the
    // host process (0, the default, or less: no bound).
    int pluginCallTimeoutSeconds = 0;
    // plugin_host_max_mb: the host's resident memory after a call past which
    // it is replaced (0, the default: no bound).
    unsigned long pluginHostMaxMb = 0;

    // Limits that are no settings, each given its value here alone.
    // The listening socket's backlog.
    int listenBacklog = 65535;
    // A connection's time-out in seconds ([Base] request_timeout_seconds).
    int connectionTimeoutSeconds = 60;
    // How long a worker waits for the rest of a request it accepted before a
    // gatherer takes the connection over.
    int workerHoldMilliseconds = 20;
    // Bytes read from one connection in one turn, before others get theirs.
    size_t readTurnBytes = 1024 * 1024;
    // Finished gSOAP contexts a worker keeps for its next connections.
    size_t spareContexts = 4;
    // How long accepting pauses after an accept error (out of descriptors).
    int acceptPauseMilliseconds = 50;
    // Connections a gatherer accepts per wake-up before reads get their turn,
    // and the number in one wake-up at which it asks its helper to listen too.
    int acceptBatch = 64;
    int helperBacklog = 8;
    // How long a connection that finds no worker waiting is left to the
    // workers, who take it when they come back, before a gatherer takes it.
    int gathererDelayMicroseconds = 1000;
    // Room in the queue of complete requests: one per connection the cap
    // allows, at least 64 and at most 65536 (a push into a full queue waits).
    size_t readyQueueCapacity() const;
    // The limits the workers and the gatherers apply alike to each connection
    // they accept on `listenSocket`.
    ConnectionLimits connectionLimits(int listenSocket) const;
    // Gathering threads: one for every three workers, but no more than a
    // quarter of the machine's threads, which would take the workers' place.
    int gatheringThreads() const;

    // The hardware threads, at least 1.
    static int hardwareThreads();

    // Every "Invalid configuration" line, in the order the keys are read: any
    // of them fails the start.
    std::vector<std::string> startErrors() const;
    // The address listened on as the start line names it.
    std::string listenAddressText() const;
};

// Reads and checks every [Base] key. Logs nothing, so the caller keeps each
// message at its place among the start-up lines.
ServiceOptions readServiceOptions(mylib::Config& config);
