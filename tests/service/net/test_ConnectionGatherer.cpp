#include "service/net/ConnectionGatherer.h"

#include "tests/support/LoopbackListener.h"
#include "tests/support/ManualClock.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using Listener = qir_test::LoopbackListener;
using qir_test::ManualClock;
using qir_test::waitUntil;

class Client {
public:
    explicit Client(int port) : sock_(qir_test::connectTo("127.0.0.1", port)) {}
    bool connected() const { return sock_.valid(); }
    void send(const std::string& s) {
        ASSERT_EQ(::send(sock_.fd(), s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
    }
    // True when the peer closed the connection within the limit.
    bool closedWithin(std::chrono::milliseconds limit) {
        struct pollfd p = {sock_.fd(), POLLIN, 0};
        char c;
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
               ::recv(sock_.fd(), &c, 1, 0) == 0;
    }

private:
    qir_test::UniqueFd sock_;
};

// Gathering settings for a test listener: an 8 MiB body limit, the time
// measured on `clock`.
ConnectionGatherer::Settings settingsFor(const Listener& l, size_t maxConnections,
                                         ManualClock& clock, int timeout = 60) {
    // The rest as the service sets them.
    ConnectionGatherer::Settings s;
    s.clock = &clock;
    s.listenSocket = l.fd();
    s.maxConnections = maxConnections;
    s.maxBodyBytes = 8 << 20;
    s.timeoutSeconds = timeout;
    s.readTurnBytes = 1024 * 1024;
    s.acceptBatch = 64;
    s.helperBacklog = 8;
    s.acceptPauseMilliseconds = 50;
    return s;
}

// Gatherers of one listener, each on its own thread, delivering into a list
// the test reads, on a clock the test moves. As in the service, the first
// always listens and each further one is the helper of the one before it.
class Gathering {
public:
    explicit Gathering(const Listener& l, size_t maxConnections = 100, int timeout = 60,
                       int count = 1) {
        ConnectionGatherer::Settings s = settingsFor(l, maxConnections, clock, timeout);
        acceptor.reset(new Acceptor(s, connections));
        for (int i = 0; i < count; ++i) {
            s.listenWhenAsked = i > 0;
            gatherers.emplace_back(
                new ConnectionGatherer(s, *acceptor, [this](std::unique_ptr<Connection> r) {
                    std::lock_guard<std::mutex> lock(mu);
                    delivered.push_back(std::move(r));
                    cv.notify_all();
                }));
            if (i > 0)
                gatherers[i - 1]->setHelper(*gatherers[i]);
        }
        acceptor->setReporter(gatherers.front().get());
        for (auto& g : gatherers) {
            ConnectionGatherer* gatherer = g.get();
            loops.emplace_back([gatherer] { gatherer->run(); });
        }
    }
    ~Gathering() {
        for (auto& g : gatherers)
            g->stop();
        for (std::thread& t : loops)
            t.join();
        acceptor->setReporter(nullptr);
        gatherers.clear();
    }
    // The next delivered connection, or null when none comes within the limit.
    std::unique_ptr<Connection> next(std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, limit, [this] { return taken < delivered.size(); }))
            return nullptr;
        return std::move(delivered[taken++]);
    }

    ManualClock clock;
    ConnectionCount connections;
    // Connections held: gathered, or delivered and not yet destroyed.
    size_t held() const { return connections.held(); }

private:
    std::unique_ptr<Acceptor> acceptor;
    std::vector<std::unique_ptr<ConnectionGatherer>> gatherers;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Connection>> delivered;
    size_t taken = 0;
    std::vector<std::thread> loops;
};

const std::string kRequest = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";

// Opens `count` connections from four threads at once, each sending kRequest.
std::vector<std::unique_ptr<Client>> sendConcurrently(int port, int count) {
    std::vector<std::unique_ptr<Client>> clients(count);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = t; i < count; i += 4) {
                clients[i].reset(new Client(port));
                clients[i]->send(kRequest);
            }
        });
    }
    for (std::thread& t : senders)
        t.join();
    return clients;
}

