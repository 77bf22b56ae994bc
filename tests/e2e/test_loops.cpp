// The workers accept and serve on their own threads: a long plug-in call on
// one holds up nobody else, every request of many concurrent clients is served
// exactly once whichever thread took it in, and the connection cap holds
// exactly across all of them.
#include "tests/e2e/harness.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <thread>

using namespace qir_e2e;

namespace {

const std::string kProbe = R"({"funcname":"echo","taskid":"probe"})";

std::string slowBody(int ms) {
    return R"({"funcname":"slow","taskid":"long","params":{"ms":)" + std::to_string(ms) + "}}";
}

class Loops : public EchoQirTest, public ::testing::WithParamInterface<int> {};

}  // namespace

// A long plug-in call on one worker; a probe sent while it runs (the
// console's "calls" lists it), on a fresh connection and on one opened before
// the call, is answered while the call still runs.
TEST_P(Loops, LongCallDelaysNoOtherRequest) {
    box.addTestPlugin("slow");
    startWithEcho({{"rw_thread_count", std::to_string(GetParam())}});
    Connection early = Connection::open("127.0.0.1", port);
    Connection slow = Connection::open("127.0.0.1", port);
    ASSERT_TRUE(early.valid() && slow.valid());
    // Long enough for the console to list it and both probes to be answered
    // on a loaded machine; it still runs as long as its answer has not come.
    const int kCallMs = 3000;
    ASSERT_TRUE(slow.sendAll(postRequest(slowBody(kCallMs))));
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::optional<std::string> calls = consoleBody(*qir, "calls");
            return calls && calls->find("funcname(slow)") != std::string::npos;
        },
        10s))
        << "the long call did not begin";
    auto callRuns = [&] {
        struct pollfd p = {slow.fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;  // no answer yet, and not closed
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "connection opened before the call" : "fresh connection");
        Connection probe = i == 0 ? std::move(early) : Connection::open("127.0.0.1", port);
        ASSERT_TRUE(probe.valid());
        ASSERT_TRUE(probe.sendAll(postRequest(kProbe)));
        expectOk(probe.readAll(10s), kProbe);
        EXPECT_TRUE(callRuns()) << "the probe waited for the long call";
    }
    expectOk(slow.readAll(10s), R"({"slept":)" + std::to_string(kCallMs) + "}");
}

INSTANTIATE_TEST_SUITE_P(E2E, Loops, ::testing::Values(2, 8));

// 200 clients at once, each with its own task id, on 8 workers: each gets its
// own answer, and the plug-ins saw each request exactly once.
TEST_F(QirTest, EveryRequestOfManyClientsIsServedOnce) {
    const std::string record = box.root() + "/record.txt";
    box.addPluginsInLoadOrder({{"test", "recorder"}, {"example", "echo"}});
    auto qir =
        startQir({{"rw_thread_count", "8"}}, StartOptions{{}, "", {{"QIR_E2E_RECORD", record}}});
    ASSERT_TRUE(qir);
    const int kClients = 200;
    auto body = [](int i) {
        return R"({"funcname":"echo","taskid":"t)" + std::to_string(i) + R"("})";
    };
    std::vector<Connection> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Connection::open("127.0.0.1", port));
        ASSERT_TRUE(clients.back().valid()) << i;
    }
    // All requests leave before any answer is read.
    for (int i = 0; i < kClients; ++i)
        ASSERT_TRUE(clients[i].sendAll(postRequest(body(i))));
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        expectOk(clients[i].readAll(10s), body(i));
    }
    std::map<std::string, int> seen;
    for (const std::string& line : recordedLines(record)) {
        if (line.rfind("request ", 0) == 0)
            ++seen[line.substr(8)];
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kClients));
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(seen[body(i)], 1) << body(i);
    stopViaConsole(*qir);
}

// 80 connections opened at once from 8 threads against a cap of 40 on 8
// workers: exactly 40 are held, exactly 40 are closed at once, and the log
// counts those 40.
TEST_F(QirTest, TheCapIsExactAcrossWorkersAndGatherers) {
    box.addExamplePlugin("echo");
    auto qir = startQir({{"rw_thread_count", "8"}, {"max_connections", "40"}});
    ASSERT_TRUE(qir);
    const int kThreads = 8, kEach = 10;
    std::vector<std::vector<Connection>> opened(kThreads);
    std::vector<std::thread> openers;
    for (int t = 0; t < kThreads; ++t) {
        openers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                opened[t].push_back(Connection::open("127.0.0.1", port));
        });
    }
    for (std::thread& t : openers)
        t.join();
    // A refused connection is closed at once: wait until 40 are (the cc
    // below says the other 40 are held), and see that no more are.
    std::vector<Connection*> open;
    for (std::vector<Connection>& some : opened) {
        for (Connection& c : some) {
            ASSERT_TRUE(c.valid());
            open.push_back(&c);
        }
    }
    int closed = 0;
    auto closedNow = [&] {
        for (auto c = open.begin(); c != open.end();) {
            struct pollfd p = {(*c)->fd(), POLLIN, 0};
            char byte;
            if (::poll(&p, 1, 0) == 1 && ::recv((*c)->fd(), &byte, 1, MSG_DONTWAIT) <= 0) {
                ++closed;
                c = open.erase(c);
            } else {
                ++c;
            }
        }
        return closed >= 40;
    };
    waitUntil(closedNow, 10s);
    int held = 0;
    for (Connection* c : open)
        ++(c->readAll(20ms).closed ? closed : held);
    EXPECT_EQ(held, 40);
    EXPECT_EQ(closed, 40);
    EXPECT_EQ(consoleBody(*qir, "cc"),
              std::optional<std::string>("There are currently 40 connections in the queue\n"));
    int counted = 0;
    waitUntil(
        [&] {
            counted = 0;
            for (const std::string& l : lines(readFile(box.logFilePath()))) {
                const std::optional<std::string> m = logMessage(l);
                const std::string head = "max_connections = 40 reached: ";
                if (m && m->rfind(head, 0) == 0)
                    counted += std::stoi(m->substr(head.size()));
            }
            return counted >= 40;
        },
        5s);
    EXPECT_EQ(counted, 40) << readFile(box.logFilePath());
    opened.clear();
    stopViaConsole(*qir);
}
