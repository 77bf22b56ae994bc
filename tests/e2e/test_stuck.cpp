// What plug-ins and the terminal may do does not make the service
// unstoppable, silent or unbounded: calls that hang or spin, exit() in a
// call, a standard output nobody reads, a client that reads slowly. Against
// the real QIR with the "faulty" test plug-in.
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

using namespace qir_e2e;

namespace {

std::string callBody(const std::string& funcname, const std::string& taskid,
                     const std::string& params = "{}") {
    return R"({"funcname":")" + funcname + R"(","taskid":")" + taskid + R"(","params":)" + params +
           "}";
}

// Connections whose requests are sent and left to run.
std::vector<Connection> startCalls(int port, const std::string& funcname, int n,
                                   const std::string& params = "{}") {
    std::vector<Connection> calls;
    for (int i = 0; i < n; ++i) {
        calls.push_back(Connection::open("127.0.0.1", port));
        EXPECT_TRUE(calls.back().valid());
        EXPECT_TRUE(calls.back().sendAll(
            postRequest(callBody(funcname, funcname + std::to_string(i), params))));
    }
    return calls;
}

// Log messages (after the level) of the run, with their levels.
std::vector<std::pair<std::string, std::string>> logMessages(const Sandbox& box) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& l : lines(readFile(box.logFilePath()))) {
        std::string level;
        if (auto m = logMessage(l, &level))
            out.emplace_back(level, *m);
    }
    return out;
}

size_t countMessages(const Sandbox& box, const std::string& level, const std::regex& pattern) {
    size_t n = 0;
    for (const auto& [l, m] : logMessages(box))
        n += l == level && std::regex_match(m, pattern);
    return n;
}

// Waits until the log holds `n` messages of this level matching the pattern.
bool waitForMessages(const Sandbox& box, const std::string& level, const std::regex& pattern,
                     size_t n, std::chrono::milliseconds limit) {
    return waitUntil([&] { return countMessages(box, level, pattern) >= n; }, limit);
}

std::string escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// How the service names a call in its lines.
std::regex callPattern(const std::string& prefix, const std::string& plugin,
                       const std::string& funcname, const std::string& taskid) {
    return std::regex(escaped(prefix) + "plug-in\\(" + escaped(plugin) + "\\) funcname\\(" +
                      funcname + "\\) taskid\\(" + taskid +
                      "\\) peer\\(127\\.0\\.0\\.1:[0-9]+\\) running for [0-9]+ s");
}

const std::regex kDeinitSkipped(
    R"(Plug-ins not sent "deinit" and left loaded: [0-9]+ plug-in calls still run, and "deinit" must not run beside a call)");

// Waits until the console's "calls" lists n calls, each matching the pattern.
bool waitForCalls(QirProcess& qir, size_t n, const std::regex& pattern) {
    const auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
        const std::optional<std::string> body = consoleBody(qir, "calls");
        if (!body)
            return false;
        const std::vector<std::string> listed = lines(*body);
        size_t matching = 0;
        for (const std::string& l : listed)
            matching += std::regex_match(l, pattern);
        if (listed.size() == n && matching == n)
            return true;
    }
    return false;
}

class StuckCalls : public QirTest {
protected:
    std::string faulty;
    void SetUp() override {
        box.addExamplePlugin("echo");
        faulty = box.addTestPlugin("faulty");
    }
};

// ---------------------------------------------------------------- no worker free

