// The answer's status line and headers as the session writes them are those
// gSOAP's own response writer writes for the same context, whatever it holds:
// each case is written by both, from the same state, and compared.
#include "service/session/AnswerHead.h"

#include "tests/support/SoapPtr.h"

#include <gtest/gtest.h>

#include <stdsoap2.h>

#include <sstream>
#include <string>

namespace {

using qir_test::SoapPtr;

// What one writer left behind: its return code, the bytes it sent and the context fields it
// cleared. Equality covers all four, so a writer that sends the right bytes but leaves a used
// header in the context still differs.
struct Written {
    int rc = 0;
    std::string bytes;
    bool contentUsed = false;  // http_content and http_extra_header were taken
    bool extraUsed = false;
    bool operator==(const Written& o) const {
        return rc == o.rc && bytes == o.bytes && contentUsed == o.contentUsed &&
               extraUsed == o.extraUsed;
    }
};

// Stands in for the network send: gSOAP calls it with each piece, and the pieces gather in the
// string that user points at. SOAP_OK reports the piece as sent, so the writer goes on.
int collect(struct soap* ctx, const char* data, size_t n) {
    static_cast<std::string*>(ctx->user)->append(data, n);
    return SOAP_OK;
}

// The pointers are borrowed, so the strings behind them must outlive the case.
struct Case {
    int status;
    ULONG64 count;
    const char* contentType;
    const char* frameOptions;
    const char* extra;
    short keepAlive;
    const char* corsOrigin;
    bool onSocket;  // else standard output, where gSOAP writes a CGI answer
};

// Runs one writer on a context of its own, since a writer may clear fields that the next one
// needs. The signature is that of gSOAP's fresponse hook, which lets both writers take the same
// path.
Written write(const Case& c, int (*response)(struct soap*, int, ULONG64)) {
    SoapPtr ctx(soap_new1(SOAP_C_UTFSTRING));
    Written w;
    ctx->user = &w.bytes;
    ctx->fsend = collect;
    // Unbuffered: output goes straight to fsend, so the bytes are complete on return without a
    // flush.
    ctx->mode = SOAP_IO_FLUSH;
    // Replaces only the transfer bits and keeps the other output flags. A stored answer has a
    // known length, hence Content-Length rather than chunks.
    ctx->omode = (ctx->omode & ~SOAP_IO) | SOAP_IO_STORE;
    // 1000 only has to pass for a valid socket; nothing is sent on it, as fsend is replaced.
    ctx->socket = c.onSocket ? 1000 : SOAP_INVALID_SOCKET;
    ctx->status = c.status;
    ctx->http_content = c.contentType;
    ctx->x_frame_options = c.frameOptions;
    ctx->http_extra_header = c.extra;
    ctx->keep_alive = c.keepAlive;
    ctx->recv_timeout = 60;
    ctx->cors_origin = c.corsOrigin;
    w.rc = response(ctx.get(), c.status, c.count);
    // A field that was null from the start also counts as taken, for either writer.
    w.contentUsed = ctx->http_content == nullptr;
    w.extraUsed = ctx->http_extra_header == nullptr;
    // Keeps the context's cleanup from closing a descriptor it never opened.
    ctx->socket = SOAP_INVALID_SOCKET;
    return w;
}

TEST(AnswerHead, IsWhatGsoapWritesForTheSameContext) {
    const char* json = "application/json; charset=utf-8";
    // 1512 characters; a named string because its case keeps only the c_str() pointer.
    const std::string longType = "application/" + std::string(1500, 'x');
    // SOAP_FILE plus an HTTP status answers with that status, and SOAP_FILE alone with 200. The
    // first case must stay first: the literal check at the end uses it.
    const Case cases[] = {
        {SOAP_FILE, 183, json, "SAMEORIGIN", nullptr, 0, nullptr, true},
        {SOAP_FILE + 200, 0, json, nullptr, "", 0, nullptr, true},
        {SOAP_FILE, 1234567890123ULL, json, "DENY",
         "Access-Control-Allow-Origin: http://page.example\r\nVary: Origin", 0, nullptr, true},
        {SOAP_FILE, 5, "text/plain", "SAMEORIGIN", nullptr, 0, nullptr, true},
        // What gSOAP writes otherwise, which the session's writer hands back.
        {SOAP_FILE, 5, json, "SAME\nORIGIN", nullptr, 0, nullptr, true},
        {SOAP_FILE, 5, "bad\r\ntype", "SAMEORIGIN", nullptr, 0, nullptr, true},
        {SOAP_FILE, 5, nullptr, "SAMEORIGIN", nullptr, 0, nullptr, true},
        {SOAP_FILE, 5, "", "SAMEORIGIN", nullptr, 0, nullptr, true},
        {SOAP_FILE, 5, longType.c_str(), "SAMEORIGIN", nullptr, 0, nullptr, true},
        {SOAP_FILE, 5, json, "SAMEORIGIN", nullptr, 1, nullptr, true},
        {SOAP_FILE, 5, json, "SAMEORIGIN", nullptr, -1, nullptr, true},
        {SOAP_FILE, 5, json, "SAMEORIGIN", nullptr, 0, "*", true},
        {SOAP_FILE, 5, json, "SAMEORIGIN", nullptr, 0, nullptr, false},
        {SOAP_FILE + 500, 60, json, "SAMEORIGIN", "Allow: POST, OPTIONS", 0, nullptr, true},
        {SOAP_FILE + 405, 60, json, "SAMEORIGIN", nullptr, 0, nullptr, true},
        {SOAP_FILE + 401, 60, json, "SAMEORIGIN", "WWW-Authenticate: Bearer", 0, nullptr, true},
        {200, 60, json, "SAMEORIGIN", nullptr, 0, nullptr, true},
        {SOAP_HTML, 60, json, "SAMEORIGIN", nullptr, 0, nullptr, true},
        {SOAP_OK, 0, json, "SAMEORIGIN", nullptr, 0, nullptr, true},
        {SOAP_GET, 0, json, "SAMEORIGIN", nullptr, 0, nullptr, true},
    };
    // A new context holds gSOAP's default response writer in fresponse.
    SoapPtr plain(soap_new());
    int (*const gsoapResponse)(struct soap*, int, ULONG64) = plain->fresponse;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "status " << c.status << ", type "
                     << (c.contentType ? c.contentType : "(none)") << ", count " << c.count);
        const Written ours = write(c, writeAnswerHead);
        const Written theirs = write(c, gsoapResponse);
        // Compared alone first, so that a mismatch prints both texts.
        EXPECT_EQ(ours.bytes, theirs.bytes);
        EXPECT_TRUE(ours == theirs) << "rc " << ours.rc << " / " << theirs.rc;
    }
    // The usual answer, as a client sees it.
    EXPECT_EQ(write(cases[0], writeAnswerHead).bytes,
              "HTTP/1.1 200 OK\r\nServer: gSOAP/2.8\r\nX-Frame-Options: SAMEORIGIN\r\n"
              "Content-Type: application/json; charset=utf-8\r\nContent-Length: 183\r\n"
              "Connection: close\r\n\r\n");
}

}  // namespace
