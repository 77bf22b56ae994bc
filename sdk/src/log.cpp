// qir_log: plug-in log lines, handed to the sink the host installed.
#include <qir/plugin.h>

#include <unistd.h>

#include <atomic>
#include <string>

namespace {

std::atomic<QIRLogSink> s_sink{nullptr};

const char* levelName(int level) {
    switch (level) {
        case QIR_LOG_DEBUG:
            return "debug";
        case QIR_LOG_INFO:
            return "info";
        case QIR_LOG_WARNING:
            return "warning";
        case QIR_LOG_ERROR:
            return "error";
        default:
            return "critical";
    }
}

int clampLevel(int level) {
    if (level < QIR_LOG_DEBUG) {
        return QIR_LOG_DEBUG;
    }
    if (level > QIR_LOG_CRITICAL) {
        return QIR_LOG_CRITICAL;
    }
    return level;
}

}  // namespace

void qir_log_to_stderr(int level, const char* text) {
    // One write per line, so lines of several threads do not interleave.
    std::string line = std::string("[") + levelName(clampLevel(level)) + "] " + text;
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

QIRLogSink qir_set_log_sink(QIRLogSink sink) {
    return s_sink.exchange(sink);
}

void qir_log(int level, const char* text) {
    if (text == nullptr) {
        return;
    }
    // A line break would split the text over several log lines.
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    const QIRLogSink sink = s_sink.load();
    (sink != nullptr ? sink : qir_log_to_stderr)(clampLevel(level), line.c_str());
}