// Four calls asleep in the plug-in hold the four workers: requests that come
// then get fault -7013 with status 503 once request_timeout_seconds has passed,
// "calls" lists the four, and the console's stop still ends the process,
// giving up on them.
TEST_F(StuckCalls, RequestsWithoutAWorkerAreAnsweredAtTheirTimeOut) {
    auto qir = startQir(
        {{"rw_thread_count", "4"}, {"request_timeout_seconds", "2"}, {"stop_grace_seconds", "1"}});
    ASSERT_TRUE(qir);
    std::vector<Connection> hung = startCalls(port, "hang", 4);
    ASSERT_TRUE(waitForCalls(*qir, 4, callPattern("", faulty, "hang", "hang[0-3]")))
        << qir->output();

    std::vector<std::thread> clients;
    std::vector<HttpResponse> answers(3);
    std::vector<Clock::duration> took(3);
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] {
            const auto sent = Clock::now();
            answers[i] = postJson(port, callBody("echo", "e" + std::to_string(i)));
            took[i] = Clock::now() - sent;
        });
    }
    for (auto& c : clients)
        c.join();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(answers[i].statusLine, "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(answers[i].header("Connection"), "close");
        EXPECT_EQ(answers[i].body,
                  faultBody("e" + std::to_string(i), "echo", -7013,
                            "Error -7013 fault detected [no subcode]\n\"no worker was free in "
                            "time\"\nDetail: [no detail]\n"));
        EXPECT_GE(took[i], 1900ms);
        EXPECT_LE(took[i], 4s);
    }
    // One line each (the fault text, whose reason follows on the next line of the file).
    EXPECT_TRUE(waitForMessages(box, "LLError", std::regex("Error -7013 fault .*"), 3, 5s));
    EXPECT_EQ(countMessages(box, "LLError", std::regex("Error -7013 fault .*")), 3u);

    // The stop: the grace, one more, then the four are given up on.
    const auto stop = Clock::now();
    qir->typeLine("stop");
    auto status = qir->waitExit(15s);
    ASSERT_TRUE(status) << "QIR still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The console's turn to read the line, two graces and a second, its turn to end.
    EXPECT_LE(Clock::now() - stop, 3s + 2 * 1s + 1s + 3s);
    EXPECT_EQ(
        countMessages(box, "LLError",
                      callPattern("Abandoned plug-in call at stop: ", faulty, "hang", "hang[0-3]")),
        4u);
    EXPECT_EQ(countMessages(box, "LLError", kDeinitSkipped), 1u);
    EXPECT_EQ(countMessages(box, "LLInfo", std::regex("=+ Program ending =+")), 1u);
}

// ---------------------------------------------------------------- every stop ends

struct StopCase {
    std::string call;  // "hang" or "spin"
    std::string by;    // "Request", "Console", "Sigterm"
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.call << "_" << c.by;
}

class EveryStop : public StuckCalls, public ::testing::WithParamInterface<StopCase> {};

