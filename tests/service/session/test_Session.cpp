// A session in-process: one request read from a string-backed gSOAP context,
// checked and dispatched through a host the test controls, and the answer's
// bytes as the client would receive them.
#include "service/session/Session.h"
#include "service/session/SoapTransport.h"
#include "service/net/GatheredRequest.h"
#include "service/net/RequestScanner.h"

#include "tests/support/LoopbackPair.h"
#include "tests/support/SoapPtr.h"

#include <gtest/gtest.h>

#include <qir/plugin.h>

#include <stdsoap2.h>

#include <dirent.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qir_test::SoapPtr;

// A host that records what the session asks of it.
class TestHost : public SessionHost {
public:
    std::function<int(value, value*)> onDispatch = [](value, value*) { return -7004; };
    bool allowStop = false;
    int givenBack = 0;
    int stopRequests = 0;
    int dispatched = 0;

    // Contexts are freed when given back, unless the test keeps them.
    bool keepContexts = false;
    void giveBack(struct soap* connection) override {
        ++givenBack;
        if (!keepContexts) {
            soap_free(connection);
        }
    }
    bool stopAllowed(const struct soap*) const override { return allowStop; }
    void requestStop() override { ++stopRequests; }
    int dispatch(value request, value* result) override {
        ++dispatched;
        return onDispatch(request, result);
    }
};

struct Answer {
    std::string statusLine;
    std::string body;
    std::string bytes;
};

// Serves the bytes of a request through one session of host, on ctx or on a
// context of its own.
Answer serveRequest(TestHost& host, const std::string& request, struct soap* ctx = nullptr) {
    std::istringstream in(request);
    std::ostringstream out;
    if (ctx == nullptr) {
        ctx = soap_new1(SOAP_C_UTFSTRING);
    }
    // gSOAP counts an answer's Content-Length itself only on sockets: store it.
    ctx->omode = (ctx->omode & ~SOAP_IO) | SOAP_IO_STORE;
    ctx->is = &in;
    ctx->os = &out;
    {
        Session session(host, ctx);
        session.active();
    }
    Answer answer;
    answer.bytes = out.str();
    const size_t lineEnd = answer.bytes.find("\r\n");
    const size_t headerEnd = answer.bytes.find("\r\n\r\n");
    if (lineEnd != std::string::npos && headerEnd != std::string::npos) {
        answer.statusLine = answer.bytes.substr(0, lineEnd);
        answer.body = answer.bytes.substr(headerEnd + 4);
    }
    return answer;
}

