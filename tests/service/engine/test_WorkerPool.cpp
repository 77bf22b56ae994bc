#include "service/engine/Server.h"
#include "service/engine/ServiceOptions.h"
#include "service/engine/StopPolicy.h"
#include "service/session/SessionHost.h"

#include "tests/support/ManualClock.h"
#include "tests/support/WaitUntil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdsoap2.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

int listenOnLoopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
    ::listen(fd, 512);
    socklen_t n = sizeof(a);
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
    return fd;
}

std::string request(int i) {
    const std::string body = "{\"funcname\":\"count\",\"n\":" + std::to_string(i) + "}";
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers every request with {"n":<its n>} and counts the n it was given.
class CountingHost : public SessionHost {
public:
    // The workers keep their sessions' contexts themselves.
    void giveBack(struct soap* connection) override {
        ADD_FAILURE() << "a context was given back to the pool's host";
        soap_free(connection);
    }
    bool stopAllowed(const struct soap*) const override { return false; }
    void requestStop() override {}
    int dispatch(value request, value* result) override {
        const int n = static_cast<int>(static_cast<_int>(request["n"]));
        (*result)["n"] = static_cast<_int>(n);
        std::lock_guard<std::mutex> lock(mu);
        served[n]++;
        ++total;
        cv.notify_all();
        return 0;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::map<int, int> served;
    size_t total = 0;
};

// The server on a loopback listener, as the engine builds it, on a clock the
// test moves.
class Pool {
public:
    // gathererDelayMicroseconds: how long the gatherers leave a waiting
    // connection to the workers (the engine leaves it a millisecond).
    explicit Pool(size_t workers, int gathererDelayMicroseconds = 0)
        : listener(soap_new1(SOAP_C_UTFSTRING)), stops([] {}, clock) {
        listenFd = listenOnLoopback(&port);
        listener->master = listenFd;
        ServiceOptions options;
        options.maxConnections = 1000;
        options.maxBodyBytes = 1 << 20;
        options.rwThreadCount = static_cast<int>(workers);
        options.gathererDelayMicroseconds = gathererDelayMicroseconds;
        Server::Parts parts;
        parts.listener = listener;
        parts.count = &connections;
        parts.host = &host;
        parts.stops = &stops;
        parts.clock = &clock;
        server.reset(new Server(options, parts));
        server->beginGathering();
        loop = std::thread([this] { server->gather(); });
        for (size_t i = 0; i < workers; ++i)
            threads.emplace_back([this] { server->work(); });
    }
    ~Pool() {
        stop();
        server.reset();
        ::close(listenFd);
        listener->master = -1;
        soap_free(listener);
    }
    // Stops the server as the engine does and joins its threads; once done,
    // every connection has been given back. Idempotent.
    void stop() {
        if (!loop.joinable())
            return;
        std::thread stopper([this] { server->stop(); });
        loop.join();
        server->endGathering();
        stopper.join();
        for (std::thread& t : threads)
            t.join();
        threads.clear();
        EXPECT_EQ(server->pool().failedPasses(), 0u) << "a worker's pass failed";
        EXPECT_EQ(server->acceptor().refusals(), 0u) << "refused";
        EXPECT_EQ(server->acceptor().failures(), 0u) << "an accept error";
    }
    // Waits until n requests have been served; false after the limit.
    bool waitServed(size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(host.mu);
        return host.cv.wait_for(lock, limit, [&] { return host.total >= n; });
    }

    qir_test::ManualClock clock;
    struct soap* listener;
    int listenFd = -1;
    int port = 0;
    StopPolicy stops;
    ConnectionCount connections;
    CountingHost host;
    std::unique_ptr<Server> server;

private:
    std::thread loop;
    std::vector<std::thread> threads;
};

// Reads the answer to a request on its connection: the n it carries.
int answeredN(int fd) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    const size_t at = got.rfind("{\"n\":");
    return at == std::string::npos ? -1 : std::atoi(got.c_str() + at + 5);
}

}  // namespace

