/*
 * Checks which peers may stop the service and when a stop's grace is over. The first test writes
 * peer addresses straight into gSOAP contexts, so it needs no connection. The second moves a
 * manual clock, so the end of the grace is met to the millisecond without waiting.
 */
#include "service/engine/StopPolicy.h"

#include "tests/support/ManualClock.h"
#include "tests/support/SoapPtr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdsoap2.h>

#include <chrono>
#include <cstring>

namespace {

using qir_test::SoapPtr;

SoapPtr withPeer(const char* address) {
    SoapPtr ctx(soap_new1(SOAP_C_UTFSTRING));
    std::memset(&ctx->peer, 0, sizeof(ctx->peer));
    struct in_addr v4;
    struct in6_addr v6;
    if (inet_pton(AF_INET, address, &v4) == 1) {
        ctx->peer.in.sin_family = AF_INET;
        ctx->peer.in.sin_addr = v4;
    } else if (inet_pton(AF_INET6, address, &v6) == 1) {
        struct sockaddr_in6* in6 = reinterpret_cast<struct sockaddr_in6*>(&ctx->peer.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = v6;
    }
    return ctx;
}

}  // namespace

TEST(StopPolicy, OnlyLoopbackPeersMayStopTheService) {
    struct Case {
        const char* peer;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},        {"127.12.34.56", true}, {"::1", true},
        {"::ffff:127.0.0.1", true}, {"10.213.0.2", false},  {"192.168.1.5", false},
        {"128.0.0.1", false},       {"0.0.0.0", false},     {"::ffff:10.0.0.1", false},
        {"2001:db8::1", false},     {"fe80::1", false},
    };
    StopPolicy stops([] {});
    for (const Case& c : cases) {
        SoapPtr ctx = withPeer(c.peer);
        EXPECT_EQ(stops.allowed(ctx.get()), c.allowed) << c.peer;
    }
}

// The grace runs on the policy's clock from the first beginGrace, which fixes
// its end for every later call; a new start has no grace begun.
TEST(StopPolicy, GraceRunsOutOnItsClock) {
    using namespace std::chrono_literals;
    qir_test::ManualClock clock;
    StopPolicy stops([] {}, clock);
    stops.configure(false, 5);
    EXPECT_FALSE(stops.graceOver()) << "no stop has begun";
    const auto end = stops.beginGrace();
    EXPECT_EQ(end, clock.now() + 5s);
    // One millisecond short of the 5 seconds; the end itself already counts as over.
    clock.advance(4999ms);
    EXPECT_FALSE(stops.graceOver());
    EXPECT_EQ(stops.beginGrace(), end);
    clock.advance(1ms);
    EXPECT_TRUE(stops.graceOver());
    // Configuring again drops the old grace. With 0 seconds, the next one is over as soon as it
    // begins.
    stops.configure(false, 0);
    EXPECT_FALSE(stops.graceOver()) << "the last run's grace";
    EXPECT_EQ(stops.beginGrace(), clock.now());
    EXPECT_TRUE(stops.graceOver());
}
