// Running the installed service unattended, as a supervisor does: SIGTERM,
// restarts on the same port, failed starts and their exit status, plug-in
// files that are no libraries, plug-ins that throw or crash, and console
// programs under an ignored SIGCHLD.
#include "tests/e2e/harness.h"

#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

using namespace qir_e2e;

namespace {

const std::string kEndBanner = "====================== Program ending ==========================";

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QIR_E2E_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QIR_E2E_SANITIZED 1
#endif

bool hasEntry(const std::vector<LogEntry>& entries, const std::string& level,
              const std::string& message) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const LogEntry& e) { return e.level == level && e.message == message; });
}

// Waits for the end of a start that must fail: status 1 by exit.
void expectFailedStart(QirProcess& qir) {
    auto status = qir.waitExit(15s);
    ASSERT_TRUE(status) << "QIR did not end; output:\n" << qir.output();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
}

// Total CPU time (user + system) of a process in clock ticks.
long cpuTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; in >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// Sets a disposition or resource limit for the duration of a scope; QIR
// started meanwhile inherits it across exec.
class ScopedSignalIgnore {
public:
    explicit ScopedSignalIgnore(int signo) : signo_(signo) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(signo_, &ignore, &saved_);
    }
    ~ScopedSignalIgnore() { sigaction(signo_, &saved_, nullptr); }

private:
    int signo_;
    struct sigaction saved_ {};
};

class ScopedLimit {
public:
    ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
        getrlimit(resource_, &saved_);
        struct rlimit limit = saved_;
        limit.rlim_cur = soft;
        setrlimit(resource_, &limit);
    }
    ~ScopedLimit() { setrlimit(resource_, &saved_); }

private:
    int resource_;
    struct rlimit saved_ {};
};

class Operations : public QirTest {
protected:
    std::string record() const { return box.root() + "/record.txt"; }
    StartOptions recording(std::vector<std::pair<std::string, std::string>> env = {}) const {
        env.emplace_back("QIR_E2E_RECORD", record());
        return StartOptions{{}, "", env};
    }
    // A FIFO that holds the msgthrower plug-in's "command" calls.
    std::string commandHold() const {
        const std::string path = box.root() + "/command-hold";
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        return path;
    }
    // Starts the service with msgthrower and recorder (that configuration),
    // types "v" and sends SIGTERM once the line's "command" call is held in
    // msgthrower by the FIFO `hold`; null (with a failure) when that did not
    // come to pass.
    std::unique_ptr<QirProcess> sigtermDuringHeldCommand(
        const std::string& hold,
        const std::vector<std::pair<std::string, std::string>>& config = {}) {
        box.addPluginsInLoadOrder({{"test", "msgthrower"}, {"test", "recorder"}});
        box.writeConfig(freePort(), config);
        auto qir = std::make_unique<QirProcess>(box, recording({{"QIR_E2E_COMMAND_HOLD", hold}}));
        if (qir->waitForOutput("IOEngine Accept running...", 15s) == std::string::npos) {
            ADD_FAILURE() << "QIR did not start: " << qir->output();
            return nullptr;
        }
        qir->typeLine("v");
        if (qir->waitForOutput("command begins", 15s) == std::string::npos) {
            ADD_FAILURE() << "the console line did not reach the plug-in: " << qir->output();
            return nullptr;
        }
        EXPECT_EQ(::kill(qir->pid(), SIGTERM), 0);
        return qir;
    }
    std::vector<std::string> recordedMessages() const {
        std::vector<std::string> out;
        for (const auto& l : recordedLines(record())) {
            if (l.rfind("message ", 0) == 0)
                out.push_back(l.substr(8));
        }
        return out;
    }
    // Starts with this configuration, which must fail the start: status 1,
    // the LLError line, no accept loop, the end banner last, and no plug-in
    // loaded (so none saw "init").
    void expectStartRefused(const std::string& configText, const std::string& errorLine) {
        box.addTestPlugin("recorder");
        box.writeConfigText(configText);
        QirProcess qir(box, recording());
        expectFailedStart(qir);
        auto entries = logEntries(box);
        EXPECT_TRUE(hasEntry(entries, "LLError", errorLine)) << dump(entries);
        EXPECT_FALSE(hasEntry(entries, "LLInfo", "IOEngine Accept running...")) << dump(entries);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().message, kEndBanner);
        EXPECT_TRUE(recordedMessages().empty());
    }
};

}  // namespace

// ---------------------------------------------------------------- SIGTERM

