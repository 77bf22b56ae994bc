// The plug-ins in a supervised host process ([Base] plugin_host = process):
// a host that ends costs only the calls running in it, the service keeps its
// connections and answers, restarts the host (with a delay when it keeps
// ending), bounds a call's time and the host's memory. These tests name the
// mode themselves, so they run the same whatever mode the suite runs in.
#include "tests/e2e/harness.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

using namespace qir_e2e;

namespace {

size_t countEntries(const std::vector<LogEntry>& entries, const std::string& level,
                    const std::string& prefix) {
    return std::count_if(entries.begin(), entries.end(), [&](const LogEntry& e) {
        return e.level == level && e.message.rfind(prefix, 0) == 0;
    });
}

// No core files while it lives: the crashes here are on purpose (the
// service and its host inherit the limit).
class ScopedCoreLimit {
public:
    ScopedCoreLimit() {
        getrlimit(RLIMIT_CORE, &saved_);
        struct rlimit none = saved_;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &none);
    }
    ~ScopedCoreLimit() { setrlimit(RLIMIT_CORE, &saved_); }
    ScopedCoreLimit(const ScopedCoreLimit&) = delete;
    ScopedCoreLimit& operator=(const ScopedCoreLimit&) = delete;

private:
    struct rlimit saved_ {};
};

// Whether the answer is the fault for a call the plug-in host lost.
bool isHostEnded(const HttpResponse& r) {
    return r.parsed && r.statusLine == "HTTP/1.1 502 Bad Gateway" &&
           r.body.find("\"code\":-7012,") != std::string::npos;
}

// What a crowd of clients got.
struct Tally {
    std::atomic<size_t> ok{0};
    std::atomic<size_t> hostEnded{0};
    std::atomic<size_t> other{0};
    std::mutex mu;
    std::vector<std::string> others;  // the first few odd answers

    void count(const HttpResponse& r, const std::string& expectedBody) {
        if (r.parsed && r.statusCode() == 200 && r.body == expectedBody) {
            ++ok;
        } else if (isHostEnded(r)) {
            ++hostEnded;
        } else {
            ++other;
            std::lock_guard<std::mutex> lock(mu);
            if (others.size() < 5)
                others.push_back(r.error + "|" + r.raw.substr(0, 200));
        }
    }
};

class PluginHost : public QirTest {
protected:
    std::unique_ptr<QirProcess> qir;

    // Starts QIR with the plug-ins in a host process and these keys.
    void startHosted(std::vector<std::pair<std::string, std::string>> config = {}) {
        config.emplace_back("plugin_host", "process");
        qir = startQir(config);
        ASSERT_TRUE(qir);
    }
    void TearDown() override {
        if (qir)
            stopViaConsole(*qir);
    }
    // Starts QIR in process mode with echo and the recorder, which records
    // its messages in `record`; the host's pid, or -1.
    pid_t startRecorded(const std::string& record) {
        box.addExamplePlugin("echo");
        box.addTestPlugin("recorder");
        qir = startQir({{"plugin_host", "process"}},
                       StartOptions{{}, "", {{"QIR_E2E_RECORD", record}}});
        return qir ? waitPluginHostPid(qir->pid()) : -1;
    }
    // Kills the service alone (the harness would end the whole process
    // group) and expects its host to end within 10 s.
    void killServiceAndExpectHostGone(pid_t host) {
        ASSERT_EQ(::kill(qir->pid(), SIGKILL), 0);
        ASSERT_TRUE(qir->waitExit(10s));
        waitUntil([&] { return ::kill(host, 0) != 0; }, 10s);
        EXPECT_NE(::kill(host, 0), 0) << "the host outlived its service";
    }
    // The host's pid as its plug-in reports it.
    long long hostPid() {
        HttpResponse r = postJson(port, R"({"funcname":"pid"})");
        const size_t at = r.body.find("\"pid\":");
        return r.statusCode() == 200 && at != std::string::npos ? std::stoll(r.body.substr(at + 6))
                                                                : -1;
    }
    // Waits until a host other than `old` serves; its pid, or -1.
    long long waitNewHost(long long old, std::chrono::milliseconds limit = 10s) {
        long long now = -1;
        const bool served = waitUntil(
            [&] {
                now = hostPid();
                return now > 0 && now != old;
            },
            limit);
        return served ? now : -1;
    }
};

// How the host ends in the middle of the crowd's calls.
enum class HostEnd { Segv, Abort, Exit, Killed };

