#include "service/session/SoapTransport.h"

#include "service/session/Session.h"
#include "service/net/AnswerFinisher.h"
#include "service/net/GatheredRequest.h"

#include "mylib/port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdsoap2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// gSOAP's reading of a time-out: seconds when positive, microseconds when
// negative, none when 0; as milliseconds for poll (-1: no limit).
int pollTimeout(int timeout) {
    if (timeout > 0) {
        return timeout * 1000;
    }
    if (timeout < 0) {
        return std::max(1, -timeout / 1000);
    }
    return -1;
}

// The dotted form of an IPv4 address (host order), as inet_ntop writes it but
// without its formatted print, which is on every request's path.
void formatIPv4(uint32_t address, char* out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned byte = (address >> shift) & 0xffu;
        if (byte >= 100) {
            *out++ = static_cast<char>('0' + byte / 100);
            byte %= 100;
            *out++ = static_cast<char>('0' + byte / 10);
        } else if (byte >= 10) {
            *out++ = static_cast<char>('0' + byte / 10);
        }
        *out++ = static_cast<char>('0' + byte % 10);
        *out++ = shift > 0 ? '.' : '\0';
    }
}

// gSOAP's own HTTP header parse, as a new context has it.
int (*gsoapParse())(struct soap*) {
    static int (*const parse)(struct soap*) = [] {
        struct soap* ctx = soap_new();
        int (*const f)(struct soap*) = ctx != nullptr ? ctx->fparse : nullptr;
        soap_free(ctx);
        return f;
    }();
    return parse;
}

// What gSOAP reads of a refused request.
const std::string kRefusedHeader = "POST / HTTP/1.1\r\n\r\n";

// The reason phrase of a refusal's status.
const char* reasonPhrase(int code) {
    switch (code) {
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Bad Request";
    }
}

}  // namespace

SoapTransport::SoapTransport(GatheredRequest& request, struct soap* ctx, AnswerFinisher* finisher)
    : m_request(request), m_finisher(finisher) {
    const struct sockaddr_storage& m_peer = request.peer();
    ctx->socket = request.releaseSocket();
    std::memset(&ctx->peer, 0, sizeof(ctx->peer));
    std::memcpy(&ctx->peer, &m_peer, std::min(sizeof(ctx->peer), sizeof(m_peer)));
    ctx->peerlen = request.peerLength();
    ctx->ip = 0;
    std::memset(ctx->ip6, 0, sizeof(ctx->ip6));
    ctx->port = 0;
    ctx->host[0] = '\0';
    if (m_peer.ss_family == AF_INET) {
        const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(&m_peer);
        ctx->ip = ntohl(in->sin_addr.s_addr);
        ctx->port = ntohs(in->sin_port);
        static_assert(sizeof(ctx->host) >= sizeof("255.255.255.255"), "room for an IPv4 address");
        formatIPv4(static_cast<uint32_t>(ctx->ip), ctx->host);
        // The IPv4-mapped IPv6 form, ::ffff:a.b.c.d, as gSOAP's accept gives it.
        ctx->ip6[2] = 0xFFFF;
        ctx->ip6[3] = ctx->ip;
    } else if (m_peer.ss_family == AF_INET6) {
        const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(&m_peer);
        ctx->port = ntohs(in6->sin6_port);
        for (int i = 0; i < 4; ++i) {
            uint32_t word;
            std::memcpy(&word, in6->sin6_addr.s6_addr + 4 * i, sizeof(word));
            ctx->ip6[i] = ntohl(word);
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, ctx->host, sizeof(ctx->host));
    }
    ctx->keep_alive = -(((ctx->imode | ctx->omode) & SOAP_IO_KEEPALIVE) != 0);
    ctx->bufidx = 0;
    ctx->buflen = 0;
    ctx->ahead = 0;
    ctx->error = SOAP_OK;
    ctx->errnum = 0;
    // A previous connection's fault and header lived in memory freed by soap_end.
    ctx->fault = nullptr;
    ctx->header = nullptr;
    // A body the worker's session may read alone: what the scanner framed
    // with one is still all there (a stop's grace may have dropped it).
    const bool plain = request.refusal() == 0 && request.plainBody() != std::string::npos &&
                       request.end() != std::string::npos &&
                       request.end() <= request.bytes.size() &&
                       request.plainBody() < request.end() && ctx->fprepareinitrecv == nullptr &&
                       ctx->fpreparerecv == nullptr;
    m_plainLength = plain ? request.end() - request.plainBody() : 0;
    m_next = request.refusal() != 0 ? 0 : plain ? request.plainBody() : request.begin();
    ctx->user = this;
    ctx->frecv = replayRecv;
    ctx->fsend = sendNow;
    ctx->fparse = request.refusal() != 0 ? refuseParse : gsoapParse();
}