// Every request is whole, and no two are on one socket: as all are still
// open, a descriptor seen twice means a connection delivered twice.
void expectWholeAndDistinct(const std::vector<std::unique_ptr<Connection>>& connections) {
    std::vector<int> sockets;
    for (const auto& c : connections) {
        EXPECT_EQ(c->request().bytes, kRequest);
        sockets.push_back(c->request().socket());
    }
    std::sort(sockets.begin(), sockets.end());
    EXPECT_EQ(std::unique(sockets.begin(), sockets.end()), sockets.end());
}

}  // namespace

// A connection is delivered when its request is complete, with every byte,
// and not before; a later connection that completes first is delivered first.
TEST(ConnectionGatherer, DeliversWholeRequestsInTheOrderTheyComplete) {
    Listener l;
    Gathering g(l);
    Client slow(l.port());
    ASSERT_TRUE(slow.connected());
    slow.send(kRequest.substr(0, 20));
    Client quick(l.port());
    ASSERT_TRUE(quick.connected());
    quick.send(kRequest);
    std::unique_ptr<Connection> first = g.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request().bytes, kRequest);
    EXPECT_FALSE(first->request().inputEnded());
    EXPECT_FALSE(g.next(300ms)) << "an incomplete request was delivered";
    slow.send(kRequest.substr(20));
    std::unique_ptr<Connection> second = g.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->request().bytes, kRequest);
    EXPECT_EQ(g.held(), 2u);
}

// A request larger than one reading turn is read on without new data
// arriving after it.
TEST(ConnectionGatherer, LargeRequestReadInTurns) {
    Listener l;
    Gathering g(l);
    const std::string body(3 << 20, 'b');
    const std::string request =
        "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Client client(l.port());
    ASSERT_TRUE(client.connected());
    std::thread sender([&] { client.send(request); });
    std::unique_ptr<Connection> got = g.next();
    sender.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->request().bytes.size(), request.size());
    EXPECT_TRUE(got->request().bytes == request);
}

// Input that ends early is delivered as ended: a peer that closes, and one
// whose time-out passes (with what it sent in time).
TEST(ConnectionGatherer, EndedInputIsDelivered) {
    Listener l;
    Gathering g(l, 100, 1);
    {
        Client gone(l.port());
        ASSERT_TRUE(gone.connected());
        gone.send("POST / HT");
    }
    std::unique_ptr<Connection> closed = g.next();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->request().inputEnded());
    EXPECT_EQ(closed->request().bytes, "POST / HT");

    Client silent(l.port());
    ASSERT_TRUE(silent.connected());
    silent.send("GET");
    // A connection accepted after it is delivered only once the silent one
    // has been taken in, with its time-out running.
    Client marker(l.port());
    ASSERT_TRUE(marker.connected());
    marker.send(kRequest);
    std::unique_ptr<Connection> marked = g.next();
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->request().bytes, kRequest);

    g.clock.advance(999ms);
    EXPECT_FALSE(g.next(200ms)) << "delivered before its time-out";
    g.clock.advance(1ms);
    std::unique_ptr<Connection> timedOut = g.next();
    ASSERT_TRUE(timedOut);
    EXPECT_TRUE(timedOut->request().inputEnded());
    EXPECT_EQ(timedOut->request().bytes, "GET");
}

// Past the cap a connection is closed at once and not counted, however many
// gatherers share the listener; stopping closes the connections still being
// gathered.
class GathererCount : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(ConnectionGatherer, GathererCount, ::testing::Values(1, 3));

