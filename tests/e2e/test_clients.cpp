// The service as client authors meet it: Python's http.client and curl, the
// clients most callers use, read every fault answer (status, content type and
// the fault object with its code), and one http.client connection object
// serves many requests because every answer says the connection closes.
#include "tests/e2e/harness.h"
#include "tests/support/ChildProcess.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace qir_e2e;

namespace {

// SetUp configures this value as access_token and sentHeaders sends it, so a case that names no
// credential of its own passes the token check and can reach the fault it is about.
const std::string kToken = "cl13nt-t0ken";
const char* const kAllowed = "http://127.0.0.1:8000";
// The limit has to sit between two bodies of the table. The deeply nested one is 23 + 3000 + 1 =
// 3024 bytes and must stay below it to get code 50, while the padded one is 26 + 4000 + 2 = 4028
// bytes and must exceed it to get 413.
const size_t kMaxBody = 4000;

// A list of pairs instead of a map, because some cases send the same header name twice and the
// order has to be kept.
typedef std::vector<std::pair<std::string, std::string>> Headers;

// One request as a client sends it, and the fault it gets.
struct ClientCase {
    const char* name;
    std::string method;
    Headers headers;  // besides Authorization (the token, unless given) and Content-Length
    std::string body;
    // The HTTP status and the fault object's code are checked separately, since they need not
    // agree: a top-level array gives status 500 with code -7002.
    int status;
    int code;
    bool curl;     // curl can send it as it stands
    bool chunked;  // the body is chunks, sent as they are, without a length
};

// Lets header values and bodies with arbitrary bytes travel inside the JSON case file. The bytes
// FF FE become "fffe", and the Python script turns them back with bytes.fromhex.
std::string hex(const std::string& bytes) {
    std::string out;
    char buf[3];
    // The loop variable must be unsigned: where char is signed, byte 0xFF would be widened to a
    // negative int and print as more than two digits.
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// The comparison is case-sensitive, so the case table has to spell header names exactly as
// sentHeaders asks for them.
bool hasHeader(const Headers& headers, const std::string& name) {
    for (const auto& h : headers) {
        if (h.first == name)
            return true;
    }
    return false;
}

// The headers sent: the token unless the case sends an Authorization or
// Proxy-Authorization of its own (or none, as "none"), and a length for a body.
Headers sentHeaders(const ClientCase& c) {
    Headers headers;
    if (!hasHeader(c.headers, "Authorization") && !hasHeader(c.headers, "Proxy-Authorization"))
        headers.emplace_back("Authorization", "Bearer " + kToken);
    // A "none" entry is dropped only here, after the check above has seen its name. The default
    // token is therefore held back too, and the request goes out without the header.
    for (const auto& h : c.headers) {
        if (h.second != "none")
            headers.push_back(h);
    }
    // An empty POST still gets "Content-Length: 0", while GET, DELETE and FETCH get no length at
    // all.
    const bool bodyMethod = c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
    if (!c.chunked && bodyMethod)
        headers.emplace_back("Content-Length", std::to_string(c.body.size()));
    return headers;
}

// Every bracket is closed, so the text is well-formed JSON and its depth of 1500 arrays is the
// only reason to refuse it.
std::string deepBody() {
    return R"({"funcname":"echo","x":)" + std::string(1500, '[') + std::string(1500, ']') + "}";
}

// Both fault tests walk this table. Each entry aims at one fault and keeps the rest acceptable:
// the two Authorization headers, for example, both carry the right token, so only the repetition
// can be refused.
std::vector<ClientCase> faultCases() {
    // This text is 30 bytes long, and the chunk extension case writes that length by hand as "1e".
    // Changing the text means changing that chunk size, or the case would test broken framing
    // instead.
    const std::string echo = R"({"funcname":"echo","taskid":1})";
    const std::string chunkedHeader = "Transfer-Encoding";
    return {
        {"body that is no JSON", "POST", {}, "hello", 400, 5, true, false},
        {"empty body", "POST", {}, "", 400, 14, true, false},
        {"invalid UTF-8",
         "POST",
         {},
         "{\"funcname\":\"echo\",\"s\":\"\xff\xfe\"}",
         400,
         48,
         true,
         false},
        {"nested too deep", "POST", {}, deepBody(), 400, 50, false, false},
        {"body over max_body_bytes",
         "POST",
         {},
         R"({"funcname":"echo","pad":")" + std::string(kMaxBody, 'x') + "\"}",
         413,
         20,
         true,
         false},
        {"content encoding", "POST", {{"Content-Encoding", "gzip"}}, echo, 415, 31, true, false},
        {"transfer coding", "POST", {{chunkedHeader, "gzip"}}, echo, 415, 415, false, true},
        {"GET", "GET", {}, "", 405, 15, true, false},
        {"PUT", "PUT", {}, echo, 405, 16, true, false},
        {"PATCH", "PATCH", {}, echo, 405, 17, true, false},
        {"DELETE", "DELETE", {}, "", 405, 18, true, false},
        {"unknown method", "FETCH", {}, "", 405, 405, true, false},
        {"chunk extension with byte 0xFF",
         "POST",
         {{chunkedHeader, "chunked"}},
         "1e;\xff\r\n" + echo + "\r\n0\r\n\r\n",
         400,
         400,
         false,
         true},
        {"top-level array", "POST", {}, "[1,2]", 500, -7002, true, false},
        {"no funcname", "POST", {}, R"({"taskid":1})", 500, -7007, true, false},
        {"no plug-in takes it", "POST", {}, R"({"funcname":"nobody"})", 500, -7004, true, false},
        {"foreign origin",
         "POST",
         {{"Origin", "http://evil.example"}},
         echo,
         403,
         -7010,
         true,
         false},
        {"no token", "POST", {{"Authorization", "none"}}, echo, 401, -7011, true, false},
        {"wrong token",
         "POST",
         {{"Authorization", "Bearer not-" + kToken}},
         echo,
         401,
         -7011,
         true,
         false},
        {"token as Proxy-Authorization",
         "POST",
         {{"Proxy-Authorization", "Bearer " + kToken}},
         echo,
         401,
         -7011,
         true,
         false},
        {"two Origin headers",
         "POST",
         {{"Origin", "http://evil.example"}, {"Origin", kAllowed}},
         echo,
         400,
         400,
         false,
         false},
        {"two Authorization headers",
         "POST",
         {{"Authorization", "Bearer " + kToken}, {"Authorization", "Bearer " + kToken}},
         echo,
         400,
         400,
         false,
         false},
    };
}

// Sends each case through Python's http.client, one connection each, and
// prints what the client read as JSON: status, reason, headers, body.
const char* const kPythonClient = R"PY(
import http.client, json, sys
cases = json.load(open(sys.argv[1]))
port = int(sys.argv[2])
out = []
for case in cases:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.putrequest(case["method"], "/", skip_accept_encoding=True)
        for name, value in case["headers"]:
            conn.putheader(name, bytes.fromhex(value))
        conn.endheaders()
        body = bytes.fromhex(case["body"])
        if body:
            conn.send(body)
        r = conn.getresponse()
        data = r.read()
        out.append({"status": r.status, "reason": r.reason,
                    "type": r.getheader("Content-Type", ""),
                    "connection": r.getheader("Connection", ""),
                    "allow": r.getheader("Allow", ""), "body": data.decode("latin-1")})
    except Exception as e:
        out.append({"error": repr(e)})
    finally:
        conn.close()
print(json.dumps(out))
)PY";

