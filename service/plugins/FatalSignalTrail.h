// The trail a fatal signal leaves in the log: the lines queued before it are
// written out, then one LLCritical line names the signal and, when the thread
// was inside a plug-in's metaCall, the plug-in's library and the request's
// funcname; then the signal's default action ends the process (core dump and
// wait status as without the handler).
#pragma once

#include <string>

class FatalSignalTrail {
public:
    // Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT and
    // opens logPath (the current log file) for appending the trail line. Called
    // once on the main thread after the logger has started.
    static void install(const std::string& logPath);
    // As install, for a process whose log another process writes: the trail
    // line goes to the descriptor only (which that process drains), with no
    // echo of its own on standard output.
    static void installOnDescriptor(int fd);

    // The calling thread's plug-in call as the trail names it. beginMessage
    // copies funcname into a per-thread buffer (truncated); enterPlugin records
    // the library path, which must stay valid until leavePlugin; endMessage
    // clears both.
    static void beginMessage(const std::string& funcname);
    static void enterPlugin(const char* library);
    static void leavePlugin();
    static void endMessage();
};