// SIGTERM stops the service as the console's stop does: status 0, "deinit"
// reached the plug-ins, the end line is the last line of the log.
TEST_F(Operations, SigtermStopsInOrder) {
    box.addExamplePlugin("echo");
    box.addTestPlugin("recorder");
    auto qir = startQir({}, recording());
    ASSERT_TRUE(qir);
    expectEchoServed(port);
    ASSERT_EQ(::kill(qir->pid(), SIGTERM), 0);
    expectCleanExit(*qir);

    auto entries = logEntries(box);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, kEndBanner) << dump(entries);
    EXPECT_TRUE(hasEntry(entries, "LLInfo", "IOEngine Accept stoped...")) << dump(entries);
    auto messages = recordedMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), R"({"funcname":"deinit"})");
}

// A SIGTERM while the plug-ins are still being initialised: the start
// completes, then the same orderly stop follows, with status 0.
TEST_F(Operations, SigtermDuringStartStopsAfterIt) {
    auto files = box.addPluginsInLoadOrder({{"test", "msgthrower"}, {"test", "recorder"}});
    box.writeConfig(freePort());
    QirProcess qir(box, recording({{"QIR_E2E_INIT_SLEEP_MS", "1500"}}));
    ASSERT_NE(qir.waitForOutput("Loaded plug-in(" + files[1] + ")", 15s), std::string::npos)
        << qir.output();
    ASSERT_EQ(::kill(qir.pid(), SIGTERM), 0);
    expectCleanExit(qir);

    auto entries = logEntries(box);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, kEndBanner) << dump(entries);
    auto messages = recordedMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind(R"({"funcname":"init")", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], R"({"funcname":"deinit"})");
}

// A SIGTERM while a console line is in a plug-in: the stop waits for that
// call as for a worker's, then sends "deinit" and ends with status 0. The
// call ends only once the stop has begun.
TEST_F(Operations, SigtermWaitsForAConsoleLineInAPlugIn) {
    const std::string hold = commandHold();
    auto started = sigtermDuringHeldCommand(hold);
    ASSERT_TRUE(started);
    QirProcess& qir = *started;
    ASSERT_NE(qir.waitForOutput("IOEngine stopping", 15s), std::string::npos) << qir.output();
    // Let the call go: the plug-in holds the FIFO's other end open.
    const int release = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(release, 0) << "the plug-in does not hold the call: " << std::strerror(errno);
    ::close(release);
    expectCleanExit(qir);

    auto entries = logEntries(box);
    for (const LogEntry& e : entries) {
        EXPECT_NE(e.level, "LLError") << dump(entries);
    }
    auto messages = recordedMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], R"({"funcname":"command","params":{"command":"v"}})");
    EXPECT_EQ(messages[2], R"({"funcname":"deinit"})");
}

// A console line that stays in a plug-in past the stop's bound is given up on
// like a worker's call: named in the log, "deinit" skipped, status 0.
TEST_F(Operations, SigtermGivesUpOnAConsoleLineThatDoesNotEnd) {
    // Never let go.
    auto started = sigtermDuringHeldCommand(commandHold(), {{"stop_grace_seconds", "1"}});
    ASSERT_TRUE(started);
    QirProcess& qir = *started;
    expectCleanExit(qir, 15s);

    auto entries = logEntries(box);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
        return e.level == "LLError" &&
               e.message.rfind("Abandoned plug-in call at stop: plug-in(", 0) == 0 &&
               e.message.find(" funcname(command) taskid() peer(console) ") != std::string::npos;
    })) << dump(entries);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
        return e.level == "LLError" && e.message.rfind("Plug-ins not sent \"deinit\"", 0) == 0;
    })) << dump(entries);
    EXPECT_EQ(recordedMessages().back().rfind(R"({"funcname":"init")", 0), 0u);
}