// One connection object for many requests: http.client opens a new
// connection whenever the answer before said it closes.
const char* const kPythonReuse = R"PY(
import http.client, json, sys
port, count, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
answered, errors = 0, []
for i in range(count):
    body = json.dumps({"funcname": "echo", "taskid": i})
    try:
        conn.request("POST", "/", body, {"Authorization": "Bearer " + token,
                                         "Content-Type": "application/json"})
        r = conn.getresponse()
        if r.status == 200 and json.loads(r.read()) == {"funcname": "echo", "taskid": i}:
            answered += 1
        else:
            errors.append("%d: status %d" % (i, r.status))
    except Exception as e:
        errors.append("%d: %r" % (i, e))
print(answered)
print("\n".join(errors[:5]))
)PY";

class StandardClients : public QirTest {
protected:
    // Stays null when the start fails, which TearDown has to allow for.
    std::unique_ptr<QirProcess> qir;

    void SetUp() override {
        box.addExamplePlugin("echo");
        // The case table depends on these settings: the token for the 401 answers, the allowed
        // origin for the 403 and the size limit for the 413.
        qir = startQir({{"access_token", kToken},
                        {"allowed_origins", std::string("\"") + kAllowed + "\""},
                        {"max_body_bytes", std::to_string(kMaxBody)}});
        ASSERT_TRUE(qir);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the process may not
        // exist here.
        if (qir)
            stopViaConsole(*qir);
    }

    // Runs a program to its end; its exit code, its output in `output`.
    int run(const std::vector<std::string>& argv, std::string& output) {
        const std::string path = box.root() + "/client-output.txt";
        // Every run in a test shares this path. Removing the file first keeps a program that
        // writes nothing from being judged by the output of the one before.
        std::remove(path.c_str());
        qir_test::ChildProcess::Options o;
        o.argv = argv;
        o.outputFile = path;
        qir_test::ChildProcess child(o);
        const auto status = child.wait(120s);
        // Read before the time-out check, so the caller can still show what a program printed
        // before it hung.
        output = readFile(path);
        if (!status) {
            ADD_FAILURE() << argv[0] << " did not end";
            return -1;
        }
        // A program that ended without an exit code yields -1, as a time-out does, and so matches
        // neither the 0 nor the 22 the tests expect.
        return qir_test::ChildProcess::exitCode(*status).value_or(-1);
    }
};

// The fault object's "code", or nothing.
std::optional<long long> faultCode(const std::string& body) {
    rapidjson::Document doc;
    doc.Parse(body.c_str(), body.size());
    // The order of the checks matters: RapidJSON asserts when HasMember is called on a non-object
    // or a missing member is indexed. An empty result never equals an expected code, so an
    // unreadable body fails the comparison.
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("code") || !doc["code"].IsInt64())
        return std::nullopt;
    return doc["code"].GetInt64();
}

