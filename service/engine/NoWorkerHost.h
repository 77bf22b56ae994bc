// The host of a request that no worker took within its time-out: it is read
// and answered like any other, but its dispatch is the fault -7013 (status
// 503) instead of the plug-ins; a stop request is still carried out. Made for
// one request on the thread that answers it; its connection's context is
// freed when given back.
#pragma once

#include "service/session/SessionHost.h"

class NoWorkerHost : public SessionHost {
public:
    // service: the host the workers serve with, for the stop and origin policies.
    explicit NoWorkerHost(SessionHost& service) : m_service(service) {}
    NoWorkerHost(const NoWorkerHost&) = delete;
    NoWorkerHost& operator=(const NoWorkerHost&) = delete;

    void giveBack(struct soap* connection) override;
    bool stopAllowed(const struct soap* connection) const override;
    void requestStop() override;
    int dispatch(value request, value* result) override;
    const OriginPolicy& originPolicy() const override;

private:
    SessionHost& m_service;
};
