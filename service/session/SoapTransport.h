// The gSOAP transport of a gathered connection: binds it to the context that
// serves its session. Socket and peer move over, nothing of the context's
// previous connection is kept, and gSOAP's receive path reads the framed
// request and then sees the end of input: a worker never reads the live
// socket, so whatever the request lacks is its early-end fault at once. A
// refused request makes gSOAP's header parse fail with the refusal's code.
// Answers are written without waiting while the socket takes them (what it
// does not take goes to the finisher, see the constructor); the last
// partial segment of what is written waits for the socket's shutdown (or
// ~200 ms), so the caller must shut the connection down once its answer is
// written. Made and used on the worker that serves the connection; it and the
// request must outlive the context's use of the connection (it is the
// context's `user` while receiving).
#pragma once

#include <chrono>
#include <cstddef>

struct soap;
class AnswerFinisher;
class GatheredRequest;

class SoapTransport {
public:
    // finisher: takes over what of an answer the socket does not take at
    // once, so that the caller goes on; without one (or once it no longer
    // runs) the rest is written here, waiting for the socket.
    SoapTransport(GatheredRequest& request, struct soap* ctx, AnswerFinisher* finisher = nullptr);
    SoapTransport(const SoapTransport&) = delete;
    SoapTransport& operator=(const SoapTransport&) = delete;

    // The length of the body when the context reads the body alone (the
    // request was framed with a plain body and the context has no receive
    // hooks of gSOAP's plug-ins), which its session must then be told; 0 when
    // gSOAP reads the whole request.
    unsigned long long plainLength() const { return m_plainLength; }

private:
    static size_t replayRecv(struct soap* ctx, char* buf, size_t size);
    // gSOAP's HTTP header parse for a refused request.
    static int refuseParse(struct soap* ctx);
    static int sendNow(struct soap* ctx, const char* data, size_t size);

    // Hands the socket and the rest of its answer to the finisher; false when
    // there is none to take them.
    bool handOver(struct soap* ctx, const char* data, size_t size);

    const GatheredRequest& m_request;
    AnswerFinisher* const m_finisher;
    size_t m_next = 0;  // the next byte gSOAP reads
    unsigned long long m_plainLength = 0;
    size_t m_sent = 0;                                  // bytes of answers written
    std::chrono::steady_clock::time_point m_firstByte;  // once m_sent > 0
};
