// Fuzz target: the SDK's JSON reader and writer, read the way the service reads
// a request body. The first input byte picks the framing (Content-Length,
// chunked, plain stream) and the second the size of the pieces the receive
// hook hands out; the rest is the body. A body that reads is written, read
// again and written again: the text must be a fixed point (a double -0 is
// written "-0", which reads back as the integer 0). The input bytes are also
// written as a string, which must read back to a string written the same way.
#include "fuzz_support.h"

#include <qir/plugin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

struct Feed {
    const char* data;
    size_t size;
    size_t pos;
    size_t piece;
};

size_t feed_recv(struct soap* s, char* buf, size_t len) {
    Feed* f = static_cast<Feed*>(s->user);
    size_t n = std::min({len, f->piece, f->size - f->pos});
    std::memcpy(buf, f->data + f->pos, n);
    f->pos += n;
    return n;
}

// A context reading from a string in pieces, with bounds small enough for
// fuzzing speed.
class Context {
public:
    Context() : s_(soap_new1(SOAP_C_UTFSTRING)) {
        s_->user = &feed_;
        s_->frecv = feed_recv;
        qir_json_set_limits(s_, 1 << 20, 200);
        qir_json_set_max_memory(s_, 64u << 20);
    }
    ~Context() {
        soap_destroy(s_);
        soap_end(s_);
        soap_free(s_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Reads text (HTTP request or plain JSON) into v; gSOAP's error number.
    int read(const std::string& text, size_t piece, bool http, value& v) {
        feed_ = Feed{text.data(), text.size(), 0, piece ? piece : 1};
        if (!http)
            soap_set_imode(s_, SOAP_ENC_PLAIN);
        return json_read(s_, v);
    }
    struct soap* get() const {
        return s_;
    }

private:
    struct soap* s_;
    Feed feed_{};
};

std::string text_of(const value& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s\n--- first:\n%s\n--- second:\n%s\n", what, a.c_str(), b.c_str());
    std::abort();
}

// Written text must read back (as plain JSON) and write the same again.
void check_fixed_point(const std::string& text, bool zero_relaxed) {
    Context ctx;
    value again(ctx.get());
    int rc = ctx.read(text, 4096, false, again);
    if (rc != SOAP_OK)
        fail("written text does not read back", text, std::to_string(rc));
    std::string second = text_of(again);
    if ((zero_relaxed ? qir_fuzz::without_negative_zero(text) : text) != second)
        fail("written text is not a fixed point", text, second);
}

std::string http_request(const std::string& body, bool chunked, size_t chunk) {
    std::string out = "POST / HTTP/1.1\r\nHost: fuzz\r\n";
    if (!chunked)
        return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    out += "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += chunk) {
        std::string part = body.substr(at, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const unsigned mode = data[0] % 3;
    const size_t piece = 1 + data[1] % 64;
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

    Context ctx;
    for (bool in_context : {true, false}) {
        value v(in_context ? ctx.get() : nullptr);
        int rc;
        if (mode == 2) {
            std::istringstream in(body);
            in >> v;
            rc = in.fail() ? SOAP_SYNTAX_ERROR : SOAP_OK;
        } else {
            rc = ctx.read(http_request(body, mode == 1, 1 + data[1] / 16), piece, true, v);
        }
        if (rc == SOAP_OK)
            check_fixed_point(text_of(v), true);
    }

    // Any bytes a plug-in puts into a string are written as valid JSON.
    value s;
    s = body;
    check_fixed_point(text_of(s), false);
    return 0;
}