// SIGINT and SIGHUP, again and again, then SIGTERM, sent from outside while
// workers serve long calls, gatherers hold connections that send nothing and
// the console answers: every thread of the service blocks them (only the
// stop thread takes them), SIGINT and SIGHUP change nothing, and SIGTERM
// stops in order with every request in flight answered.
TEST_F(Operations, SignalsFromOutsideReachOnlyTheStopThread) {
    box.addTestPlugin("slow");
    auto qir = startQir({{"rw_thread_count", "4"}});
    ASSERT_TRUE(qir);
    std::vector<Connection> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(Connection::open("127.0.0.1", port));
        ASSERT_TRUE(idle.back().valid());
    }
    const int kRequests = 8;
    std::vector<Connection> busy;
    for (int i = 0; i < kRequests; ++i) {
        busy.push_back(Connection::open("127.0.0.1", port));
        ASSERT_TRUE(busy.back().valid());
        ASSERT_TRUE(
            busy.back().sendAll(postRequest(R"({"funcname":"slow","taskid":")" + std::to_string(i) +
                                            R"(","params":{"ms":1500}})")));
    }
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
        from = qir->waitForOutput("LLInfo\t\t:Received request\n", 10s, from);
        ASSERT_NE(from, std::string::npos) << "only " << i << " requests reached a worker";
        ++from;
    }

    const std::string tasks = "/proc/" + std::to_string(qir->pid()) + "/task";
    size_t threads = 0;
    for (const std::string& tid : listDir(tasks)) {
        const auto blocked = signalSet(tasks + "/" + tid + "/status", "SigBlk");
        if (!blocked)
            continue;  // the thread has ended meanwhile
        ++threads;
        for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
            EXPECT_TRUE(hasSignal(*blocked, signo))
                << "thread " << tid << " does not block " << strsignal(signo);
    }
    // Main, console, stop, logger, launcher, accept, gatherer and 4 workers.
    EXPECT_GE(threads, 11u);

    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(::kill(qir->pid(), SIGINT), 0);
        ASSERT_EQ(::kill(qir->pid(), SIGHUP), 0);
    }
    ASSERT_NE(expectConsoleBlock(*qir, "v", std::string("QIR Version:") + kVersion + "\n"),
              std::string::npos);
    ASSERT_TRUE(qir->running());

    ASSERT_EQ(::kill(qir->pid(), SIGTERM), 0);
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        expectOk(busy[i].readAll(20s), R"({"slept":1500})");
    }
    expectCleanExit(*qir);
    auto entries = logEntries(box);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const LogEntry& e) {
                                return e.message == "SIGTERM received, stopping the service";
                            }),
              1)
        << dump(entries);
    EXPECT_EQ(entries.back().message, kEndBanner) << dump(entries);
}

// ---------------------------------------------------------------- restarts

// Right after a run that served many connections (the service closes each
// one first, so they linger in TIME_WAIT), a new start on the same port binds.
TEST_F(Operations, RestartOnTheSamePortAfterLoad) {
    box.addExamplePlugin("echo");
    auto first = startQir();
    ASSERT_TRUE(first);
    for (int i = 0; i < 300; ++i) {
        HttpResponse r = postJson(
            port, R"({"funcname":"echo","taskid":)" + std::to_string(i) + R"(,"params":{}})");
        ASSERT_EQ(r.statusCode(), 200) << "request " << i << ": " << r.error;
    }
    stopViaConsole(*first);

    QirProcess second(box);
    ASSERT_TRUE(second.waitReady()) << second.errors();
    expectEchoServed(port);
    stopViaConsole(second);
}

// A port that a live service listens on is still refused to a second one.
TEST_F(Operations, SecondInstanceOnALivePortIsRefused) {
    box.addExamplePlugin("echo");
    auto first = startQir();
    ASSERT_TRUE(first);
    Sandbox other;
    other.writeConfig(port);
    QirProcess second(other);
    expectFailedStart(second);
    EXPECT_NE(
        second.errors().find("\"Address already in use\"\nDetail: bind failed in soap_bind()"),
        std::string::npos)
        << second.errors();
    expectEchoServed(port);
    stopViaConsole(*first);
}

// ---------------------------------------------------------------- configuration

class BadPort : public Operations, public ::testing::WithParamInterface<std::string> {};

// A port value that cannot work fails the start, with status 1 and a line
// naming the value; nothing listens.
TEST_P(BadPort, FailsTheStart) {
    expectStartRefused(
        "[Base]\nport=" + GetParam() + "\n",
        "Invalid configuration: [Base] port = " + GetParam() + " is no port number (1-65535)");
}

INSTANTIATE_TEST_SUITE_P(E2E, BadPort, ::testing::Values("abc", "0", "-1", "70000", "19999x"));

class BadListenAddress : public Operations, public ::testing::WithParamInterface<std::string> {};

// A listening address that is no IPv4 address fails the start like a bad port.
TEST_P(BadListenAddress, FailsTheStart) {
    expectStartRefused(
        "[Base]\nport=" + std::to_string(freePort()) + "\nlisten_address=" + GetParam() + "\n",
        "Invalid configuration: [Base] listen_address = " + GetParam() + " is no IPv4 address");
}

