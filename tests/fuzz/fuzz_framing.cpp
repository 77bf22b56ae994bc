// Fuzz target: the gathering loop's request scanner against gSOAP's receive
// path, the two readers of a request. The first input byte seeds the split of
// the rest into pieces; the rest is what a peer sends. Each disagreement class
// aborts with its name:
//  - split: the verdict, the request's offsets or the bytes handed on differ
//    between one piece, byte by byte and random pieces, or change once given;
//  - early end: gSOAP, handed exactly the framed request and then the end of
//    input (as a worker is), asks for more and reports input that ended early
//    (a JSON text cut short by its own Content-Length is the request's fault);
//  - read past: gSOAP's outcome on the framed request changes when the bytes
//    that followed it are handed on as well (it would have read them);
//  - left waiting: the scanner waits while gSOAP has read a whole request
//    from the bytes without asking for more (but for the trailer section of
//    chunks, which gSOAP does not read and RFC 9112 ends with an empty line);
//  - plain body: a body the scanner lets a session read alone is read
//    otherwise than gSOAP reads the whole request.
// Bodies that gSOAP reads up to the end of the input (a POST with neither a
// length nor chunks) are framed by the scanner alone: for them only the early
// end is checked.
#include "service/session/PlainReceive.h"
#include "service/session/SoapTransport.h"
#include "service/net/GatheredRequest.h"
#include "service/net/RequestScanner.h"

#include <qir/plugin.h>

#include <stdsoap2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

const unsigned long long kMaxBody = 1000;

struct Verdict {
    RequestScanner::Outcome outcome = RequestScanner::NeedMore;
    size_t begin = 0;
    size_t end = 0;
    int refusal = 0;
    size_t plainBody = std::string::npos;
    std::string bytes;  // as handed on (a header may have been renamed)
};

bool operator!=(const Verdict& a, const Verdict& b) {
    return a.outcome != b.outcome || a.begin != b.begin || a.end != b.end ||
           a.refusal != b.refusal || a.bytes != b.bytes;
}

[[noreturn]] void fail(const char* what, const std::string& input) {
    std::fprintf(stderr, "DISAGREEMENT: %s\ninput (%zu bytes):\n", what, input.size());
    std::fwrite(input.data(), 1, input.size(), stderr);
    std::fprintf(stderr, "\n");
    std::abort();
}

// Feeds the input to a scanner in pieces of the given sizes (cycled); the
// verdict at the end. Once decided, the verdict and offsets must stay.
Verdict scanInPieces(const std::string& input, uint32_t seed, bool byteByByte) {
    RequestScanner scanner(kMaxBody);
    std::string bytes;
    Verdict first;
    bool decided = false;
    size_t at = 0;
    while (at < input.size()) {
        size_t piece = 1;
        if (!byteByByte) {
            seed = seed * 1103515245u + 12345u;
            piece = 1 + (seed >> 16) % 97;
        }
        piece = std::min(piece, input.size() - at);
        bytes.append(input, at, piece);
        at += piece;
        const RequestScanner::Outcome outcome = scanner.scan(bytes);
        if (decided) {
            if (outcome != first.outcome || scanner.end() != first.end ||
                scanner.begin() != first.begin) {
                fail("split: a verdict changed when more bytes came", input);
            }
        } else if (outcome != RequestScanner::NeedMore) {
            decided = true;
            first.outcome = outcome;
            first.begin = scanner.begin();
            first.end = scanner.end();
        }
    }
    Verdict v;
    v.outcome = scanner.scan(bytes);
    v.begin = scanner.begin();
    v.end = v.outcome == RequestScanner::NeedMore ? 0 : scanner.end();
    v.refusal = scanner.refusalCode();
    v.bytes = bytes;
    return v;
}

// The receive path of a session on a gathered request.
struct Reading {
    int begin = 0;
    int json = 0;
    int end = 0;
    int error = 0;
    bool askedPast = false;   // asked for bytes after the last one handed on
    bool readsToEnd = false;  // gSOAP reads this body up to the end of input
    bool chunked = false;
    std::string text;  // the value read, when it was
};

bool operator!=(const Reading& a, const Reading& b) {
    return a.begin != b.begin || a.json != b.json || a.end != b.end || a.error != b.error ||
           a.text != b.text;
}

size_t (*g_replay)(struct soap*, char*, size_t) = nullptr;
bool g_askedPast = false;

size_t watchedRecv(struct soap* ctx, char* buf, size_t size) {
    const size_t n = g_replay(ctx, buf, size);
    if (n == 0) {
        g_askedPast = true;
    }
    return n;
}

