// Connections that are slow, idle or too many: they never hold back the
// requests of other clients, each costs little memory, a cap closes the ones
// past it, and a connection that never completes its request gets the
// time-out answer after the connection's time-outs.
#include "tests/e2e/harness.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>

using namespace qir_e2e;

namespace {

const std::string kEcho = R"({"funcname":"echo","taskid":"probe"})";

class Connections : public EchoQirTest {
protected:
    // Opens n connections that send nothing.
    std::vector<Connection> openIdle(int n) {
        std::vector<Connection> idle;
        for (int i = 0; i < n; ++i) {
            idle.push_back(Connection::open("127.0.0.1", port));
            if (!idle.back().valid()) {
                ADD_FAILURE() << "connection " << i << " could not be opened";
                break;
            }
        }
        return idle;
    }

    // Waits until "cc" reports n held connections; false when it does not.
    bool heldConnectionsAre(size_t n, std::chrono::seconds limit = 20s) {
        const std::string want =
            "There are currently " + std::to_string(n) + " connections in the queue\n";
        std::optional<std::string> got;
        waitUntil(
            [&] {
                got = consoleBody(*qir, "cc");
                return !got || *got == want;
            },
            limit);
        EXPECT_EQ(got, std::optional<std::string>(want));
        return got == want;
    }
};

// The log's message texts, in order.
std::vector<std::string> logMessages(const std::string& path) {
    std::vector<std::string> messages;
    for (const auto& l : lines(readFile(path))) {
        if (auto m = logMessage(l))
            messages.push_back(*m);
    }
    return messages;
}

}  // namespace

// 64 connections that send nothing and 64 that send a partial request line
// and then one byte every quarter second: a probe every quarter second is
// still answered within a second, and all 128 stay held meanwhile.
TEST_F(Connections, IdleAndTricklingClientsDoNotStallOthers) {
    startWithEcho({{"rw_thread_count", "4"}});
    std::vector<Connection> idle = openIdle(64);
    std::vector<Connection> trickling = openIdle(64);
    for (auto& c : trickling)
        ASSERT_TRUE(c.sendAll("POST / HT"));
    const std::string more = "TP/1.1\r\nHost: x\r\nX-Slow: ";
    std::vector<std::chrono::milliseconds> latencies;
    for (size_t tick = 0; tick < 24; ++tick) {
        for (auto& c : trickling)
            ASSERT_TRUE(c.sendAll(std::string(1, tick < more.size() ? more[tick] : 'a')));
        const auto sent = Clock::now();
        HttpResponse r = postJson(port, kEcho);
        latencies.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
        expectOk(r, kEcho);
        EXPECT_LT(latencies.back(), 1s) << "probe " << tick;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(heldConnectionsAre(128));
    for (auto& c : idle)
        c.close();
    for (auto& c : trickling)
        c.close();
    EXPECT_TRUE(heldConnectionsAre(0));
}

// 5,000 idle connections with the descriptor limit raised: each costs at most
// 16 kB of the service's memory and requests are still answered.
TEST_F(Connections, ThousandsOfIdleConnectionsCostLittle) {
    const rlim_t kFiles = 20000;
    const int kIdle = 5000;
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kFiles)
        GTEST_SKIP() << "descriptor limit below " << kFiles;
    const struct rlimit saved = limit;
    limit.rlim_cur = kFiles;
    // The service inherits the raised limit, as under `prlimit --nofile=20000`.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    startWithEcho();
    setrlimit(RLIMIT_NOFILE, &saved);  // the sockets already open stay open
    ASSERT_TRUE(heldConnectionsAre(0));
    expectEchoServed(port);
    const long before = residentKiB(qir->pid());

    limit.rlim_cur = kFiles;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<Connection> idle = openIdle(kIdle);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(idle.size(), static_cast<size_t>(kIdle));
    ASSERT_TRUE(heldConnectionsAre(kIdle));
    expectEchoServed(port);
    const long after = residentKiB(qir->pid());
    ASSERT_GT(before, 0);
    const double perConnection = (after - before) * 1024.0 / kIdle;
    std::printf("[ e2e ] resident memory %ld KiB -> %ld KiB: %.0f bytes per idle connection\n",
                before, after, perConnection);
    EXPECT_LE(perConnection, 16 * 1024.0);
    idle.clear();
    EXPECT_TRUE(heldConnectionsAre(0));
    expectEchoServed(port);
}

