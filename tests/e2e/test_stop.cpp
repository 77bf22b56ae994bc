// Stopping while requests are on their way: every way of stopping stops
// accepting at once, answers what has been taken in when it is complete within
// [Base] stop_grace_seconds, ends the rest as its time-out would, and closes
// the connections that have sent nothing.
#include "tests/e2e/harness.h"

#include <signal.h>

using namespace qir_e2e;

namespace {

// The log line with which the engine's stop begins.
const std::string kStopping = "IOEngine stopping";
// What a connection whose input ended too early is answered.
const std::string kEndOfInput =
    "End of file or no input: message transfer interrupted or timed out (60 sec max transfer "
    "time) (60 sec max recv delay) (60 sec max send delay)";

enum class StopBy { Request, Console, Signal };

std::string slowBody(int ms, const std::string& taskid) {
    return R"({"funcname":"slow","taskid":")" + taskid + R"(","params":{"ms":)" +
           std::to_string(ms) + "}}";
}

void stopService(QirProcess& qir, int port, StopBy how) {
    switch (how) {
        case StopBy::Request: {
            const HttpResponse r = postJson(port, R"({"funcname":"stopQIR"})");
            EXPECT_TRUE(r.closed) << r.error;
            EXPECT_EQ(r.raw, "");
            break;
        }
        case StopBy::Console:
            qir.typeLine("stop");
            break;
        case StopBy::Signal:
            EXPECT_EQ(::kill(qir.pid(), SIGTERM), 0);
            break;
    }
}

// Waits until the service has taken in every connection made so far.
void expectAllTakenIn(int port) {
    waitUntil([&] { return serviceQueues(port).acceptQueue == 0; }, 10s);
    EXPECT_EQ(serviceQueues(port).acceptQueue, 0) << "connections not taken in by the service";
}

// Waits until the service has read every byte its connections were sent.
void expectAllRead(int port) {
    waitUntil([&] { return serviceQueues(port).unreadBytes == 0; }, 10s);
    EXPECT_EQ(serviceQueues(port).unreadBytes, 0u) << "bytes the service has not read";
}

// Waits until `n` requests have reached a worker.
void waitForServed(QirProcess& qir, int n) {
    size_t from = 0;
    for (int i = 0; i < n; ++i) {
        const size_t at = qir.waitForOutput("LLInfo\t\t:Received request\n", 10s, from);
        ASSERT_NE(at, std::string::npos) << "only " << i << " requests reached a worker";
        from = at + 1;
    }
}

long countLogMessages(const std::string& path, const std::string& message) {
    long n = 0;
    for (const auto& l : lines(readFile(path))) {
        if (auto m = logMessage(l); m && *m == message)
            ++n;
    }
    return n;
}

class StopDuringBody : public QirTest, public ::testing::WithParamInterface<StopBy> {};

// Headers and 10 bytes of body, the stop once the service has read them, the
// rest of the body once the stop has begun: the request is answered within
// the grace; a connection that has sent nothing is closed
// without an answer or a fault line, and so is one that connects after the
// stop; the service then ends as always.
TEST_P(StopDuringBody, ArrivingRequestIsAnsweredWithinTheGrace) {
    box.addTestPlugin("slow");
    auto qir = startQir({{"rw_thread_count", "2"}});
    ASSERT_TRUE(qir);
    const std::string body = slowBody(0, "late");
    const std::string request = postRequest(body);
    const size_t head = request.size() - body.size() + 10;
    Connection idle = Connection::open("127.0.0.1", port);
    Connection arriving = Connection::open("127.0.0.1", port);
    ASSERT_TRUE(idle.valid() && arriving.valid());
    ASSERT_TRUE(arriving.sendAll(request.substr(0, head)));
    expectAllTakenIn(port);
    expectAllRead(port);
    stopService(*qir, port, GetParam());
    // The console reads its input once a second: wait until the stop has begun.
    const bool stopping = qir->waitForOutput(kStopping, 5s) != std::string::npos;
    EXPECT_TRUE(stopping) << "the stop did not begin";
    if (stopping) {
        Connection late = Connection::open("127.0.0.1", port);
        EXPECT_FALSE(late.valid()) << "a connection was accepted after the stop";
    }
    ASSERT_TRUE(arriving.sendAll(request.substr(head)));
    expectOk(arriving.readAll(10s), R"({"slept":0})");
    const HttpResponse nothing = idle.readAll(10s);
    EXPECT_TRUE(nothing.closed) << nothing.error;
    EXPECT_EQ(nothing.raw, "");
    expectCleanExit(*qir);
    EXPECT_EQ(countLogMessages(box.logFilePath(), "Error -1 fault  [no subcode]"), 0)
        << readFile(box.logFilePath());
}

std::string stopName(const ::testing::TestParamInfo<StopBy>& info) {
    static const char* const names[] = {"stopQIR", "console", "SIGTERM"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(E2E, StopDuringBody,
                         ::testing::Values(StopBy::Request, StopBy::Console, StopBy::Signal),
                         stopName);

// With no grace the same arriving request is closed at once with the
// time-out's fault answer and its fault line.
TEST_F(QirTest, WithoutGraceAnArrivingRequestGetsTheTimeOutsOutcome) {
    box.addTestPlugin("slow");
    auto qir = startQir({{"rw_thread_count", "2"}, {"stop_grace_seconds", "0"}});
    ASSERT_TRUE(qir);
    const std::string body = slowBody(0, "late");
    const std::string request = postRequest(body);
    Connection arriving = Connection::open("127.0.0.1", port);
    ASSERT_TRUE(arriving.valid());
    ASSERT_TRUE(arriving.sendAll(request.substr(0, request.size() - body.size() + 10)));
    expectAllTakenIn(port);
    expectAllRead(port);
    stopService(*qir, port, StopBy::Request);
    const HttpResponse r = arriving.readAll(5s);
    EXPECT_TRUE(r.closed) << r.error;
    expectFault(r, -1, faultBody("null", "null", -1, faultMessage(-1, kEndOfInput)));
    expectCleanExit(*qir);
    EXPECT_EQ(countLogMessages(box.logFilePath(), "Error -1 fault  [no subcode]"), 1)
        << readFile(box.logFilePath());
}

// 50 requests in flight on 8 workers, each 400 ms in the plug-in, when
// SIGTERM comes: all 50 are answered.
TEST_F(QirTest, RequestsInFlightAreAllAnswered) {
    box.addTestPlugin("slow");
    auto qir = startQir({{"rw_thread_count", "8"}});
    ASSERT_TRUE(qir);
    const int kRequests = 50;
    std::vector<Connection> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.push_back(Connection::open("127.0.0.1", port));
        ASSERT_TRUE(clients.back().valid()) << i;
        ASSERT_TRUE(clients.back().sendAll(postRequest(slowBody(400, std::to_string(i)))));
    }
    expectAllTakenIn(port);
    waitForServed(*qir, 8);
    stopService(*qir, port, StopBy::Signal);
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        expectOk(clients[i].readAll(15s), R"({"slept":400})");
    }
    expectCleanExit(*qir);
}

// What is still unserved when the grace has run out is closed with the
// time-out's fault answer and fault line; the request being served finishes.
TEST_F(QirTest, RequestsUnservedAfterTheGraceGetTheTimeOutsOutcome) {
    box.addTestPlugin("slow");
    // The call that runs at the stop ends within the grace's second term
    // (5 to 10 s after the stop) as long as the stop comes less than 4 s after
    // the call began, however long the start of the call and the stop take
    // (a loaded machine under a sanitizer has taken more than 2 s).
    auto qir = startQir({{"rw_thread_count", "1"}, {"stop_grace_seconds", "5"}});
    ASSERT_TRUE(qir);
    std::vector<Connection> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Connection::open("127.0.0.1", port));
        ASSERT_TRUE(clients.back().valid()) << i;
        ASSERT_TRUE(clients.back().sendAll(postRequest(slowBody(9000, std::to_string(i)))));
    }
    expectAllTakenIn(port);
    waitForServed(*qir, 1);
    stopService(*qir, port, StopBy::Signal);
    // The worker took one of the three first (whichever reached the queue
    // first); the other two waited.
    int served = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const HttpResponse r = clients[i].readAll(15s);
        EXPECT_TRUE(r.closed) << r.error;
        if (r.statusLine == "HTTP/1.1 200 OK") {
            ++served;
            expectOk(r, R"({"slept":9000})");
        } else {
            expectFault(r, -1, faultBody("null", "null", -1, faultMessage(-1, kEndOfInput)));
        }
    }
    EXPECT_EQ(served, 1);
    expectCleanExit(*qir);
    EXPECT_EQ(countLogMessages(box.logFilePath(), "Error -1 fault  [no subcode]"), 2)
        << readFile(box.logFilePath());
}

// Connections that have sent nothing do not hold the stop for its grace.
TEST_F(QirTest, IdleConnectionsDoNotHoldTheStop) {
    box.addTestPlugin("slow");
    auto qir = startQir({{"stop_grace_seconds", "600"}});
    ASSERT_TRUE(qir);
    std::vector<Connection> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(Connection::open("127.0.0.1", port));
        ASSERT_TRUE(idle.back().valid());
    }
    expectAllTakenIn(port);
    stopService(*qir, port, StopBy::Signal);
    for (Connection& c : idle) {
        const HttpResponse r = c.readAll(10s);
        EXPECT_TRUE(r.closed) << r.error;
        EXPECT_EQ(r.raw, "");
    }
    expectCleanExit(*qir, 10s);
}

}  // namespace