TEST_P(GathererCount, CapAndStop) {
    Listener l;
    std::unique_ptr<Client> held1, held2;
    {
        Gathering g(l, 2, 60, GetParam());
        held1.reset(new Client(l.port()));
        held2.reset(new Client(l.port()));
        waitUntil([&] { return g.held() >= 2; }, 5s);
        ASSERT_EQ(g.held(), 2u);
        Client extra(l.port());
        ASSERT_TRUE(extra.connected());
        EXPECT_TRUE(extra.closedWithin(5000ms));
        EXPECT_EQ(g.held(), 2u);
        EXPECT_FALSE(held1->closedWithin(100ms));
    }
    EXPECT_TRUE(held1->closedWithin(5000ms));
    EXPECT_TRUE(held2->closedWithin(5000ms));
}

// Gatherers sharing a listener deliver every request of concurrent clients
// exactly once, and the count of held connections is exact.
TEST(ConnectionGatherer, SharedListenerDeliversEachRequestOnce) {
    Listener l;
    const int kClients = 200;
    Gathering g(l, kClients, 60, 4);
    const std::vector<std::unique_ptr<Client>> clients = sendConcurrently(l.port(), kClients);
    // Kept open, so that no two of them can have the same descriptor.
    std::vector<std::unique_ptr<Connection>> got;
    for (int i = 0; i < kClients; ++i) {
        got.push_back(g.next());
        ASSERT_TRUE(got.back()) << "after " << i << " requests";
    }
    EXPECT_FALSE(g.next(200ms)) << "a request was delivered twice";
    expectWholeAndDistinct(got);
    EXPECT_EQ(g.held(), static_cast<size_t>(kClients));
}

// A gatherer that listens when asked leaves connections alone until then: a
// connection that waits for it is taken by another gatherer that listens.
TEST(ConnectionGatherer, HelperListensOnlyWhenAsked) {
    Listener l;
    ManualClock clock;
    ConnectionCount count;
    ConnectionGatherer::Settings s = settingsFor(l, 100, clock);
    s.listenWhenAsked = true;
    Acceptor acceptor(s, count);
    std::atomic<int> delivered{0};
    ConnectionGatherer helper(s, acceptor, [&](std::unique_ptr<Connection>) { ++delivered; });
    std::thread loop([&] { helper.run(); });
    Client c(l.port());
    c.send(kRequest);
    {
        // Its own count: what the helper's counts is the helper's alone.
        Gathering other(l);
        std::unique_ptr<Connection> taken = other.next();
        ASSERT_TRUE(taken) << "the connection was not left waiting on the socket";
        EXPECT_EQ(taken->request().bytes, kRequest);
    }
    helper.stop();
    loop.join();
    EXPECT_EQ(delivered.load(), 0);
    EXPECT_EQ(count.held(), 0u);
}