// Past max_connections new connections are closed at once, with one log line
// for all of them.
TEST_F(Connections, ConnectionsPastTheCapAreClosedWithOneLogLine) {
    startWithEcho({{"max_connections", "8"}});
    std::vector<Connection> idle = openIdle(8);
    ASSERT_TRUE(heldConnectionsAre(8));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("connection past the cap " + std::to_string(i));
        Connection extra = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(extra.valid());
        extra.sendAll(postRequest(kEcho));
        HttpResponse r = extra.readAll(5s);
        EXPECT_TRUE(r.closed) << r.error;
        EXPECT_FALSE(r.parsed) << r.raw;
    }
    EXPECT_TRUE(heldConnectionsAre(8));
    const std::string line = "max_connections = 8 reached: 5 new connections closed";
    auto reports = [&] {
        const std::vector<std::string> messages = logMessages(box.logFilePath());
        return std::count_if(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.find("max_connections") == 0; });
    };
    EXPECT_TRUE(waitUntil([&] { return reports() > 0; }, 5s)) << readFile(box.logFilePath());
    idle.clear();
    EXPECT_TRUE(heldConnectionsAre(0));
    expectEchoServed(port);
    // A stop writes what is still due to be reported: no second line follows.
    stopViaConsole(*qir);
    qir.reset();
    const std::vector<std::string> messages = logMessages(box.logFilePath());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << readFile(box.logFilePath());
    EXPECT_EQ(reports(), 1);
}

// Connections refused at the cap just before a stop: their report is written
// before the gatherers end, not lost with the report's timer.
TEST_F(Connections, OverloadReportIsWrittenBeforeAStop) {
    startWithEcho({{"max_connections", "4"}});
    std::vector<Connection> idle = openIdle(4);
    ASSERT_TRUE(heldConnectionsAre(4));
    Connection extra = Connection::open("127.0.0.1", port);
    ASSERT_TRUE(extra.valid());
    const HttpResponse r = extra.readAll(5s);
    ASSERT_TRUE(r.closed) << r.error;
    // Well within the second after which the report is due.
    ASSERT_EQ(::kill(qir->pid(), SIGTERM), 0);
    expectCleanExit(*qir);
    qir.reset();
    const std::vector<std::string> messages = logMessages(box.logFilePath());
    const auto report = std::find(messages.begin(), messages.end(),
                                  "max_connections = 4 reached: 1 new connections closed");
    ASSERT_NE(report, messages.end()) << readFile(box.logFilePath());
    EXPECT_LT(
        report - messages.begin(),
        std::find(messages.begin(), messages.end(), "IOEngine Accept stoped...") - messages.begin())
        << readFile(box.logFilePath());
}

