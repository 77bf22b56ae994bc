// A gathered connection handed to a gSOAP context: the peer it names, and the
// answer path on a real loopback connection (what a session writes reaches the
// client whole, its tail leaving together with the shutdown that ends every
// answer).
#include "service/session/SoapTransport.h"
#include "service/net/GatheredRequest.h"

#include "mylib/port.h"
#include "tests/support/LoopbackPair.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdsoap2.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Everything the client receives until the end of the stream.
std::string readToEnd(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

TEST(SoapTransport, AnswerReachesTheClientWholeWithItsEnd) {
    if (mylib::port::sendMoreFlag() == 0) {
        GTEST_SKIP() << "this system cannot hold a write's tail for the shutdown";
    }
    // A typical answer, and one far larger than the socket's buffers, which
    // must leave while it is written rather than wait for the shutdown.
    for (const size_t size : {size_t(183), size_t(8) << 20}) {
        SCOPED_TRACE(size);
        // The accepted end non-blocking, as the gatherer's accept leaves it.
        qir_test::LoopbackPair c(SOCK_NONBLOCK);
        ASSERT_TRUE(c.server.valid());
        struct soap* ctx = soap_new();
        GatheredRequest request(c.server.release(), c.peer, c.peerLength);
        SoapTransport transport(request, ctx);

        const std::string answer(size, 'a');
        std::string got;
        if (size > 65536) {
            std::thread reader([&] { got = readToEnd(c.client.fd()); });
            EXPECT_EQ(ctx->fsend(ctx, answer.data(), answer.size()), SOAP_OK);
            soap_closesock(ctx);
            reader.join();
        } else {
            const Clock::time_point sent = Clock::now();
            EXPECT_EQ(ctx->fsend(ctx, answer.data(), answer.size()), SOAP_OK);
            struct pollfd p = {c.client.fd(), POLLIN, 0};
            const int ready = ::poll(&p, 1, 50);
            // The kernel lets a held tail go after about 200 ms: only a poll
            // that ended well before that tells anything.
            if (Clock::now() - sent < 150ms) {
                EXPECT_EQ(ready, 0) << "the answer left before the connection's shutdown";
            }
            soap_closesock(ctx);
            char buf[512];
            const ssize_t n = ::recv(c.client.fd(), buf, sizeof(buf), 0);
            ASSERT_GT(n, 0);
            got.assign(buf, static_cast<size_t>(n));
            // The end of the stream follows at once.
            EXPECT_EQ(::recv(c.client.fd(), buf, sizeof(buf), MSG_DONTWAIT), 0);
        }
        EXPECT_EQ(got, answer);
        soap_free(ctx);
    }
}

// The peer's address and port as gSOAP's accept leaves them in the context.
TEST(SoapTransport, AttachGivesTheContextThePeer) {
    struct soap* ctx = soap_new();
    for (const char* address :
         {"0.0.0.0", "127.0.0.1", "10.20.100.9", "99.100.199.200", "255.255.255.255"}) {
        SCOPED_TRACE(address);
        struct sockaddr_storage peer = {};
        struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(&peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(40001);
        ASSERT_EQ(inet_pton(AF_INET, address, &in->sin_addr), 1);
        GatheredRequest request(-1, peer, sizeof(*in));
        SoapTransport transport(request, ctx);
        EXPECT_STREQ(ctx->host, address);
        EXPECT_EQ(ctx->ip, ntohl(in->sin_addr.s_addr));
        EXPECT_EQ(ctx->port, 40001);
        // ::ffff:a.b.c.d
        EXPECT_EQ(ctx->ip6[0], 0u);
        EXPECT_EQ(ctx->ip6[1], 0u);
        EXPECT_EQ(ctx->ip6[2], 0xFFFFu);
        EXPECT_EQ(ctx->ip6[3], ntohl(in->sin_addr.s_addr));
    }
    struct sockaddr_storage peer = {};
    struct sockaddr_in6* in6 = reinterpret_cast<struct sockaddr_in6*>(&peer);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(443);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &in6->sin6_addr), 1);
    GatheredRequest request(-1, peer, sizeof(*in6));
    SoapTransport transport(request, ctx);
    EXPECT_STREQ(ctx->host, "2001:db8::1");
    EXPECT_EQ(ctx->port, 443);
    EXPECT_EQ(ctx->ip, 0u);
    EXPECT_EQ(ctx->ip6[0], 0x20010db8u);
    EXPECT_EQ(ctx->ip6[1], 0u);
    EXPECT_EQ(ctx->ip6[2], 0u);
    EXPECT_EQ(ctx->ip6[3], 1u);
    soap_free(ctx);
}

// gSOAP reads exactly the framed request and then the end of input, at once:
// never the bytes after it, never the live socket, even while the peer keeps
// the connection open with more bytes waiting on it.
TEST(SoapTransport, ReceiveEndsWithTheFramedRequest) {
    qir_test::LoopbackPair c(SOCK_NONBLOCK);
    ASSERT_TRUE(c.server.valid());
    ASSERT_EQ(::send(c.client.fd(), "more", 4, 0), 4);
    struct soap* ctx = soap_new();
    GatheredRequest request(c.server.release(), c.peer, c.peerLength);
    request.bytes = "\r\nPOST / HTTP/1.1\r\n\r\n{}POST / HTTP/1.1";
    request.frame(2, 23);
    SoapTransport transport(request, ctx);
    std::string got;
    char buf[8];
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 100; ++i) {
        const size_t n = ctx->frecv(ctx, buf, sizeof(buf));
        if (n == 0) {
            break;
        }
        got.append(buf, n);
    }
    EXPECT_EQ(got, "POST / HTTP/1.1\r\n\r\n{}");
    EXPECT_EQ(ctx->frecv(ctx, buf, sizeof(buf)), 0u) << "the end of input stays";
    EXPECT_LT(Clock::now() - start, 1s) << "the receive waited for the peer";
    soap_closesock(ctx);
    soap_free(ctx);
}

// A refused request makes gSOAP's receive fail with the refusal: its code,
// the status's reason as fault string and the reason as detail, without
// parsing the bytes; the context parses the next connection's request again.
TEST(SoapTransport, RefusedRequestFailsTheReceive) {
    struct soap* ctx = soap_new();
    struct sockaddr_storage peer = {};
    {
        GatheredRequest request(-1, peer, 0);
        request.bytes = "POST 100 / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
        request.refuse(400, "request target is no path");
        request.endInput(0);
        SoapTransport transport(request, ctx);
        EXPECT_EQ(soap_begin_recv(ctx), 400);
        EXPECT_STREQ(soap_fault_string(ctx), "Bad Request");
        EXPECT_STREQ(soap_fault_detail(ctx), "request target is no path");
        soap_destroy(ctx);
        soap_end(ctx);
    }
    GatheredRequest next(-1, peer, 0);
    next.bytes = "GET / HTTP/1.1\r\n\r\n";
    next.endInput(0);
    SoapTransport transport(next, ctx);
    EXPECT_EQ(soap_begin_recv(ctx), SOAP_GET_METHOD);
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);
}

}  // namespace