INSTANTIATE_TEST_SUITE_P(E2E, BadListenAddress,
                         ::testing::Values("localhost", "127.0.0", "1.2.3.4.5", "127.0.0.1:80",
                                           "256.1.1.1"));

class BadPluginHost : public Operations, public ::testing::WithParamInterface<std::string> {};

// A plug-in host that is neither inline nor process (nor empty) fails the start.
TEST_P(BadPluginHost, FailsTheStart) {
    expectStartRefused(
        "[Base]\nport=" + std::to_string(freePort()) + "\nplugin_host=" + GetParam() + "\n",
        "Invalid configuration: [Base] plugin_host = " + GetParam() +
            " is neither inline nor process");
}

INSTANTIATE_TEST_SUITE_P(E2E, BadPluginHost,
                         ::testing::Values("Process", "processes", "1", "thread"));

class BadOriginList : public Operations, public ::testing::WithParamInterface<std::string> {};

// An allowed_origins entry that is no origin fails the start like a bad port;
// an unquoted list is cut at its last "//" and fails so, with the line
// saying to quote it.
TEST_P(BadOriginList, FailsTheStart) {
    const std::string value = GetParam();
    const std::string left = value.find("ftp") != std::string::npos     ? "ftp://x"
                             : value.find("https") != std::string::npos ? "https:"
                                                                        : "http:";
    expectStartRefused(
        "[Base]\nport=" + std::to_string(freePort()) + "\nallowed_origins=" + value + "\n",
        "Invalid configuration: [Base] allowed_origins entry " + left +
            " is no origin (scheme://host[:port]); write the list in double quotes, as in "
            "allowed_origins=\"http://localhost:8080\"");
}

INSTANTIATE_TEST_SUITE_P(E2E, BadOriginList,
                         ::testing::Values("http://localhost:8080",
                                           "http://localhost:8080, https://app.example",
                                           "\"http://localhost:8080, ftp://x\""));

