// Start-up and shut-down of the installed service: the version switch,
// configuration, the log file, signals, and every way of stopping it.
#include "tests/e2e/harness.h"
#include "tests/support/LoopbackListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <regex>
#include <thread>

using namespace qir_e2e;

namespace {

const std::string kStartBanner = "================== Program starting =====================";
const std::string kEndBanner = "====================== Program ending ==========================";

// Messages of the log lines in order (continuation lines of multi-line
// messages left out).
std::vector<std::string> logMessages(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines(text)) {
        if (auto m = logMessage(l))
            out.push_back(*m);
    }
    return out;
}

std::string logFileNameNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "QIR_%04d-%02d-%02d_%d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour);
    return buf;
}

bool canBind(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As the service binds: a connection of an earlier run that is still in
    // TIME_WAIT on the port does not keep it from listening there.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Expects the stop request to be answered with nothing but a close.
void expectStopAccepted(const HttpResponse& r) {
    EXPECT_TRUE(r.closed) << r.error;
    EXPECT_EQ(r.raw, "") << "a stop request gets no answer";
}

}  // namespace

// ---------------------------------------------------------------- version switch

class VersionSwitch : public QirTest,
                      public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(VersionSwitch, PrintsVersionAndEnds) {
    QirProcess qir(box, StartOptions{GetParam(), "", {}});
    expectCleanExit(qir, 10s);
    EXPECT_EQ(qir.output(), std::string(kVersion) + "\n");
    EXPECT_EQ(qir.errors(), "");
    EXPECT_TRUE(isDirectory(box.binDir() + "/tmp"));
    // The log file is opened all the same, and nothing is logged.
    ASSERT_NE(box.logFilePath(), "");
    EXPECT_EQ(readFile(box.logFilePath()), "");
}

INSTANTIATE_TEST_SUITE_P(E2E, VersionSwitch,
                         ::testing::Values(std::vector<std::string>{"-version"},
                                           std::vector<std::string>{"-v"},
                                           std::vector<std::string>{"--port", "-v"},
                                           std::vector<std::string>{"-v", "whatever"},
                                           std::vector<std::string>{"-h", "-v"},
                                           std::vector<std::string>{"-t", "-v"}));

// ---------------------------------------------------------------- help and check switches

class HelpSwitch : public QirTest,
                   public ::testing::WithParamInterface<std::vector<std::string>> {};

// The usage names the plug-in directory, the switches and the INI's place and
// ends the program before it creates a directory or opens a log.
TEST_P(HelpSwitch, PrintsTheUsageAndEnds) {
    QirProcess qir(box, StartOptions{GetParam(), "", {}});
    expectCleanExit(qir, 10s);
    const std::string out = qir.output();
    EXPECT_EQ(out.rfind("Usage: QIR [-v | -t | -h]\n", 0), 0u) << out;
    for (const std::string& part :
         {"the plug-in libraries below " + box.pluginsDir() + ".\n",
          std::string("\n  -v, -version  print the version and end\n"),
          std::string("\n  -t            check the configuration and the plug-ins, then end\n"),
          std::string("\n  -h, --help    print this help and end\n"),
          "\nConfiguration: " + box.configPath() + " (read once at start)"}) {
        EXPECT_NE(out.find(part), std::string::npos) << part << "\nin:\n" << out;
    }
    // The plug-in host's argument is the service's own business.
    EXPECT_EQ(out.find("plugin-host"), std::string::npos) << out;
    EXPECT_EQ(qir.errors(), "");
    EXPECT_FALSE(pathExists(box.binDir() + "/log"));
    EXPECT_FALSE(pathExists(box.binDir() + "/tmp"));
}

INSTANTIATE_TEST_SUITE_P(E2E, HelpSwitch,
                         ::testing::Values(std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"--port", "-h"},
                                           std::vector<std::string>{"-t", "--help"}));