struct EndCase {
    HostEnd how;
    const char* name;
    const char* lineStart;  // how the LLCritical line says it ended
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class HostEnds : public PluginHost, public ::testing::WithParamInterface<EndCase> {};

// 32 clients call echo while the host ends: every answer is a whole HTTP
// answer (no reset, no empty reply), echo's own or, for the few calls that
// were running in the host, -7012 with status 502; the crashing request gets
// -7012; one LLCritical line says how the host ended, one LLError line names
// each lost request; a new host serves afterwards.
TEST_P(HostEnds, CostsOnlyTheCallsRunningInIt) {
    const EndCase c = GetParam();
    const ScopedCoreLimit noCore;
    box.addExamplePlugin("echo");
    const std::string crasher = box.addTestPlugin("crasher");
    box.addTestPlugin("hostfault");
    const int workers = 4;
    startHosted({{"rw_thread_count", std::to_string(workers)}});
    const long long first = hostPid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(pluginHostPid(qir->pid()).value_or(-1), first);

    const std::string echo = R"({"funcname":"echo","taskid":1})";
    std::atomic<bool> running{true};
    Tally tally;
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back([&] {
            while (running)
                tally.count(postJson(port, echo), echo);
        });
    }
    EXPECT_TRUE(waitUntil([&] { return tally.ok >= 200; }, 60s)) << "the clients were not served";

    HttpResponse crash;
    switch (c.how) {
        case HostEnd::Segv:
            crash = postJson(port, R"({"funcname":"segv","taskid":9})");
            break;
        case HostEnd::Abort:
            crash = postJson(port, R"({"funcname":"abort","taskid":9})");
            break;
        case HostEnd::Exit:
            crash = postJson(port, R"({"funcname":"exit","taskid":9})");
            break;
        case HostEnd::Killed:
            ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
            break;
    }
    const long long second = waitNewHost(first);
    const size_t okAtRestart = tally.ok;
    EXPECT_TRUE(waitUntil([&] { return tally.ok >= okAtRestart + 200; }, 60s))
        << "the next host did not serve";
    running = false;
    for (auto& t : clients)
        t.join();

    EXPECT_GT(second, 0) << "no new host serves";
    if (c.how != HostEnd::Killed) {
        EXPECT_TRUE(isHostEnded(crash)) << crash.raw;
        EXPECT_NE(crash.body.find(R"("taskid":"9",)"), std::string::npos) << crash.body;
    }
    EXPECT_EQ(tally.other, 0u) << (tally.others.empty() ? "" : tally.others.front());
    // Only the calls in the host at that moment: at most one per worker.
    EXPECT_LE(tally.hostEnded, static_cast<size_t>(workers));

    auto entries = logEntries(box);
    EXPECT_EQ(countEntries(entries, "LLCritical",
                           "The plug-in host (pid " + std::to_string(first) + ") " + c.lineStart),
              1u)
        << dump(entries);
    if (c.how == HostEnd::Segv || c.how == HostEnd::Abort) {
        // The line names the plug-in and the call, as the crash trail does.
        const std::string place = std::string("in metaCall of plug-in(") + crasher +
                                  "), funcname(" + c.name + ") while serving calls; ";
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [&](const LogEntry& e) {
                                    return e.level == "LLCritical" &&
                                           e.message.find(place) != std::string::npos;
                                }),
                  1)
            << dump(entries);
    }
    const size_t lostLines = countEntries(
        entries, "LLError", "the plug-in host ended while serving this request (funcname ");
    EXPECT_EQ(lostLines, tally.hostEnded + (c.how == HostEnd::Killed ? 0 : 1)) << dump(entries);
    if (c.how != HostEnd::Killed) {
        EXPECT_EQ(countEntries(entries, "LLError",
                               std::string("the plug-in host ended while serving this request "
                                           "(funcname ") +
                                   (c.how == HostEnd::Segv    ? "segv"
                                    : c.how == HostEnd::Abort ? "abort"
                                                              : "exit") +
                                   ", taskid 9, peer 127.0.0.1:"),
                  1u)
            << dump(entries);
    }
    EXPECT_EQ(countEntries(entries, "LLWarnings",
                           "Restarted the plug-in host process (pid " + std::to_string(second) +
                               ") after a delay of 0 s"),
              1u)
        << dump(entries);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, HostEnds,
    ::testing::Values(EndCase{HostEnd::Segv, "segv", "ended by signal 11 "},
                      EndCase{HostEnd::Abort, "abort", "ended by signal 6 "},
                      EndCase{HostEnd::Exit, "exit", "ended with exit status 0 "},
                      EndCase{HostEnd::Killed, "killed", "ended by signal 9 "}),
    [](const auto& info) { return std::string(info.param.name); });