// Listening beyond loopback without an access token is said at start in one
// LLWarnings line that names the address; the start lines name the address.
TEST_F(Operations, ListeningBeyondLoopbackWithoutATokenIsWarned) {
    const struct {
        std::vector<std::pair<std::string, std::string>> config;
        std::string address;  // as the start line names it
        bool warned;
    } cases[] = {
        {{}, "0.0.0.0 (every interface)", true},
        {{{"listen_address", "0.0.0.0"}}, "0.0.0.0", true},
        {{{"listen_address", "0.0.0.0"}, {"access_token", "secret"}}, "0.0.0.0", false},
        {{{"listen_address", "127.0.0.1"}}, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        Sandbox sandbox;
        sandbox.addExamplePlugin("echo");
        const int p = freePort();
        sandbox.writeConfig(p, c.config);
        QirProcess qir(sandbox);
        ASSERT_TRUE(qir.waitReady()) << qir.output();
        stopViaConsole(qir);
        std::vector<LogEntry> entries = logEntries(sandbox);
        EXPECT_TRUE(hasEntry(entries, "LLInfo", "listen address = " + c.address)) << dump(entries);
        const std::string warning = "listening on " + c.address +
                                    " without [Base] access_token: every host that reaches port " +
                                    std::to_string(p) + " can call every plug-in";
        EXPECT_EQ(hasEntry(entries, "LLWarnings", warning), c.warned) << dump(entries);
        const auto warnings = std::count_if(entries.begin(), entries.end(), [](const LogEntry& e) {
            return e.level == "LLWarnings";
        });
        EXPECT_EQ(warnings, c.warned ? 1 : 0) << dump(entries);
    }
}

// With log_keep_days the start removes the service's own hourly files whose
// last line is older than that, and nothing else, in one LLInfo line.
TEST_F(Operations, OldLogFilesAreRemovedAtStart) {
    makeDirs(box.logDir());
    const struct {
        const char* name;
        int ageDays;
        bool kept;
    } files[] = {{"QIR_2020-01-01_1.log", 20, false},  {"QIR_2020-01-02_13.log", 15, false},
                 {"QIR_2020-01-03_7.log", 13, true},   {"notes.txt", 30, true},
                 {"OTHER_2020-01-01_1.log", 30, true}, {"QIR_2020-01-01_1.log.1", 30, true}};
    for (const auto& f : files) {
        const std::string path = box.logDir() + "/" + f.name;
        writeFile(path, "old\n");
        const time_t when = time(nullptr) - static_cast<time_t>(f.ageDays) * 24 * 3600;
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    box.addExamplePlugin("echo");
    auto qir = startQir({{"log_keep_days", "14"}});
    ASSERT_TRUE(qir);
    stopViaConsole(*qir);
    std::string logFile;
    for (const auto& f : files) {
        EXPECT_EQ(pathExists(box.logDir() + "/" + f.name), f.kept) << f.name;
    }
    for (const std::string& name : listDir(box.logDir())) {
        if (std::none_of(std::begin(files), std::end(files),
                         [&](const auto& f) { return name == f.name; }))
            logFile = box.logDir() + "/" + name;
    }
    ASSERT_NE(logFile, "");
    size_t removals = 0;
    for (const auto& l : lines(readFile(logFile))) {
        std::string level;
        const auto message = logMessage(l, &level);
        if (message && message->rfind("removed ", 0) == 0) {
            ++removals;
            EXPECT_EQ(level, "LLInfo");
            EXPECT_EQ(*message,
                      "removed 2 log files older than 14 days from " + box.logDir() + "/");
        }
    }
    EXPECT_EQ(removals, 1u);
}

// Listening on one address: connections to another address of the machine
// are refused, those to the configured one served.
TEST_F(Operations, ListensOnlyOnTheConfiguredAddress) {
    box.addExamplePlugin("echo");
    auto qir = startQir({{"listen_address", "127.0.0.2"}});
    ASSERT_TRUE(qir);
    std::string error;
    Connection elsewhere = Connection::open("127.0.0.1", port, &error);
    EXPECT_FALSE(elsewhere.valid()) << "127.0.0.1 was accepted";
    Connection there = Connection::open("127.0.0.2", port, &error);
    ASSERT_TRUE(there.valid()) << error;
    ASSERT_TRUE(there.sendAll(postRequest(R"({"funcname":"echo","taskid":3})")));
    HttpResponse r = there.readAll();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, R"({"funcname":"echo","taskid":3})");
    qir->typeLine("stop");
    expectCleanExit(*qir);
}

// More worker threads than the ceiling: lowered to it, with a line saying so.
TEST_F(Operations, WorkerCountAboveCeilingIsLowered) {
    box.addExamplePlugin("echo");
    auto qir = startQir({{"rw_thread_count", "5000"}});
    ASSERT_TRUE(qir);
    expectEchoServed(port);
    stopViaConsole(*qir);
    auto entries = logEntries(box);
    EXPECT_TRUE(hasEntry(entries, "LLError",
                         "rw_thread_count = 5000 is above 1024, using 1024 worker threads"))
        << dump(entries);
    EXPECT_TRUE(hasEntry(entries, "LLInfo", "RW thread count = 1024")) << dump(entries);
}

// Worker threads that cannot be made (address space too small for 1024
// stacks): a failed start with a message, status 1, and the plug-ins that got
// "init" get "deinit" too.
TEST_F(Operations, NoThreadsIsAFailedStart) {
#ifdef QIR_E2E_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit a small address space";
#else
    box.addTestPlugin("recorder");
    box.writeConfig(freePort(), {{"rw_thread_count", "1024"}});
    std::unique_ptr<QirProcess> qir;
    {
        const ScopedLimit space(RLIMIT_AS, rlim_t(1) << 30);
        qir = std::make_unique<QirProcess>(box, recording());
    }
    expectFailedStart(*qir);
    auto entries = logEntries(box);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
        return e.level == "LLError" &&
               e.message.rfind("Error:cannot start 1024 worker threads: ", 0) == 0;
    })) << dump(entries);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, kEndBanner);
    auto messages = recordedMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), R"({"funcname":"deinit"})");
#endif
}

// ---------------------------------------------------------------- plug-in files

