// Who may make the service act: web pages of other origins are refused
// (requests, preflights and the stop request alike), an allowed origin gets
// its CORS answer, and a configured access token is required of every
// request. Requests without an Origin header are answered as always.

#include "tests/e2e/harness.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qir_e2e;

namespace {

const char* const kAllowed = "http://127.0.0.1:8000";
// Fault code in the body of a 403 refusal; the code after it belongs to the 401 refusals. The
// tests compare whole bodies, so a changed code fails them.
const int kForeignOrigin = -7010;
const int kNoAccessToken = -7011;

// Gives one complete header line with its line end, so results can be joined to further header
// lines. It does not add the blank line that ends the request head.
std::string withOrigin(const std::string& origin) {
    return "Origin: " + origin + "\r\n";
}

// Each line in extraHeaders has to bring its own CRLF. The last CRLF added here is the blank line
// that ends the head; without a line end in extraHeaders it would only finish that header and the
// request would stay incomplete.
std::string preflight(const std::string& origin, const std::string& extraHeaders = "") {
    return "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
           "\r\nAccess-Control-Request-Method: POST\r\n"
           "Access-Control-Request-Headers: content-type\r\n" +
           extraHeaders + "\r\n";
}

// No header of the answer speaks of CORS.
void expectNoCors(const HttpResponse& r) {
    // rfind with position 0 can match only at the start of the name, so the result is 0 for a name
    // with this prefix and npos for others.
    for (const auto& h : r.headers) {
        EXPECT_NE(h.first.rfind("Access-Control-", 0), 0u) << h.first << ": " << h.second;
    }
}

// A refusal: its status, the fault object with its code, nothing else.
void expectRefused(const HttpResponse& r, const std::string& status, int code) {
    // A failed ASSERT leaves only this helper, not the calling test, so the caller's next checks
    // still run.
    ASSERT_TRUE(r.parsed) << r.raw;
    EXPECT_EQ(r.statusLine, status);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Connection"), "close");
    // Task id and function name are both null even when the request carried them: a refused
    // {"funcname":"echo","taskid":1} gets neither back.
    EXPECT_EQ(r.body,
              faultBody("null", "null", code, faultMessage(code, "Error " + std::to_string(code))));
}

// Runs one service per test with a recording plug-in, so a test can tell a request that was
// refused early from one that reached the plug-ins.
class Origins : public QirTest {
protected:
    // Owned by the test and stopped in TearDown while it is set. A test that ends the service
    // itself has to reset it.
    std::unique_ptr<QirProcess> qir;
    std::string record;

