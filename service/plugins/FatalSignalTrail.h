// The trail a fatal signal leaves in the log: the lines queued before it are
// written out, then one LLCritical line names the signal and, when the thread
// was inside a plug-in's metaCall, the plug-in's library and the request's
// funcname, taskid and peer, and says how many requests were in flight; then the signal's default
// action ends the process (core dump and wait status as without the handler).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

class FatalSignalTrail {
public:
    // Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT and
    // opens logPath (the current log file) for appending the trail line; from
    // then on the trail follows g_Log to each new file it opens, so the line
    // goes to the file in use at the crash. Called once on the main thread
    // after the logger has started.
    static void install(const std::string& logPath);
    // As install, for a process whose log another process writes: the trail
    // line goes to the descriptor only (which that process drains), with no
    // echo of its own on standard output.
    static void installOnDescriptor(int fd);

    // The descriptor the trail is echoed on (standard output unless set):
    // the real console when standard output goes through a channel whose
    // last bytes die with the process. Any thread.
    static void echoTo(int console);
    // The count of requests in flight that the line reports (the service's
    // held connections), read lock-free by the handler; it must outlive the
    // handler's use. Any thread.
    static void countInFlight(const std::atomic<size_t>* requests);

    // The calling thread's plug-in call as the trail names it. beginMessage
    // copies funcname, taskid and peer (empty for the service's own messages)
    // into per-thread buffers (truncated); enterPlugin records the library
    // path, which must stay valid until leavePlugin; endMessage clears them.
    static void beginMessage(std::string_view funcname, std::string_view taskid,
                             std::string_view peer);
    static void enterPlugin(const char* library);
    static void leavePlugin();
    static void endMessage();
};