// Serves body, sent as an HTTP POST, through one session of host.
Answer serve(TestHost& host, const std::string& body) {
    return serveRequest(host,
                        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The fault object; the fault string is "Error <code>" unless gSOAP has its own text.
std::string faultBody(const std::string& taskid, const std::string& funcname, int code,
                      const std::string& faultString = "") {
    const std::string n = std::to_string(code);
    const std::string text = faultString.empty() ? "Error " + n : faultString;
    return "{\"taskid\":\"" + taskid + "\",\"funcname\":\"" + funcname + "\",\"code\":" + n +
           ",\"data\":\"\",\"msg\":\"Error " + n + " fault  [no subcode]\\n\\\"" + text +
           "\\\"\\nDetail: [no detail]\\n\"}";
}

TEST(Session, AnswersWithThePluginsResult) {
    TestHost host;
    host.onDispatch = [](value request, value* result) {
        const value& req = request;
        (*result)["got"] = static_cast<std::string>(req["funcname"]);
        (*result)["n"] = 2;
        return 0;
    };
    const Answer a = serve(host, R"({"funcname":"hello","taskid":5})");
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(a.bytes.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos)
        << a.bytes;
    EXPECT_EQ(a.body, R"({"got":"hello","n":2})");
    EXPECT_EQ(host.dispatched, 1);
    EXPECT_EQ(host.givenBack, 1);
}

// A context serves one answer after another in the memory it keeps: a small
// answer after a large one is exactly its own.
TEST(Session, AnswersOnOneContextAreEachTheirOwn) {
    TestHost host;
    host.keepContexts = true;
    host.onDispatch = [](value request, value* result) {
        const value& req = request;
        (*result)["text"] = std::string(static_cast<int>(req["n"]), 'x');
        return 0;
    };
    SoapPtr ctx(soap_new1(SOAP_C_UTFSTRING));
    auto body = [](int n) { return R"({"funcname":"f","n":)" + std::to_string(n) + "}"; };
    auto post = [](const std::string& b) {
        return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    };
    for (const int n : {100000, 3, 5000, 0}) {
        const Answer a = serveRequest(host, post(body(n)), ctx.get());
        EXPECT_EQ(a.body, R"({"text":")" + std::string(n, 'x') + "\"}") << n;
        EXPECT_NE(a.bytes.find("Content-Length: " + std::to_string(a.body.size()) + "\r\n"),
                  std::string::npos)
            << n;
    }
}

TEST(Session, RefusedRequestsGetTheirFault) {
    const struct {
        const char* body;
        int dispatchCode;  // what the plug-ins answer; 1: throw
        std::string fault;
        int dispatched;
    } cases[] = {
        {"[1,2]", 0, faultBody("null", "null", -7002), 0},
        {R"({"taskid":3})", 0, faultBody("3", "null", -7007), 0},
        {R"({"funcname":"nobody","taskid":12})", -7004, faultBody("12", "nobody", -7004), 1},
        {R"({"funcname":"fails","taskid":"t"})", -7008, faultBody("t", "fails", -7008), 1},
        {R"({"funcname":"throws","taskid":1})", 1, faultBody("1", "throws", -7001), 1},
    };
    for (const auto& c : cases) {
        TestHost host;
        const int code = c.dispatchCode;
        host.onDispatch = [code](value, value*) -> int {
            if (code == 1) {
                throw std::runtime_error("plug-in failure");
            }
            return code;
        };
        const Answer a = serve(host, c.body);
        EXPECT_EQ(a.statusLine, "HTTP/1.1 500 Internal Server Error") << c.body;
        EXPECT_EQ(a.body, c.fault) << c.body;
        EXPECT_EQ(host.dispatched, c.dispatched) << c.body;
        EXPECT_EQ(host.givenBack, 1) << c.body;
    }
}

TEST(Session, StopRequestFollowsTheHostsPolicy) {
    for (const char* name : {"stopQIR", "exitQIR"}) {
        TestHost refused;
        const Answer no = serve(refused, std::string(R"({"funcname":")") + name + "\"}");
        EXPECT_EQ(no.statusLine, "HTTP/1.1 403 Forbidden") << name;
        EXPECT_EQ(no.body, faultBody("null", name, 403, "Error 403: HTTP 403 Forbidden")) << name;
        EXPECT_EQ(refused.stopRequests, 0);

        TestHost allowed;
        allowed.allowStop = true;
        const Answer yes = serve(allowed, std::string(R"({"funcname":")") + name + "\"}");
        // The stop ends the service: nothing is written back.
        EXPECT_EQ(yes.bytes, "") << name;
        EXPECT_EQ(allowed.stopRequests, 1) << name;
        EXPECT_EQ(allowed.dispatched, 0) << name;
        EXPECT_EQ(allowed.givenBack, 1) << name;
    }
}

// A session ends reading a plain body without gSOAP's walk over its id table,
// which is sound only while reading JSON leaves that table empty, whatever
// the members are called; a chunked body ends through gSOAP's own steps.
TEST(Session, PlainAndChunkedBodiesEndTheirReading) {
    const std::string body =
        R"({"funcname":"f","id":"_1","href":"#_1","ref":"_1",)"
        R"("list":[{"id":"_2"},[1,2.5,"x"],null,true],"nested":{"href":"#_2"}})";
    std::istringstream in("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
    struct soap* ctx = soap_new1(SOAP_C_UTFSTRING);
    ctx->is = &in;
    {
        value request(ctx);
        ASSERT_EQ(soap_begin_recv(ctx), SOAP_OK);
        ASSERT_EQ(json_recv(ctx, request), SOAP_OK);
        for (size_t i = 0; i < SOAP_IDHASH; ++i) {
            ASSERT_EQ(ctx->iht[i], nullptr) << "id table bucket " << i;
        }
    }
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);

    TestHost host;
    host.onDispatch = [](value request, value* result) {
        const value& req = request;
        (*result)["list"] = static_cast<int>(req["list"].size());
        return 0;
    };
    const Answer chunked =
        serveRequest(host,
                     "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "10\r\n{\"funcname\":\"f\",\r\nd\r\n\"list\":[1,2]}\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.statusLine, "HTTP/1.1 200 OK") << chunked.bytes;
    EXPECT_EQ(chunked.body, R"({"list":2})");
    const Answer plain = serve(host, body);
    EXPECT_EQ(plain.statusLine, "HTTP/1.1 200 OK") << plain.bytes;
    EXPECT_EQ(plain.body, R"({"list":4})");
    EXPECT_EQ(host.givenBack, 2);
}

// What a client receives, and what the plug-ins were given, when a worker
// serves the bytes as a gathered connection (over a real loopback socket),
// with the framing the scanner gave them; withPlainBody false drops the
// scanner's plain body, so that gSOAP parses the whole request.
struct Served {
    std::string answer;
    std::string dispatched;  // the request the plug-ins were offered, as JSON text
    unsigned long long plainLength = 0;
};

Served serveGathered(const std::string& bytes, bool withPlainBody) {
    const unsigned long long kMaxBody = 4096;
    Served served;
    qir_test::LoopbackPair pair;
    struct soap* ctx = soap_new1(SOAP_C_UTFSTRING);
    ctx->imode |= SOAP_IO_KEEPALIVE;
    ctx->omode |= SOAP_IO_KEEPALIVE;
    qir_json_set_limits(ctx, kMaxBody, 16);
    GatheredRequest request(pair.server.release(), pair.peer, pair.peerLength);
    request.bytes = bytes;
    RequestScanner scanner(kMaxBody);
    if (scanner.scan(request.bytes) != RequestScanner::Complete) {
        request.frame(scanner.begin(), std::string::npos);
        request.endInput(0);
    } else {
        request.frame(scanner.begin(), scanner.end(),
                      withPlainBody ? scanner.plainBody() : std::string::npos);
        if (scanner.refusalCode() != 0) {
            request.refuse(scanner.refusalCode(), scanner.refusalReason());
        }
    }
    TestHost host;
    host.onDispatch = [&served](value request, value* result) {
        std::ostringstream text;
        text << request;
        served.dispatched = text.str();
        (*result)["got"] = served.dispatched;
        return 0;
    };
    {
        SoapTransport transport(request, ctx);
        served.plainLength = transport.plainLength();
        Session session(host, ctx, &request.caller, transport.plainLength());
        session.active();
    }
    char buf[65536];
    for (ssize_t n; (n = ::recv(pair.client.fd(), buf, sizeof(buf), 0)) > 0;) {
        served.answer.append(buf, static_cast<size_t>(n));
    }
    return served;
}

// The requests of the framing fuzz target's corpus (without the byte that
// seeds its split).
std::vector<std::string> framingCorpus() {
    std::vector<std::string> inputs;
    DIR* dir = ::opendir(QIR_FRAMING_CORPUS);
    if (dir == nullptr) {
        return inputs;
    }
    while (const struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(std::string(QIR_FRAMING_CORPUS) + "/" + entry->d_name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (text.str().size() > 1) {
            inputs.push_back(text.str().substr(1));
        }
    }
    ::closedir(dir);
    return inputs;
}

// A request whose body is read alone is answered byte for byte as when gSOAP
// parses its whole header block, and its plug-ins get the same request: over
// requests that vary what the scanner lets through, and the framing corpus.
TEST(Session, PlainBodyIsServedAsGsoapServesTheWholeRequest) {
    const std::string json = R"({"funcname":"f","taskid":7,"n":[1,2.5e3,-0],"s":"\u00e9x"})";
    auto post = [](const std::string& head, const std::string& body) {
        return "POST /qir?x=1 HTTP/1.1\r\n" + head +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const struct {
        std::string bytes;
        bool plain;  // the scanner lets the body be read alone
    } cases[] = {
        {post("Host: localhost\r\nContent-Type: application/json\r\n", json), true},
        {post("host: a\r\nACCEPT-encoding: gzip, deflate\r\nConnection: close\r\n"
              "Origin: http://page.example\r\nAuthorization: Bearer t\r\n"
              "User-Agent: x\r\nAccess-Control-Request-Private-Network: true\r\n",
              json),
         true},
        {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", true},
        {"\r\nPOST / HTTP/1.1\r\nContent-Length:  5 \r\n\r\n [ ] ", true},
        {post("Content-Type: text/plain; action=\"urn:x\"\r\n", json), true},
        // Faults of the body itself.
        {post("", "{\"funcname\":"), true},
        {post("", "{\"a\":1} trailing"), true},
        {post("", "\xef\xbb\xbf{\"funcname\":\"f\"}"), true},
        {post("", "{\"s\":\"\xff\xfe\"}"), true},
        {post("", "[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]"), true},
        {post("", "\"just a string\""), true},
        {post("", std::string(1, '\0') + "{}"), true},
        // What gSOAP's parse acts on keeps the whole request its own.
        {post("SOAPAction: \"x\"\r\n", json), false},
        {post("X-Forwarded-For: 10.0.0.1\r\n", json), false},
        {post("Host: " + std::string(300, 'h') + "\r\n", json), false},
        {"POST /" + std::string(600, 'p') + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false},
        {"POST http://a/ HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false},
        {"POST / HTTP/1.1\r\n\r\n{\"a\":1}", false},
        {"GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", false},
        {post("", std::string(5000, ' ')), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 100));
        const Served plain = serveGathered(c.bytes, true);
        EXPECT_EQ(plain.plainLength > 0, c.plain);
        const Served whole = serveGathered(c.bytes, false);
        EXPECT_EQ(whole.plainLength, 0u);
        EXPECT_NE(whole.answer, "");
        EXPECT_EQ(plain.answer, whole.answer);
        EXPECT_EQ(plain.dispatched, whole.dispatched);
    }
    const std::vector<std::string> corpus = framingCorpus();
    ASSERT_FALSE(corpus.empty()) << "no corpus in " << QIR_FRAMING_CORPUS;
    size_t plainOnes = 0;
    for (const std::string& input : corpus) {
        SCOPED_TRACE(input.substr(0, 100));
        const Served plain = serveGathered(input, true);
        const Served whole = serveGathered(input, false);
        plainOnes += plain.plainLength > 0 ? 1 : 0;
        EXPECT_EQ(plain.answer, whole.answer);
        EXPECT_EQ(plain.dispatched, whole.dispatched);
    }
    EXPECT_GT(plainOnes, 0u) << "no request of the corpus was read as a plain body";
}

// A fault's string and detail are cut to 4 KiB in its text (which goes to the
// log, to standard error and into the answer), with the full length noted and
// no UTF-8 sequence split; short ones stay whole.
TEST(Session, FaultTextCutsLongDetail) {
    struct soap* ctx = soap_new();
    const std::string detail = "\xc3\xa9" + std::string(5000, 'd');
    soap_set_sender_error(ctx, "Bad Request", detail.c_str(), 400);
    const std::string text = getSoapError(ctx);
    EXPECT_LT(text.size(), 4096u + 200u);
    EXPECT_NE(text.find("\nDetail: \xc3\xa9"
                        "dd"),
              std::string::npos)
        << text.substr(0, 80);
    EXPECT_NE(text.find("... [cut: 5002 bytes in all]\n"), std::string::npos);
    const std::string odd = std::string(4095, 'o') + "\xc3\xa9" + "tail";
    soap_set_sender_error(ctx, "Bad Request", odd.c_str(), 400);
    const std::string cut = getSoapError(ctx);
    EXPECT_NE(cut.find(std::string(4095, 'o') + "... [cut: 4101 bytes in all]"), std::string::npos)
        << "a UTF-8 sequence was split";
    soap_set_sender_error(ctx, "Bad Request", "short", 400);
    EXPECT_EQ(getSoapError(ctx),
              "Error 400 fault at sender [no subcode]\n\"Bad Request\"\nDetail: short\n");
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);
}

TEST(SoapErrorText, ServiceCodesHaveNoFaultCodeAndNoSubcode) {
    SoapPtr ctx(soap_new1(SOAP_C_UTFSTRING));
    ctx->error = -7004;
    EXPECT_EQ(getSoapError(ctx.get()),
              "Error -7004 fault  [no subcode]\n\"Error -7004\"\nDetail: [no detail]\n");
}

TEST(SoapErrorText, AGetRequestCarriesGsoapsNumber) {
    SoapPtr ctx(soap_new1(SOAP_C_UTFSTRING));
    ctx->error = SOAP_GET_METHOD;
    const std::string text = getSoapError(ctx.get());
    EXPECT_EQ(text.rfind("Error 15 fault ", 0), 0u) << text;
    EXPECT_NE(text.find("\nDetail: "), std::string::npos) << text;
}

}  // namespace