// 32 clients call a 50 ms function on 4 workers and one call crashes the
// host: the calls running in it get -7012, every request still waiting in
// the service is served by the next host.
TEST_F(PluginHost, QueuedRequestsAreServedByTheNextHost) {
    const ScopedCoreLimit noCore;
    box.addTestPlugin("slow");
    box.addTestPlugin("crasher");
    startHosted({{"rw_thread_count", "4"}});
    const std::string slow = R"({"funcname":"slow","params":{"ms":50}})";
    Tally tally;
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i)
        clients.emplace_back([&] { tally.count(postJson(port, slow, ""), R"({"slept":50})"); });
    // While the slow calls queue up (more connections than workers), the
    // crash takes its turn among them.
    waitUntil([&] { return serviceQueues(port).connections > 4; }, 10s);
    HttpResponse crash = postJson(port, R"({"funcname":"segv","taskid":3})");
    for (auto& t : clients)
        t.join();
    EXPECT_TRUE(isHostEnded(crash)) << crash.raw;
    EXPECT_EQ(tally.other, 0u) << (tally.others.empty() ? "" : tally.others.front());
    EXPECT_LE(tally.hostEnded, 3u) << "more calls lost than ran beside the crash";
    EXPECT_EQ(tally.ok + tally.hostEnded, 32u);
}

// A plug-in that crashes in "init": the host is restarted at once twice, then
// after 1 s, 2 s, ... (one line per start); meanwhile requests get -7012 at
// once and console lines are answered by the console; the stop still works.
TEST_F(PluginHost, HostThatKeepsEndingIsRestartedWithADoublingDelay) {
    const ScopedCoreLimit noCore;
    box.addExamplePlugin("echo");
    const std::string initcrasher = box.addTestPlugin("initcrasher");
    startHosted();
    const size_t at = qir->waitForOutput("after a delay of 2 s", 20s);
    ASSERT_NE(at, std::string::npos) << qir->output();

    const auto before = Clock::now();
    HttpResponse r = postJson(port, R"({"funcname":"echo","taskid":5})");
    EXPECT_TRUE(isHostEnded(r)) << r.raw;
    EXPECT_LT(Clock::now() - before, 2s) << "a request waited for a host that is not coming";

    const size_t from = qir->output().size();
    qir->typeLine("hello");
    EXPECT_NE(qir->waitForOutput(
                  "No plug-in host is running: the line did not reach the plug-ins\n", 10s, from),
              std::string::npos);
    stopViaConsole(*qir);
    qir.reset();

    auto entries = logEntries(box);
    std::vector<std::string> restarts;
    for (const auto& e : entries) {
        if (e.level == "LLWarnings" &&
            e.message.rfind("Restarted the plug-in host process", 0) == 0)
            restarts.push_back(e.message.substr(e.message.find(") after") + 2));
    }
    ASSERT_GE(restarts.size(), 4u) << dump(entries);
    EXPECT_EQ(restarts[0], "after a delay of 0 s");
    EXPECT_EQ(restarts[1], "after a delay of 0 s");
    EXPECT_EQ(restarts[2], "after a delay of 1 s");
    EXPECT_EQ(restarts[3], "after a delay of 2 s");
    EXPECT_GE(countEntries(entries, "LLCritical", "The plug-in host (pid "), 4u);
    for (const auto& e : entries) {
        if (e.level == "LLCritical" && e.message.rfind("The plug-in host (pid ", 0) == 0) {
            EXPECT_NE(
                e.message.find("ended by signal 11 (Segmentation fault) in metaCall of plug-in(" +
                               initcrasher +
                               "), funcname(init) while loading the plug-ins or sending "
                               "\"init\"; no call was running"),
                std::string::npos)
                << e.message;
        }
    }
}

