/*
 * Hands the plug-in SDK one callback that translates its log level and forwards the text to the
 * service's log.
 */
#include "service/plugins/PluginLogSink.h"

#include "mylib/myLogManager.h"

#include <qir/plugin.h>

#include <string>

namespace {

int serviceLevel(int level) {
    switch (level) {
        case QIR_LOG_DEBUG:
            return LLDebug;
        case QIR_LOG_INFO:
            return LLInfo;
        case QIR_LOG_WARNING:
            return LLWarnings;
        case QIR_LOG_ERROR:
            return LLError;
        default:
            // Any value outside the four cases above ends up here, so an unknown level is logged
            // as critical instead of being dropped.
            return LLCritical;
    }
}

void logToService(int level, const char* text) {
    g_Log.Log(serviceLevel(level), std::string(), text);
}

}  // namespace

void installPluginLogSink() {
    qir_set_log_sink(logToService);
}
