// What the engine asks of the plug-ins: loading when it starts, one dispatch
// per request, unloading when it stops. The plug-in manager implements it; it
// lives in the layer above, and whoever builds the engine hands it one.
#pragma once

#include <qir/plugin.h>

// Where and how the plug-ins run, from the [Base] settings.
struct PluginHosting {
    // In a host process of their own rather than in this one.
    bool process = false;
    // The longest one call may run in the host (0: no bound).
    int callTimeoutSeconds = 0;
    // The host's resident memory, in MiB, past which it is replaced (0: no bound).
    unsigned long maxMb = 0;
    // Threads that may call at once (the workers and the console).
    int callers = 1;
    // The longest a call waits for a host to take it.
    int waitSeconds = 60;
};

class PluginCalls {
public:
    // How to host the plug-ins; called by the engine's start before loadAll.
    // Whoever cannot host them otherwise keeps them in this process.
    virtual void configure(const PluginHosting& hosting) { (void)hosting; }
    // Loads the plug-ins and sends them "init"; on the starting thread.
    virtual void loadAll() = 0;
    // Offers a request to the plug-ins; their result code. Concurrently on
    // every thread that serves requests.
    virtual int metaCall(value msg, value* result) = 0;
    // Sends "deinit" and closes the plug-ins; on the stopping thread, after the
    // last dispatch has returned.
    virtual int unloadAll() = 0;
    // Instead of unloadAll, when the stop has given up on calls that still
    // run: nothing is sent to the plug-ins; whatever runs them elsewhere is
    // ended. On the stopping thread.
    virtual void abandonAll() {}

protected:
    ~PluginCalls() = default;
};
