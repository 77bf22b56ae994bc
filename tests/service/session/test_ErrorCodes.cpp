// The HTTP status of every fault answer: each code the service can answer
// with has a status that every HTTP client reads, and the code itself stays
// in the fault object.
#include "service/session/ErrorCodes.h"

#include <gtest/gtest.h>

#include <stdsoap2.h>

namespace {

TEST(FaultStatus, EveryCodeTheServiceAnswersWith) {
    const struct {
        int code;
        int status;
        const char* what;
    } cases[] = {
        {qir_code::kException, 500, "an exception in the dispatch"},
        {qir_code::kNotAnObject, 500, "the body is no object"},
        {qir_code::kNotHandled, 500, "no plug-in took it"},
        {qir_code::kNoFuncname, 500, "no funcname"},
        {qir_code::kHandledWithFailure, 500, "a plug-in failed it"},
        {qir_code::kForeignOrigin, 403, "a foreign web origin"},
        {qir_code::kNoAccessToken, 401, "no or a wrong access token"},
        {qir_code::kHostEnded, 502, "the plug-in host ended during the call"},
        {qir_code::kNoWorkerInTime, 503, "no worker free in time"},
        {qir_code::kCallTimedOut, 504, "a plug-in call past its time-out in the host"},
        {SOAP_EOF, 500, "the input ended early, or a write failed"},
        {SOAP_TCP_ERROR, 500, "a socket error"},
        {SOAP_SYNTAX_ERROR, 400, "the body is no JSON"},
        {SOAP_NO_DATA, 400, "an empty body"},
        {SOAP_HTTP_ERROR, 400, "HTTP gSOAP cannot read"},
        {SOAP_UTF_ERROR, 400, "invalid UTF-8"},
        {SOAP_LEVEL, 400, "nested too deep"},
        {SOAP_EOM, 413, "a body over max_body_bytes"},
        {SOAP_ZLIB_ERROR, 415, "a content encoding"},
        {SOAP_GET_METHOD, 405, "GET"},
        {SOAP_PUT_METHOD, 405, "PUT"},
        {SOAP_PATCH_METHOD, 405, "PATCH"},
        {SOAP_DEL_METHOD, 405, "DELETE"},
        {SOAP_HTTP_METHOD, 405, "a method gSOAP does not serve"},
        {405, 405, "an unknown method (gSOAP's own status)"},
        {400, 400, "a request the framing refuses"},
        {qir_code::kStopRefused, 403, "a stop from another machine"},
        {414, 414, "a request line too long"},
        {415, 415, "a transfer coding other than chunked"},
        {431, 431, "a header block too large"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qir_code::httpStatus(c.code), c.status) << c.code << ": " << c.what;
        EXPECT_EQ(qir_code::faultStatus(c.code), SOAP_FILE + c.status) << c.code;
    }
}

// Whatever number a fault carries, its status line has a three-digit error
// status: no client may meet "HTTP/1.1 5" again.
TEST(FaultStatus, AlwaysAnErrorStatus) {
    for (int code = -8000; code <= 2000; ++code) {
        const int status = qir_code::httpStatus(code);
        ASSERT_GE(status, 400) << code;
        ASSERT_LE(status, 599) << code;
    }
}

}  // namespace
