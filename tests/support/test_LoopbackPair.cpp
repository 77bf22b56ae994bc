// The loopback socket helpers: a connected pair carries bytes both ways and
// names the client's address; waits end at their bound.
#include "tests/support/LoopbackPair.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;

TEST(LoopbackPair, ConnectedBothWaysWithThePeer) {
    qir_test::LoopbackPair pair(SOCK_NONBLOCK);
    ASSERT_TRUE(pair.client.valid());
    ASSERT_TRUE(pair.server.valid());
    EXPECT_NE(::fcntl(pair.server.fd(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(pair.peer.ss_family, AF_INET);
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&pair.peer);
    // s_addr is in network byte order and INADDR_LOOPBACK in host order, hence the ntohl.
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);

    ASSERT_EQ(::send(pair.client.fd(), "ping", 4, 0), 4);
    // The server end is non-blocking, so a recv before the bytes arrive would fail with EAGAIN;
    // poll waits up to 5 s for them.
    struct pollfd p = {pair.server.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[8] = {};
    ASSERT_EQ(::recv(pair.server.fd(), buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(::send(pair.server.fd(), "pong", 4, 0), 4);
    ASSERT_EQ(::recv(pair.client.fd(), buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");

    pair.server.reset();
    // "pong" has been read in full, so the next thing the client can see is the end of the stream,
    // which recv reports as 0.
    EXPECT_EQ(::recv(pair.client.fd(), buf, sizeof(buf), 0), 0) << "no end after the close";
}

TEST(LoopbackListener, AcceptWithoutClientEndsAtItsBound) {
    const qir_test::LoopbackListener listener;
    EXPECT_GT(listener.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener.accept(200ms).valid());
    // Far looser than the 200 ms asked for, so a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(LoopbackListener, RefusedConnectSaysWhy) {
    // The refusal depends on nobody listening on this port by the time connectTo runs; a process
    // taking it in between could let the connect succeed.
    const int port = qir_test::freeTcpPort();
    std::string error;
    EXPECT_FALSE(qir_test::connectTo("127.0.0.1", port, 1s, &error).valid());
    EXPECT_EQ(error, "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}
