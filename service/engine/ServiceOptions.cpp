#include "service/engine/ServiceOptions.h"

#include "service/session/OriginPolicy.h"

#include "mylib/myFormat.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <qir/plugin.h>

#include <boost/thread/thread.hpp>

#include <arpa/inet.h>

#include <algorithm>

namespace {

// More worker threads than this cost memory and scheduling without serving more.
const int kMaxWorkerThreads = 1024;
// Descriptors left to log files, plug-ins and the event loop itself.
const unsigned long kReservedDescriptors = 128;
// The longest stop grace: a stop waits no longer for requests on their way.
const int kMaxStopGraceSeconds = 600;
// The longest a log file can be kept: a hundred years.
const int kMaxLogKeepDays = 36500;
// The longest request time-out.
const int kMaxRequestTimeoutSeconds = 3600;

// The default cap on held connections: the descriptor limit less a reserve.
unsigned long defaultMaxConnections() {
    // Below the doubled reserve the limit is halved, since subtracting 128 from a smaller unsigned
    // number would wrap round. A limit of 1024 gives 896, 256 gives 128 by either formula, and 100
    // gives 50.
    const unsigned long files = mylib::port::openFileLimit().value_or(1024);
    return files > 2 * kReservedDescriptors ? files - kReservedDescriptors : files / 2;
}

// A number written as at most five decimal digits and nothing else, so that
// it cannot overflow.
bool plainDecimal(const std::string& text, long& number) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    return true;
}

// The configured listening port: the default when the key is missing or
// empty, else a decimal number 1-65535; otherwise the error line.
void readPort(mylib::Config& config, ServiceOptions& options) {
    const std::string text = config.GetValue("Base", "port", std::string());
    if (text.empty()) {
        options.port = ServiceOptions::kDefaultPort;
        return;
    }
    long number = 0;
    if (!plainDecimal(text, number) || number < 1 || number > 65535) {
        options.portError = mylib::format(
            "Invalid configuration: [Base] port = %s is no port number (1-65535)", text);
        return;
    }
    options.port = static_cast<int>(number);
}

// request_timeout_seconds and slow_call_seconds: a value out of range gets
// its error line, and the default stays.
void readTimes(mylib::Config& config, ServiceOptions& options) {
    const int timeout =
        config.GetValue("Base", "request_timeout_seconds", options.connectionTimeoutSeconds);
    if (timeout >= 1 && timeout <= kMaxRequestTimeoutSeconds) {
        options.connectionTimeoutSeconds = timeout;
    } else {
        options.timeErrors.push_back(mylib::format(
            "Invalid configuration: [Base] request_timeout_seconds = %d is not within 1-%d, "
            "using %d",
            timeout, kMaxRequestTimeoutSeconds, options.connectionTimeoutSeconds));
    }
    const int slow = config.GetValue("Base", "slow_call_seconds", options.slowCallSeconds);
    if (slow >= 0) {
        options.slowCallSeconds = slow;
    } else {
        options.timeErrors.push_back(
            mylib::format("Invalid configuration: [Base] slow_call_seconds = %d is below 0, "
                          "using %d",
                          slow, options.slowCallSeconds));
    }
}

void readThreadCount(mylib::Config& config, ServiceOptions& options) {
    // The upper check also applies to the fallback, so a setting of 0 on a machine with 2000
    // hardware threads records two lines and ends at 1024.
    int count = config.GetValue("Base", "rw_thread_count", ServiceOptions::hardwareThreads());
    if (count < 1) {
        const int fallback = ServiceOptions::hardwareThreads();
        options.rwThreadCountErrors.push_back(mylib::format(
            "rw_thread_count = %d is below 1, using %d worker threads", count, fallback));
        count = fallback;
    }
    if (count > kMaxWorkerThreads) {
        options.rwThreadCountErrors.push_back(
            mylib::format("rw_thread_count = %d is above %d, using %d worker threads", count,
                          kMaxWorkerThreads, kMaxWorkerThreads));
        count = kMaxWorkerThreads;
    }
    options.rwThreadCount = count;
}

