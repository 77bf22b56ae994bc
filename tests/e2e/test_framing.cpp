// Where a request ends, over real sockets: requests that the gathering loop
// and gSOAP's reader used to frame differently neither hold a worker nor wait
// for a time-out, no request is served twice, an announced body cannot make
// the service allocate, log or echo more than its limit, and the header
// block's limit is the same for one write or many.
#include "tests/e2e/harness.h"

#include <sys/socket.h>

#include <string>
#include <vector>

namespace qir_e2e {
namespace {

using namespace std::string_literals;

class Framing : public EchoQirTest {
protected:
    long peakMemoryKb() { return peakResidentKb(qir->pid()); }

    // Answered within the limit: its response, or a failure.
    HttpResponse answeredWithin(Connection& c, std::chrono::milliseconds limit) {
        HttpResponse r = c.readAll(limit);
        EXPECT_TRUE(r.closed) << "no answer within " << limit.count() << " ms: " << r.error;
        return r;
    }

    // An echo request is answered in under a second.
    void expectProbeAnsweredAtOnce() {
        const std::string req = R"({"funcname":"echo","taskid":"probe"})";
        const auto start = Clock::now();
        HttpResponse r = postJson(port, req);
        EXPECT_LT(Clock::now() - start, 1s) << "the probe waited for a worker";
        expectOk(r, req);
    }
};

const std::string kEcho = R"({"funcname":"echo","taskid":"x"})";  // 32 bytes

std::string withLength(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The kinds of request for which the scanner judged the request complete while
// gSOAP read on from the live socket. With two workers, six connections of a
// kind that each held one stopped the service for 60 s. Each is answered at
// once now (its status here), the one that is no request yet is gathered
// without a worker (status 0), and a probe is answered meanwhile.
TEST_F(Framing, NoKindOfRequestHoldsAWorker) {
    startWithEcho({{"rw_thread_count", "2"}, {"max_body_bytes", "1000"}});
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Kind {
        const char* name;
        std::string bytes;
        int status;
    } kinds[] = {
        {"GET with a body", "GET / HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 405},
        {"OPTIONS with chunks", "OPTIONS * HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
        {"blank lines before the request line", "\r\n\r\n" + withLength(kEcho), 200},
        {"only line ends", "\n\n", 0},
        {"number in the request line (POST)", "POST 100 / HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
         400},
        {"number in the request line (GET)", "GET 200 / HTTP/1.1\r\n\r\n", 400},
        {"bare JSON body", kEcho + "\n", 400},
        {"quoted length", "POST / HTTP/1.1\r\nContent-Length: \"10\"\r\n\r\n", 400},
        {"control byte in a value",
         "POST / HTTP/1.1\r\nContent-Length: 1\x01"
         "0\r\n\r\n",
         400},
        {"folded length", "POST / HTTP/1.1\r\nContent-Length:\r\n 10\r\n\r\n", 400},
        {"space before the colon", "POST / HTTP/1.1\r\nContent-Length : 2\r\n\r\n", 400},
        {"underscore for a dash", "POST / HTTP/1.1\r\nTransfer_Encoding: chunked\r\n\r\n", 400},
        {"quoted chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: \"chunked\"\r\n\r\n", 400},
        {"line end where a chunk size is due", chunked + "\r\n", 400},
        {"negative chunk size", chunked + "-5\r\n", 400},
        {"chunk over the body limit", chunked + "100000\r\n", 413},
        {"chunk-size line of 4,100 bytes", chunked + "5;" + std::string(4098, 'e'), 400},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::vector<Connection> held;
        for (int i = 0; i < 6; ++i) {
            held.push_back(Connection::open("127.0.0.1", port));
            ASSERT_TRUE(held.back().valid());
            ASSERT_TRUE(held.back().sendAll(kind.bytes));
        }
        expectProbeAnsweredAtOnce();
        for (Connection& c : held) {
            if (kind.status == 0) {
                EXPECT_FALSE(c.readAll(200ms).closed) << "answered before it was a request";
                continue;
            }
            HttpResponse r = answeredWithin(c, 3s);
            EXPECT_EQ(r.statusCode(), kind.status) << r.raw;
        }
    }
}

// Requests that gSOAP read as complete while the scanner waited for more are
// refused at once with the framing fault, never after a time-out.
TEST_F(Framing, CompleteButOddRequestsAreRefusedAtOnce) {
    startWithEcho();
    const std::string echo19 = R"({"funcname":"echo"})";
    struct Case {
        const char* name;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"underscore for a dash", "POST / HTTP/1.1\r\nContent_Length: 19\r\n\r\n" + echo19,
         "header name that gSOAP reads as Content-Length"},
        {"folded chunks",
         "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n13\r\n" + echo19 +
             "\r\n0\r\n\r\n",
         "malformed Transfer-Encoding"},
        {"NUL in a header line",
         "POST / HTTP/1.1\r\nContent-Length: 19\r\n\0X: y\r\n\r\n"s + echo19,
         "control byte in a header line"},
        // gSOAP's reader took 0xFF there for the end of its input (and served
        // 0xFE and 0x80): a chunk extension holds tokens and quoted strings.
        {"chunk extension 0xFF",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n13;\xff\r\n" + echo19 +
             "\r\n0\r\n\r\n",
         "byte that is no ASCII in a chunk extension"},
        {"chunk extension 0xFE",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n13;a=\"\xfe\"\r\n" + echo19 +
             "\r\n0\r\n\r\n",
         "byte that is no ASCII in a chunk extension"},
        {"chunk extension 0x80",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n13;\x80\r\n" + echo19 +
             "\r\n0\r\n\r\n",
         "byte that is no ASCII in a chunk extension"},
        {"chunk extension that is no token",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n13;a@b\r\n" + echo19 +
             "\r\n0\r\n\r\n",
         "malformed chunk extension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(conn.valid());
        ASSERT_TRUE(conn.sendAll(c.bytes));
        HttpResponse r = answeredWithin(conn, 3s);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
        expectFault(r, 400,
                    faultBody("null", "null", 400,
                              "Error 400 fault at sender [no subcode]\n\"Bad Request\"\n"
                              "Detail: " +
                                  c.reason + "\n"));
    }
    expectEchoServed(port);
}

// A request line with a number where gSOAP looks for a status once made it
// read the next request on the connection as the answer to an interim one:
// the second request was dispatched. Now the first is refused and the second
// never read.
TEST_F(Framing, BytesAfterARequestAreNeverARequest) {
    startWithEcho();
    const std::string second = R"({"funcname":"echo","taskid":"second"})";
    for (const std::string first : {"POST 100 / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                                    "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}) {
        SCOPED_TRACE(first);
        Connection conn = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(conn.valid());
        ASSERT_TRUE(conn.sendAll(first + withLength(second)));
        HttpResponse r = answeredWithin(conn, 3s);
        EXPECT_TRUE(checkFault(r)) << r.raw;
        EXPECT_EQ(r.raw.find("\"second\""), std::string::npos) << "the second request was served";
    }
    expectEchoServed(port);
}

// A status number in the request line made gSOAP read the whole announced body
// as fault detail, past max_body_bytes, and write it to the log, to standard
// output and standard error. 300 MB sent of a gigabyte announced now raise the
// service's peak memory by less than 200 MB and its output by less than 8 MB.
TEST_F(Framing, AnnouncedBodyCannotBlowUpMemoryOrOutput) {
    startWithEcho();
    expectEchoServed(port);
    const long before = peakMemoryKb();
    ASSERT_GT(before, 0);
    const size_t outputBefore = qir->output().size() + qir->errors().size();
    for (const char* status : {"404", "302", "201"}) {
        SCOPED_TRACE(status);
        Connection conn = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(conn.valid());
        ASSERT_TRUE(conn.sendAll(std::string("POST ") + status +
                                 " / HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n"));
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 300 && conn.sendAll(block); ++i) {
        }
        HttpResponse r = conn.readAll(10s);
        EXPECT_TRUE(r.closed) << r.error;
    }
    expectEchoServed(port);
    EXPECT_LT(peakMemoryKb() - before, 200 * 1024);
    EXPECT_LT(qir->output().size() + qir->errors().size() - outputBefore, size_t(8) << 20);
    EXPECT_LT(readFile(box.logFilePath()).size(), size_t(8) << 20);
}

// 100 headers of 1 KB: 70 KB first and the rest once a gathering loop has the
// connection are served like the same bytes in one write; a block over the
// 1 MiB limit gets the same fault either way.
TEST_F(Framing, HeaderLimitIsTheSameForOneWriteOrMany) {
    startWithEcho({{"rw_thread_count", "1"}});  // see expectHandedToAGatherer
    std::string headers;
    for (int i = 0; i < 100; ++i) {
        headers += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
    }
    std::string over;
    while (over.size() <= (1u << 20)) {
        over += "X-Pad: " + std::string(7000, 'p') + "\r\n";
    }
    auto request = [](const std::string& extra) {
        return "POST / HTTP/1.1\r\nHost: x\r\n" + extra +
               "Content-Length: " + std::to_string(kEcho.size()) + "\r\n\r\n" + kEcho;
    };
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "one write");
        for (const bool tooLarge : {false, true}) {
            const std::string bytes = request(tooLarge ? over : headers);
            Connection conn = Connection::open("127.0.0.1", port);
            ASSERT_TRUE(conn.valid());
            if (split) {
                ASSERT_TRUE(conn.sendAll(bytes.substr(0, 70 * 1024)));
                expectHandedToAGatherer(port);
                conn.sendAll(bytes.substr(70 * 1024));
            } else {
                conn.sendAll(bytes);
            }
            HttpResponse r = answeredWithin(conn, 10s);
            if (!tooLarge) {
                expectOk(r, kEcho);
            } else {
                EXPECT_EQ(r.statusCode(), 431) << r.statusLine;
                expectFault(r, 431,
                            faultBody("null", "null", 431,
                                      "Error 431 fault at sender [no subcode]\n\"Request "
                                      "Header Fields Too Large\"\nDetail: header block over the "
                                      "header limit\n"));
            }
        }
    }
}

// A POST without Content-Length whose body is already malformed gets its
// syntax fault at once, while the client keeps the connection open; a whole
// value is served at once, with or without a line end after it.
TEST_F(Framing, BodyWithoutLengthEndsWithItsJson) {
    startWithEcho();
    struct Case {
        const char* name;
        std::string body;
        bool ok;
    } cases[] = {
        {"malformed", R"({"funcname" "echo"})", false},
        {"not JSON at all", "hello", false},
        {"a whole value and a line end", kEcho + "\r\n", true},
        {"a whole value alone", kEcho, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(conn.valid());
        ASSERT_TRUE(conn.sendAll("POST / HTTP/1.1\r\nHost: x\r\n\r\n" + c.body));
        HttpResponse r = answeredWithin(conn, 3s);
        if (c.ok) {
            expectOk(r, kEcho);
        } else {
            const auto code = checkFault(r);
            ASSERT_TRUE(code) << r.raw;
            EXPECT_NE(*code, -1) << "an early-end fault instead of the syntax fault";
        }
    }
}

}  // namespace
}  // namespace qir_e2e
