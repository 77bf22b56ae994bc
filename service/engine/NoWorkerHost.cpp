/*
 * Passes stop and origin decisions to the wrapped host, and ends each dispatch with a code,
 * leaving the result unwritten.
 */
#include "service/engine/NoWorkerHost.h"

#include "service/session/ErrorCodes.h"

#include <stdsoap2.h>

void NoWorkerHost::giveBack(struct soap* connection) {
    // IOEngine::answerUnserved made this context with soap_copy for one request.
    soap_free(connection);
}

bool NoWorkerHost::stopAllowed(const struct soap* connection) const {
    return m_service.stopAllowed(connection);
}

void NoWorkerHost::requestStop() {
    m_service.requestStop();
}

int NoWorkerHost::dispatch(value, value*) {
    return qir_code::kNoWorkerInTime;
}

const OriginPolicy& NoWorkerHost::originPolicy() const {
    return m_service.originPolicy();
}