// QIR -t reads the configuration as the start does and opens each plug-in,
// one line per finding (or names the plugins directory it did not find),
// while another socket holds the configured port; it creates no directory,
// opens no log and sends no plug-in a message.
TEST_F(QirTest, CheckSwitchReportsWithoutBindingOrLogging) {
    qir_test::LoopbackListener holder;
    const std::string echo = box.addExamplePlugin("echo");
    const std::string record = box.root() + "/record.txt";
    const StartOptions check{{"-t"}, "", {{"QIR_E2E_RECORD", record}}};
    box.addTestPlugin("recorder");
    box.writeConfig(holder.port(), {{"listen_address", "127.0.0.1"}});
    {
        QirProcess qir(box, check);
        expectCleanExit(qir, 10s);
        const std::string out = qir.output();
        EXPECT_NE(
            out.find("listen address = 127.0.0.1, port = " + std::to_string(holder.port()) + "\n"),
            std::string::npos)
            << out;
        EXPECT_NE(out.find("plug-in " + echo + ": ok\n"), std::string::npos) << out;
        EXPECT_GE(out.size(), 17u);
        EXPECT_EQ(out.substr(out.size() - 17), "configuration ok\n") << out;
    }
    box.addTestPlugin("nometacall");
    box.writeConfig(holder.port(),
                    {{"allowed_origins", "http://localhost:8080"}, {"plugin_host", "thread"}});
    {
        QirProcess qir(box, check);
        const auto status = qir.waitExit(10s);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        const std::string out = qir.output();
        for (const std::string& line :
             {std::string("Invalid configuration: [Base] allowed_origins entry http: is no origin "
                          "(scheme://host[:port]); write the list in double quotes, as in "
                          "allowed_origins=\"http://localhost:8080\"\n"),
              std::string("warning: listening on 0.0.0.0 (every interface) without [Base] "
                          "access_token: every host that reaches port ") +
                  std::to_string(holder.port()) + " can call every plug-in\n",
              "plug-in " + box.pluginsDir() +
                  "/libnometacall.so: cannot be loaded: the library does not export metaCall\n",
              std::string("Invalid configuration: [Base] plugin_host = thread is neither "
                          "inline nor process\n"),
              std::string("3 problems found\n")}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
        }
    }
    // Without a plugins directory it names the one it looked for.
    removeTree(box.pluginsDir());
    box.writeConfig(holder.port(), {{"listen_address", "127.0.0.1"}});
    {
        QirProcess qir(box, check);
        ASSERT_TRUE(qir.waitExit(10s));
        const std::string out = qir.output();
        EXPECT_NE(out.find("warning: no plugins directory " + box.pluginsDir() +
                           ": no request would be served\n"),
                  std::string::npos)
            << out;
    }
    EXPECT_FALSE(pathExists(box.binDir() + "/log"));
    EXPECT_FALSE(pathExists(box.binDir() + "/tmp"));
    EXPECT_TRUE(recordedLines(record).empty()) << "a plug-in got a message";
}

class OtherArguments : public QirTest,
                       public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(OtherArguments, AreIgnored) {
    box.addExamplePlugin("echo");
    auto qir = startQir({}, StartOptions{GetParam(), "", {}});
    ASSERT_TRUE(qir);
    EXPECT_NE(qir->output().rfind(std::string(kVersion) + "\n", 0), 0u);
    expectEchoServed(port);
    stopViaConsole(*qir);
}

INSTANTIATE_TEST_SUITE_P(E2E, OtherArguments,
                         ::testing::Values(std::vector<std::string>{"--version"},
                                           std::vector<std::string>{"-V"},
                                           std::vector<std::string>{"-v=1"},
                                           std::vector<std::string>{"version", "--unknown"},
                                           // The plug-in host's own arguments, typed by
                                           // a user: without its channel no host starts.
                                           std::vector<std::string>{"--qir-plugin-host", "2"}));

// ---------------------------------------------------------------- configuration

TEST_F(QirTest, StartsFromAnotherCurrentDirectory) {
    const std::string elsewhere = box.root() + "/elsewhere";
    makeDirs(elsewhere);
    box.addExamplePlugin("echo");
    auto qir = startQir({}, StartOptions{{}, elsewhere, {}});
    ASSERT_TRUE(qir);
    expectEchoServed(port);
    stopViaConsole(*qir);
    EXPECT_EQ(listDir(elsewhere), std::vector<std::string>{});
    EXPECT_TRUE(isDirectory(box.binDir() + "/tmp"));
    EXPECT_NE(box.logFilePath(), "");
}