// Only regular files (after following links) are opened: a FIFO would hang
// the start, a link to a directory cannot be a library. Each is skipped with
// a line; a link to a real plug-in loads, and every loaded one is named.
TEST_F(Operations, OnlyRegularFilesAreOpened) {
    const std::string echo = box.addExamplePlugin("echo");
    const std::string dir = box.pluginsDir();
    makeDirs(box.root() + "/elsewhere");
    ASSERT_EQ(::mkfifo((dir + "/libfifo.so").c_str(), 0644), 0);
    ASSERT_EQ(::symlink((box.root() + "/elsewhere").c_str(), (dir + "/libdirlink.so").c_str()), 0);
    makeDirs(dir + "/libdir.so");
    ASSERT_EQ(::symlink(echo.c_str(), (dir + "/liblinked.so").c_str()), 0);

    auto qir = startQir();
    ASSERT_TRUE(qir);
    expectEchoServed(port);
    stopViaConsole(*qir);

    auto entries = logEntries(box);
    struct Case {
        std::string file;
        bool loads;
    };
    for (const Case& c : {Case{"libfifo.so", false}, Case{"libdirlink.so", false},
                          Case{"libecho.so", true}, Case{"liblinked.so", true}}) {
        const std::string path = dir + "/" + c.file;
        // The loader's own path keeps the directory's separator and adds one.
        const std::string opened = dir + "//" + c.file;
        EXPECT_EQ(hasEntry(entries, "LLInfo", "Loaded plug-in(" + path + ")"), c.loads) << c.file;
        EXPECT_EQ(hasEntry(entries, "LLCritical",
                           "load library failed! (" + opened + "): not a regular file (0)"),
                  !c.loads)
            << c.file << "\n"
            << dump(entries);
        EXPECT_EQ(hasEntry(entries, "LLError", "Error:load moudle(" + path + ")failed"), !c.loads)
            << c.file;
    }
}

// A plug-in that needs a symbol no library defines is refused at load, with
// the dynamic loader's own text; the service serves on.
TEST_F(Operations, UnresolvedSymbolIsRefusedAtLoad) {
    box.addExamplePlugin("echo");
    const std::string path = box.addTestPlugin("unresolved");
    auto qir = startQir();
    ASSERT_TRUE(qir);
    HttpResponse r = postJson(port, R"({"funcname":"unresolved","taskid":3})");
    EXPECT_EQ(checkFault(r), -7004) << r.raw;
    expectEchoServed(port);
    stopViaConsole(*qir);

    auto entries = logEntries(box);
    const std::string head = "load library failed! (" + box.pluginsDir() + "//libunresolved.so): ";
    auto it = std::find_if(entries.begin(), entries.end(), [&](const LogEntry& e) {
        return e.level == "LLCritical" && e.message.rfind(head, 0) == 0;
    });
    ASSERT_NE(it, entries.end()) << dump(entries);
    EXPECT_NE(it->message.find("undefined symbol: qir_e2e_symbol_nobody_defines"),
              std::string::npos)
        << it->message;
    EXPECT_TRUE(hasEntry(entries, "LLError", "Error:load moudle(" + path + ")failed"));
    EXPECT_FALSE(hasEntry(entries, "LLInfo", "Loaded plug-in(" + path + ")"));
}

// ---------------------------------------------------------------- exceptions

class ThrowOnMessage : public Operations, public ::testing::WithParamInterface<std::string> {};

// An exception on one of the service's own messages is caught, logged with
// its text and counts as "not handled": the plug-in after it gets the message
// and the service goes on (or ends) normally.
TEST_P(ThrowOnMessage, IsCaughtAndTheNextPluginGetsIt) {
    const std::string funcname = GetParam();
    auto files = box.addPluginsInLoadOrder({{"test", "msgthrower"}, {"test", "recorder"}});
    auto qir = startQir({}, recording({{"QIR_E2E_THROW_ON", funcname}}));
    ASSERT_TRUE(qir);
    if (funcname == "command") {
        ASSERT_NE(
            expectConsoleBlock(*qir, "version", std::string("QIR Version:") + kVersion + "\n"),
            std::string::npos);
    }
    expectFault(postJson(port, R"({"funcname":"nope","taskid":1})"), -7004,
                faultBody("1", "nope", -7004, faultMessage(-7004, "Error -7004")));
    stopViaConsole(*qir);

    auto entries = logEntries(box);
    EXPECT_TRUE(hasEntry(entries, "LLError",
                         "Error:plug-in(" + files[0] + ") threw on " + funcname +
                             ": msgthrower plug-in: " + funcname))
        << dump(entries);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, kEndBanner);
    auto messages = recordedMessages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& m) {
                                return m.rfind(R"({"funcname":")" + funcname + "\"", 0) == 0;
                            }))
        << "the recorder did not get " << funcname;
}

INSTANTIATE_TEST_SUITE_P(E2E, ThrowOnMessage, ::testing::Values("init", "command", "deinit"));

// ---------------------------------------------------------------- fatal signals

