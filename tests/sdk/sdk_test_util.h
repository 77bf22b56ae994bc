// Helpers for the SDK tests: gSOAP contexts that read from and write to
// strings, so the real receive and send paths are exercised without sockets.
#pragma once

#include <qir/plugin.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

namespace sdktest {

// Input handed to gSOAP in pieces of `piece` bytes (small pieces make the
// reader cross many buffer refills); output collected in `out`.
struct Wire {
    std::string in;
    size_t pos = 0;
    size_t piece = 7;
    size_t recv_calls_after_end = 0;  // reads attempted once all input was delivered
    std::string out;
};

inline size_t wire_recv(struct soap* s, char* buf, size_t len) {
    Wire* w = static_cast<Wire*>(s->user);
    if (w->pos >= w->in.size()) {
        ++w->recv_calls_after_end;
        return 0;
    }
    size_t n = std::min({len, w->piece, w->in.size() - w->pos});
    std::memcpy(buf, w->in.data() + w->pos, n);
    w->pos += n;
    return n;
}

inline int wire_send(struct soap* s, const char* p, size_t n) {
    static_cast<Wire*>(s->user)->out.append(p, n);
    return SOAP_OK;
}

// A context (UTF-8 strings) wired to a Wire; freed with everything it holds.
class Ctx {
public:
    explicit Ctx(int mode = SOAP_C_UTFSTRING) : s_(soap_new1(mode)) {
        s_->user = &wire;
        s_->frecv = wire_recv;
        s_->fsend = wire_send;
    }
    ~Ctx() {
        soap_destroy(s_);
        soap_end(s_);
        soap_free(s_);
    }
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    struct soap* get() const {
        return s_;
    }
    operator struct soap *() const { return s_; }

    Wire wire;

private:
    struct soap* s_;
};

// Reads `text` as a plain (non-HTTP) JSON text into v through json_read.
inline int read_plain(Ctx& ctx, value& v, const std::string& text, size_t piece = 7) {
    ctx.wire = Wire();
    ctx.wire.in = text;
    ctx.wire.piece = piece;
    soap_set_imode(ctx.get(), SOAP_ENC_PLAIN);
    return json_read(ctx.get(), v);
}

// Compact JSON text of v through json_write on a context.
inline std::string write_json_text(const value& v) {
    Ctx ctx;
    soap_set_omode(ctx.get(), SOAP_ENC_PLAIN);
    EXPECT_EQ(json_write(ctx.get(), v), SOAP_OK);
    return ctx.wire.out;
}

// The same through operator<<.
inline std::string stream_text(const value& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

inline std::string http_post(const std::string& body, const std::string& extra = "") {
    return "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body + extra;
}

inline std::string http_post_chunked(const std::string& body, size_t chunk,
                                     const std::string& extra = "") {
    std::string out = "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += chunk) {
        std::string part = body.substr(at, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n" + extra;
}

// Receives an HTTP request held in `request` the way the service does:
// soap_begin_recv, json_recv into v, soap_end_recv. Returns the first error.
inline int receive_http(Ctx& ctx, value& v, const std::string& request, size_t piece = 7) {
    ctx.wire = Wire();
    ctx.wire.in = request;
    ctx.wire.piece = piece;
    if (soap_begin_recv(ctx.get()))
        return ctx.get()->error;
    if (json_recv(ctx.get(), v))
        return ctx.get()->error;
    return soap_end_recv(ctx.get());
}

}  // namespace sdktest