    // The recorder first, then echo: every request a plug-in saw is recorded.
    void start(std::vector<std::pair<std::string, std::string>> config) {
        // The path has to be set before the service starts, because it is handed over in the
        // environment there and requestsSeen() reads the same file later.
        record = box.root() + "/record.txt";
        box.addPluginsInLoadOrder({{"test", "recorder"}, {"example", "echo"}});
        qir = startQir(config, StartOptions{{}, "", {{"QIR_E2E_RECORD", record}}});
        ASSERT_TRUE(qir);
    }
    // The test framework calls this after a failed assertion as well, so a service that was
    // started is also stopped when a test ends early.
    void TearDown() override {
        if (qir)
            stopViaConsole(*qir);
    }
    // Filters the record for request lines. The recorder also writes "message" and "check" lines,
    // for example at "init", and these must not be counted as requests.
    std::vector<std::string> requestsSeen() const {
        std::vector<std::string> out;
        for (const auto& l : recordedLines(record)) {
            if (l.rfind("request ", 0) == 0)
                out.push_back(l);
        }
        return out;
    }
    // Reads the log file anew on each call, so it can be used while the service is still running
    // and shows what has been written up to then.
    std::vector<std::string> logged() const { return lines(readFile(box.logFilePath())); }
};

TEST_F(Origins, ForeignOriginsAreRefusedAndCannotStopTheService) {
    start({{"allowed_origins", std::string("\"") + kAllowed + "\""}});
    // Besides a plain foreign site, the list has the opaque origin "null", the service's own
    // address and port, another scheme and host, and the allowed origin in different case. The
    // service's own address gets no exception.
    const std::vector<std::string> foreign = {"http://evil.example", "null",
                                              "http://127.0.0.1:" + std::to_string(port),
                                              "https://localhost", "HTTP://127.0.0.1:8000"};
    for (const std::string& origin : foreign) {
        SCOPED_TRACE(origin);
        // The request itself is one that echo would answer, so only the Origin header can be the
        // reason for the refusal.
        HttpResponse echo = postJson(port, R"({"funcname":"echo","taskid":1})", withOrigin(origin));
        expectRefused(echo, "HTTP/1.1 403 Forbidden", kForeignOrigin);
        expectNoCors(echo);
        HttpResponse stop = postJson(port, R"({"funcname":"stopQIR"})", withOrigin(origin));
        expectRefused(stop, "HTTP/1.1 403 Forbidden", kForeignOrigin);
        expectNoCors(stop);
        // A form's text/plain body and the other methods fare no better.
        HttpResponse form = postJson(port, R"({"funcname":"echo","x":"=1"})",
                                     withOrigin(origin) + "Content-Type: text/plain\r\n");
        expectRefused(form, "HTTP/1.1 403 Forbidden", kForeignOrigin);
        // The OPTIONS request here has no Access-Control-Request-Method, unlike the real preflight
        // below. HEAD goes through the same helper, so its refusal is expected to carry the fault
        // body too.
        for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
            HttpResponse other =
                httpExchange(port, std::string(method) + " / HTTP/1.1\r\nHost: x\r\n" +
                                       withOrigin(origin) + "\r\n");
            expectRefused(other, "HTTP/1.1 403 Forbidden", kForeignOrigin);
        }
        HttpResponse pre = httpExchange(port, preflight(origin));
        expectRefused(pre, "HTTP/1.1 403 Forbidden", kForeignOrigin);
        expectNoCors(pre);
        // Shows that the stop request above had no effect. If the process were gone, the remaining
        // origins would only add misleading failures, so the test ends here.
        ASSERT_TRUE(qir->running());
        expectEchoServed(port);
    }
    // Five origins give five rounds, and each round ends with one echo request that is served. A
    // larger count would mean that a refused request was dispatched.
    EXPECT_EQ(requestsSeen().size(), foreign.size()) << "only the probes may reach a plug-in";
    // One warning per refusal, naming the origin and the peer.
    const auto log = logged();
    // The text stops before the peer's port, which differs from connection to connection.
    const std::string line =
        "LLWarnings\t:Refused a request from the web origin http://evil.example (peer 127.0.0.1:";
    // The first origin sends seven requests: echo, stop, the form, three other methods and the
    // preflight, 1 + 1 + 1 + 3 + 1 = 7.
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [&](const std::string& l) { return l.find(line) != std::string::npos; }),
        7);
}

