#include "service/engine/ServiceHost.h"

#include "service/session/PluginCalls.h"
#include "service/engine/StopPolicy.h"

#include <stdsoap2.h>

ServiceHost::ServiceHost(PluginCalls& plugins, StopPolicy& stops)
    : m_plugins(plugins), m_stops(stops) {}

void ServiceHost::giveBack(struct soap* connection) {
    soap_free(connection);
}

bool ServiceHost::stopAllowed(const struct soap* connection) const {
    return m_stops.allowed(connection);
}

void ServiceHost::requestStop() {
    m_stops.request();
}

int ServiceHost::dispatch(value request, value* result) {
    return m_plugins.metaCall(request, result);
}