int discardSend(struct soap*, const char*, size_t) {
    return SOAP_OK;
}

// gSOAP reads bytes [begin, end) of the request as a worker does; with
// plainBody, the worker's session reads the body alone from there.
Reading readWithGsoap(const std::string& bytes, size_t begin, size_t end, int refusal,
                      size_t plainBody = std::string::npos) {
    Reading r;
    struct soap* ctx = soap_new1(SOAP_C_UTFSTRING);
    qir_json_set_limits(ctx, kMaxBody, 100);
    {
        GatheredRequest request(-1, sockaddr_storage{}, 0);
        request.bytes = bytes;
        request.frame(begin, end, plainBody);
        if (refusal != 0) {
            request.refuse(refusal, "refused");
        }
        request.endInput(0);
        SoapTransport transport(request, ctx);
        ctx->fsend = discardSend;
        g_replay = ctx->frecv;
        g_askedPast = false;
        ctx->frecv = watchedRecv;
        value v(ctx);
        const unsigned long long plainLength = transport.plainLength();
        if (plainBody != std::string::npos && plainLength == 0) {
            fail("plain body: the transport replays the whole request", bytes);
        }
        r.begin = plainLength > 0 ? beginPlainReceive(ctx, plainLength) : soap_begin_recv(ctx);
        r.readsToEnd = r.begin == SOAP_OK && ctx->status == SOAP_POST && ctx->length == 0 &&
                       (ctx->mode & SOAP_IO) != SOAP_IO_CHUNK;
        r.chunked = (ctx->mode & SOAP_IO) == SOAP_IO_CHUNK;
        if (r.begin == SOAP_OK) {
            r.json = json_recv(ctx, v);
            if (r.json == SOAP_OK) {
                r.end = plainLength > 0 ? endPlainReceive(ctx) : soap_end_recv(ctx);
                std::ostringstream os;
                os << v;
                r.text = os.str();
            }
        }
        r.error = ctx->error;
        r.askedPast = g_askedPast;
    }
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint32_t seed = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    Verdict whole;
    {
        RequestScanner scanner(kMaxBody);
        whole.bytes = input;
        whole.outcome = scanner.scan(whole.bytes);
        whole.begin = scanner.begin();
        whole.end = whole.outcome == RequestScanner::NeedMore ? 0 : scanner.end();
        whole.refusal = scanner.refusalCode();
        whole.plainBody = scanner.plainBody();
    }
    if (scanInPieces(input, seed, true) != whole) {
        fail("split: byte by byte differs from one piece", input);
    }
    if (scanInPieces(input, seed, false) != whole) {
        fail("split: random pieces differ from one piece", input);
    }
    if (whole.outcome != RequestScanner::NeedMore && whole.end > whole.bytes.size()) {
        fail("split: the request ends after the bytes received", input);
    }

    if (whole.outcome == RequestScanner::NeedMore) {
        const Reading all = readWithGsoap(whole.bytes, whole.begin, std::string::npos, 0);
        const bool wholeRequest = all.error == SOAP_OK || all.error == SOAP_STOP ||
                                  (all.error >= SOAP_GET_METHOD && all.error <= SOAP_HTTP_METHOD) ||
                                  all.error == 405;
        // gSOAP ends chunks with the last chunk and never reads the trailer
        // section, whose end the scanner waits for (RFC 9112): chunks gSOAP
        // reads whole without asking for more end in that section.
        if (!all.askedPast && wholeRequest && !all.chunked) {
            fail("left waiting: gSOAP read a whole request the scanner waits for", input);
        }
        return 0;
    }
    if (whole.refusal != 0) {
        return 0;  // answered by the service itself; gSOAP parses nothing
    }
    const Reading framed = readWithGsoap(whole.bytes, whole.begin, whole.end, 0);
    if (framed.askedPast && framed.error == SOAP_EOF) {
        fail("early end: gSOAP lacks bytes of a request framed as complete", input);
    }
    if (whole.plainBody != std::string::npos &&
        readWithGsoap(whole.bytes, whole.begin, whole.end, 0, whole.plainBody) != framed) {
        fail("plain body: read alone, it is read otherwise than with its header block", input);
    }
    if (!framed.readsToEnd && whole.end < whole.bytes.size()) {
        const Reading more = readWithGsoap(whole.bytes, whole.begin, std::string::npos, 0);
        if (more != framed) {
            fail("read past: gSOAP's outcome depends on bytes after the request", input);
        }
    }
    return 0;
}