TEST_F(Origins, AnAllowedOriginGetsItsCorsAnswer) {
    // Two origins separated by a comma and a space, the second with a trailing slash. The slash
    // must not hinder the match, since browsers send an Origin without one, and the answer below
    // repeats the origin without it.
    start({{"allowed_origins", std::string("\"https://app.example, ") + kAllowed + "/\""}});
    HttpResponse r = postJson(port, R"({"funcname":"echo","taskid":1})", withOrigin(kAllowed));
    ASSERT_TRUE(r.parsed) << r.raw;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, R"({"funcname":"echo","taskid":1})");
    // The answer names the one origin that asked, not the configured list, because this header can
    // hold only a single origin.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kAllowed);
    // The answer depends on the Origin header, so a cache has to keep the answers for different
    // origins apart.
    EXPECT_EQ(r.header("Vary"), "Origin");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "");

    // A fault to an allowed origin is readable by its page too.
    HttpResponse fault =
        postJson(port, R"({"funcname":"nope"})", withOrigin("https://app.example"));
    EXPECT_EQ(fault.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(fault.header("Access-Control-Allow-Origin"), "https://app.example");

    // Both rounds send the same preflight except for the private network line, so the matching
    // answer header has to depend on that line alone.
    for (bool privateNetwork : {false, true}) {
        SCOPED_TRACE(privateNetwork);
        HttpResponse pre = httpExchange(
            port,
            preflight(kAllowed,
                      privateNetwork ? "Access-Control-Request-Private-Network: true\r\n" : ""));
        ASSERT_TRUE(pre.parsed) << pre.raw;
        EXPECT_EQ(pre.statusLine, "HTTP/1.1 204 No Content");
        EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), kAllowed);
        EXPECT_EQ(pre.header("Vary"), "Origin");
        EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "POST, OPTIONS");
        // The preflight asked only for content-type. The answer still names Authorization, so the
        // list is not a copy of what was requested.
        EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
        EXPECT_FALSE(pre.header("Access-Control-Max-Age").empty());
        EXPECT_EQ(pre.header("Access-Control-Allow-Private-Network"), privateNetwork ? "true" : "");
        EXPECT_EQ(pre.header("Access-Control-Allow-Credentials"), "");
        EXPECT_TRUE(pre.body.empty());
    }
    // The echo request and the "nope" request reached the plug-ins; the two preflights were
    // answered before the dispatch.
    EXPECT_EQ(requestsSeen().size(), 2u);
}

TEST_F(Origins, CredentialsAreAllowedOnlyWhenConfigured) {
    // The same allowed origin as in the test above, with one more setting, so the credentials
    // header can be traced to allow_credentials.
    start(
        {{"allowed_origins", std::string("\"") + kAllowed + "\""}, {"allow_credentials", "true"}});
    HttpResponse r = postJson(port, R"({"funcname":"echo"})", withOrigin(kAllowed));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
}

TEST_F(Origins, StarAllowsEveryOriginButNullAndSaysSo) {
    start({{"allowed_origins", "*"}});
    HttpResponse r =
        postJson(port, R"({"funcname":"echo"})", withOrigin("http://anything.example:81"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    // Even with the star, the answer repeats the asking origin with its port instead of sending
    // "*".
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://anything.example:81");
    // Sandboxed pages and local files send "null", so it identifies no site; the star does not
    // cover it.
    expectRefused(postJson(port, R"({"funcname":"echo"})", withOrigin("null")),
                  "HTTP/1.1 403 Forbidden", kForeignOrigin);
    const auto log = logged();
    // The warning comes from the configuration, not from a request, and the log is read while the
    // service runs.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("LLWarnings\t:[Base] allowed_origins = * lets a web page of any origin") !=
               std::string::npos;
    })) << readFile(box.logFilePath());
}

