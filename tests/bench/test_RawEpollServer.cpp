// The benchmark's reference server: it answers once the whole request is in
// (header block plus Content-Length), not before, and http_bench measures it
// with no allocation per request.
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qir_test::ChildProcess;
using qir_test::UniqueFd;

const std::string kBody = R"({"funcname":"echo","taskid":1})";
const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 30\r\n"
    "Connection: close\r\n\r\n" +
    kBody;

// raw_epoll_server on a free port, started with extra environment; ready
// once it has said that it listens.
class RawServer {
public:
    explicit RawServer(const qir_test::TempDir& dir,
                       std::vector<std::pair<std::string, std::string>> env = {})
        : m_port(qir_test::freeTcpPort()) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        UniqueFd readEnd(p[0]);
        UniqueFd writeEnd(p[1]);
        ChildProcess::Options o;
        o.argv = {QIR_RAW_EPOLL_SERVER,
                  "--port",
                  std::to_string(m_port),
                  "--workers",
                  "2",
                  "--body",
                  kBody};
        o.env = std::move(env);
        o.stdoutFd = writeEnd.fd();
        o.stderrFd = ::open((dir / "server.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        m_child = std::make_unique<ChildProcess>(o);
        ::close(o.stderrFd);
        writeEnd.reset();
        m_ready = readLine(readEnd.fd()).find("listening on") != std::string::npos;
    }

    int port() const { return m_port; }
    bool ready() const { return m_ready; }

private:
    // The first line the server prints, waiting at most ten seconds for it.
    static std::string readLine(int fd) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c;
        while (line.empty() || line.back() != '\n') {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p = {fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
                ::read(fd, &c, 1) != 1)
                break;
            line += c;
        }
        return line;
    }

    int m_port;
    std::unique_ptr<ChildProcess> m_child;
    bool m_ready = false;
};

// Sends the pieces one by one, then shuts the sending side; all the server
// answered until it closed.
std::string exchange(int port, const std::vector<std::string>& pieces) {
    UniqueFd s = qir_test::connectTo("127.0.0.1", port);
    EXPECT_TRUE(s.valid());
    for (const std::string& piece : pieces)
        EXPECT_EQ(::send(s.fd(), piece.data(), piece.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(piece.size()));
    ::shutdown(s.fd(), SHUT_WR);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s.fd(), buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "the receive timed out or failed";
    return answer;
}

TEST(RawEpollServer, AnswersOnceTheHeaderBlockAndItsContentLengthAreIn) {
    qir_test::TempDir dir;
    RawServer server(dir);
    ASSERT_TRUE(server.ready());
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"in one piece", {head + kBody}, kAnswer},
        {"in pieces",
         {"POST / HTTP/1.1\r\nHost: x\r\nContent-Le", "ngth: 30\r\n\r", "\n{\"func",
          kBody.substr(6)},
         kAnswer},
        {"the field name in lower case",
         {"POST / HTTP/1.1\r\ncontent-length: 30\r\n\r\n" + kBody},
         kAnswer},
        {"no body", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, kAnswer},
        // The peer stops sending before the body is complete: no answer.
        {"a body cut short", {head + kBody.substr(0, 10)}, ""},
        {"a header block cut short", {"POST / HTTP/1.1\r\nHost: x\r\n"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(server.port(), c.pieces), c.answer);
    }
}

TEST(RawEpollServer, HttpBenchCountsNoAllocationPerRequest) {
    qir_test::TempDir dir;
    const std::string counts = dir / "counts";
    RawServer server(dir, {{"QIR_ALLOC_COUNTS", counts}, {"LD_PRELOAD", QIR_ALLOC_COUNT_LIB}});
    ASSERT_TRUE(server.ready());
    // One client: one connection at a time, so the server's connection slots
    // are all made by the first request.
    const std::string out = dir / "bench.txt";
    for (const char* requests : {"20", "500"}) {
        std::remove(out.c_str());
        ChildProcess::Options o;
        o.argv = {QIR_HTTP_BENCH,   "--port", std::to_string(server.port()), "--requests", requests,
                  "--alloc-counts", counts};
        o.outputFile = out;
        ChildProcess bench(o);
        const auto status = bench.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(ChildProcess::exitCode(*status), 0) << qir_test::readFile(out);
    }
    const std::string line = qir_test::readFile(out);
    EXPECT_NE(line.find("requests=500 errors=0 "), std::string::npos) << line;
    EXPECT_NE(line.find(" allocs=0 allocs_per_req=0.00 frees_per_req=0.00\n"), std::string::npos)
        << line;
}

}  // namespace
