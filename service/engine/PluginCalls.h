// What the engine asks of the plug-ins: loading when it starts, one dispatch
// per request, unloading when it stops. The plug-in manager implements it; it
// lives in the layer above, and whoever builds the engine hands it one.
#pragma once

#include <qir/plugin.h>

class PluginCalls {
public:
    // Loads the plug-ins and sends them "init"; on the starting thread.
    virtual void loadAll() = 0;
    // Offers a request to the plug-ins; their result code. Concurrently on
    // every thread that serves requests.
    virtual int metaCall(value msg, value* result) = 0;
    // Sends "deinit" and closes the plug-ins; on the stopping thread, after the
    // last dispatch has returned.
    virtual int unloadAll() = 0;

protected:
    ~PluginCalls() = default;
};