// plugin_call_timeout_seconds: a call that runs longer gets -7014 (504); the
// host is ended and replaced, and the call beside it in that host gets -7012.
TEST_F(PluginHost, CallTimeOutEndsTheHost) {
    box.addTestPlugin("slow");
    box.addTestPlugin("hostfault");
    startHosted({{"plugin_call_timeout_seconds", "1"}, {"rw_thread_count", "2"}});
    const long long first = hostPid();
    ASSERT_GT(first, 0);
    HttpResponse beside;
    std::thread other(
        [&] { beside = postJson(port, R"({"funcname":"slow","taskid":2,"params":{"ms":700}})"); });
    const auto before = Clock::now();
    HttpResponse r = postJson(port, R"({"funcname":"slow","taskid":1,"params":{"ms":30000}})");
    const auto took = Clock::now() - before;
    other.join();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 504 Gateway Time-out") << r.raw;
    EXPECT_NE(r.body.find(R"("code":-7014,)"), std::string::npos) << r.body;
    EXPECT_LT(took, 10s);
    EXPECT_GE(took, 1s);
    // Started at about the same time, the 700 ms call had ended before.
    EXPECT_EQ(beside.statusCode(), 200) << beside.raw;
    EXPECT_GT(waitNewHost(first), 0);

    auto entries = logEntries(box);
    EXPECT_EQ(countEntries(entries, "LLCritical",
                           "The plug-in host (pid " + std::to_string(first) +
                               ") was ended: the call slow (taskid 1) ran longer than "
                               "plugin_call_timeout_seconds = 1 while serving calls"),
              1u)
        << dump(entries);
    EXPECT_EQ(countEntries(entries, "LLError",
                           "the plug-in call ran longer than plugin_call_timeout_seconds "
                           "(funcname slow, taskid 1, peer 127.0.0.1:"),
              1u)
        << dump(entries);
}

// plugin_host_max_mb: a host that grows past it after a call is replaced once
// its calls have ended; no request is lost, with several clients leaking.
TEST_F(PluginHost, MemoryBoundReplacesTheHostWithoutLosingRequests) {
    box.addTestPlugin("hostfault");
    startHosted({{"plugin_host_max_mb", "100"}, {"rw_thread_count", "4"}});
    const long long first = hostPid();
    ASSERT_GT(first, 0);
    Tally tally;
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            for (int n = 0; n < 15; ++n)
                tally.count(postJson(port, R"({"funcname":"leak","params":{"mb":10}})"),
                            R"({"leaked":10})");
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(tally.ok, 60u) << (tally.others.empty() ? "" : tally.others.front());
    EXPECT_EQ(tally.hostEnded, 0u);
    // 600 MiB leaked in all: the host was replaced several times.
    const long long last = hostPid();
    EXPECT_NE(last, first);
    auto entries = logEntries(box);
    EXPECT_GE(countEntries(entries, "LLWarnings", "The plug-in host (pid "), 3u) << dump(entries);
    bool named = false;
    for (const auto& e : entries)
        named = named || (e.level == "LLWarnings" &&
                          e.message.find("more than plugin_host_max_mb = 100: it takes no more "
                                         "calls and is replaced once its") != std::string::npos);
    EXPECT_TRUE(named) << dump(entries);
    EXPECT_EQ(countEntries(entries, "LLCritical", "The plug-in host"), 0u) << dump(entries);
    EXPECT_GE(countEntries(entries, "LLInfo",
                           "The plug-in host (pid " + std::to_string(first) +
                               ") has ended after \"deinit\""),
              1u);
}

// What a plug-in writes on standard output and error reaches the service's
// log and terminal as lines, in order.
TEST_F(PluginHost, PluginOutputReachesTheLog) {
    box.addTestPlugin("hostfault");
    startHosted();
    for (int i = 0; i < 3; ++i) {
        HttpResponse r = postJson(
            port, R"({"funcname":"print","params":{"text":"line )" + std::to_string(i) + R"("}})");
        EXPECT_EQ(r.body, R"({"printed":true})") << r.raw;
    }
    EXPECT_NE(qir->waitForOutput("complaint line 2\n", 10s), std::string::npos);
    stopViaConsole(*qir);
    qir.reset();
    auto entries = logEntries(box);
    std::vector<std::string> out;
    std::vector<std::string> err;
    for (const auto& e : entries) {
        if (e.level == "LLInfo" && e.message.rfind("line ", 0) == 0)
            out.push_back(e.message);
        if (e.level == "LLWarnings" && e.message.rfind("complaint line ", 0) == 0)
            err.push_back(e.message);
    }
    EXPECT_EQ(out, (std::vector<std::string>{"line 0", "line 1", "line 2"})) << dump(entries);
    EXPECT_EQ(
        err, (std::vector<std::string>{"complaint line 0", "complaint line 1", "complaint line 2"}))
        << dump(entries);
}