TEST_F(Origins, TheAccessTokenIsRequiredAndNeverShown) {
    const std::string token = "t0ken-4c3f9a";
    start({{"access_token", token}});
    struct Case {
        const char* name;
        std::string headers;
    };
    const std::vector<Case> refused = {{"missing", ""},
                                       {"wrong", "Authorization: Bearer t0ken-4c3f9b\r\n"},
                                       {"prefix", "Authorization: Bearer t0ken\r\n"},
                                       {"longer", "Authorization: Bearer " + token + "x\r\n"},
                                       {"basic", "Authorization: Basic dXNlcjpwYXNz\r\n"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        HttpResponse r = postJson(port, R"({"funcname":"echo"})", c.headers);
        expectRefused(r, "HTTP/1.1 401 Unauthorized", kNoAccessToken);
        EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
        HttpResponse stop = postJson(port, R"({"funcname":"stopQIR"})", c.headers);
        expectRefused(stop, "HTTP/1.1 401 Unauthorized", kNoAccessToken);
        ASSERT_TRUE(qir->running());
    }
    EXPECT_TRUE(requestsSeen().empty());
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    HttpResponse ok = postJson(port, R"({"funcname":"echo","taskid":7})", bearer);
    EXPECT_EQ(ok.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(ok.body, R"({"funcname":"echo","taskid":7})");
    EXPECT_EQ(requestsSeen().size(), 1u);

    // With the token, the stop request is honoured; the token is nowhere in
    // the log or on the terminal.
    EXPECT_TRUE(postJson(port, R"({"funcname":"stopQIR"})", bearer).closed);
    expectCleanExit(*qir);
    const std::string log = readFile(box.logFilePath());
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(qir->output().find(token), std::string::npos);
    EXPECT_EQ(qir->errors().find(token), std::string::npos);
    EXPECT_NE(log.find("LLWarnings\t:Refused a request without the access token (peer 127.0.0.1:"),
              std::string::npos);
    // A token that came but is not the one says so, without its value.
    EXPECT_NE(log.find("LLWarnings\t:Refused a request with a wrong access token (peer 127.0.0.1:"),
              std::string::npos);
    EXPECT_EQ(log.find("t0ken-4c3f9b"), std::string::npos);
    qir.reset();
}

// A refused caller costs the service nothing of its body: eight connections
// that each announce 60 MB and go on sending get their 401 or 403 as soon as
// their header block is in, whether a worker or a gathering loop reads it,
// and the service's memory stays where it was.
// (Each used to be buffered whole before its refusal: 574 MB for eight.)
TEST_F(Origins, RefusedCallersAreAnsweredBeforeTheirBody) {
    // One worker, so that a test can see it hand a connection on.
    start({{"allowed_origins", std::string("\"") + kAllowed + "\""},
           {"access_token", "k3y"},
           {"rw_thread_count", "1"}});
    expectEchoServed(port, "Authorization: Bearer k3y\r\n");
    const long before = peakResidentKb(qir->pid());
    ASSERT_GT(before, 0);
    const size_t announced = 60u << 20;
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) {
        const bool foreign = i % 2 == 1;
        SCOPED_TRACE(foreign ? "foreign origin" : "no token");
        Connection c = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(c.valid());
        const std::string head =
            "POST / HTTP/1.1\r\nHost: x\r\n" +
            (foreign ? withOrigin("http://evil.example") : withOrigin(kAllowed)) +
            "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
        // The last four come in two pieces, so that a gathering loop, not the
        // worker that accepted them, reads the rest of their header block.
        if (i >= 4) {
            ASSERT_TRUE(c.sendAll(head.substr(0, 20)));
            expectHandedToAGatherer(port);
        }
        ASSERT_TRUE(c.sendAll(head.substr(i >= 4 ? 20 : 0)));
        const auto start = Clock::now();
        // The body follows as fast as the connection takes it, but for its last byte.
        size_t sent = 0;
        bool sending = true;
        std::string raw;
        bool closed = false;
        std::optional<Clock::duration> answered;
        while (!closed && Clock::now() - start < 5s) {
            bool progress = false;
            if (sending && sent < announced - 1) {
                const ssize_t n =
                    ::send(c.fd(), block.data(), std::min(block.size(), announced - 1 - sent),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                    progress = true;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    sending = false;  // the service has closed the connection
                }
            }
            struct pollfd p = {c.fd(), POLLIN, 0};
            if (::poll(&p, 1, progress ? 0 : 10) > 0) {
                char buf[4096];
                const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
                if (n > 0) {
                    raw.append(buf, static_cast<size_t>(n));
                } else {
                    closed = true;
                }
            }
            const HttpResponse r = parseResponse(raw);
            if (!answered && r.parsed &&
                r.body.size() == std::stoul("0" + r.header("Content-Length"))) {
                answered = Clock::now() - start;
            }
        }
        ASSERT_TRUE(answered) << "no answer; got: " << raw;
        EXPECT_LT(*answered, 100ms);
        const HttpResponse r = parseResponse(raw);
        if (foreign) {
            expectRefused(r, "HTTP/1.1 403 Forbidden", kForeignOrigin);
        } else {
            expectRefused(r, "HTTP/1.1 401 Unauthorized", kNoAccessToken);
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kAllowed);
        }
    }
    EXPECT_LT(peakResidentKb(qir->pid()) - before, 10 * 1024);
    EXPECT_EQ(requestsSeen().size(), 1u) << "only the first probe may reach a plug-in";
    expectEchoServed(port, "Authorization: Bearer k3y\r\n");
}