// Two calls that never end: every way of stopping ends the process with
// status 0 within two graces and a second (the console: plus its turns),
// naming each call it gave up on and saying why "deinit" was not sent.
TEST_P(EveryStop, EndsBesideCallsThatDoNotEnd) {
    const StopCase c = GetParam();
    auto qir = startQir({{"rw_thread_count", "3"}, {"stop_grace_seconds", "1"}});
    ASSERT_TRUE(qir);
    std::vector<Connection> stuck = startCalls(port, c.call, 2);
    ASSERT_TRUE(waitForCalls(*qir, 2, callPattern("", faulty, c.call, c.call + "[01]")));
    // With the plug-ins in a host process, the calls run there.
    const pid_t host = inHostProcessMode() ? waitPluginHostPid(qir->pid()) : -1;
    const auto stop = Clock::now();
    // Two graces and a second, and the console thread's turn to end.
    std::chrono::seconds bound = 2 * 1s + 1s + 3s;
    if (c.by == "Request") {
        const HttpResponse r = postJson(port, R"({"funcname":"stopQIR"})");
        EXPECT_TRUE(r.closed) << r.error;
    } else if (c.by == "Console") {
        qir->typeLine("stop");
        bound += 3s;  // the console's turn to read the line
    } else {
        EXPECT_EQ(::kill(qir->pid(), SIGTERM), 0);
    }
    auto status = qir->waitExit(bound + 5s);
    ASSERT_TRUE(status) << "QIR still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_LE(Clock::now() - stop, bound);
    EXPECT_EQ(countMessages(
                  box, "LLError",
                  callPattern("Abandoned plug-in call at stop: ", faulty, c.call, c.call + "[01]")),
              2u);
    EXPECT_EQ(countMessages(box, "LLError", kDeinitSkipped), 1u);
    EXPECT_EQ(countMessages(box, "LLInfo", std::regex("=+ Program ending =+")), 1u);
    // The stuck calls' clients are told nothing; their connections end with the process.
    for (Connection& s : stuck)
        EXPECT_EQ(s.readAll(2s).raw, "");
    if (host > 0) {
        // The host, given up on with its calls, was killed and reaped, not left running.
        EXPECT_NE(::kill(host, 0), 0) << "the plug-in host outlived the stop";
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, EveryStop,
                         ::testing::Values(StopCase{"hang", "Request"}, StopCase{"hang", "Console"},
                                           StopCase{"hang", "Sigterm"}, StopCase{"spin", "Request"},
                                           StopCase{"spin", "Console"},
                                           StopCase{"spin", "Sigterm"}),
                         [](const auto& info) { return info.param.call + "_" + info.param.by; });

// A stop request that finds every worker held by calls that never end is
// still carried out once it has waited request_timeout_seconds for a worker.
TEST_F(StuckCalls, AStopRequestNeedsNoFreeWorker) {
    auto qir = startQir(
        {{"rw_thread_count", "2"}, {"request_timeout_seconds", "1"}, {"stop_grace_seconds", "1"}});
    ASSERT_TRUE(qir);
    std::vector<Connection> hung = startCalls(port, "hang", 2);
    ASSERT_TRUE(waitForCalls(*qir, 2, callPattern("", faulty, "hang", "hang[01]")));
    const auto stop = Clock::now();
    const HttpResponse r = postJson(port, R"({"funcname":"stopQIR"})");
    EXPECT_TRUE(r.closed) << r.error;
    EXPECT_EQ(r.raw, "");
    auto status = qir->waitExit(15s);
    ASSERT_TRUE(status) << "QIR still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Its wait for a worker, two graces and a second, the console's turn.
    EXPECT_LE(Clock::now() - stop, 1s + 2 * 1s + 1s + 3s + 1s);
    EXPECT_EQ(
        countMessages(box, "LLError",
                      callPattern("Abandoned plug-in call at stop: ", faulty, "hang", "hang[01]")),
        2u);
}

// A call that ends within the second grace is not given up on: the plug-ins
// get "deinit" as usual.
TEST_F(StuckCalls, ACallEndingWithinTheSecondGraceIsWaitedFor) {
    auto qir = startQir({{"rw_thread_count", "2"}, {"stop_grace_seconds", "2"}});
    ASSERT_TRUE(qir);
    std::vector<Connection> calls = startCalls(port, "hang", 1, R"({"s":3})");
    ASSERT_TRUE(waitForCalls(*qir, 1, callPattern("", faulty, "hang", "hang0")));
    const HttpResponse r = postJson(port, R"({"funcname":"stopQIR"})");
    EXPECT_TRUE(r.closed) << r.error;
    expectOk(calls[0].readAll(10s), R"({"slept":true})");
    expectCleanExit(*qir, 10s);
    EXPECT_EQ(countMessages(box, "LLError", kDeinitSkipped), 0u);
    EXPECT_EQ(countMessages(box, "LLError", std::regex("Abandoned plug-in call.*")), 0u);
}

// ---------------------------------------------------------------- exit in a call

class PluginEndsProcess : public StuckCalls, public ::testing::WithParamInterface<std::string> {};

// exit(0) or quick_exit(0) in a call, twice at once: the process ends within
// a second with status 1, no deadlock and no crash, and one LLCritical line
// names the call.
TEST_P(PluginEndsProcess, EndsAtOnceWithStatusOne) {
    const std::string how = GetParam();
    // The exit trap of the service's own process: in a host process the same
    // exit() is a host that ended, which the plug-in host's tests cover.
    auto qir = startQir({{"rw_thread_count", "4"}, {"plugin_host", "inline"}});
    ASSERT_TRUE(qir);
    expectEchoServed(port);
    const auto sent = Clock::now();
    std::vector<Connection> calls = startCalls(port, how, 2, R"({"status":0})");
    auto status = qir->waitExit(5s);
    ASSERT_TRUE(status) << "QIR still runs";
    EXPECT_LE(Clock::now() - sent, 1500ms);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string what = how == "exit" ? "exit\\(0\\)" : "quick_exit";
    EXPECT_EQ(
        countMessages(box, "LLCritical",
                      std::regex("A plug-in ended the process \\(" + what +
                                 "\\) during metaCall of plug-in\\(" + escaped(faulty) +
                                 "\\), funcname\\(" + how + "\\), taskid\\(" + how + "[01]\\)")),
        1u)
        << readFile(box.logFilePath());
}

INSTANTIATE_TEST_SUITE_P(E2E, PluginEndsProcess, ::testing::Values("exit", "quickexit"));

// ---------------------------------------------------------------- slow calls

// A call running longer than slow_call_seconds gets one warning naming it,
// and its time cost line as usual; a quick one gets none.
TEST_F(StuckCalls, SlowCallsAreWarnedAboutOnce) {
    box.addTestPlugin("slow");
    auto qir = startQir({{"slow_call_seconds", "1"}});
    ASSERT_TRUE(qir);
    const HttpResponse quick =
        postJson(port, R"({"funcname":"slow","taskid":"q","params":{"ms":200}})");
    expectOk(quick, R"({"slept":200})");
    const HttpResponse slow =
        postJson(port, R"({"funcname":"slow","taskid":"s","params":{"ms":2600}})");
    expectOk(slow, R"({"slept":2600})");
    const std::string slowPlugin = box.pluginsDir() + "/libslow.so";
    EXPECT_TRUE(
        waitForMessages(box, "LLInfo", std::regex("total time cost : 2[0-9]{3} ms"), 1, 5s));
    EXPECT_EQ(countMessages(box, "LLWarnings",
                            callPattern("Slow plug-in call: ", slowPlugin, "slow", "s")),
              1u)
        << readFile(box.logFilePath());
    EXPECT_EQ(countMessages(box, "LLWarnings", std::regex("Slow plug-in call: .*")), 1u);
}

// ---------------------------------------------------------------- slow reader

// A socket whose receive buffer is 4 KB, connected to the service.
Connection smallWindowConnection(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return Connection();
    }
    return Connection(fd);
}