TEST_F(StandardClients, PythonReadsEveryFault) {
    const std::vector<ClientCase> cases = faultCases();
    std::string spec = "[";
    for (const ClientCase& c : cases) {
        spec += spec.size() > 1 ? "," : "";
        // Method and header names go in unescaped, so they must not contain quotes or backslashes;
        // only values and bodies are hex-coded.
        spec += "{\"method\":\"" + c.method + "\",\"headers\":[";
        bool first = true;
        for (const auto& h : sentHeaders(c)) {
            spec +=
                (first ? "" : ",") + std::string("[\"") + h.first + "\",\"" + hex(h.second) + "\"]";
            first = false;
        }
        spec += "],\"body\":\"" + hex(c.body) + "\"}";
    }
    spec += "]";
    writeFile(box.root() + "/cases.json", spec);
    writeFile(box.root() + "/client.py", kPythonClient);
    std::string output;
    // The script catches each request's exception and records it, so a non-zero exit means the
    // script itself failed and there is no list to compare.
    ASSERT_EQ(run({"python3", box.root() + "/client.py", box.root() + "/cases.json",
                   std::to_string(port)},
                  output),
              0)
        << output;
    rapidjson::Document read;
    read.Parse(output.c_str(), output.size());
    // Answers are matched to cases by position, which only holds if there is exactly one for each.
    ASSERT_TRUE(!read.HasParseError() && read.IsArray() && read.Size() == cases.size()) << output;
    for (size_t i = 0; i < cases.size(); ++i) {
        const ClientCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& r = read[static_cast<rapidjson::SizeType>(i)];
        // An entry with "error" has none of the fields read below, so the test has to stop here.
        ASSERT_FALSE(r.HasMember("error")) << r["error"].GetString();
        EXPECT_EQ(r["status"].GetInt(), c.status);
        EXPECT_STRNE(r["reason"].GetString(), "");
        EXPECT_STREQ(r["type"].GetString(), "application/json; charset=utf-8");
        EXPECT_STREQ(r["connection"].GetString(), "close");
        // The script reports a missing header as an empty string, so this also checks that answers
        // other than 405 carry no Allow.
        EXPECT_STREQ(r["allow"].GetString(), c.status == 405 ? "POST, OPTIONS" : "");
        EXPECT_EQ(faultCode(r["body"].GetString()), std::optional<long long>(c.code))
            << r["body"].GetString();
    }
    // After all the faults, the same service process must still answer a valid request.
    expectEchoServed(port, "Authorization: Bearer " + kToken + "\r\n");
}

// curl --fail-with-body: exit status 22 for an error status, and the fault
// object printed all the same.
TEST_F(StandardClients, CurlReadsEveryFault) {
    for (const ClientCase& c : faultCases()) {
        if (!c.curl)
            continue;
        SCOPED_TRACE(c.name);
        const std::string bodyFile = box.root() + "/body.bin";
        const std::string answerFile = box.root() + "/answer.bin";
        writeFile(bodyFile, c.body);
        // Without this, a curl run that wrote no body would be checked against the answer to the
        // previous case.
        std::remove(answerFile.c_str());
        // The body goes to the answer file through -o, which leaves the -w status line in the
        // captured output.
        std::vector<std::string> argv = {
            "curl",     "-sS",    "--fail-with-body",
            "-X",       c.method, "-o",
            answerFile, "-w",     "\nstatus=%{http_code} type=%{content_type}\n"};
        for (const auto& h : sentHeaders(c)) {
            // curl works out the length from the body file itself.
            if (h.first != "Content-Length")
                argv.insert(argv.end(), {"-H", h.first + ": " + h.second});
        }
        // --data-binary sends the file's bytes unchanged, and the empty "Expect:" stops curl from
        // adding that header and waiting for an interim answer before a larger body.
        if (c.method == "POST" || c.method == "PUT" || c.method == "PATCH")
            argv.insert(argv.end(), {"--data-binary", "@" + bodyFile, "-H", "Expect:"});
        argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
        std::string output;
        EXPECT_EQ(run(argv, output), 22) << output;
        EXPECT_NE(output.find("status=" + std::to_string(c.status) +
                              " type=application/json; charset=utf-8\n"),
                  std::string::npos)
            << output;
        const std::string answer = readFile(answerFile);
        EXPECT_EQ(faultCode(answer), std::optional<long long>(c.code)) << answer;
    }
}

TEST_F(StandardClients, OneHttpClientConnectionServesManyRequests) {
    writeFile(box.root() + "/reuse.py", kPythonReuse);
    std::string output;
    // Exit code 0 only shows that the script ran through, as failed requests are collected and not
    // raised. The count checked below decides the test.
    ASSERT_EQ(
        run({"python3", box.root() + "/reuse.py", std::to_string(port), "200", kToken}, output), 0)
        << output;
    // The first line is the number of correct echoes; up to five error texts follow it and appear
    // in the failure message.
    EXPECT_EQ(output.substr(0, output.find('\n')), "200") << output;
}

}  // namespace
