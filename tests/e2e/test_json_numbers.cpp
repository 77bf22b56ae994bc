// Numbers, memory and body framing as a client of the running service sees
// them: every number literal comes back from the echo plug-in with its exact
// (integer) or correctly rounded (double) value, inputs that once crashed or
// corrupted the service are answered, a huge body is refused within bounded
// memory that is given back, and a body shorter than its Content-Length is
// input that ended early.
#include "tests/e2e/harness.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

using namespace qir_e2e;

namespace {

constexpr int kSyntaxError = 5;  // gSOAP's SOAP_SYNTAX_ERROR
constexpr int kTooLarge = 20;    // gSOAP's SOAP_EOM
constexpr int kEndedEarly = -1;  // gSOAP's SOAP_EOF

class JsonRequests : public EchoQirTest {};

std::string request(const std::string& literal) {
    return R"({"funcname":"echo","x":)" + literal + "}";
}

// The text of "x" in an echo answer to request(...).
std::optional<std::string> echoedNumber(const HttpResponse& r) {
    const std::string head = R"({"funcname":"echo","x":)";
    if (r.statusCode() != 200 || r.body.rfind(head, 0) != 0 || r.body.back() != '}')
        return std::nullopt;
    return r.body.substr(head.size(), r.body.size() - head.size() - 1);
}

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

std::string repeat(size_t n, char c) {
    return std::string(n, c);
}

// A value of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long statusKb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

}  // namespace