// The host sends "deinit" at the stop and ends with it; the stop's outcome is
// the one of inline mode (exit status 0, the end banner last).
TEST_F(PluginHost, StopSendsDeinitThroughTheHost) {
    box.addTestPlugin("recorder");
    const std::string record = box.root() + "/record.txt";
    std::vector<std::pair<std::string, std::string>> config = {{"plugin_host", "process"}};
    qir = startQir(config, StartOptions{{}, "", {{"QIR_E2E_RECORD", record}}});
    ASSERT_TRUE(qir);
    const pid_t host = waitPluginHostPid(qir->pid());
    ASSERT_GT(host, 0);
    // It holds no socket of the service's (the listening one, connections):
    // its channel is its only socket.
    for (const std::string& fd : listDir("/proc/" + std::to_string(host) + "/fd")) {
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(host) + "/fd/" + fd;
        if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 && fd != "3") {
            EXPECT_NE(std::string(target).rfind("socket:", 0), 0u) << fd << " -> " << target;
        }
    }
    qir->typeLine("hello there");
    // The console line reaches the plug-in as its "command" message.
    auto commands = [&] {
        size_t n = 0;
        for (const auto& l : recordedLines(record))
            n += l == R"(message {"funcname":"command","params":{"command":"hello there"}})";
        return n;
    };
    waitUntil([&] { return commands() > 0; }, 10s);
    EXPECT_EQ(commands(), 1u);
    stopViaConsole(*qir);
    qir.reset();
    const std::vector<std::string> recorded = recordedLines(record);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back(), R"(message {"funcname":"deinit"})");
    EXPECT_FALSE(::kill(host, 0) == 0) << "the host outlived the service";
}

// A service that is killed takes its host along: the host sees the channel
// end, sends "deinit" and ends.
// The host starts with the default signal mask and actions like every child
// of the service, then blocks the signals the service takes (and no other):
// a terminal's Ctrl-C, a hang-up or a SIGTERM sent to the host does not end
// the plug-ins, which still get "deinit" at the service's stop.
TEST_F(PluginHost, HostBlocksTheServiceSignalsOnly) {
    const std::string record = box.root() + "/record.txt";
    const pid_t host = startRecorded(record);
    ASSERT_GT(host, 0);
    const std::string status = "/proc/" + std::to_string(host) + "/status";
    const auto blocked = signalSet(status, "SigBlk");
    ASSERT_TRUE(blocked) << status;
    unsigned long long expected = 0;
    for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        expected |= 1ull << (signo - 1);
    EXPECT_EQ(*blocked, expected) << readFile(status);
    const auto ignored = signalSet(status, "SigIgn");
    ASSERT_TRUE(ignored);
    for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        EXPECT_FALSE(hasSignal(*ignored, signo)) << strsignal(signo) << "\n" << readFile(status);

    for (int i = 0; i < 5; ++i) {
        for (int signo : {SIGTERM, SIGINT, SIGHUP})
            ASSERT_EQ(::kill(host, signo), 0);
    }
    expectEchoServed(port);
    EXPECT_EQ(waitPluginHostPid(qir->pid()), host) << "the host was replaced";
    stopViaConsole(*qir);
    qir.reset();
    const std::vector<std::string> recorded = recordedLines(record);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back(), R"(message {"funcname":"deinit"})");
}

// A call still running in the host when the service dies answers nobody, and
// "deinit" must not run beside it: the host ends at once, without "deinit".
TEST_F(PluginHost, HostEndsWithTheServiceWhileACallHangs) {
    const std::string record = box.root() + "/record.txt";
    box.addTestPlugin("faulty");
    const pid_t host = startRecorded(record);
    ASSERT_GT(host, 0);
    std::thread caller([&] { postJson(port, R"({"funcname":"hang","taskid":7})"); });
    bool running = false;
    const auto callSeen = Clock::now() + 10s;
    while (!running && Clock::now() < callSeen) {
        auto calls = consoleBody(*qir, "calls");
        running = calls && calls->find("funcname(hang)") != std::string::npos;
    }
    EXPECT_TRUE(running) << "the call never showed in calls";
    killServiceAndExpectHostGone(host);
    caller.join();
    const std::vector<std::string> recorded = recordedLines(record);
    ASSERT_FALSE(recorded.empty());
    EXPECT_NE(recorded.back(), R"(message {"funcname":"deinit"})");
    qir.reset();
}

TEST_F(PluginHost, HostEndsWithTheService) {
    const std::string record = box.root() + "/record.txt";
    const pid_t host = startRecorded(record);
    ASSERT_GT(host, 0);
    expectEchoServed(port);
    killServiceAndExpectHostGone(host);
    const std::vector<std::string> recorded = recordedLines(record);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back(), R"(message {"funcname":"deinit"})");
    qir.reset();
}

}  // namespace
