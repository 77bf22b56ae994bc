// What the service's sessions are served with: the plug-ins to dispatch to,
// and the stop and origin policies. A worker serves its sessions as their
// host and passes these on to this one (see WorkerPool), keeping their
// contexts itself. Called on the worker that serves a session.
#pragma once

#include "service/session/CallRegistry.h"
#include "service/session/OriginPolicy.h"
#include "service/session/SessionHost.h"

class PluginCalls;
class StopPolicy;

class ServiceHost : public SessionHost {
public:
    ServiceHost(PluginCalls& plugins, StopPolicy& stops);
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Set by the engine's start, before any session is served.
    void setOriginPolicy(const OriginPolicy& policy) { m_originPolicy = policy; }

    void giveBack(struct soap* connection) override;
    bool stopAllowed(const struct soap* connection) const override;
    void requestStop() override;
    int dispatch(value request, value* result) override;
    const OriginPolicy& originPolicy() const override { return m_originPolicy; }
    CallRegistry& calls() override { return m_calls; }

private:
    PluginCalls& m_plugins;
    StopPolicy& m_stops;
    OriginPolicy m_originPolicy;
    CallRegistry m_calls;
};