TEST_F(QirTest, WithoutConfigurationListensOn19999) {
    if (!canBind(19999))
        GTEST_SKIP() << "port 19999 is in use on this machine";
    box.addExamplePlugin("echo");
    box.removeConfig();
    QirProcess qir(box);
    ASSERT_TRUE(qir.waitReady()) << qir.output() << qir.errors();
    EXPECT_NE(qir.output().find("LLInfo\t\t:listen port = 19999\n"), std::string::npos);
    EXPECT_NE(qir.output().find("LLInfo\t\t:RW thread count = " +
                                std::to_string(std::thread::hardware_concurrency()) + "\n"),
              std::string::npos);
    expectEchoServed(19999);
    stopViaConsole(qir);
}

// The port is taken: the fault text goes to standard error and the process
// ends by itself with status 0.
TEST_F(QirTest, PortAlreadyTaken) {
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len), 0);
    box.writeConfig(ntohs(a.sin_port));
    QirProcess qir(box);
    // A failed start ends the process with status 1.
    auto status = qir.waitExit(15s);
    ::close(blocker);
    ASSERT_TRUE(status) << "QIR did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "QIR ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string fault =
        "Error 28 fault detected [no subcode]\n\"Address already in use\"\nDetail: bind failed in "
        "soap_bind()\n";
    EXPECT_NE(qir.errors().find(fault), std::string::npos) << "standard error:\n" << qir.errors();
    const std::string log = readFile(box.logFilePath());
    auto messages = logMessages(log);
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(log.find("LLError\t\t:" + fault), std::string::npos) << log;
    EXPECT_EQ(log.find("IOEngine Accept running..."), std::string::npos);
    EXPECT_EQ(messages.back(), kEndBanner);
}

class WorkerCountFallback : public QirTest, public ::testing::WithParamInterface<std::string> {};

// A worker count below 1 means one worker per hardware thread, and says so.
TEST_P(WorkerCountFallback, UsesHardwareThreads) {
    box.addExamplePlugin("echo");
    auto qir = startQir({{"rw_thread_count", GetParam()}});
    ASSERT_TRUE(qir);
    expectEchoServed(port);
    stopViaConsole(*qir);
    const std::string log = readFile(box.logFilePath());
    std::vector<std::string> errorLines;
    for (const auto& l : lines(log)) {
        std::string level;
        if (auto m = logMessage(l, &level); m && level == "LLError")
            errorLines.push_back(*m);
    }
    ASSERT_EQ(errorLines.size(), 1u) << log;
    std::string lower = errorLines[0];
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("thread"), std::string::npos)
        << "the error line does not speak of the worker count: " << errorLines[0];
    EXPECT_NE(log.find("LLInfo\t\t:RW thread count = " +
                       std::to_string(std::thread::hardware_concurrency()) + "\n"),
              std::string::npos)
        << log;
}

INSTANTIATE_TEST_SUITE_P(E2E, WorkerCountFallback, ::testing::Values("0", "-3"));

// ---------------------------------------------------------------- log file

