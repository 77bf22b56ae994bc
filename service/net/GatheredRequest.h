// The request of a connection (see Connection): its socket, its peer, the
// bytes received and how they frame the request, once read in full (or once
// its input ended). Owns the socket until releaseSocket hands it on (to a
// gSOAP context, see SoapTransport).
#pragma once

#include "service/net/CallerCheck.h"

#include <sys/socket.h>

#include <cstddef>
#include <string>

class GatheredRequest {
public:
    GatheredRequest(int socket, const struct sockaddr_storage& peer, socklen_t peerLength);
    ~GatheredRequest();  // closes the socket unless it was released
    GatheredRequest(const GatheredRequest&) = delete;
    GatheredRequest& operator=(const GatheredRequest&) = delete;

    // Bytes received so far, in order; the gatherer appends to it.
    std::string bytes;
    // What the header block said of the sender, and the verdict on it, as the
    // scanner left them when the request was framed.
    CallerHeaders caller;

    // The request is bytes [begin, end) (end npos: up to the last byte
    // received), as the gatherer's scanner framed it; gSOAP reads nothing else.
    // plainBody: where its body starts when the session may read the body
    // alone (RequestScanner::plainBody), npos when gSOAP reads the header block.
    void frame(size_t begin, size_t end, size_t plainBody = std::string::npos) {
        m_begin = begin;
        m_end = end;
        m_plainBody = plainBody;
    }
    // The request cannot be framed unambiguously: its session answers with a
    // fault of this code (an HTTP status, or gSOAP's error number) without
    // gSOAP parsing it, the reason as the fault's detail.
    // What was received of it is not kept.
    void refuse(int code, const std::string& reason) {
        m_refusal = code;
        m_refusalReason = reason;
        m_plainBody = std::string::npos;
        std::string().swap(bytes);
    }

    // The input ended after `bytes`: the peer closed it (error 0) or it failed
    // with a socket error, or the connection's time-out passed (error 0).
    void endInput(int error) {
        m_ended = true;
        m_error = error;
    }
    bool inputEnded() const { return m_ended; }

    int socket() const { return m_socket; }
    // Hands the socket over; the caller closes it from then on.
    int releaseSocket() {
        const int fd = m_socket;
        m_socket = -1;
        return fd;
    }
    const struct sockaddr_storage& peer() const { return m_peer; }
    socklen_t peerLength() const { return m_peerLength; }

    // The framing: the request is bytes [begin, end) (end npos: up to the last byte).
    size_t begin() const { return m_begin; }
    size_t end() const { return m_end; }
    // Where the body of a complete request starts when it may be read alone
    // (the body is then [plainBody, end)); npos otherwise.
    size_t plainBody() const { return m_plainBody; }
    // The refusal's code (0: none) and reason.
    int refusal() const { return m_refusal; }
    const std::string& refusalReason() const { return m_refusalReason; }
    // The socket error that ended the input (0: none).
    int inputError() const { return m_error; }

private:
    int m_socket;
    struct sockaddr_storage m_peer;
    socklen_t m_peerLength;
    bool m_ended = false;
    int m_error = 0;
    size_t m_begin = 0;
    size_t m_end = std::string::npos;
    size_t m_plainBody = std::string::npos;
    int m_refusal = 0;
    std::string m_refusalReason;
};
