// The service's own error codes. They travel in a gSOAP context's `error`
// field and in the "code" of a fault object; gSOAP's own numbers (−1 for input
// that ends early, 15, 405, …) can appear there too. No other code in the
// −7000 range exists.
#pragma once

#include <qir/plugin.h>

namespace qir_code {

// A plug-in handled the message: the dispatch ends.
constexpr int kHandled = 0;
// An exception was thrown while a request was checked, dispatched or answered.
constexpr int kException = -7001;
// The request body is JSON, but its top-level value is not an object.
constexpr int kNotAnObject = -7002;
// No plug-in handled the message.
constexpr int kNotHandled = -7004;
// The request object has no member "funcname".
constexpr int kNoFuncname = -7007;
// A plug-in handled the message with failure: the dispatch ends without a result.
constexpr int kHandledWithFailure = -7008;
// The request came from a web page whose origin is not allowed
// ([Base] allowed_origins); answered with status 403.
constexpr int kForeignOrigin = -7010;
// The request lacks the access token ([Base] access_token) or carries another
// one; answered with status 401.
constexpr int kNoAccessToken = -7011;
// The plug-in host process ended while serving the request, or none runs
// (it is being restarted after repeated ends); answered with status 502.
constexpr int kHostEnded = -7012;
// The plug-in call ran longer than [Base] plugin_call_timeout_seconds;
// answered with status 504.
constexpr int kCallTimedOut = -7014;
// The listening socket could not be bound (IOEngine::onInit's result only).
constexpr int kBindFailed = -7098;

// A stop request from a peer other than loopback: the HTTP code itself.
constexpr int kStopRefused = 403;

// The HTTP status of a fault answer, as gSOAP's soap_response takes it: the
// two refusals of a caller and the plug-in host's two faults have a status
// of their own; every other code is passed on, so that gSOAP's numbers and
// HTTP codes keep their status and the service's negative codes get 500.
constexpr int faultStatus(int code) {
    return SOAP_FILE + (code == kForeignOrigin   ? 403
                        : code == kNoAccessToken ? 401
                        : code == kHostEnded     ? 502
                        : code == kCallTimedOut  ? 504
                                                 : code);
}

// Whether a code refuses the caller (origin or token) rather than the request.
constexpr bool isCallerRefusal(int code) {
    return code == kForeignOrigin || code == kNoAccessToken;
}

// What plug-ins return, as the SDK names it, means the same to the manager.
static_assert(QIR_HANDLED == kHandled, "the SDK's handled code");
static_assert(QIR_FAILED == kHandledWithFailure, "the SDK's failure code");
static_assert(QIR_NOT_HANDLED != kHandled && QIR_NOT_HANDLED != kHandledWithFailure,
              "the SDK's not-handled code must not end a dispatch");

}  // namespace qir_code
