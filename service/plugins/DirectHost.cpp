/*
 * Hands a session's request straight to the manager's metaCall and returns its code unchanged,
 * with no queue in between.
 */
#include "service/plugins/DirectHost.h"

#include "service/plugins/SDKManager.h"

#include <stdsoap2.h>

void DirectHost::giveBack(struct soap* connection) {
    soap_free(connection);
}

bool DirectHost::stopAllowed(const struct soap*) const {
    return false;
}

void DirectHost::requestStop() {}

int DirectHost::dispatch(value request, value* result) {
    return m_plugins.metaCall(request, result);
}