// One file named after the date and hour of the start, every line in the log
// layout, each line echoed on the terminal followed by an empty line, the end
// banner last.
TEST_F(QirTest, LogFileNameLayoutAndEcho) {
    box.addExamplePlugin("echo");
    const std::string nameBefore = logFileNameNow();
    auto qir = startQir({{"rw_thread_count", "2"}});
    ASSERT_TRUE(qir);
    const std::string nameAfter = logFileNameNow();
    expectEchoServed(port);
    stopViaConsole(*qir);

    const std::string path = box.logFilePath();
    ASSERT_NE(path, "") << "no single log file in " << box.logDir();
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(name == nameBefore || name == nameAfter) << name;

    const std::string log = readFile(path);
    const std::string out = qir->output();
    const std::string mainThread = "Thread Id: " + std::to_string(qir->pid()) + ", ";
    for (const auto& l : lines(log)) {
        EXPECT_TRUE(logMessage(l)) << "not in the log layout: " << l;
        EXPECT_NE(out.find(l + "\n\n"), std::string::npos) << "not echoed: " << l;
    }
    auto messages = logMessages(log);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), kEndBanner);

    // The start lines, in order, all on the main thread (the plug-in
    // manager's three on the host process's main thread in process mode).
    const std::vector<std::string> start = {std::string("Version:") + kVersion,
                                            kStartBanner,
                                            "QIRConfi Path  = " + box.configPath(),
                                            "listen port = " + std::to_string(port),
                                            "V1.2",
                                            "loadAll::s_fullpath(" + box.pluginsDir() + ")",
                                            "getExecutableWorkingPath(" + box.exe() + ")",
                                            "RW thread count = 2"};
    size_t next = 0;
    for (const auto& l : lines(log)) {
        auto m = logMessage(l);
        if (next < start.size() && m && *m == start[next]) {
            const bool managerLine = next >= 4 && next <= 6;
            if (!managerLine || !inHostProcessMode())
                EXPECT_NE(l.find(mainThread), std::string::npos) << l;
            else
                EXPECT_EQ(l.find(mainThread), std::string::npos) << l;
            EXPECT_NE(l.find(", LLInfo\t\t:"), std::string::npos) << l;
            ++next;
        }
    }
    EXPECT_EQ(next, start.size()) << "start line missing or out of order: "
                                  << (next < start.size() ? start[next] : "") << "\n"
                                  << log;
    auto count = [&](const std::string& msg) {
        return std::count(messages.begin(), messages.end(), msg);
    };
    EXPECT_EQ(count("IOEngine RWThread running..."), 2);
    EXPECT_EQ(count("IOEngine RWThread stoped..."), 2);
    EXPECT_EQ(count("IOEngine Accept running..."), 1);
    EXPECT_EQ(count("IOEngine Accept stoped..."), 1);
    EXPECT_EQ(count("cmd thread start..."), 1);
    EXPECT_EQ(count("cmd thread exit..."), 1);
    EXPECT_EQ(count("Received request"), 1);
    static const std::regex cost("total time cost : [0-9]+(\\.[0-9]+)? ms");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return std::regex_match(m, cost); }),
              1);
}

// ---------------------------------------------------------------- signals

TEST_F(QirTest, InterruptHangupAndBrokenPipeDoNotEndIt) {
    box.addExamplePlugin("echo");
    auto qir = startQir();
    ASSERT_TRUE(qir);
    for (int sig : {SIGINT, SIGHUP, SIGPIPE})
        ASSERT_EQ(::kill(qir->pid(), sig), 0);
    qir->typeRaw("\x03");  // the terminal's interrupt key
    expectEchoServed(port);
    EXPECT_TRUE(qir->running());
    stopViaConsole(*qir);
}

// ---------------------------------------------------------------- stopping

class StopRequest : public QirTest, public ::testing::WithParamInterface<std::string> {};

// "stopQIR" / "exitQIR" from the local machine: no answer, the connection is
// closed, the service stops as after the console's stop.
TEST_P(StopRequest, FromLoopbackStopsTheService) {
    const std::string record = box.root() + "/record.txt";
    box.addTestPlugin("recorder");
    auto qir = startQir({}, StartOptions{{}, "", {{"QIR_E2E_RECORD", record}}});
    ASSERT_TRUE(qir);
    expectStopAccepted(postJson(port, R"({"funcname":")" + GetParam() + R"(","taskid":1})"));
    expectCleanExit(*qir);
    auto messages = logMessages(readFile(box.logFilePath()));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), kEndBanner);
    auto recorded = recordedLines(record);
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back(), R"(message {"funcname":"deinit"})");
    for (const auto& r : recorded)
        EXPECT_EQ(r.find("\"" + GetParam() + "\""), std::string::npos) << "plug-in saw " << r;
}

