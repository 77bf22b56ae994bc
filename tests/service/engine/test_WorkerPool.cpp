#include "service/net/ConnectionGatherer.h"
#include "service/engine/ReadyQueue.h"
#include "service/engine/ServiceOptions.h"
#include "service/session/SessionHost.h"
#include "service/net/RequestScanner.h"
#include "service/engine/WorkerPool.h"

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
    // Tells a context served on before (a spare one) from a fresh copy of
    // the listener by a mark it leaves in the context.
    void giveBack(struct soap* connection) override {
        if (connection->data[3] == &kServedMark) {
            reusedContexts.fetch_add(1);
        } else {
            freshContexts.fetch_add(1);
            connection->data[3] = &kServedMark;
        }
        pool->giveBack(connection);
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

    static inline int kServedMark = 0;
    std::atomic<int> freshContexts{0};
    std::atomic<int> reusedContexts{0};
    WorkerPool* pool = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::map<int, int> served;
    size_t total = 0;
};

// Workers on a loopback listener with one gatherer behind them, as the engine
// wires them, on a clock the test moves.
class Pool {
public:
    // gathererDelayMicroseconds: how long the gatherer leaves a waiting
    // connection to the workers (the engine leaves it a millisecond).
    explicit Pool(size_t workers, int gathererDelayMicroseconds = 0)
        : listener(soap_new1(SOAP_C_UTFSTRING)) {
        listenFd = listenOnLoopback(&port);
        const ServiceOptions service;
        ConnectionLimits limits = service.connectionLimits(listenFd);
        limits.maxConnections = 1000;
        limits.maxBodyBytes = 1 << 20;
        limits.clock = &clock;
        WorkerPool::Settings s;
        static_cast<ConnectionLimits&>(s) = limits;
        s.listener = listener;
        s.workers = workers;
        s.holdMilliseconds = service.workerHoldMilliseconds;
        s.spareContexts = service.spareContexts;
        WorkerPool::Callbacks c;
        c.graceOver = [] { return false; };
        c.adopt = [this](std::unique_ptr<Connection> r, const RequestScanner& scanner) {
            adopted.fetch_add(1);
            gatherer->adopt(std::move(r), scanner);
        };
        c.passFailed = [] { ADD_FAILURE() << "a worker's pass failed"; };
        acceptor.reset(new Acceptor(limits, connections));
        // Nothing here is refused at the cap, and no accept fails.
        acceptor->setReporter(&noRefusals);
        // Workers first, so that they are woken before the gatherer.
        pool.reset(new WorkerPool(s, *acceptor, ready, host, c));
        host.pool = pool.get();
        ConnectionGatherer::Settings g;
        static_cast<ConnectionLimits&>(g) = limits;
        g.acceptBatch = service.acceptBatch;
        g.helperBacklog = service.helperBacklog;
        g.acceptDelayMicroseconds = gathererDelayMicroseconds;
        gatherer.reset(new ConnectionGatherer(g, *acceptor, [this](std::unique_ptr<Connection> r) {
            queued.fetch_add(1);
            ready.push(std::move(r));
        }));
        loop = std::thread([this] { gatherer->run(); });
        for (size_t i = 0; i < workers; ++i)
            threads.emplace_back([this] { pool->run(); });
    }
    ~Pool() {
        stop();
        ::close(listenFd);
        soap_free(listener);
    }
    // Stops the workers and the gatherer as the engine does and joins them;
    // once done, every connection has been given back. Idempotent.
    void stop() {
        if (!loop.joinable())
            return;
        pool->quiesce();
        gatherer->stop();
        loop.join();
        ready.close();
        for (std::thread& t : threads)
            t.join();
        threads.clear();
        gatherer.reset();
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
    struct NoRefusals : Acceptor::Reporter {
        void reportSoon() override { ADD_FAILURE() << "a connection refused or an accept error"; }
    } noRefusals;
    ConnectionCount connections;
    ReadyQueue ready{1000};
    std::unique_ptr<Acceptor> acceptor;
    CountingHost host;
    std::unique_ptr<WorkerPool> pool;
    std::unique_ptr<ConnectionGatherer> gatherer;
    std::atomic<int> adopted{0};
    std::atomic<int> queued{0};  // gathered and queued by the gatherer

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
            return static_cast<size_t>(pool.adopted.load()) == pool.acceptor->workerAccepts();
        },
        10s))
        << "adopted " << pool.adopted.load() << " of " << pool.acceptor->workerAccepts();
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
    EXPECT_GE(pool.queued.load(), kLate) << "adopted " << pool.adopted.load();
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
    EXPECT_EQ(pool.adopted.load(), 0);
    // Only a connection that comes while neither worker is in its wait (one
    // may be on its way back from a wake-up meant for the other) reaches the
    // gatherer.
    EXPECT_LT(pool.queued.load(), 5);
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
    pool.pool->quiesce();
    for (int i = 1; i <= 5; ++i)
        serveOne(i);
    ASSERT_TRUE(pool.waitServed(6));
    pool.stop();
    EXPECT_EQ(pool.host.freshContexts.load(), 1);
    EXPECT_EQ(pool.host.reusedContexts.load(), 5);
    EXPECT_GE(pool.queued.load(), 5) << "the requests in the grace were not queued";
}