size_t SoapTransport::replayRecv(struct soap* ctx, char* buf, size_t size) {
    SoapTransport* self = static_cast<SoapTransport*>(ctx->user);
    const GatheredRequest& request = self->m_request;
    // A refused request is not parsed: gSOAP is given a header to start its
    // parse on (the refusal's), as it takes input that does not look like
    // HTTP, such as a bare JSON text, for a message without a header.
    const std::string& text = request.refusal() != 0 ? kRefusedHeader : request.bytes;
    const size_t end = request.refusal() != 0 ? text.size() : std::min(request.end(), text.size());
    if (self->m_next < end) {
        const size_t n = std::min(end - self->m_next, size);
        std::memcpy(buf, text.data() + self->m_next, n);
        self->m_next += n;
        return n;
    }
    // The end of the request is the end of the input.
    ctx->errnum = request.inputError();
    return 0;
}

int SoapTransport::refuseParse(struct soap* ctx) {
    const GatheredRequest& request = static_cast<SoapTransport*>(ctx->user)->m_request;
    if (request.refusal() == SOAP_EOM || request.refusal() < 0) {
        // As for an announced body over the limit: gSOAP's own text for it.
        // A refused caller's fault is the service's code alone.
        return request.refusal();
    }
    return soap_set_sender_error(ctx, reasonPhrase(request.refusal()),
                                 request.refusalReason().c_str(), request.refusal());
}

// Every answer is the last thing sent on its connection, and the session shuts
// the socket down right after it (soap_closesock in Session::release): so the
// answer's tail may wait for that shutdown and leave with the FIN in one
// segment, which spares the peer a wake-up and both sides a segment.
int SoapTransport::sendNow(struct soap* ctx, const char* data, size_t size) {
    SoapTransport* self = static_cast<SoapTransport*>(ctx->user);
    const int fd = ctx->socket;
    const int flags =
        ctx->socket_flags | mylib::port::sendNoSignalFlag() | mylib::port::sendMoreFlag();
    while (size > 0) {
        const ssize_t n = mylib::port::sendSome(fd, data, size, flags);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            if (self->m_sent == 0) {
                self->m_firstByte = std::chrono::steady_clock::now();
            }
            self->m_sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (self->handOver(ctx, data, size)) {
                return SOAP_OK;
            }
            const int r = mylib::port::waitWritable(fd, pollTimeout(ctx->send_timeout));
            if (r > 0 || (r < 0 && errno == EINTR)) {
                continue;
            }
            ctx->errnum = r == 0 ? 0 : errno;
            return SOAP_EOF;
        }
        ctx->errnum = n < 0 ? errno : 0;
        return SOAP_EOF;
    }
    return SOAP_OK;
}

bool SoapTransport::handOver(struct soap* ctx, const char* data, size_t size) {
    if (m_finisher == nullptr || !m_finisher->running()) {
        return false;
    }
    // The whole transfer has the connection's time-out, counted from its
    // first byte (from now when the socket took none yet).
    const auto from = m_sent > 0 ? m_firstByte : std::chrono::steady_clock::now();
    const auto deadline = from + std::chrono::seconds(std::max(1, ctx->send_timeout));
    const int fd = ctx->socket;
    // The connection is the finisher's: nothing of the session closes it.
    ctx->socket = SOAP_INVALID_SOCKET;
    m_finisher->finish(fd, std::string(data, size), m_sent, peerText(ctx), deadline);
    return true;
}