// Requests whose first half comes 200 ms before the rest (past the workers'
// wait, so that a gatherer takes them over), and meanwhile requests sent whole
// from four threads at once: each is served exactly once, with every byte.
TEST(WorkerPool, EveryRequestServedOnceWhetherWholeOrLate) {
    Pool pool(4);
    const int kWhole = 200, kLate = 8;
    std::vector<int> late;
    for (int i = 0; i < kLate; ++i) {
        late.push_back(connectTo(pool.port));
        const std::string r = request(kWhole + i);
        ASSERT_EQ(::send(late.back(), r.data(), r.size() / 2, 0),
                  static_cast<ssize_t>(r.size() / 2));
    }
    // The workers take the late ones in, wait for them for their hold and
    // hand them on: every one is taken in, and each a worker took is handed on.
    ASSERT_TRUE(qir_test::waitUntil(
        [&] { return pool.connections.held() == static_cast<size_t>(kLate); }, 10s));
    ASSERT_TRUE(qir_test::waitUntil(
        [&] {
            // Moved on for each look: a worker that took its connection in
            // meanwhile waits from the time it read then.
            pool.clock.advance(std::chrono::milliseconds(ServiceOptions().workerHoldMilliseconds));
            return static_cast<size_t>(pool.server->handedOff()) ==
                   pool.server->acceptor().workerAccepts();
        },
        10s))
        << "adopted " << pool.server->handedOff() << " of "
        << pool.server->acceptor().workerAccepts();
    std::vector<int> whole(kWhole, -1);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = t; i < kWhole; i += 4) {
                whole[i] = connectTo(pool.port);
                const std::string r = request(i);
                EXPECT_EQ(::send(whole[i], r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
            }
        });
    }
    for (std::thread& t : senders)
        t.join();
    for (int i = 0; i < kLate; ++i) {
        const std::string r = request(kWhole + i);
        const size_t half = r.size() / 2;
        ASSERT_EQ(::send(late[i], r.data() + half, r.size() - half, 0),
                  static_cast<ssize_t>(r.size() - half));
    }
    ASSERT_TRUE(pool.waitServed(kWhole + kLate));
    for (int i = 0; i < kWhole; ++i)
        EXPECT_EQ(answeredN(whole[i]), i);
    for (int i = 0; i < kLate; ++i)
        EXPECT_EQ(answeredN(late[i]), kWhole + i);
    {
        std::lock_guard<std::mutex> lock(pool.host.mu);
        EXPECT_EQ(pool.host.served.size(), static_cast<size_t>(kWhole + kLate));
        for (int i = 0; i < kWhole + kLate; ++i)
            EXPECT_EQ(pool.host.served[i], 1) << i;
    }
    // No worker waited for a late one: a gatherer completed each of them.
    EXPECT_GE(pool.server->queued(), static_cast<size_t>(kLate))
        << "adopted " << pool.server->handedOff();
    // A connection is given back after its socket is closed, so a client that
    // has read to the end may still be ahead of the count: read it once the
    // workers have stopped.
    pool.stop();
    EXPECT_EQ(pool.connections.held(), 0u);
    for (int fd : whole)
        ::close(fd);
    for (int fd : late)
        ::close(fd);
}

// One request at a time is served by a worker that took it in itself, not
// queued by the gatherer.
TEST(WorkerPool, ARequestAtATimeIsServedByAWorkerThatAcceptedIt) {
    // The gatherer leaves each connection to the workers as the engine's does,
    // only for longer (on the test's clock, which does not move here, until
    // the workers take it): on a loaded machine a worker on its way back to
    // its wait may need more than the engine's millisecond to be scheduled,
    // and what is measured here is who takes the connection, not how fast.
    Pool pool(2, 200'000);
    for (int i = 0; i < 20; ++i) {
        const int fd = connectTo(pool.port);
        const std::string r = request(i);
        ASSERT_EQ(::send(fd, r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
        EXPECT_EQ(answeredN(fd), i);
        ::close(fd);
    }
    std::lock_guard<std::mutex> lock(pool.host.mu);
    EXPECT_EQ(pool.host.served.size(), 20u);
    EXPECT_EQ(pool.server->handedOff(), 0u);
    // Only a connection that comes while neither worker is in its wait (one
    // may be on its way back from a wake-up meant for the other) reaches the
    // gatherer.
    EXPECT_LT(pool.server->queued(), 5u);
}

// During a stop's grace a worker still serves on the contexts it keeps: after
// quiesce the connections (gathered and queued now) get the spare context,
// not fresh copies of the listener.
TEST(WorkerPool, SpareContextsAreKeptDuringTheGrace) {
    Pool pool(1);
    auto serveOne = [&](int i) {
        const int fd = connectTo(pool.port);
        const std::string r = request(i);
        ASSERT_EQ(::send(fd, r.data(), r.size(), 0), static_cast<ssize_t>(r.size()));
        EXPECT_EQ(answeredN(fd), i);
        ::close(fd);
    };
    serveOne(0);
    pool.server->pool().quiesce();
    for (int i = 1; i <= 5; ++i)
        serveOne(i);
    ASSERT_TRUE(pool.waitServed(6));
    pool.stop();
    // Six served on one context made for the first.
    EXPECT_EQ(pool.server->pool().contextsMade(), 1u);
    EXPECT_EQ(pool.host.total - pool.server->pool().contextsMade(), 5u);
    EXPECT_GE(pool.server->queued(), 5u) << "the requests in the grace were not queued";
}