// "100 Continue" invites only a body that will be read: a caller without the
// token gets its 401, a body over max_body_bytes its 413, at once; an admitted
// caller whose body fits is invited, once.
TEST_F(Origins, ContinueOnlyForAnAdmittedCallerWhoseBodyFits) {
    start({{"access_token", "k3y"}, {"max_body_bytes", "1000"}});
    const std::string body = R"({"funcname":"echo","taskid":"c"})";
    struct Case {
        const char* name;
        std::string headers;
        size_t length;
        std::string first;  // how the answer begins
    } cases[] = {
        {"no token", "", body.size(), "HTTP/1.1 401 Unauthorized\r\n"},
        {"wrong token", "Authorization: Bearer k3y2\r\n", body.size(),
         "HTTP/1.1 401 Unauthorized\r\n"},
        {"body over the limit", "Authorization: Bearer k3y\r\n", 5000,
         "HTTP/1.1 413 Request Entity Too Large\r\n"},
        {"admitted", "Authorization: Bearer k3y\r\n", body.size(),
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(conn.valid());
        ASSERT_TRUE(conn.sendAll("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" +
                                 c.headers + "Content-Length: " + std::to_string(c.length) +
                                 "\r\n\r\n"));
        // The client waits for the interim answer before it sends its body.
        std::string got;
        const auto deadline = Clock::now() + 5s;
        while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
            struct pollfd p = {conn.fd(), POLLIN, 0};
            char buf[4096];
            if (::poll(&p, 1, 50) > 0) {
                const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                got.append(buf, static_cast<size_t>(n));
            }
        }
        if (got.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0)
            conn.sendAll(body);
        got += conn.readAll(5s).raw;
        EXPECT_EQ(got.substr(0, c.first.size()), c.first) << got;
    }
    EXPECT_EQ(requestsSeen().size(), 1u);
}

// Which of two Origin or Authorization headers would count is anybody's
// guess: such a request is refused and never dispatched. Only Authorization
// carries the token.
TEST_F(Origins, TwoOriginsOrTokensAreRefusedAndProxyAuthorizationIsNoToken) {
    start({{"allowed_origins", std::string("\"") + kAllowed + "\""}, {"access_token", "k3y"}});
    const std::string token = "Authorization: Bearer k3y\r\n";
    const struct {
        const char* name;
        std::string headers;
    } twice[] = {
        {"foreign, then allowed", withOrigin("http://evil.example") + withOrigin(kAllowed) + token},
        {"allowed, then foreign", withOrigin(kAllowed) + withOrigin("http://evil.example") + token},
        {"two tokens", token + "authorization: Bearer k3y\r\n"},
        {"a wrong token, then the token", "Authorization: Bearer no\r\n" + token},
    };
    for (const auto& c : twice) {
        SCOPED_TRACE(c.name);
        HttpResponse r = postJson(port, R"({"funcname":"echo"})", c.headers);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_TRUE(checkFault(r));
        expectNoCors(r);
    }
    expectRefused(postJson(port, R"({"funcname":"echo"})", "Proxy-Authorization: Bearer k3y\r\n"),
                  "HTTP/1.1 401 Unauthorized", kNoAccessToken);
    EXPECT_TRUE(requestsSeen().empty());
    EXPECT_EQ(postJson(port, R"({"funcname":"echo"})", token).statusLine, "HTTP/1.1 200 OK");
}

