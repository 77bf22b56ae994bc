// A session host without an engine: requests go straight to a plug-in manager,
// finished connections are freed and stop requests are refused.
#pragma once

#include "service/session/SessionHost.h"

class SDKManager;

class DirectHost : public SessionHost {
public:
    explicit DirectHost(SDKManager& plugins) : m_plugins(plugins) {}

    void giveBack(struct soap* connection) override;
    bool stopAllowed(const struct soap* connection) const override;
    void requestStop() override;
    int dispatch(value request, value* result) override;

private:
    SDKManager& m_plugins;
};
