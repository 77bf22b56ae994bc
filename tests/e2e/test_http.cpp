// The HTTP/JSON request protocol as a client sees it, with the echo plug-in:
// successful answers, fault objects for every kind of bad input, and that the
// service goes on serving after each of them.
#include "tests/e2e/harness.h"

using namespace qir_e2e;

namespace {

class Http : public EchoQirTest {};

// A request object with strings, escapes, numbers, nesting, and what the
// service writes back for it (compact, escapes decoded, 17-digit doubles).
const std::string kRichRequest =
    "{ \"funcname\" : \"echo\", \"taskid\": 1, \"params\": {\"s\": \"tab\\tand \xc3\xa9\", "
    "\"u\": \"\\u00e9\\u0001\\/\\\"\\\\\", \"n\": -12, \"big\": 9007199254740993, \"d\": 2.5, "
    "\"d2\": 0.1, \"b\": [true, false, null], \"o\": {}, \"a\": []}}";
const std::string kRichAnswer =
    "{\"funcname\":\"echo\",\"taskid\":1,\"params\":{\"s\":\"tab\\tand \xc3\xa9\","
    "\"u\":\"\xc3\xa9\\u0001/\\\"\\\\\",\"n\":-12,\"big\":9007199254740993,\"d\":2.5,"
    "\"d2\":0.10000000000000001,\"b\":[true,false,null],\"o\":{},\"a\":[]}}";

}  // namespace