// A refused origin is quoted in the log and on the terminal with its control
// bytes (C1 ones too) and what is no UTF-8 escaped; the fault body is as ever.
TEST_F(Origins, ARefusedOriginIsLoggedEscaped) {
    start({{"allowed_origins", std::string("\"") + kAllowed + "\""}});
    const std::string origin =
        "http://evil\x9b"
        "2J\xff\xfe.example\xc2\x9b";
    expectRefused(postJson(port, R"({"funcname":"echo"})", withOrigin(origin)),
                  "HTTP/1.1 403 Forbidden", kForeignOrigin);
    stopViaConsole(*qir);
    const std::string line =
        "Refused a request from the web origin http://evil\\x9B2J\\xFF\\xFE.example\\xC2\\x9B "
        "(peer 127.0.0.1:";
    const std::string log = readFile(box.logFilePath());
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(qir->output().find(line), std::string::npos);
    for (const std::string raw : {"\x9b", "\xff", "\xfe"}) {
        EXPECT_EQ(log.find(raw), std::string::npos);
        EXPECT_EQ(qir->output().find(raw), std::string::npos);
    }
    qir.reset();
}

// HEAD, OPTIONS and an allowed page's preflight are answered, and that is no
// error: no LLError line, nothing on standard error.
TEST_F(Origins, AnsweredHeadOptionsAndPreflightsAreNoErrors) {
    start({{"allowed_origins", std::string("\"") + kAllowed + "\""}});
    for (const std::string& method : {std::string("HEAD"), std::string("OPTIONS")}) {
        for (const std::string& origin : {std::string(), withOrigin(kAllowed)}) {
            SCOPED_TRACE(method + " " + origin);
            HttpResponse r =
                httpExchange(port, method + " / HTTP/1.1\r\nHost: x\r\n" + origin + "\r\n");
            EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(r.header("Connection"), "close");
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin.empty() ? "" : kAllowed);
        }
    }
    HttpResponse pre = httpExchange(port, preflight(kAllowed));
    EXPECT_EQ(pre.statusLine, "HTTP/1.1 204 No Content");
    stopViaConsole(*qir);
    for (const std::string& l : logged()) {
        EXPECT_EQ(l.find("LLError"), std::string::npos) << l;
    }
    EXPECT_EQ(qir->errors(), "");
    qir.reset();
}

// The time a request logs is the worker's: with one worker, three requests
// that each take 1.5 s in the plug-in log 1.5 s each, not their wait.
TEST_F(QirTest, TimeCostStartsWhenAWorkerTakesTheRequest) {
    box.addTestPlugin("slow");
    // A single worker makes the three requests run one after another, so two of them have to wait.
    auto qir = startQir({{"rw_thread_count", "1"}});
    ASSERT_TRUE(qir);
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([this] {
            HttpResponse r = postJson(port, R"({"funcname":"slow","params":{"ms":1500}})");
            EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << r.raw;
        });
    }
    // All answers have to be in before the service is stopped, otherwise fewer than three costs
    // could be logged.
    for (auto& c : clients)
        c.join();
    stopViaConsole(*qir);
    std::vector<long> costs;
    for (const auto& l : lines(readFile(box.logFilePath()))) {
        auto m = logMessage(l);
        // The prefix is 18 characters long, so the number starts at index 18; stol ignores what
        // follows the digits.
        if (m && m->rfind("total time cost : ", 0) == 0)
            costs.push_back(std::stol(m->substr(18)));
    }
    ASSERT_EQ(costs.size(), 3u) << readFile(box.logFilePath());
    for (long ms : costs) {
        // The slow plug-in takes 1500 ms. With its wait counted, the second request would log
        // about 3000 ms and the third about 4500, both above the limit of 2900, which leaves 1400
        // ms for a slow machine.
        EXPECT_GE(ms, 1500);
        EXPECT_LT(ms, 2900) << "the wait for the worker is counted";
    }
}

}  // namespace
