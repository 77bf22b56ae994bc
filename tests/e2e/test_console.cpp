// The operator console on the service's terminal: command output blocks, the
// acceptance rule for lines, and the "command" messages to the plug-ins.
#include "tests/e2e/harness.h"

using namespace qir_e2e;

namespace {

const std::string kHelp =
    "help / h\t\t\t: Print help information.\r\n"
    "version / v\t\t: Show QIR Version.\r\n"
    "show modules / sms\t: Displays information about the currently loaded module.\r\n"
    "cls\t\t\t\t: Clear the current terminal content.\r\n"
    "flush\t\t\t\t: Refresh terminal buffer.\r\n"
    "logdir / ld\t\t: Open log folder.\r\n"
    "client count / cc\t: Display the number of clients.\n";

struct CommandCase {
    const char* name;
    std::string line, body;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class ConsoleCommand : public QirTest, public ::testing::WithParamInterface<CommandCase> {};

std::string commandMessage(const std::string& line) {
    return R"(message {"funcname":"command","params":{"command":)" + jsonString(line) + "}}";
}

}  // namespace

TEST_P(ConsoleCommand, PrintsItsBlock) {
    auto qir = startQir();
    ASSERT_TRUE(qir);
    expectConsoleBlock(*qir, GetParam().line, GetParam().body);
    stopViaConsole(*qir);
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ConsoleCommand,
    ::testing::Values(
        CommandCase{"help", "help", kHelp}, CommandCase{"h", "h", kHelp},
        CommandCase{"version", "version", std::string("QIR Version:") + kVersion + "\n"},
        CommandCase{"v", "v", std::string("QIR Version:") + kVersion + "\n"},
        CommandCase{"cc", "cc", "There are currently 0 connections in the queue\n"},
        CommandCase{"clientCount", "client count",
                    "There are currently 0 connections in the queue\n"},
        CommandCase{"flush", "flush", ""}, CommandCase{"smsWithoutPlugins", "sms", ""},
        // Unknown commands print the header only.
        CommandCase{"upperCase", "HELP", ""}, CommandCase{"trailingBlank", "help ", ""},
        CommandCase{"trailingCR", "help\r", ""}, CommandCase{"underscore", "_x", ""},
        CommandCase{"bracket", "[x", ""}, CommandCase{"digit", "5", ""},
        CommandCase{"backquote", "`x", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QirTest, ConsoleShowModulesListsLoadedPathsInLoadOrder) {
    auto files = box.addPluginsInLoadOrder({{"example", "system"}, {"example", "echo"}});
    auto qir = startQir();
    ASSERT_TRUE(qir);
    expectConsoleBlock(*qir, "sms", files[0] + "\n" + files[1] + "\n");
    stopViaConsole(*qir);
}

// Lines that start with a blank, a punctuation character outside "A".."z", or
// a non-ASCII byte are ignored entirely; accepted lines, known or not, go to
// the plug-ins exactly as typed; the final "stop" finds no plug-in any more.
TEST_F(QirTest, ConsoleLinesReachPluginsOrAreIgnored) {
    const std::string record = box.root() + "/record.txt";
    box.addTestPlugin("recorder");
    auto qir = startQir({}, StartOptions{{}, "", {{"QIR_E2E_RECORD", record}}});
    ASSERT_TRUE(qir);
    const std::vector<std::string> ignored = {" help", "-help", "#help", "\xc3\xa9help",
                                              "!x",    "@x",    "{x",    "~x"};
    for (const auto& line : ignored)
        qir->typeLine(line);
    qir->typeLine("");
    // The console takes one line per pass of about a second, so "_x" comes
    // after the nine lines before it.
    expectConsoleBlock(*qir, "_x", "", 30s);
    expectConsoleBlock(*qir, "HELP", "");
    expectConsoleBlock(*qir, "v", std::string("QIR Version:") + kVersion + "\n");
    stopViaConsole(*qir);

    const std::string out = qir->output();
    for (const auto& line : ignored)
        EXPECT_EQ(out.find("command = " + line + "\n"), std::string::npos) << line;
    std::vector<std::string> commands;
    for (const auto& l : recordedLines(record)) {
        if (l.find("\"command\"") != std::string::npos)
            commands.push_back(l);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{commandMessage("_x"), commandMessage("HELP"),
                                                  commandMessage("v")}))
        << readFile(record);
}

// "cc" counts the connections in the queue, the one being served included.
TEST_F(QirTest, ConsoleClientCountCountsQueuedConnections) {
    box.addExamplePlugin("echo");
    auto qir = startQir({{"rw_thread_count", "1"}});
    ASSERT_TRUE(qir);
    // Three connections that send nothing: the only worker waits on the first.
    std::vector<Connection> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(Connection::open("127.0.0.1", port));
        ASSERT_TRUE(idle.back().valid());
    }
    auto countIs = [&](int n) {
        const std::string want =
            "There are currently " + std::to_string(n) + " connections in the queue\n";
        const auto deadline = Clock::now() + 20s;
        std::optional<std::string> got;
        while (Clock::now() < deadline) {
            got = consoleBody(*qir, "cc");
            if (!got || *got == want)
                break;
        }
        EXPECT_EQ(got, std::optional<std::string>(want));
    };
    countIs(3);
    for (auto& c : idle)
        c.close();
    countIs(0);
    expectEchoServed(port);
    stopViaConsole(*qir);
}

// "cls" runs the terminal reset program and the service carries on.
TEST_F(QirTest, ConsoleClearScreen) {
    box.addExamplePlugin("echo");
    auto qir = startQir();
    ASSERT_TRUE(qir);
    const size_t from = qir->output().size();
    qir->typeLine("cls");
    EXPECT_NE(qir->waitForOutput("command = cls\n==\n", 10s, from), std::string::npos)
        << jsonString(qir->output().substr(from));
    expectEchoServed(port);
    qir->typeLine("stop");
    expectCleanExit(*qir);
}

// The console line "sysinfo" is the system plug-in's own command: it prints
// under the shared output lock, after the console's block.
TEST_F(QirTest, ConsoleLineReachesTheSystemPlugin) {
    box.addExamplePlugin("system");
    auto qir = startQir();
    ASSERT_TRUE(qir);
    // The plug-in's process: the service's, or its plug-in host's.
    const pid_t pluginPid = pluginProcessPid(*qir);
    size_t after = expectConsoleBlock(*qir, "sysinfo", "");
    ASSERT_NE(after, std::string::npos);
    EXPECT_NE(qir->waitForOutput("process id: " + std::to_string(pluginPid) + "\n", 5s, after),
              std::string::npos)
        << qir->output().substr(after);

    HttpResponse r = postJson(port, R"({"funcname":"getSystemInfo","taskid":2})");
    ASSERT_TRUE(r.parsed) << r.error;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(r.body.find("\"pid\":" + std::to_string(pluginPid)), std::string::npos) << r.body;
    stopViaConsole(*qir);
}
