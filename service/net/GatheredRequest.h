// A connection whose request has been read in full (or whose input ended) by
// the connection gatherer, waiting for a worker. Owns the socket until attach
// hands it to a gSOAP context.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

struct soap;

class GatheredRequest {
public:
    GatheredRequest(int socket, const struct sockaddr_storage& peer, socklen_t peerLength);
    ~GatheredRequest();  // closes the socket unless attach took it
    GatheredRequest(const GatheredRequest&) = delete;
    GatheredRequest& operator=(const GatheredRequest&) = delete;

    // Bytes received so far, in order; the gatherer appends to it.
    std::string bytes;

    // The request is bytes [begin, end) (end npos: up to the last byte
    // received), as the gatherer's scanner framed it; gSOAP reads nothing else.
    void frame(size_t begin, size_t end) {
        m_begin = begin;
        m_end = end;
    }
    // The request cannot be framed unambiguously: its session answers with a
    // fault of this code (an HTTP status, or gSOAP's error number) without
    // gSOAP parsing it, the reason as the fault's detail.
    void refuse(int code, const std::string& reason) {
        m_refusal = code;
        m_refusalReason = reason;
    }

    // The input ended after `bytes`: the peer closed it (error 0) or it failed
    // with a socket error, or the connection's time-out passed (error 0).
    void endInput(int error) {
        m_ended = true;
        m_error = error;
    }
    bool inputEnded() const { return m_ended; }

    int socket() const { return m_socket; }

    // Binds the connection to a context for its session: socket and peer move
    // over, nothing of the context's previous connection is kept, and gSOAP's
    // receive path reads the framed request and then sees the end of input: a
    // worker never reads the live socket, so whatever the request lacks is its
    // early-end fault at once. A refused request
    // makes gSOAP's header parse fail with the refusal's code. Answers are
    // written without waiting while the socket takes them; the last partial
    // segment of what is written waits for the socket's shutdown (or ~200 ms),
    // so the caller must shut the connection down once its answer is written.
    // This object must outlive the context's use of the connection (it is the
    // context's `user` while receiving).
    void attach(struct soap* ctx);

private:
    static size_t replayRecv(struct soap* ctx, char* buf, size_t size);
    // gSOAP's HTTP header parse for a refused request.
    static int refuseParse(struct soap* ctx);
    static int sendNow(struct soap* ctx, const char* data, size_t size);

    int m_socket;
    struct sockaddr_storage m_peer;
    socklen_t m_peerLength;
    bool m_ended = false;
    int m_error = 0;
    size_t m_begin = 0;
    size_t m_end = std::string::npos;
    size_t m_next = 0;  // the next byte gSOAP reads
    int m_refusal = 0;
    std::string m_refusalReason;
};