// The service closes the connection after one answer, and every answer says
// so, whatever the request asked for.
TEST_F(Http, EchoRoundTripHeadersAndConnectionHandling) {
    startWithEcho();
    struct Case {
        std::string version, headers;
    } cases[] = {{"HTTP/1.1", ""},
                 {"HTTP/1.1", "Connection: close\r\n"},
                 {"HTTP/1.1", "Connection: keep-alive\r\n"},
                 {"HTTP/1.0", ""},
                 {"HTTP/1.0", "Connection: keep-alive\r\n"},
                 {"HTTP/1.1", "Content-Type: text/plain\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " " + c.headers);
        expectOk(httpExchange(port, postRequest(kRichRequest, c.headers, c.version)), kRichAnswer,
                 "close");
    }
}

// A second request on the same connection is never read.
TEST_F(Http, SecondRequestOnKeepAliveConnectionIsNotRead) {
    startWithEcho();
    const std::string first = R"({"funcname":"echo","taskid":"first"})";
    const std::string second = R"({"funcname":"echo","taskid":"second"})";
    HttpResponse r =
        httpExchange(port, postRequest(first, "Connection: keep-alive\r\n") + postRequest(second));
    expectOk(r, first);
    EXPECT_EQ(r.raw.find("second"), std::string::npos);
    expectEchoServed(port);
}

struct FaultCase {
    const char* name;
    std::string body;
    int code;
    std::string taskid, funcname;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpFaults : public Http, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HttpFaults, FaultObjectThenNextRequestServed) {
    startWithEcho();
    const FaultCase& c = GetParam();
    expectFault(postJson(port, c.body), c.code,
                faultBody(c.taskid, c.funcname, c.code,
                          faultMessage(c.code, "Error " + std::to_string(c.code))));
    expectEchoServed(port);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, HttpFaults,
    ::testing::Values(
        FaultCase{"NoPluginTakesIt", R"({"funcname":"nope","taskid":12})", -7004, "12", "nope"},
        FaultCase{"TopLevelArray", "[1,2]", -7002, "null", "null"},
        FaultCase{"TopLevelString", "\"echo\"", -7002, "null", "null"},
        FaultCase{"TopLevelNumber", "42", -7002, "null", "null"},
        FaultCase{"TopLevelNull", "null", -7002, "null", "null"},
        FaultCase{"NoFuncname", R"({"taskid":5})", -7007, "5", "null"},
        FaultCase{"FuncnameOtherCase", R"({"FuncName":"echo","taskid":"t"})", -7007, "t", "null"},
        FaultCase{"NumericFuncnameObjectTaskid", R"({"funcname":5,"taskid":{"a":1}})", -7004, "",
                  "5"},
        FaultCase{"BoolTaskid", R"({"funcname":"Echo","taskid":true})", -7004, "true", "Echo"},
        FaultCase{"DoubleTaskid", R"({"funcname":"x","taskid":-3.5})", -7004, "-3.5", "x"},
        FaultCase{"StopInOtherCaseGoesToPlugins", R"({"funcname":"StopQIR","taskid":1})", -7004,
                  "1", "StopQIR"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies that are no JSON text: a fault with the JSON reader's gSOAP error
// number (never one of the service's own codes), with the status line carrying
// that number.
TEST_F(Http, BodyThatIsNotJson) {
    startWithEcho();
    for (const std::string body :
         {"hello", "{", "", "{\"funcname\":\"echo\",}", "{\"funcname\" \"echo\"}", "[1,2",
          "{\"funcname\":\"echo\",\"x\":tru}", "\"unterminated"}) {
        SCOPED_TRACE("body: " + body);
        auto code = checkFault(postJson(port, body));
        ASSERT_TRUE(code);
        EXPECT_NE(*code, 0);
        for (int own : {-7001, -7002, -7004, -7007, -7008, -7098})
            EXPECT_NE(*code, own);
        expectEchoServed(port);
    }
}

// Methods other than POST: gSOAP's numbers in the fault, 405 and the methods
// the service takes in the answer.
TEST_F(Http, OtherMethods) {
    startWithEcho();
    struct Case {
        std::string request, statusLine;
        int code;
        std::string faultString;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", 15,
         "HTTP GET method not implemented"},
        {"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 405 Method Not Allowed", 16, "HTTP PUT method not implemented"},
        {"PATCH / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
         "HTTP/1.1 405 Method Not Allowed", 17, "HTTP PATCH method not implemented"},
        {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", 18,
         "HTTP DELETE method not implemented"},
        {"FOO / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", 405,
         "Error 405: HTTP 405 Method Not Allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        HttpResponse r = httpExchange(port, c.request);
        EXPECT_EQ(r.statusLine, c.statusLine);
        EXPECT_EQ(r.header("Allow"), "POST, OPTIONS");
        expectFault(r, c.code,
                    faultBody("null", "null", c.code, faultMessage(c.code, c.faultString)));
        expectEchoServed(port);
    }
}

// HEAD and OPTIONS are answered by gSOAP itself; that answer reaches the
// client, saying that the connection closes, and nothing else is written on
// the connection.
TEST_F(Http, HeadAndOptionsGetOnlyTheLibraryAnswer) {
    startWithEcho();
    const std::string libraryAnswer =
        "HTTP/1.1 200 OK\r\nServer: gSOAP/2.8\r\nX-Frame-Options: SAMEORIGIN\r\n"
        "Content-Type: text/xml; charset=utf-8\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    for (const std::string method : {"HEAD", "OPTIONS"}) {
        SCOPED_TRACE(method);
        HttpResponse r = httpExchange(port, method + " / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(r.closed) << r.error;
        EXPECT_EQ(r.raw, libraryAnswer);
        expectEchoServed(port);
    }
}

TEST_F(Http, BodyLargerThanMaxBodyBytes) {
    startWithEcho({{"max_body_bytes", "1000"}});
    auto padded = [](size_t size) {
        std::string head = R"({"funcname":"echo","pad":")";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    {
        SCOPED_TRACE("announced and sent");
        auto code = checkFault(postJson(port, padded(5000)));
        ASSERT_TRUE(code);
        EXPECT_NE(*code, 0);
        expectEchoServed(port);
    }
    {
        // Refused on the announced length: the service must not wait for a
        // body it will not take.
        SCOPED_TRACE("announced only");
        Connection c = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(c.valid());
        ASSERT_TRUE(c.sendAll("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000000\r\n\r\n" +
                              padded(500)));
        HttpResponse r = c.readAll(15s);
        auto code = checkFault(r);
        ASSERT_TRUE(code);
        EXPECT_NE(*code, 0);
        expectEchoServed(port);
    }
    const std::string fits = padded(900);
    expectOk(postJson(port, fits), fits);
}

TEST_F(Http, NestingDeeperThanMaxJsonDepth) {
    startWithEcho({{"max_json_depth", "10"}});
    auto nested = [](int depth) {
        return R"({"funcname":"echo","x":)" + std::string(depth, '[') + std::string(depth, ']') +
               "}";
    };
    const std::string shallow = nested(5);
    expectOk(postJson(port, shallow), shallow);
    for (int depth : {30, 200000}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        auto code = checkFault(postJson(port, nested(depth)));
        ASSERT_TRUE(code);
        EXPECT_NE(*code, 0);
        expectEchoServed(port);
    }
}

// Deep nesting under the default bound is refused too, without harm.
TEST_F(Http, VeryDeepNestingWithDefaultBound) {
    startWithEcho();
    for (const std::string open : {"[", "{\"a\":"}) {
        std::string body = R"({"funcname":"echo","x":)";
        for (int i = 0; i < 100000; ++i)
            body += open;
        auto code = checkFault(postJson(port, body));
        ASSERT_TRUE(code);
        EXPECT_NE(*code, 0);
        expectEchoServed(port);
    }
}

// Bytes that are no UTF-8 inside strings: either refused with a fault or
// passed through byte for byte; never harmful.
TEST_F(Http, InvalidUtf8InStrings) {
    startWithEcho();
    for (const std::string bad : {"\xff\xfe", "\xc3", "a\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"}) {
        const std::string body = "{\"funcname\":\"echo\",\"s\":\"" + bad + "\"}";
        HttpResponse r = postJson(port, body);
        ASSERT_TRUE(r.parsed) << r.error;
        if (r.statusCode() == 200) {
            expectOk(r, body);
        } else {
            EXPECT_TRUE(checkFault(r));
        }
        expectEchoServed(port);
    }
}

// Clients that give up early: the service survives each and serves the next.
TEST_F(Http, ClientsThatCloseEarly) {
    startWithEcho();
    const std::string full = postRequest(R"({"funcname":"echo","taskid":"x"})");
    struct Case {
        const char* name;
        std::string sent;
        bool reset;
    } cases[] = {{"connect then close", "", false},
                 {"connect then reset", "", true},
                 {"half a request line", "POST / HT", false},
                 {"headers without end", "POST / HTTP/1.1\r\nHost: x\r\nContent-Len", false},
                 {"half the body", full.substr(0, full.size() - 10), false},
                 {"half the body, reset", full.substr(0, full.size() - 10), true},
                 {"whole request, reset before the answer", full, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(conn.valid());
        ASSERT_TRUE(conn.sendAll(c.sent));
        if (c.reset)
            conn.abort();
        else
            conn.close();
        expectEchoServed(port);
    }
    // A large answer to a client that is already gone.
    std::string big = R"({"funcname":"echo","s":")" + std::string(4 << 20, 'y') + "\"}";
    {
        Connection conn = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(conn.valid());
        ASSERT_TRUE(conn.sendAll(postRequest(big)));
        conn.abort();
    }
    expectEchoServed(port);
    EXPECT_TRUE(qir->running());
}

// Content-Length larger than the body, then the client stops sending: input
// that ends early gives fault -1 (gSOAP's text names the connection's time-outs).
TEST_F(Http, TruncatedBody) {
    startWithEcho();
    Connection conn = Connection::open("127.0.0.1", port);
    ASSERT_TRUE(conn.valid());
    ASSERT_TRUE(conn.sendAll("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"fun"));
    conn.shutdownWrite();
    expectFault(conn.readAll(), -1,
                faultBody("null", "null", -1,
                          faultMessage(-1,
                                       "End of file or no input: message transfer interrupted or "
                                       "timed out (60 sec max transfer time) (60 sec max recv "
                                       "delay) (60 sec max send delay)")));
    expectEchoServed(port);
}

// Each failed request puts its fault text on standard error.
TEST_F(Http, FaultTextOnStandardError) {
    startWithEcho();
    postJson(port, R"({"funcname":"nope","taskid":12})");
    EXPECT_NE(qir->waitForErrors(faultMessage(-7004, "Error -7004"), 5s), std::string::npos)
        << "standard error:\n"
        << qir->errors();
}
