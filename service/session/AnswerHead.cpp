#include "service/session/AnswerHead.h"

#include <cstring>

namespace {

struct GsoapWriters {
    int (*response)(struct soap*, int, ULONG64) = nullptr;
    int (*postHeader)(struct soap*, const char*, const char*) = nullptr;
};

// gSOAP's own response and header writers, as a new context has them.
const GsoapWriters& gsoapWriters() {
    static const GsoapWriters writers = [] {
        GsoapWriters w;
        struct soap* ctx = soap_new();
        if (ctx != nullptr) {
            w.response = ctx->fresponse;
            w.postHeader = ctx->fposthdr;
        }
        soap_free(ctx);
        return w;
    }();
    return writers;
}

// A header value gSOAP writes as it stands: it drops line feeds from it.
bool writtenAsIs(const char* text) {
    return std::strchr(text, '\n') == nullptr;
}

class Head {
public:
    void add(const char* text) { add(text, std::strlen(text)); }
    void add(const char* text, size_t n) {
        if (m_length + n > sizeof(m_bytes)) {
            m_full = true;
            return;
        }
        std::memcpy(m_bytes + m_length, text, n);
        m_length += n;
    }
    void header(const char* key, const char* value) {
        add(key);
        add(": ", 2);
        add(value);
        add("\r\n", 2);
    }
    void number(ULONG64 n) {
        char digits[24];
        size_t i = sizeof(digits);
        do {
            digits[--i] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n > 0);
        add(digits + i, sizeof(digits) - i);
    }
    bool full() const { return m_full; }
    const char* bytes() const { return m_bytes; }
    size_t length() const { return m_length; }

private:
    char m_bytes[1024];
    size_t m_length = 0;
    bool m_full = false;
};

}  // namespace

int writeAnswerHead(struct soap* ctx, int status, ULONG64 count) {
    const GsoapWriters& gsoap = gsoapWriters();
    const char* contentType = ctx->http_content;
    const bool plain =
        gsoap.response != nullptr && (status == SOAP_FILE + 200 || status == SOAP_FILE)
            ? ctx->fposthdr == gsoap.postHeader && ctx->cors_origin == nullptr &&
                  (soap_valid_socket(ctx->socket) || soap_valid_socket(ctx->master) ||
                   ctx->os != nullptr) &&
                  (ctx->mode & (SOAP_ENC_DIME | SOAP_ENC_MTOM | SOAP_ENC_MIME)) == 0 &&
                  (ctx->omode & SOAP_IO) != SOAP_IO_CHUNK && ctx->status != SOAP_GET &&
                  ctx->status != SOAP_DEL && ctx->status != SOAP_CONNECT &&
                  std::strlen(ctx->http_version) <= 8 && contentType != nullptr &&
                  *contentType != '\0' && std::strpbrk(contentType, "\r\n") == nullptr &&
                  (ctx->x_frame_options == nullptr || writtenAsIs(ctx->x_frame_options)) &&
                  ctx->keep_alive == 0
            : false;
    if (!plain) {
        return gsoap.response != nullptr ? gsoap.response(ctx, status, count)
                                         : (ctx->error = SOAP_EOF);
    }
    Head head;
    head.add("HTTP/", 5);
    head.add(ctx->http_version);
    head.add(" 200 OK\r\n");
    head.header("Server", "gSOAP/2.8");
    if (ctx->x_frame_options != nullptr) {
        head.header("X-Frame-Options", ctx->x_frame_options);
    }
    head.header("Content-Type", contentType);
    head.add("Content-Length: ");
    head.number(count);
    head.add("\r\n", 2);
    if (head.full()) {
        return gsoap.response(ctx, status, count);
    }
    // Each is used once, as gSOAP's writer uses them.
    ctx->http_content = nullptr;
    ctx->cors_methods = nullptr;
    ctx->cors_headers = nullptr;
    const char* extra = ctx->http_extra_header;
    ctx->http_extra_header = nullptr;
    if (soap_send_raw(ctx, head.bytes(), head.length()) != SOAP_OK) {
        return ctx->error;
    }
    if (extra != nullptr && *extra != '\0' &&
        (soap_send(ctx, extra) != SOAP_OK || soap_send_raw(ctx, "\r\n", 2) != SOAP_OK)) {
        return ctx->error;
    }
    return soap_send_raw(ctx, "Connection: close\r\n\r\n", 21);
}