int localPort(int fd) {
    struct sockaddr_in addr = {};
    socklen_t length = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

// A client that reads a 16 MiB answer at 4 KB a second holds no worker: the
// only worker serves the next request at once, and the slow connection ends
// at request_timeout_seconds after the answer's first bytes, with one line
// naming its peer and how much was sent.
TEST_F(StuckCalls, ASlowReaderHoldsNoWorker) {
    auto qir = startQir({{"rw_thread_count", "1"}, {"request_timeout_seconds", "2"}});
    ASSERT_TRUE(qir);
    Connection slow = smallWindowConnection(port);
    ASSERT_TRUE(slow.valid());
    ASSERT_TRUE(slow.sendAll(postRequest(callBody("big", "b"))));
    char buffer[4096];
    struct pollfd readable = {slow.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    const auto firstByte = Clock::now();
    size_t received =
        static_cast<size_t>(std::max<ssize_t>(0, ::recv(slow.fd(), buffer, sizeof(buffer), 0)));

    const auto sent = Clock::now();
    expectEchoServed(port);
    EXPECT_LE(Clock::now() - sent, 1s);

    bool closed = false;
    while (!closed && Clock::now() - firstByte < 10s) {
        std::this_thread::sleep_for(1s);  // the client's pace
        const ssize_t n = ::recv(slow.fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
            received += static_cast<size_t>(n);
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    EXPECT_TRUE(closed);
    const auto ended = Clock::now() - firstByte;
    EXPECT_GE(ended, 1s);
    EXPECT_LE(ended, 5s);
    EXPECT_LT(received, 16u << 20);
    EXPECT_TRUE(waitForMessages(
        box, "LLError",
        std::regex("Answer to peer\\(127\\.0\\.0\\.1:" + std::to_string(localPort(slow.fd())) +
                   "\\) not delivered in time: [0-9]+ of [0-9]+ bytes sent, connection closed"),
        1, 5s))
        << readFile(box.logFilePath());
}

// ---------------------------------------------------------------- stalled output

// QIR with standard output a pipe that the test reads only when it says so.
class StalledOutput : public StuckCalls {
protected:
    qir_test::UniqueFd outRead;
    std::unique_ptr<qir_test::ChildProcess> child;

    bool start(const std::vector<std::pair<std::string, std::string>>& config) {
        port = freePort();
        box.writeConfig(port, config);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        outRead = qir_test::UniqueFd(out[0]);
        qir_test::UniqueFd outWrite(out[1]);
        qir_test::UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        qir_test::ChildProcess::Options options;
        options.argv = {box.exe()};
        options.cwd = box.root();
        options.stdinFd = input.fd();
        options.stdoutFd = outWrite.fd();
        options.stderrFd = outWrite.fd();
        // Under AddressSanitizer freed memory is held back for a while, which
        // the resident size would count.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.env = {
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                 ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
        child = std::make_unique<qir_test::ChildProcess>(options);
        return waitForMessages(box, "LLInfo", std::regex("IOEngine Accept running\\.\\.\\."), 1,
                               15s);
    }

    // n echo requests from eight clients; the number answered.
    size_t serve(size_t n) {
        std::atomic<size_t> next{0}, answered{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t) {
            clients.emplace_back([&] {
                while (next.fetch_add(1) < n) {
                    const HttpResponse r = postJson(port, R"({"funcname":"echo","taskid":1})");
                    answered += r.statusCode() == 200;
                }
            });
        }
        for (auto& c : clients)
            c.join();
        return answered;
    }
};

// 20,000 requests while nobody reads standard output: every one is answered
// and in the log file, memory stays flat, a plug-in writing 50 MB to the
// output returns, one line reports the dropped console lines once the output
// is read again, and SIGTERM ends the process while it stalls.
TEST_F(StalledOutput, NothingWaitsForStandardOutputSigterm) {
    ASSERT_TRUE(start({{"rw_thread_count", "4"}}));
    ASSERT_EQ(serve(5000), 5000u);
    const long before = residentKiB(child->pid());
    ASSERT_EQ(serve(15000), 15000u);
    const long after = residentKiB(child->pid());
    EXPECT_LT(after - before, 3 * 1024) << before << " KiB -> " << after << " KiB";
    EXPECT_TRUE(
        waitForMessages(box, "LLInfo", std::regex("total time cost : [0-9]+ ms"), 20000, 20s));

    const auto sent = Clock::now();
    const HttpResponse flood = postJson(port, callBody("flood", "f", R"({"mb":50})"));
    expectOk(flood, R"({"written":52428800})");
    EXPECT_LE(Clock::now() - sent, 20s);

    // Read again: the dropped lines are reported.
    std::string console;
    const std::string report = "console lines dropped: standard output did not drain";
    const auto end = Clock::now() + 20s;
    char buffer[65536];
    while (console.find(report) == std::string::npos && Clock::now() < end) {
        struct pollfd readable = {outRead.fd(), POLLIN, 0};
        if (::poll(&readable, 1, 200) == 1) {
            const ssize_t n = ::read(outRead.fd(), buffer, sizeof(buffer));
            if (n <= 0)
                break;
            console.append(buffer, static_cast<size_t>(n));
            if (console.size() > (8u << 20))
                console.erase(0, console.size() - (1u << 20));
        }
    }
    EXPECT_NE(console.find(report), std::string::npos);
    EXPECT_TRUE(waitForMessages(box, "LLWarnings",
                                std::regex("[0-9]+ console lines dropped: standard output did not "
                                           "drain"),
                                1, 5s));

    // Stalled again, SIGTERM still ends it.
    ASSERT_EQ(serve(3000), 3000u);
    ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
    auto status = child->wait(15s);
    ASSERT_TRUE(status) << "QIR still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(countMessages(box, "LLInfo", std::regex("=+ Program ending =+")), 1u);
}

}  // namespace