INSTANTIATE_TEST_SUITE_P(E2E, StopRequest, ::testing::Values("stopQIR", "exitQIR"));

// The console's "stop": header, then the service stops, status 0, end banner
// last in the log file and on the terminal.
TEST_F(QirTest, ConsoleStop) {
    auto qir = startQir();
    ASSERT_TRUE(qir);
    qir->typeLine("stop");
    expectCleanExit(*qir);
    const std::string out = qir->output();
    EXPECT_NE(out.find("command = stop\n==\n\n\n"), std::string::npos);
    EXPECT_GE(out.size(), kEndBanner.size() + 2);
    EXPECT_EQ(out.substr(out.size() - kEndBanner.size() - 2), kEndBanner + "\n\n");
    auto messages = logMessages(readFile(box.logFilePath()));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), kEndBanner);
}

// A request being served when the stop comes is finished first.
TEST_F(QirTest, StopLetsTheRequestInProgressFinish) {
    box.addTestPlugin("slow");
    auto qir = startQir({{"rw_thread_count", "2"}});
    ASSERT_TRUE(qir);
    HttpResponse slow;
    std::thread client(
        [&] { slow = postJson(port, R"({"funcname":"slow","params":{"ms":3000}})"); });
    bool served = qir->waitForOutput("LLInfo\t\t:Received request\n", 10s) != std::string::npos;
    if (served)
        expectStopAccepted(postJson(port, R"({"funcname":"stopQIR"})"));
    client.join();
    ASSERT_TRUE(served);
    expectOk(slow, R"({"slept":3000})");
    expectCleanExit(*qir);
}

// ---------------------------------------------------------------- remote peers

namespace {

// A network namespace joined to this one by a veth pair: this side
// 10.213.A.B+1, the namespace's side +2 (a /30 of our own). The namespace has
// no name: a child process of ours holds it, and the child is killed when this
// object goes or when the test process dies (PR_SET_PDEATHSIG), which takes the
// namespace and both veth ends with it. Nothing is created under /run/netns, so
// nothing stays mounted there.
class PeerNamespace {
public:
    PeerNamespace() {
        const int id = static_cast<int>(::getpid());
        hostIf_ = "qe2e" + std::to_string(id) + "h";
        const std::string peerIf = "qe2e" + std::to_string(id) + "n";
        const std::string base = "10.213." + std::to_string((id >> 6) & 0xff) + ".";
        const int net = (id & 0x3f) * 4;
        hostAddr_ = base + std::to_string(net + 1);
        peerAddr_ = base + std::to_string(net + 2);
        log_ = workDir() + "/netns-" + hostIf_ + ".log";
        if (!startHolder())
            return;
        const std::string enter = "--net=" + nsPath();
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "add", hostIf_, "type", "veth", "peer", "name", peerIf},
            {"ip", "link", "set", peerIf, "netns", std::to_string(holder_)},
            {"ip", "addr", "add", hostAddr_ + "/30", "dev", hostIf_},
            {"ip", "link", "set", hostIf_, "up"},
            {"nsenter", enter, "ip", "addr", "add", peerAddr_ + "/30", "dev", peerIf},
            {"nsenter", enter, "ip", "link", "set", peerIf, "up"}};
        for (const auto& s : steps) {
            int st = runProgram(s, log_);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
                problem_ = "`";
                for (const auto& w : s)
                    problem_ += w + " ";
                problem_ += "` failed: " + readFile(log_);
                return;
            }
        }
    }
    ~PeerNamespace() {
        // Deleting one veth end deletes both at once; the namespace itself is
        // torn down by the kernel in the background once its holder is gone.
        if (pathExists("/sys/class/net/" + hostIf_))
            runProgram({"ip", "link", "del", hostIf_}, log_);
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        ::unlink(log_.c_str());
    }
    const std::string& problem() const { return problem_; }
    const std::string& hostAddr() const { return hostAddr_; }

    // A connection made from inside the namespace to this side's address.
    Connection connect(int port) const {
        Connection c;
        std::thread t([&] {
            int ns = ::open(nsPath().c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0)
                c = Connection::open(hostAddr_, port);
            if (ns >= 0)
                ::close(ns);
        });
        t.join();
        return c;
    }
    HttpResponse httpExchange(int port, const std::string& bytes) const {
        Connection c = connect(port);
        HttpResponse r;
        if (!c.valid()) {
            r.error = "cannot connect from the namespace";
            return r;
        }
        c.sendAll(bytes);
        return c.readAll();
    }

    const std::string& hostIf() const { return hostIf_; }
    pid_t holder() const { return holder_; }

