// The service's own error codes. They travel in a gSOAP context's `error`
// field and in the "code" of a fault object; gSOAP's own numbers (−1 for input
// that ends early, 15, 405, …) can appear there too. No other code in the
// −7000 range exists.
#pragma once

#include <qir/plugin.h>

#include <stdsoap2.h>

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
// No worker was free for the request within [Base] request_timeout_seconds;
// answered with status 503.
constexpr int kNoWorkerInTime = -7013;
// The plug-in call ran longer than [Base] plugin_call_timeout_seconds;
// answered with status 504.
constexpr int kCallTimedOut = -7014;
// The listening socket could not be bound (IOEngine::onInit's result only).
constexpr int kBindFailed = -7098;

// A stop request from a peer other than loopback: the HTTP code itself.
constexpr int kStopRefused = 403;

// The HTTP status of the fault answer for each code that is not an HTTP
// status itself: gSOAP's numbers for what is wrong with a request's bytes,
// and the service's codes with a status of their own.
struct CodeStatus {
    int code;
    int status;
};
constexpr CodeStatus kFaultStatuses[] = {
    {kForeignOrigin, 403},
    {kNoAccessToken, 401},
    // A request that waited for a worker longer than its time-out.
    {kNoWorkerInTime, 503},
    // The plug-in host process ended while serving the request, or none runs.
    {kHostEnded, 502},
    // A plug-in call that ran longer than its time-out in the host.
    {kCallTimedOut, 504},
    // Malformed input.
    {SOAP_SYNTAX_ERROR, 400},  // the body is no JSON text
    {SOAP_NO_DATA, 400},       // no body
    {SOAP_HTTP_ERROR, 400},    // HTTP that gSOAP cannot read
    {SOAP_UTF_ERROR, 400},     // a string that is no UTF-8
    {SOAP_LEVEL, 400},         // nested deeper than max_json_depth
    // More than max_body_bytes, or than a request may take of memory.
    {SOAP_EOM, 413},
    // A content encoding (gzip, deflate) that is not decoded.
    {SOAP_ZLIB_ERROR, 415},
    // GET, PUT, PATCH, DELETE and the methods gSOAP does not know.
    {SOAP_GET_METHOD, 405},
    {SOAP_PUT_METHOD, 405},
    {SOAP_PATCH_METHOD, 405},
    {SOAP_DEL_METHOD, 405},
    {SOAP_HTTP_METHOD, 405},
};

// The HTTP status of the fault answer for a code: its entry above, the code
// itself where it is an HTTP error status (the framing's refusals, a refused
// stop, gSOAP's 405), else 500 (the service's own codes, an input that ended
// early, a failed write).
constexpr int httpStatus(int code) {
    for (const CodeStatus& entry : kFaultStatuses) {
        if (entry.code == code) {
            return entry.status;
        }
    }
    return code >= 400 && code <= 599 ? code : 500;
}

// The status of a fault answer as gSOAP's soap_response takes it: in the range
// of file answers, so that the answer's content type is the service's.
constexpr int faultStatus(int code) {
    return SOAP_FILE + httpStatus(code);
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
