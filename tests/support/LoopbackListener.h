// TCP on the loopback network for tests and benchmarks: a listening socket on
// a port the system picks, and clients connected with bounded waits. Every
// wait has a time limit, as a safety bound only: a test that hangs fails
// instead. Header-only, so that the benchmarks can use it in builds without
// the tests; Linux calls (accept4), as everywhere in the tests.
#pragma once

#include "tests/support/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qir_test {

// How long a connect, send or receive on a test socket may block.
inline constexpr std::chrono::milliseconds kSocketTimeout{5000};

// "<what>: <the text of errno>".
inline std::string socketError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The IPv4 address (dotted text) and port as a socket address; throws
// std::invalid_argument when the text is no IPv4 address.
inline struct sockaddr_in ipv4Address(const std::string& address, int port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    return a;
}

// A blocking TCP socket connected to the address. The connect, and every send
// and receive on the socket later, give up after timeout (SO_SNDTIMEO bounds
// the connect too). An invalid socket when it cannot connect; then error, if
// given, says why.
inline UniqueFd connectTo(const struct sockaddr_in& address,
                          std::chrono::milliseconds timeout = kSocketTimeout,
                          std::string* error = nullptr) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
        if (error)
            *error = socketError("socket");
        return s;
    }
    struct timeval tv = {};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(s.fd(), reinterpret_cast<const struct sockaddr*>(&address), sizeof(address)) !=
        0) {
        if (error) {
            char text[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
            *error = socketError("connect " + std::string(text) + ":" +
                                 std::to_string(ntohs(address.sin_port)));
        }
        s.reset();
    }
    return s;
}

inline UniqueFd connectTo(const std::string& address, int port,
                          std::chrono::milliseconds timeout = kSocketTimeout,
                          std::string* error = nullptr) {
    return connectTo(ipv4Address(address, port), timeout, error);
}

// A TCP port that was free on the address a moment ago (bound, read, let go):
// someone else may take it before the caller binds it. Throws
// std::runtime_error when no socket can be bound.
inline int freeTcpPort(const std::string& address = "127.0.0.1") {
    struct sockaddr_in a = ipv4Address(address, 0);
    socklen_t length = sizeof(a);
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid() || ::bind(s.fd(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(s.fd(), reinterpret_cast<struct sockaddr*>(&a), &length) != 0)
        throw std::runtime_error(socketError("free port on " + address));
    return ntohs(a.sin_port);
}

// A TCP socket listening on an IPv4 address (127.0.0.1 unless given) at a
// port the system picked; closed with the object.
class LoopbackListener {
public:
    // Throws std::runtime_error when the socket cannot listen there.
    explicit LoopbackListener(const std::string& address = "127.0.0.1", int backlog = 128)
        : m_address(address) {
        struct sockaddr_in a = ipv4Address(address, 0);
        socklen_t length = sizeof(a);
        m_socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!m_socket.valid() ||
            ::bind(m_socket.fd(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(m_socket.fd(), backlog) != 0 ||
            ::getsockname(m_socket.fd(), reinterpret_cast<struct sockaddr*>(&a), &length) != 0)
            throw std::runtime_error(socketError("listen on " + address));
        m_port = ntohs(a.sin_port);
    }

    int fd() const { return m_socket.fd(); }
    int port() const { return m_port; }
    const std::string& address() const { return m_address; }

    // A client connected to this listener, as connectTo.
    UniqueFd connect(std::chrono::milliseconds timeout = kSocketTimeout,
                     std::string* error = nullptr) const {
        return connectTo(m_address, m_port, timeout, error);
    }

    // The next connection, waiting at most limit for it; an invalid socket
    // when none came. flags as for accept4 (SOCK_NONBLOCK), SOCK_CLOEXEC
    // always; peer and peerLength, if given, receive the client's address.
    UniqueFd accept(std::chrono::milliseconds limit = kSocketTimeout, int flags = 0,
                    struct sockaddr_storage* peer = nullptr,
                    socklen_t* peerLength = nullptr) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd p = {m_socket.fd(), POLLIN, 0};
            const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return UniqueFd();
            const int fd = ::accept4(m_socket.fd(), reinterpret_cast<struct sockaddr*>(peer),
                                     peerLength, flags | SOCK_CLOEXEC);
            if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED))
                return UniqueFd(fd);
        }
    }

private:
    UniqueFd m_socket;
    std::string m_address;
    int m_port = 0;
};

}  // namespace qir_test
