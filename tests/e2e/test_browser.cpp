// What a web page can make the service do, tried in a real browser: headless
// Chromium opens a page served from another origin (127.0.0.2 or 127.0.0.3,
// standing in for any web site) whose script calls the service the ways a
// page can: a no-cors POST, a CORS read, a plain HTML form and the stop
// request. The page reports what it could read to its own server.

#include "tests/e2e/harness.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qir_e2e;

namespace {

// The browser: the CHROMIUM environment variable, else chromium on PATH.
std::string findChromium() {
    if (const char* given = std::getenv("CHROMIUM"))
        return given;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/chromium";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Serves one HTML page at / and takes the page's report at POST /report, on
// an address of its own: the page's origin.
class PageServer {
public:
    explicit PageServer(const std::string& address) : listener_(address, 16) {
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stopping_ = true;
        ::shutdown(listener_.fd(), SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
    }
    int port() const { return listener_.port(); }
    void setPage(std::string page) {
        std::lock_guard<std::mutex> lk(mu_);
        page_ = std::move(page);
    }
    // The report's body, or nothing when none came in time.
    std::optional<std::string> waitReport(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lk(mu_);
        if (!cv_.wait_for(lk, limit, [this] { return report_.has_value(); }))
            return std::nullopt;
        return report_;
    }

private:
    void serve() {
        while (!stopping_) {
            const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        struct timeval tv = {5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string in;
        char buf[4096];
        size_t headerEnd = std::string::npos;
        size_t length = 0;
        while (in.size() < (1 << 20)) {
            const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            in.append(buf, static_cast<size_t>(n));
            if (headerEnd == std::string::npos &&
                (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
                headerEnd += 4;
                std::string lower = in.substr(0, headerEnd);
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                const size_t cl = lower.find("content-length:");
                if (cl != std::string::npos)
                    length = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
            }
            if (headerEnd != std::string::npos && in.size() >= headerEnd + length)
                break;
        }
        if (headerEnd == std::string::npos)
            return;
        std::string answer;
        if (in.rfind("GET / ", 0) == 0) {
            std::lock_guard<std::mutex> lk(mu_);
            answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
        } else if (in.rfind("POST /report ", 0) == 0) {
            {
                std::lock_guard<std::mutex> lk(mu_);
                report_ = in.substr(headerEnd, length);
            }
            cv_.notify_all();
            answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        } else {
            answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    std::string page_;
    qir_test::LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> report_;
};

// Headless Chromium on one address, with a profile of its own; ended with
// the object.
class Browser {
public:
    Browser(const std::string& exe, const std::string& profile, const std::string& url,
            const std::string& logPath)
        : process_(options(exe, profile, url, logPath)) {}

private:
    static qir_test::ChildProcess::Options options(const std::string& exe,
                                                   const std::string& profile,
                                                   const std::string& url,
                                                   const std::string& logPath) {
        qir_test::ChildProcess::Options o;
        o.argv = {exe,
                  "--headless=new",
                  "--disable-gpu",
                  "--disable-quic",
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--user-data-dir=" + profile};
        // Chromium refuses to start as root with its sandbox on.
        if (::geteuid() == 0)
            o.argv.push_back("--no-sandbox");
        o.argv.push_back(url);
        o.outputFile = logPath;
        // Its helper processes go with it.
        o.ownProcessGroup = true;
        return o;
    }

    qir_test::ChildProcess process_;
};

// The page: each way a page may call the service (the stop request last,
// when asked), then a report of what it could read. Requests carry "via" so
// that a plug-in's record tells them apart.
std::string page(int qirPort, bool tryStop) {
    const std::string qir = "http://127.0.0.1:" + std::to_string(qirPort) + "/";
    return R"(<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="f" method="POST" enctype="text/plain" target="sink" action=")" +
           qir + R"(">
<input name='{"funcname":"echo","via":"form","x":"' value='"}'>
</form>
<script>
const qir = ")" +
           qir + R"(";
const tryStop = )" +
           (tryStop ? "true" : "false") + R"(;
const report = {};
async function attempt(name, init) {
  try {
    const r = await fetch(qir, init);
    report[name] = r.type === "opaque" ? "opaque" : "read " + r.status + " " + (await r.text());
  } catch (e) {
    report[name] = "blocked";
  }
}
(async () => {
  await attempt("nocors", {method: "POST", mode: "no-cors",
                           body: JSON.stringify({funcname: "echo", via: "nocors"})});
  await attempt("simple", {method: "POST",
                           body: JSON.stringify({funcname: "echo", via: "simple"})});
  await attempt("json", {method: "POST", headers: {"Content-Type": "application/json"},
                         body: JSON.stringify({funcname: "echo", via: "json"})});
  await attempt("fault", {method: "POST", body: "no JSON"});
  document.getElementById("f").submit();
  await new Promise(done => setTimeout(done, 1000));
  if (tryStop)
    await attempt("stop", {method: "POST", mode: "no-cors",
                           body: JSON.stringify({funcname: "stopQIR", via: "stop"})});
  await fetch("/report", {method: "POST", body: JSON.stringify(report)});
})();
</script></body></html>)";
}

class BrowserPage : public QirTest {
protected:
    std::unique_ptr<QirProcess> qir;
    std::string record;
    std::string chromium;

    void SetUp() override {
        chromium = findChromium();
        if (chromium.empty())
            GTEST_SKIP() << "no chromium on PATH (scripts/install-deps.sh tests installs it)";
    }
    // QIR with the recorder before echo, allowing the given origin.
    void start(const std::string& allowedOrigin) {
        record = box.root() + "/record.txt";
        box.addPluginsInLoadOrder({{"test", "recorder"}, {"example", "echo"}});
        qir = startQir({{"allowed_origins", "\"" + allowedOrigin + "\""}},
                       StartOptions{{}, "", {{"QIR_E2E_RECORD", record}}});
        ASSERT_TRUE(qir);
    }
    void TearDown() override {
        if (qir && qir->running())
            stopViaConsole(*qir);
    }
    // Opens the page of the server and returns its report.
    std::string visit(const std::string& address, PageServer& server) {
        Browser browser(chromium, box.root() + "/profile-" + address,
                        "http://" + address + ":" + std::to_string(server.port()) + "/",
                        box.root() + "/chromium.log");
        auto report = server.waitReport(45s);
        EXPECT_TRUE(report) << "the page reported nothing; chromium's output:\n"
                            << readFile(box.root() + "/chromium.log");
        return report.value_or("");
    }
    // The "via" of every request a plug-in saw.
    std::vector<std::string> requestsSeen() const {
        std::vector<std::string> out;
        for (const auto& l : recordedLines(record)) {
            const size_t via = l.find(R"("via":")");
            if (l.rfind("request ", 0) == 0 && via != std::string::npos)
                out.push_back(l.substr(via + 7, l.find('"', via + 7) - via - 7));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(BrowserPage, AForeignPageCanNeitherCallNorReadNorStop) {
    start("http://127.0.0.3:1");
    PageServer server("127.0.0.2");
    ASSERT_NE(server.port(), 0);
    server.setPage(page(port, true));
    const std::string report = visit("127.0.0.2", server);
    EXPECT_NE(report.find(R"("nocors":"opaque")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("simple":"blocked")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("json":"blocked")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("fault":"blocked")"), std::string::npos) << report;
    EXPECT_EQ(report.find("read "), std::string::npos) << report;
    EXPECT_EQ(requestsSeen(), std::vector<std::string>{});
    ASSERT_TRUE(qir->running());
    expectEchoServed(port);
    // Every way reached the service and was refused there: the no-cors POST,
    // the simple POST, the preflight of the JSON POST, the one that is no
    // JSON, the form and the stop.
    const std::string origin = "http://127.0.0.2:" + std::to_string(server.port());
    const auto log = lines(readFile(box.logFilePath()));
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& l) {
                                return l.find("Refused a request from the web origin " + origin +
                                              " (peer 127.0.0.1:") != std::string::npos;
                            }),
              6)
        << readFile(box.logFilePath());
}

TEST_F(BrowserPage, AnAllowedPageReadsItsAnswers) {
    PageServer server("127.0.0.3");
    ASSERT_NE(server.port(), 0);
    start("http://127.0.0.3:" + std::to_string(server.port()));
    server.setPage(page(port, false));
    const std::string report = visit("127.0.0.3", server);
    EXPECT_NE(report.find(R"("simple":"read 200 {\"funcname\":\"echo\",\"via\":\"simple\"}")"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(R"("json":"read 200 {\"funcname\":\"echo\",\"via\":\"json\"}")"),
              std::string::npos)
        << report;
    // A fault is read like any answer: its status, and the fault object.
    EXPECT_NE(report.find(R"("fault":"read 400 {\"taskid\":\"null\",\"funcname\":\"null\",)"
                          R"(\"code\":5,)"),
              std::string::npos)
        << report;
    EXPECT_EQ(requestsSeen(), (std::vector<std::string>{"form", "json", "nocors", "simple"}));
}

}  // namespace
