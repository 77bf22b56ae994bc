// Plug-in log lines (qir_log) in the service's log.
#pragma once

// Installs the sink that writes each qir_log line into g_Log with an empty
// tag at LLDebug, LLInfo, LLWarnings, LLError or LLCritical. Called before the
// plug-ins are loaded; the sink is safe from any thread.
void installPluginLogSink();
