// A connection whose request has been read in full (or whose input ended) by
// the connection gatherer, waiting for a worker. Owns the socket until attach
// hands it to a gSOAP context.
#pragma once

#include <boost/chrono.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <string>

struct soap;

class GatheredRequest {
public:
    typedef boost::chrono::steady_clock Clock;
    typedef size_t (*RecvHook)(struct soap*, char*, size_t);

    GatheredRequest(int socket, const struct sockaddr_storage& peer, socklen_t peerLength,
                    Clock::time_point accepted);
    ~GatheredRequest();  // closes the socket unless attach took it
    GatheredRequest(const GatheredRequest&) = delete;
    GatheredRequest& operator=(const GatheredRequest&) = delete;

    // Bytes received so far, in order; the gatherer appends to it.
    std::string bytes;

    // The input ended after `bytes`: the peer closed it (error 0) or it failed
    // with a socket error, or the connection's time-out passed (error 0).
    void endInput(int error) {
        m_ended = true;
        m_error = error;
    }
    bool inputEnded() const { return m_ended; }

    int socket() const { return m_socket; }
    Clock::time_point accepted() const { return m_accepted; }

    // Binds the connection to a context for its session: socket and peer move
    // over, nothing of the context's previous connection is kept, and gSOAP's
    // receive path reads `bytes` first. After them it reads on from the socket
    // with socketRecv (gSOAP's own receive) when the input has not ended, and
    // sees the end of input otherwise. Answers are written without waiting
    // while the socket takes them; the last partial segment of what is written
    // waits for the socket's shutdown (or ~200 ms), so the caller must shut the
    // connection down once its answer is written. This object must outlive the
    // context's use of the connection (it is the context's `user` while receiving).
    void attach(struct soap* ctx, RecvHook socketRecv);

private:
    static size_t replayRecv(struct soap* ctx, char* buf, size_t size);
    static int sendNow(struct soap* ctx, const char* data, size_t size);

    int m_socket;
    struct sockaddr_storage m_peer;
    socklen_t m_peerLength;
    Clock::time_point m_accepted;
    bool m_ended = false;
    int m_error = 0;
    size_t m_replayed = 0;
    RecvHook m_socketRecv = nullptr;
};