// Requests arriving in pieces and in every framing gSOAP reads are answered
// as soon as they are complete, with exactly today's bytes.
TEST_F(Connections, RequestsInPiecesAndEveryFraming) {
    startWithEcho();
    const std::string body =
        R"({"funcname":"echo","taskid":"pieces","s":")" + std::string(3000, 'p') + "\"}";
    const std::string ok200 = "HTTP/1.1 200 OK\r\n";
    auto chunked = [&](const std::string& headers) {
        std::string r =
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + headers + "\r\n";
        for (size_t at = 0; at < body.size(); at += 1000) {
            const std::string part = body.substr(at, 1000);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            r += size + part + "\r\n";
        }
        return r + "0\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        bool shutdownAfter;
    } cases[] = {
        {"length, header and body apart",
         {"POST / HTTP/1.1\r\nHo",
          "st: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body.substr(0, 7),
          body.substr(7)},
         false},
        {"chunked, cut inside a size line and a chunk",
         {chunked("").substr(0, 60), chunked("").substr(60, 1002), chunked("").substr(1062)},
         false},
        {"no length, ended by closing the sending side",
         {"POST / HTTP/1.0\r\nHost: x\r\n\r\n", body},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(conn.valid());
        for (const auto& piece : c.pieces) {
            ASSERT_TRUE(conn.sendAll(piece));
            std::this_thread::sleep_for(100ms);
        }
        if (c.shutdownAfter)
            conn.shutdownWrite();
        HttpResponse r = conn.readAll(5s);
        expectOk(r, body);
    }
    {
        // The interim answer comes once, before the body is sent.
        SCOPED_TRACE("Expect: 100-continue");
        Connection conn = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(conn.valid());
        const std::string request = postRequest(body, "Expect: 100-continue\r\n");
        const size_t head = request.find("\r\n\r\n") + 4;
        ASSERT_TRUE(conn.sendAll(request.substr(0, head)));
        std::string interim;
        char buf[256];
        waitUntil(
            [&] {
                const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    interim.append(buf, static_cast<size_t>(n));
                return interim.size() >= 25;
            },
            5s);
        EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(conn.sendAll(request.substr(head)));
        HttpResponse r = conn.readAll(5s);
        EXPECT_EQ(r.raw.rfind(ok200, 0), 0u) << r.raw;
        EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos) << r.raw;
        expectOk(r, body);
    }
}

// A connection that never completes its request is answered with the
// time-out fault after the connection's time-outs (request_timeout_seconds,
// shortened here from the default minute) and closed, with the same log lines
// as every failed request; others are served meanwhile.
TEST_F(Connections, IncompleteRequestsTimeOut) {
    const auto timeout = 3s;
    startWithEcho({{"request_timeout_seconds", std::to_string(timeout.count())}});
    const std::string t = std::to_string(timeout.count());
    const std::string timeoutText =
        "End of file or no input: message transfer interrupted or timed out (" + t +
        " sec max transfer time) (" + t + " sec max recv delay) (" + t + " sec max send delay)";
    const std::string fault = faultBody("null", "null", -1, faultMessage(-1, timeoutText));
    struct Case {
        const char* name;
        std::string first;  // sent at once
        bool trickle;       // then a header byte every half second
    } cases[] = {{"sends nothing", "", false},
                 {"trickles a header", "POST / HTTP/1.1\r\nHost: x\r\nX-Slow: ", true},
                 {"stops inside the body",
                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"fun", false}};
    std::vector<Connection> conns;
    const auto opened = Clock::now();
    for (const auto& c : cases) {
        conns.push_back(Connection::open("127.0.0.1", port));
        ASSERT_TRUE(conns.back().valid());
        ASSERT_TRUE(conns.back().sendAll(c.first));
    }
    // Until the time-out, others are served and the three stay open.
    while (Clock::now() < opened + timeout - 1s) {
        conns[1].sendAll("a");
        expectEchoServed(port);
        std::this_thread::sleep_for(500ms);
    }
    for (size_t i = 0; i < conns.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        HttpResponse r = conns[i].readAll(15s);
        const auto waited = Clock::now() - opened;
        EXPECT_GE(waited, timeout - 1s);
        EXPECT_LT(waited, timeout + 4s);
        EXPECT_TRUE(r.closed) << r.error;
        EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
        expectFault(r, -1, fault);
    }
    // Each of them logged like any failed request: the fault text and the time,
    // which runs from the moment a worker took it, so the seconds of waiting
    // are not in it.
    auto count = [&](const std::function<bool(const std::string&)>& match) {
        const std::vector<std::string> messages = logMessages(box.logFilePath());
        return std::count_if(messages.begin(), messages.end(), match);
    };
    auto isFault = [](const std::string& m) { return m == "Error -1 fault  [no subcode]"; };
    auto isSlowCost = [](const std::string& m) {
        return m.rfind("total time cost : ", 0) == 0 && m.size() > 26;  // 1000 ms or more
    };
    waitUntil([&] { return count(isFault) >= 3; }, 5s);
    EXPECT_EQ(count(isFault), 3) << readFile(box.logFilePath());
    EXPECT_EQ(count(isSlowCost), 0) << readFile(box.logFilePath());
    expectEchoServed(port);
}