void readListenAddress(mylib::Config& config, ServiceOptions& options) {
    const std::string text = config.GetValue("Base", "listen_address", std::string());
    struct in_addr address;
    // Empty text skips inet_pton, which would reject it. After a bad address listenAddress stays
    // empty, the same value that means every interface, so listenAddressError has to be tested
    // first.
    if (!text.empty() && inet_pton(AF_INET, text.c_str(), &address) != 1) {
        options.listenAddressError = mylib::format(
            "Invalid configuration: [Base] listen_address = %s is no IPv4 address", text);
        return;
    }
    options.listenAddress = text;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// allowed_origins: a comma-separated list of origins; an entry that is no
// origin is left out with an error line, so it cannot widen the list.
void readAllowedOrigins(mylib::Config& config, ServiceOptions& options) {
    const std::string text = config.GetValue("Base", "allowed_origins", std::string());
    for (const std::string& piece : mylib::split(text, ",", false)) {
        const std::string entry = trimmed(piece);
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            options.allowedOrigins.push_back(entry);
            options.originWarnings.push_back(
                "[Base] allowed_origins = * lets a web page of any origin call the plug-ins "
                "and read their answers");
            continue;
        }
        const std::string origin = OriginPolicy::normalizeOrigin(entry);
        if (origin.empty()) {
            // Unquoted, the value ends before its last "//", which leaves
            // "http:" or the like: say how to write it.
            options.originErrors.push_back(
                mylib::format("Invalid configuration: [Base] allowed_origins entry %s is no origin "
                              "(scheme://host[:port]); write the list in double quotes, "
                              "as in allowed_origins=\"http://localhost:8080\"",
                              entry));
            continue;
        }
        options.allowedOrigins.push_back(origin);
    }
}

void readPluginHost(mylib::Config& config, ServiceOptions& options) {
    const std::string text = config.GetValue("Base", "plugin_host", std::string());
    if (text.empty() || text == "inline") {
        options.pluginHostProcess = false;
    } else if (text == "process") {
        options.pluginHostProcess = true;
    } else {
        options.pluginHostError = mylib::format(
            "Invalid configuration: [Base] plugin_host = %s is neither inline nor process", text);
    }
    options.pluginCallTimeoutSeconds =
        std::max(0, config.GetValue("Base", "plugin_call_timeout_seconds", 0));
    options.pluginHostMaxMb = config.GetValue("Base", "plugin_host_max_mb", 0ul);
}

// log_keep_days: a plain number of days, at most 36500.
void readLogKeepDays(mylib::Config& config, ServiceOptions& options) {
    const std::string text = config.GetValue("Base", "log_keep_days", std::string());
    if (text.empty()) {
        return;
    }
    long days = 0;
    if (!plainDecimal(text, days) || days > kMaxLogKeepDays) {
        options.logKeepDaysError = mylib::format(
            "Invalid configuration: [Base] log_keep_days = %s is no number of days (0-%d)", text,
            kMaxLogKeepDays);
        return;
    }
    options.logKeepDays = static_cast<int>(days);
}

// journal_level: one of the names of the syslog priorities the log echoes.
void readJournalLevel(mylib::Config& config, ServiceOptions& options) {
    const std::string text = config.GetValue("Base", "journal_level", std::string());
    if (text.empty()) {
        return;
    }
    static const struct {
        const char* name;
        int priority;
    } kLevels[] = {{"error", 3}, {"warning", 4}, {"info", 6}, {"debug", 7}};
    for (const auto& level : kLevels) {
        if (text == level.name) {
            options.journalPriority = level.priority;
            return;
        }
    }
    options.journalLevelError = mylib::format(
        "Invalid configuration: [Base] journal_level = %s is none of error, warning, info, debug",
        text);
}

// Whether the IPv4 address (empty: every interface) is one of 127.0.0.0/8.
bool isLoopback(const std::string& address) {
    struct in_addr parsed;
    return !address.empty() && inet_pton(AF_INET, address.c_str(), &parsed) == 1 &&
           (ntohl(parsed.s_addr) >> 24) == 127;
}

}  // namespace