// Draining stops accepting at once and closes the connections that have sent
// nothing; a request that completes within the grace is delivered whole, one
// that does not is delivered with its input ended at the grace's end, with
// what it sent; run returns once nothing is left.
TEST(ConnectionGatherer, DrainDeliversWhatArrivesAndEndsTheRest) {
    Listener l;
    ManualClock clock;
    ConnectionCount count;
    Acceptor acceptor(settingsFor(l, 100, clock), count);
    std::mutex mu;
    std::vector<std::unique_ptr<Connection>> delivered;
    ConnectionGatherer gatherer(settingsFor(l, 100, clock), acceptor,
                                [&](std::unique_ptr<Connection> r) {
                                    std::lock_guard<std::mutex> lock(mu);
                                    delivered.push_back(std::move(r));
                                });
    // Sent before the loop runs: each partial request is there when its
    // connection is accepted, and is read with the acceptance.
    Client idle(l.port());
    Client completing(l.port());
    Client incomplete(l.port());
    completing.send(kRequest.substr(0, 20));
    incomplete.send(kRequest.substr(0, 30));
    std::atomic<bool> ended{false};
    std::thread loop([&] {
        gatherer.run();
        ended.store(true);
    });
    waitUntil([&] { return count.held() >= 3; }, 5s);
    ASSERT_EQ(count.held(), 3u);

    gatherer.drain(clock.now() + 1s);
    EXPECT_TRUE(idle.closedWithin(5000ms));
    Client late(l.port());
    completing.send(kRequest.substr(20));
    auto deliveredCount = [&] {
        std::lock_guard<std::mutex> lock(mu);
        return delivered.size();
    };
    EXPECT_TRUE(waitUntil([&] { return deliveredCount() >= 1; }, 5s));
    // The incomplete one waits for the grace's end, and so does run.
    EXPECT_FALSE(waitUntil([&] { return ended.load(); }, 200ms)) << "ended before the grace";
    EXPECT_EQ(deliveredCount(), 1u);
    clock.advance(999ms);
    EXPECT_FALSE(waitUntil([&] { return ended.load(); }, 100ms)) << "ended before the grace";
    clock.advance(1ms);
    loop.join();  // run returns when nothing is left

    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0]->request().bytes, kRequest);
    EXPECT_FALSE(delivered[0]->request().inputEnded());
    EXPECT_EQ(delivered[1]->request().bytes, kRequest.substr(0, 30));
    EXPECT_TRUE(delivered[1]->request().inputEnded());
    EXPECT_EQ(count.held(), 2u) << "the idle connection is still counted";
    EXPECT_FALSE(late.closedWithin(100ms)) << "a connection was taken in after the drain";
}

// A drain with nothing being gathered ends the loop at once; so does one of
// no grace, which ends every input where it stands.
TEST(ConnectionGatherer, DrainWithoutGraceEndsAtOnce) {
    Listener l;
    ManualClock clock;
    ConnectionCount count;
    Acceptor acceptor(settingsFor(l, 100, clock), count);
    std::vector<std::unique_ptr<Connection>> delivered;
    ConnectionGatherer gatherer(
        settingsFor(l, 100, clock), acceptor,
        [&](std::unique_ptr<Connection> r) { delivered.push_back(std::move(r)); });
    // There before the loop runs, so read with the acceptance.
    Client partial(l.port());
    partial.send(kRequest.substr(0, 30));
    std::thread loop([&] { gatherer.run(); });
    waitUntil([&] { return count.held() >= 1; }, 5s);
    const auto start = std::chrono::steady_clock::now();
    gatherer.drain(clock.now());
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0]->request().bytes, kRequest.substr(0, 30));
    EXPECT_TRUE(delivered[0]->request().inputEnded());

    ConnectionGatherer empty(settingsFor(l, 100, clock), acceptor,
                             [](std::unique_ptr<Connection>) { ADD_FAILURE(); });
    empty.drain(clock.now() + 60s);
    std::thread emptyLoop([&] { empty.run(); });
    emptyLoop.join();
}

// A connection handed to a gatherer whose loop never takes it in (its loop
// ended first, or never ran) is closed with the gatherer and counted no more.
TEST(ConnectionGatherer, AdoptedConnectionTheLoopNeverTookIsNoLongerCounted) {
    Listener l;
    ManualClock clock;
    ConnectionCount count;
    const ConnectionGatherer::Settings s = settingsFor(l, 100, clock);
    Acceptor acceptor(s, count);
    Client c(l.port());
    ASSERT_TRUE(c.connected());
    {
        ConnectionGatherer gatherer(s, acceptor,
                                    [](std::unique_ptr<Connection>) { ADD_FAILURE(); });
        Acceptor::Accepted taken;
        ASSERT_TRUE(waitUntil(
            [&] {
                taken = acceptor.acceptOne(Acceptor::ByWorker);
                return taken.outcome == Acceptor::Accepted::Admitted;
            },
            5s));
        ASSERT_EQ(count.held(), 1u);
        gatherer.adopt(std::move(taken.connection), RequestScanner(s.maxBodyBytes));
    }
    EXPECT_TRUE(c.closedWithin(5000ms));
    EXPECT_EQ(count.held(), 0u);
}
