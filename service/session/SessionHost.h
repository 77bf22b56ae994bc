// What a session needs of whoever handed it its connection: a place to give
// the finished connection back, the stop and origin policies, and the dispatch
// of a request.
#pragma once

#include <qir/plugin.h>

class CallRegistry;
class OriginPolicy;
struct soap;

class SessionHost {
public:
    // Takes back a finished connection's context; its socket is closed and its
    // memory freed (soap_destroy/soap_end), the context itself still allocated.
    // Called once per connection, on the thread that served it.
    virtual void giveBack(struct soap* connection) = 0;
    // Whether a stop request from this connection's peer is honoured.
    virtual bool stopAllowed(const struct soap* connection) const = 0;
    // Carries out a client's stop request on another thread.
    virtual void requestStop() = 0;
    // Offers a request to the plug-ins; their result code (0 when one answered).
    virtual int dispatch(value request, value* result) = 0;
    // Who may make the service act. Read by every session at once; by default
    // no web origin and no access token.
    virtual const OriginPolicy& originPolicy() const;
    // Where the calls of its requests are registered while they run; by
    // default a registry of this host's own that nobody reads.
    virtual CallRegistry& calls();

protected:
    ~SessionHost() = default;
};