private:
    std::string nsPath() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }

    // Forks the child that enters a new network namespace and waits there.
    bool startHolder() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            problem_ = "pipe2 failed";
            return false;
        }
        const pid_t parent = ::getpid();
        holder_ = ::fork();
        if (holder_ == 0) {
            // Only async-signal-safe calls: the parent has other threads.
            ::close(ready[0]);
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent ||
                ::unshare(CLONE_NEWNET) != 0)
                ::_exit(1);
            const char c = 1;
            if (::write(ready[1], &c, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        ssize_t n = -1;
        if (holder_ > 0) {
            while ((n = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
            }
        }
        ::close(ready[0]);
        if (n != 1) {
            problem_ = holder_ < 0 ? "fork failed" : "unshare(CLONE_NEWNET) failed";
            return false;
        }
        return true;
    }

    std::string hostIf_, hostAddr_, peerAddr_, log_, problem_;
    pid_t holder_ = -1;
};

}  // namespace

// The namespace goes with the object, and with it both veth ends and the
// process that held it; nothing named after it stays mounted.
TEST(PeerNamespaceCleanup, LeavesNothingBehind) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    std::string hostIf;
    pid_t holder = -1;
    {
        PeerNamespace peer;
        if (!peer.problem().empty())
            GTEST_SKIP() << "network namespaces not available here: " << peer.problem();
        hostIf = peer.hostIf();
        holder = peer.holder();
        ASSERT_TRUE(pathExists("/sys/class/net/" + hostIf));
        ASSERT_EQ(::kill(holder, 0), 0);
    }
    EXPECT_FALSE(pathExists("/sys/class/net/" + hostIf));
    errno = 0;
    EXPECT_NE(::kill(holder, 0), 0);
    EXPECT_EQ(errno, ESRCH);
    const std::string stem = hostIf.substr(0, hostIf.size() - 1);
    EXPECT_EQ(readFile("/proc/self/mounts").find(stem), std::string::npos);
}

class RemotePeer : public QirTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        peer = std::make_unique<PeerNamespace>();
        if (!peer->problem().empty())
            GTEST_SKIP() << "network namespaces not available here: " << peer->problem();
    }
    std::unique_ptr<PeerNamespace> peer;
};

// A stop request from another host is refused with fault 403 and changes
// nothing; the same request from loopback then stops the service.
TEST_F(RemotePeer, StopFromOtherHostIsRefused) {
    box.addExamplePlugin("echo");
    auto qir = startQir();
    ASSERT_TRUE(qir);
    for (const std::string name : {"stopQIR", "exitQIR"}) {
        SCOPED_TRACE(name);
        HttpResponse r =
            peer->httpExchange(port, postRequest(R"({"funcname":")" + name + R"(","taskid":9})"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden");
        expectFault(r, 403,
                    faultBody("9", name, 403, faultMessage(403, "Error 403: HTTP 403 Forbidden")));
        EXPECT_TRUE(qir->running());
    }
    const std::string echo = R"({"funcname":"echo","taskid":"remote"})";
    expectOk(peer->httpExchange(port, postRequest(echo)), echo);
    expectEchoServed(port);
    expectStopAccepted(postJson(port, R"({"funcname":"stopQIR"})"));
    expectCleanExit(*qir);
}

TEST_F(RemotePeer, StopFromOtherHostWhenAllowed) {
    auto qir = startQir({{"remote_stop", "true"}});
    ASSERT_TRUE(qir);
    expectStopAccepted(peer->httpExchange(port, postRequest(R"({"funcname":"stopQIR"})")));
    expectCleanExit(*qir);
}