ServiceOptions readServiceOptions(mylib::Config& config) {
    ServiceOptions options;
    readPort(config, options);
    readListenAddress(config, options);
    options.remoteStop = config.GetValue("Base", "remote_stop", false);
    readAllowedOrigins(config, options);
    options.allowCredentials = config.GetValue("Base", "allow_credentials", false);
    options.accessToken = config.GetValue("Base", "access_token", std::string());
    if (options.portError.empty() && options.listenAddressError.empty() &&
        options.accessToken.empty() && !isLoopback(options.listenAddress)) {
        options.exposureWarning = mylib::format(
            "listening on %s without [Base] access_token: every host that reaches port %d can "
            "call every plug-in",
            options.listenAddressText(), options.port);
    }
    const unsigned long long defaultBody = options.maxBodyBytes;
    const long long maxBody = static_cast<long long>(
        config.GetValue("Base", "max_body_bytes", static_cast<unsigned long>(defaultBody)));
    options.maxBodyBytes = maxBody > 0 ? static_cast<unsigned long long>(maxBody) : defaultBody;
    const int defaultDepth = options.maxJsonDepth;
    const int depth = config.GetValue("Base", "max_json_depth", defaultDepth);
    options.maxJsonDepth = depth > 0 ? depth : defaultDepth;
    options.maxRequestMemory = static_cast<size_t>(config.GetValue(
        "Base", "max_request_memory", static_cast<unsigned long>(options.maxRequestMemory)));
    const unsigned long maxConnections =
        config.GetValue("Base", "max_connections", defaultMaxConnections());
    options.maxConnections = maxConnections > 0 ? maxConnections : defaultMaxConnections();
    readThreadCount(config, options);
    const int grace = config.GetValue("Base", "stop_grace_seconds", options.stopGraceSeconds);
    if (grace >= 0) {
        options.stopGraceSeconds = std::min(grace, kMaxStopGraceSeconds);
    }
    readLogKeepDays(config, options);
    readJournalLevel(config, options);
    readTimes(config, options);
    readPluginHost(config, options);
    return options;
}

std::vector<std::string> ServiceOptions::startErrors() const {
    std::vector<std::string> errors;
    for (const std::string* error : {&portError, &listenAddressError}) {
        if (!error->empty()) {
            errors.push_back(*error);
        }
    }
    errors.insert(errors.end(), originErrors.begin(), originErrors.end());
    for (const std::string* error : {&logKeepDaysError, &journalLevelError, &pluginHostError}) {
        if (!error->empty()) {
            errors.push_back(*error);
        }
    }
    return errors;
}

std::string ServiceOptions::listenAddressText() const {
    return listenAddress.empty() ? "0.0.0.0 (every interface)" : listenAddress;
}

int ServiceOptions::hardwareThreads() {
    // hardware_concurrency returns 0 when the number cannot be determined.
    const unsigned n = boost::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

int ServiceOptions::gatheringThreads() const {
    // Both divisions round up. 16 workers on 16 hardware threads give min(6, 4) = 4 gatherers; 8
    // workers on 64 give min(3, 16) = 3.
    return std::max(1, std::min((rwThreadCount + 2) / 3, (hardwareThreads() + 3) / 4));
}

size_t ServiceOptions::readyQueueCapacity() const {
    // A cap of 10 gives 64, 896 stays 896 and 100000 gives 65536; ReadyQueue then rounds up to a
    // power of two, so 896 becomes 1024 cells.
    return std::max<size_t>(64, std::min<size_t>(maxConnections, 65536));
}

ConnectionLimits ServiceOptions::connectionLimits(int listenSocket) const {
    ConnectionLimits limits;
    limits.listenSocket = listenSocket;
    limits.maxConnections = maxConnections;
    limits.maxBodyBytes = maxBodyBytes;
    limits.timeoutSeconds = connectionTimeoutSeconds;
    limits.readTurnBytes = readTurnBytes;
    limits.acceptPauseMilliseconds = acceptPauseMilliseconds;
    return limits;
}