struct CrashCase {
    std::string funcname;
    int signo;
    std::string signame;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.funcname;
}

class FatalSignal : public Operations, public ::testing::WithParamInterface<CrashCase> {};

// A plug-in that crashes on a request: the process ends by that signal, the
// lines logged before it are in the file, and the last line names the
// signal, the plug-in's library and the request.
TEST_P(FatalSignal, LeavesATrail) {
    const CrashCase c = GetParam();
    const ScopedLimit noCore(RLIMIT_CORE, 0);
    box.addExamplePlugin("echo");
    const std::string path = box.addTestPlugin("crasher");
    // The plug-ins in the service's own process: the crash is the service's.
    const int workers = 4;
    auto qir = startQir({{"plugin_host", "inline"}, {"rw_thread_count", std::to_string(workers)}});
    ASSERT_TRUE(qir);
    // Clients keep the log writer busy: every fault answered before the crash
    // request was sent had its LLError line queued before the crash.
    std::atomic<bool> flooding{true};
    std::atomic<size_t> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            while (flooding) {
                // No assertions here: requests in flight when the process dies fail.
                HttpResponse f =
                    httpExchange(port, postRequest(R"({"funcname":"nope","taskid":1})"), 2s);
                if (f.parsed && f.body.find("\"code\":-7004") != std::string::npos)
                    ++answered;
            }
        });
    }
    waitUntil([&] { return answered >= 200 || !qir->running(); }, 60s);
    const size_t answeredBefore = answered;
    HttpResponse r = postJson(port, R"({"funcname":")" + c.funcname + R"(","taskid":9})");
    auto status = qir->waitExit(15s);
    flooding = false;
    for (auto& client : clients)
        client.join();
    EXPECT_FALSE(r.parsed);
    ASSERT_TRUE(status) << "QIR still runs";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), c.signo);

    // Lines queued after the signal may still follow the trail; none before it is missing.
    auto entries = logEntries(box);
    // It names the request (taskid and peer) and how many were in flight:
    // the crash request itself at least, the flood's perhaps.
    const std::regex trail("Fatal signal " + c.signame + " \\(" + std::to_string(c.signo) +
                           "\\) in metaCall of plug-in\\(" + path + "\\), funcname\\(" +
                           c.funcname + "\\), taskid\\(9\\), peer\\(127\\.0\\.0\\.1:[0-9]+\\); " +
                           "([0-9]+) requests in flight");
    std::smatch inFlight;
    auto at = std::find_if(entries.begin(), entries.end(), [&](const LogEntry& e) {
        return e.level == "LLCritical" && std::regex_match(e.message, inFlight, trail);
    });
    ASSERT_NE(at, entries.end()) << dump(entries);
    // At most the crash request, one per flooding client and one per worker:
    // a connection counts until its worker gives it back, which follows the
    // close that the client already sees, so each worker may still hold one
    // that its client has left, however long the machine keeps it from
    // giving it back.
    EXPECT_GE(std::stoi(inFlight[1].str()), 1);
    EXPECT_LE(std::stoi(inFlight[1].str()), 1 + static_cast<int>(clients.size()) + workers);
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(),
                      [](const LogEntry& e) { return e.message.rfind("Fatal signal ", 0) == 0; }),
        1);
    const size_t faultsBefore = std::count_if(entries.begin(), at, [](const LogEntry& e) {
        return e.level == "LLError" && e.message.rfind("Error -7004 fault", 0) == 0;
    });
    EXPECT_GE(faultsBefore, answeredBefore);
    // The trail is echoed on the terminal too.
    EXPECT_NE(qir->output().find("Fatal signal " + c.signame), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(E2E, FatalSignal,
                         ::testing::Values(CrashCase{"segv", SIGSEGV, "SIGSEGV"},
                                           CrashCase{"abort", SIGABRT, "SIGABRT"}),
                         [](const auto& info) { return info.param.funcname; });

// ---------------------------------------------------------------- console programs

// Started with SIGCHLD ignored, "cls" still returns: the console reads the
// next line and the process does not spin.
TEST_F(Operations, ClearScreenWithSigchldIgnored) {
    box.addExamplePlugin("echo");
    std::unique_ptr<QirProcess> qir;
    {
        const ScopedSignalIgnore ignoreChildren(SIGCHLD);
        qir = startQir();
    }
    ASSERT_TRUE(qir);
    const size_t from = qir->output().size();
    qir->typeLine("cls");
    ASSERT_NE(qir->waitForOutput("command = cls\n==\n", 10s, from), std::string::npos);
    // The reset program has put the terminal back into its usual modes (line
    // ends translated, echo on), so only the command's output is looked for.
    const size_t next = qir->output().size();
    qir->typeLine("version");
    ASSERT_NE(qir->waitForOutput(std::string("QIR Version:") + kVersion, 10s, next),
              std::string::npos)
        << qir->output().substr(next);
    const long before = cpuTicks(qir->pid());
    std::this_thread::sleep_for(2s);
    // Idle: well under half a second of CPU in two seconds.
    EXPECT_LT(cpuTicks(qir->pid()) - before, sysconf(_SC_CLK_TCK) / 2);
    expectEchoServed(port);
    stopViaConsole(*qir);
}

struct OpenerCase {
    std::string installed;  // the file manager program found on PATH
    bool ignoreSigchld;
};

void PrintTo(const OpenerCase& c, std::ostream* os) {
    *os << c.installed << (c.ignoreSigchld ? ", SIGCHLD ignored" : "");
}

class OpenLogDir : public Operations, public ::testing::WithParamInterface<OpenerCase> {};

// "logdir" runs "nautilus", or "xdg-open" when there is no "nautilus", with
// the log directory as its argument; the fallback works with SIGCHLD ignored.
TEST_P(OpenLogDir, RunsTheFileManager) {
    const OpenerCase c = GetParam();
    box.addExamplePlugin("echo");
    const std::string bin = box.root() + "/fakebin";
    const std::string program = bin + "/" + c.installed;
    const std::string opened = box.root() + "/opened.txt";
    makeDirs(bin);
    writeFile(program, "#!/bin/sh\necho \"$0 $1\" >> '" + opened + "'\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    std::unique_ptr<QirProcess> qir;
    {
        std::optional<ScopedSignalIgnore> ignoreChildren;
        if (c.ignoreSigchld)
            ignoreChildren.emplace(SIGCHLD);
        qir = startQir({}, StartOptions{{}, "", {{"PATH", bin}}});
    }
    ASSERT_TRUE(qir);
    ASSERT_NE(expectConsoleBlock(*qir, "logdir", ""), std::string::npos);
    waitUntil([&] { return pathExists(opened); }, 10s);
    EXPECT_EQ(readFile(opened), program + " " + box.binDir() + "/log/\n");
    ASSERT_NE(expectConsoleBlock(*qir, "v", std::string("QIR Version:") + kVersion + "\n"),
              std::string::npos);
    stopViaConsole(*qir);
}

// A program the console starts begins with every signal unblocked and none
// ignored, although the service blocks and ignores some: read from the
// program's own /proc status.
TEST_F(Operations, ConsoleProgramsStartWithDefaultSignals) {
    box.addExamplePlugin("echo");
    const std::string bin = box.root() + "/fakebin";
    const std::string program = bin + "/nautilus";
    const std::string status = box.root() + "/status.txt";
    makeDirs(bin);
    // Read by the shell itself: a cat it forked could catch it in the fork,
    // when it blocks every signal for a moment.
    writeFile(program,
              "#!/bin/sh\nwhile IFS= read -r line; do printf '%s\\n' \"$line\"; done < "
              "/proc/$$/status > '" +
                  status + ".part'\nmv '" + status + ".part' '" + status + "'\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    auto qir = startQir({}, StartOptions{{}, "", {{"PATH", bin + ":/usr/bin:/bin"}}});
    ASSERT_TRUE(qir);
    const auto service = signalSet("/proc/" + std::to_string(qir->pid()) + "/status", "SigBlk");
    ASSERT_TRUE(service);
    EXPECT_TRUE(hasSignal(*service, SIGTERM)) << "the service's main thread does not block SIGTERM";
    ASSERT_NE(expectConsoleBlock(*qir, "logdir", ""), std::string::npos);
    waitUntil([&] { return pathExists(status); }, 10s);
    ASSERT_TRUE(pathExists(status)) << "the file manager did not run";
    EXPECT_EQ(signalSet(status, "SigBlk"), 0ull) << readFile(status);
    EXPECT_EQ(signalSet(status, "SigIgn"), 0ull) << readFile(status);
    stopViaConsole(*qir);
}

INSTANTIATE_TEST_SUITE_P(E2E, OpenLogDir,
                         ::testing::Values(OpenerCase{"nautilus", false},
                                           OpenerCase{"xdg-open", false},
                                           OpenerCase{"xdg-open", true}));