// Doubles: the echoed text reads back (strtod) to exactly the double that
// strtod makes of the literal; integers: exactly their digits.
TEST_F(JsonRequests, TableOfLiteralsThroughEcho) {
    startWithEcho();
    const std::vector<std::string> doubles = {
        "0e71",
        "0e50",
        "0e-71",
        "0e308",
        "0e400",
        "-0e5",
        "0.0",
        "1.5",
        "0.1",
        "1e23",
        "4.9406564584124654e-324",  // smallest subnormal
        "5e-324",
        "2.4703282292062328e-324",
        "1e-330",
        "2.2250738585072011e-308",                                  // largest subnormal
        "1.00000000000000011102230246251565404236316680908203125",  // halfway: to even
        "9007199254740993.0",                                       // halfway between two doubles
        "9007199254740995e0",
        "1.7976931348623157e308",  // the largest double
        "1.7976931348623158e308",  // rounds down to it
        "-1.7976931348623157e308",
        "1.2345678901234567e16",  // 17 digits, an integer as a double
        "1.2345678901234567e-5",  // 17-digit mantissa
        "3." + repeat(99, '3'),   // 100-digit mantissa
        "1" + repeat(99, '7') + "e-150",
        "9223372036854775808",
        "-9223372036854775809",
        "18446744073709551615",
        "18446744073709551616",
        "1.0000000000000001e-333",
        "-1" + repeat(189, '2') + "e-480"};
    for (const std::string& lit : doubles) {
        SCOPED_TRACE(lit.substr(0, 60));
        HttpResponse r = postJson(port, request(lit));
        std::optional<std::string> text = echoedNumber(r);
        ASSERT_TRUE(text) << r.raw.substr(0, 300);
        const double want = std::strtod(lit.c_str(), nullptr);
        if (want == 0 && std::signbit(want)) {
            EXPECT_EQ(*text, "-0");
        } else {
            EXPECT_EQ(bits(std::strtod(text->c_str(), nullptr)), bits(want)) << *text;
        }
    }
    const std::vector<std::pair<std::string, std::string>> integers = {
        {"0", "0"},
        {"-0", "0"},
        {"42", "42"},
        {"9007199254740993", "9007199254740993"},
        {"12345678901234567", "12345678901234567"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-0.0", "-0"},  // a double -0, written -0
    };
    for (const auto& c : integers) {
        SCOPED_TRACE(c.first);
        expectOk(postJson(port, request(c.first)), request(c.second));
    }
    // Past the double range: refused as before, and the service goes on.
    for (const std::string& lit : {std::string("1e309"), std::string("-1.7976931348623159e308"),
                                   "1" + repeat(309, '0'), "-1" + repeat(189, '2') + "e152"}) {
        SCOPED_TRACE(lit.substr(0, 60));
        EXPECT_EQ(checkFault(postJson(port, request(lit))), kSyntaxError);
    }
    expectEchoServed(port);
}

// Inputs that once ended the service (SIGSEGV, RapidJSON assertion) or came
// back with garbage: each is answered, and the next request is served.
TEST_F(JsonRequests, FoundInputsAreAnsweredAndTheServiceGoesOn) {
    startWithEcho();
    struct Found {
        std::string literal;
        std::string answer;  // the echoed "x", or empty when refused
    };
    const std::vector<Found> found = {
        {"1.0000000000000001e-333", "0"},
        {"1.0000000000000001e-330", "0"},
        {"1.00000000000000012e-400", "0"},
        {"2.0000000000000001e-440", "0"},
        {"0e71", "0"},
        {"0e50", "0"},
        {"0e-71", "0"},
        {"0e308", "0"},
        {"-1" + repeat(189, '2') + "e153", ""},  // 190 digits near -1.2e342
    };
    for (const Found& f : found) {
        SCOPED_TRACE(f.literal.substr(0, 60));
        HttpResponse r = postJson(port, request(f.literal));
        if (f.answer.empty())
            EXPECT_EQ(checkFault(r), kSyntaxError);
        else
            expectOk(r, request(f.answer));
        expectEchoServed(port);
    }
    EXPECT_TRUE(qir->running());
}

// 60 MB of empty arrays (under the 64 MiB body limit) would take far more than
// max_request_memory: refused with code 20, peak memory raised by at most
// 512 MB, and within a second the service holds at most 64 MB more than before.
TEST_F(JsonRequests, HugeBodyOfEmptyArraysIsRefusedWithBoundedMemory) {
    startWithEcho();
    expectEchoServed(port);
    std::string body = R"({"funcname":"echo","x":[)";
    const size_t target = 60u * 1000u * 1000u;
    body.reserve(target + 16);
    body += "[]";
    while (body.size() < target)
        body += ",[]";
    body += "]}";
    const long rssBefore = statusKb(qir->pid(), "VmRSS");
    ASSERT_GT(rssBefore, 0);

    Connection c = Connection::open("127.0.0.1", port);
    ASSERT_TRUE(c.valid());
    c.sendAll(postRequest(body));  // the service may close before it has all of it
    HttpResponse r = c.readAll(30s);
    EXPECT_TRUE(r.closed) << r.error;
    EXPECT_NE(qir->waitForErrors("Error " + std::to_string(kTooLarge) + " fault", 10s),
              std::string::npos)
        << qir->errors();
    const long peak = statusKb(qir->pid(), "VmHWM");
    long rssAfter = 0;
    waitUntil(
        [&] {
            rssAfter = statusKb(qir->pid(), "VmRSS");
            return rssAfter - rssBefore <= 64 * 1024;
        },
        1s);
    std::cout << "memory (kB): before " << rssBefore << ", peak " << peak << " (+"
              << peak - rssBefore << "), after " << rssAfter << " (+" << rssAfter - rssBefore
              << ")\n";
    RecordProperty("rss_before_kb", std::to_string(rssBefore));
    RecordProperty("peak_kb", std::to_string(peak));
    RecordProperty("rss_after_kb", std::to_string(rssAfter));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's allocator keeps freed memory in quarantine: figures only.
#else
    EXPECT_LE(peak - rssBefore, 512 * 1024);
    EXPECT_LE(rssAfter - rssBefore, 64 * 1024);
#endif
    expectEchoServed(port);
}

// A small max_request_memory refuses a body that fits max_body_bytes; the
// same body passes with a larger one.
TEST_F(JsonRequests, MaxRequestMemoryFromTheConfiguration) {
    startWithEcho({{"max_request_memory", "1000000"}});
    std::string list = "[0";
    for (int i = 1; i < 100000; ++i)
        list += "," + std::to_string(i % 10);
    list += "]";
    EXPECT_EQ(checkFault(postJson(port, request(list))), kTooLarge);
    expectEchoServed(port);
    const std::string small = request("[1,2,3]");
    expectOk(postJson(port, small), small);
}

// A client sends less than its Content-Length (or chunks without the last
// one) and closes its side: the input ended early (-1), never an answer 200.
TEST_F(JsonRequests, BodyShorterThanItsFramingEndsEarly) {
    startWithEcho();
    const std::string body = R"({"funcname":"echo","taskid":"short"})";
    const std::vector<std::string> requests = {
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size() + 20) +
            "\r\n\r\n" + body,
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size() + 1) +
            "\r\n\r\n" + body,
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
            [&] {
                char size[16];
                std::snprintf(size, sizeof size, "%zx", body.size());
                return std::string(size);
            }() +
            "\r\n" + body + "\r\n",
    };
    for (const std::string& req : requests) {
        SCOPED_TRACE(req);
        Connection c = Connection::open("127.0.0.1", port);
        ASSERT_TRUE(c.valid());
        ASSERT_TRUE(c.sendAll(req));
        c.shutdownWrite();
        HttpResponse r = c.readAll(10s);
        EXPECT_EQ(checkFault(r), kEndedEarly) << r.raw;
        expectEchoServed(port);
    }
}
