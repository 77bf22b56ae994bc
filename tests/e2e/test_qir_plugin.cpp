// qir-plugin, the installed plug-in author's tool, on real plug-in libraries:
// its answers against a running service's, its exit statuses, and the checks
// of well- and ill-behaved plug-ins. Also qir_log inside the service.
#include "tests/e2e/harness.h"
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace qir_e2e;

namespace {

// What one run of the tool left behind. The two streams are kept apart because the tests require
// answers on one and diagnostics on the other.
struct ToolRun {
    // Stays -1 when the process could not be waited for. That value does not count as a normal
    // exit, so exitedWith() is false for each code.
    int status = -1;  // wait status
    std::string out;
    std::string err;

    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs the installed qir-plugin with these arguments and standard input,
// collecting standard output and standard error apart.
ToolRun qirPlugin(const std::vector<std::string>& args, const std::string& input = "",
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // In each pair, index 0 is the reading end and index 1 the writing end.
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child inherited the writing
    // end of its own input, it would not see the end of that input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    qir_test::ChildProcess::Options options;
    options.argv = {installedPrefix() + "/bin/qir-plugin"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env;
    options.stdinFd = in[0];
    options.stdoutFd = out[1];
    options.stderrFd = err[1];
    qir_test::ChildProcess child(options);
    // The parent gives up its copies of the child's ends. While it held a writing end, the pipes
    // would not report their end and the loop below would run until the deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small inputs only: written before reading, within the pipe's buffer.
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0)
        ADD_FAILURE() << "writing the input failed";
    // Closing marks the end of the input, even when nothing was written; a tool reading requests
    // from it would otherwise wait for more.
    close(in[1]);
    ToolRun run;
    // fds and sinks run in parallel: entry 0 is standard output, entry 1 standard error. Both are
    // read in one loop so that a full pipe on one cannot block the child while the other is
    // awaited.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    const auto deadline = Clock::now() + 120s;
    while (open > 0 && Clock::now() < deadline) {
        // Wakes at least once a second so that the deadline is checked while the child is silent.
        // An interrupted call is no reason to give up.
        if (poll(fds, 2, 1000) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report only POLLHUP, so that counts as well; the read then returns
            // 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // End of the stream or a read error. poll ignores entries with a negative
                // descriptor, so the other stream can go on alone.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // A stream still open here means the deadline passed or poll failed; the child is killed so
    // that the wait below can end.
    if (open > 0)
        child.kill();
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    // Turns a wait that ran out after 30 s into -1, which the callers see as a failed run.
    run.status = child.wait(30s).value_or(-1);
    return run;
}

std::string example(const std::string& name) {
    return installedPrefix() + "/bin/plugins/lib" + name + ".so";
}

// The report line of a check, or "" when there is none.
std::string checkLine(const ToolRun& run, const std::string& check) {
    // A report line starts with a status of four letters and two spaces, so the name of the check
    // begins at index 6. The size test comes first because compare throws when the position is
    // past the end. The colon demands the full name: "odd requests" does not find 'odd requests
    // for "echo"'.
    for (const std::string& l : lines(run.out))
        if (l.size() > 6 && l.compare(6, check.size() + 1, check + ":") == 0)
            return l;
    return "";
}

// Counts report lines by status. The two spaces belong to the pattern, so the summary line at the
// end is not counted.
int countStatus(const ToolRun& run, const std::string& status) {
    int n = 0;
    for (const std::string& l : lines(run.out))
        n += l.rfind(status + "  ", 0) == 0;
    return n;
}

// Only tests that need a running service use this fixture; the plain QirPlugin tests run the tool
// alone.
class QirPluginService : public QirTest {};

}  // namespace

// The bodies qir-plugin prints are those the service sends, byte for byte.
TEST_F(QirPluginService, CallPrintsTheServicesBodies) {
    box.addExamplePlugin("echo");
    auto qir = startQir();
    ASSERT_TRUE(qir);
    // The mix covers escapes and number forms, a name nobody handles, a request that is no object,
    // one without a function name, and deep nesting with a very large number.
    const std::vector<std::string> requests = {
        R"({"funcname":"echo","taskid":"1","params":{"n":[1,-2,3.5,true,null],"s":"\u00e9\t\"x\""}})",
        R"({"funcname":"nobody","taskid":"2"})",
        R"([1,2])",
        R"({"taskid":"3"})",
        R"({"funcname":"echo","big":1e300,"deep":[[[[{"a":{}}]]]]})",
    };
    // All requests go to one run of the tool, as the service also handles them in one process.
    std::vector<std::string> args = {"call", example("echo")};
    args.insert(args.end(), requests.begin(), requests.end());
    const ToolRun run = qirPlugin(args);
    // A single fault among the requests is enough for status 1, although others were answered.
    EXPECT_TRUE(run.exitedWith(1)) << run.status << run.err;  // faults among them
    const std::vector<std::string> printed = lines(run.out);
    // One line per request is what makes the comparison by index valid.
    ASSERT_EQ(printed.size(), requests.size()) << run.out;
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        const HttpResponse served = postJson(port, requests[i]);
        ASSERT_TRUE(served.parsed);
        EXPECT_EQ(printed[i], served.body);
    }
    stopViaConsole(*qir);
}

TEST(QirPlugin, CallExitStatuses) {
    const std::string echo = example("echo");
    // Each case gives the arguments, the input and the expected result. Status 0 means all
    // requests were handled, 1 that a fault was among the answers, and 2 that a library could not
    // be used, in which case nothing is printed on standard output.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int exit;
        std::string out;
        // Only a part is compared, since the rest of the message may come from the system's
        // loader.
        std::string err;  // a part of standard error
    } cases[] = {
        {"all handled",
         {"call", echo, R"({"funcname":"echo","a":1})"},
         "",
         0,
         "{\"funcname\":\"echo\",\"a\":1}\n",
         ""},
        {"requests from standard input, blank lines skipped",
         {"call", echo},
         "{\"funcname\":\"echo\",\"a\":1}\n\n{\"funcname\":\"echo\",\"a\":2}\n",
         0,
         "{\"funcname\":\"echo\",\"a\":1}\n{\"funcname\":\"echo\",\"a\":2}\n",
         ""},
        {"a fault",
         {"call", echo, R"({"funcname":"echo"})", R"({"funcname":"x","taskid":"9"})"},
         "",
         1,
         "{\"funcname\":\"echo\"}\n" +
             faultBody("9", "x", -7004, faultMessage(-7004, "Error -7004")) + "\n",
         ""},
        {"-7008 from a plug-in",
         {"call", testPluginPath("fail7008"), R"({"funcname":"fail"})"},
         "",
         1,
         faultBody("null", "fail", -7008, faultMessage(-7008, "Error -7008")) + "\n",
         ""},
        {"an unresolved symbol",
         {"call", testPluginPath("unresolved"), R"({"funcname":"f"})"},
         "",
         2,
         "",
         "qir_e2e_symbol_nobody_defines"},
        {"no such file",
         {"call", "/nonexistent/libnothing.so", "{}"},
         "",
         2,
         "",
         "no such file: /nonexistent/libnothing.so"},
        {"no metaCall in the second library",
         {"call", echo, testPluginPath("nometacall"), "{}"},
         "",
         2,
         "",
         "cannot load " + testPluginPath("nometacall") + ": the library does not export metaCall"},
        {"load order: the first library is asked first",
         {"call", testPluginPath("claimall"), echo, R"({"funcname":"echo"})"},
         "",
         0,
         "{\"claimed\":true}\n",
         ""},
        {"load order, the other way round",
         {"call", echo, testPluginPath("claimall"), R"({"funcname":"echo"})"},
         "",
         0,
         "{\"funcname\":\"echo\"}\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = qirPlugin(c.args, c.input);
        EXPECT_TRUE(run.exitedWith(c.exit)) << run.status << "\n" << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

// "init", "command" and "deinit" as the service sends them, in that order.
TEST(QirPlugin, CommandSendsTheConsoleMessage) {
    const std::string record = workDir() + "/qir_plugin_command.record";
    // The path is the same in each run, so a record left by an earlier one is removed before lines
    // are counted.
    std::remove(record.c_str());
    // The words after "--" are joined with a space into one command: "show" and "me" arrive as
    // "show me".
    const ToolRun run = qirPlugin({"command", testPluginPath("recorder"), "--", "show", "me"}, "",
                                  {{"QIR_E2E_RECORD", record}});
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
    const std::vector<std::string> got = recordedLines(record);
    ASSERT_EQ(got.size(), 4u) << readFile(record);
    // Only the beginning is compared, because an address that changes with each run follows.
    EXPECT_EQ(got[0].rfind("message {\"funcname\":\"init\",\"params\":{\"stdoutmutex\":", 0), 0u);
    // The tool has to pass real addresses of a lock and of its standard output, as the service
    // does, or this check line would differ.
    EXPECT_EQ(got[1], "check {\"stdoutmutex_is_shared_lock\":true,\"stdout_is_stdout\":true}");
    EXPECT_EQ(got[2], "message {\"funcname\":\"command\",\"params\":{\"command\":\"show me\"}}");
    EXPECT_EQ(got[3], "message {\"funcname\":\"deinit\"}");
}

TEST(QirPlugin, HelpForEachCommand) {
    for (const std::string command : {"call", "command", "check"}) {
        const ToolRun run = qirPlugin({command, "--help"});
        EXPECT_TRUE(run.exitedWith(0));
        // The help has to open with the usage of the command asked for, not with the general text.
        EXPECT_EQ(run.out.rfind("Usage: qir-plugin " + command + " ", 0), 0u) << run.out;
    }
    const ToolRun run = qirPlugin({"--help"});
    EXPECT_TRUE(run.exitedWith(0));
    EXPECT_NE(run.out.find("check LIB [JSON...]"), std::string::npos);
}

TEST(QirPlugin, CheckPassesAWellBehavedPlugin) {
    const ToolRun run = qirPlugin(
        {"check", example("echo"), R"({"funcname":"echo","taskid":"1","params":{"a":1}})"});
    EXPECT_TRUE(run.exitedWith(0)) << run.out << run.err;
    EXPECT_EQ(countStatus(run, "PASS"), 12) << run.out;
    EXPECT_EQ(countStatus(run, "WARN") + countStatus(run, "FAIL"), 0) << run.out;
    for (const char* check :
         {"loads with immediate binding", "exports metaCall with C linkage",
          "built with an SDK of this service's major version", "survives \"init\"",
          "passes \"command\" on", "declines an unknown funcname", "survives \"deinit\"",
          "odd requests for \"echo\"", "\"echo\" from 8 threads at once"})
        EXPECT_NE(checkLine(run, check), "") << check << "\n" << run.out;
}

TEST(QirPlugin, CheckWithoutSamplesSaysHowToGiveOne) {
    const ToolRun run = qirPlugin({"check", example("echo")});
    EXPECT_TRUE(run.exitedWith(0));
    // Without a sample, the checks that need a known function name cannot run. They are reported
    // as warnings, and warnings leave the exit status at 0.
    EXPECT_EQ(countStatus(run, "WARN"), 2) << run.out;
    // The name stands without 'for "..."' here because no function name is known. The line has to
    // show the reader how to pass a sample.
    EXPECT_NE(checkLine(run, "odd requests").find("qir-plugin check LIB '{\"funcname\""),
              std::string::npos)
        << run.out;
}

TEST(QirPlugin, CheckWarnsAboutAPluginThatClaimsEverything) {
    const ToolRun run = qirPlugin({"check", testPluginPath("claimall")});
    EXPECT_TRUE(run.exitedWith(0)) << run.out;
    // Claiming these messages keeps them from plug-ins loaded later, which earns a warning but no
    // failure.
    for (const char* check : {"passes \"init\" on", "passes \"command\" on", "passes \"deinit\" on",
                              "declines an unknown funcname"})
        EXPECT_EQ(checkLine(run, check).rfind("WARN  ", 0), 0u) << check << "\n" << run.out;
    // Surviving a message and passing it on are judged apart: the plug-in did not crash, so this
    // check passes.
    EXPECT_EQ(checkLine(run, "survives \"init\"").rfind("PASS  ", 0), 0u) << run.out;
    EXPECT_EQ(countStatus(run, "FAIL"), 0) << run.out;
}

TEST(QirPlugin, CheckFailsLibrariesTheServiceCannotUse) {
    struct Case {
        std::string plugin;
        std::string check;
        std::string reason;
    } cases[] = {
        {"nometacall", "exports metaCall with C linkage", "no symbol metaCall"},
        {"unresolved", "loads with immediate binding", "qir_e2e_symbol_nobody_defines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        const ToolRun run = qirPlugin({"check", testPluginPath(c.plugin)});
        // A library that cannot be used gives status 1 here, as a finding of the check, while
        // "call" ends with 2 for the same libraries.
        EXPECT_TRUE(run.exitedWith(1)) << run.status << run.out;
        const std::string line = checkLine(run, c.check);
        EXPECT_EQ(line.rfind("FAIL  ", 0), 0u) << run.out;
        // The reason has to stand on the line of the failed check itself, not just somewhere in
        // the output.
        EXPECT_NE(line.find(c.reason), std::string::npos) << run.out;
    }
}

// The SDK version the library records is a check of its own: the same major
// version passes, none recorded is a warning (the service loads it), another
// major version fails (the service refuses it) and the checks that load the
// library do not run.
TEST(QirPlugin, CheckReportsTheSdkVersion) {
    const std::string hostSdk = sdkVersion();
    const std::string check = "built with an SDK of this service's major version";
    struct Case {
        std::string library;
        int exitStatus;
        std::string line;
    } cases[] = {
        {example("echo"), 0, "PASS  " + check + ": built with SDK " + hostSdk},
        {testPluginPath("unversioned"), 0, "WARN  " + check + ": records no SDK version"},
        {testPluginPath("othermajor"), 1, "FAIL  " + check + ": built with SDK " + sdkVersion(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        const ToolRun run = qirPlugin({"check", c.library});
        EXPECT_TRUE(run.exitedWith(c.exitStatus)) << run.status << run.out;
        EXPECT_EQ(checkLine(run, check).rfind(c.line, 0), 0u) << run.out;
        EXPECT_NE(checkLine(run, check).find("this service has SDK " + hostSdk), std::string::npos)
            << run.out;
        EXPECT_EQ(checkLine(run, "survives \"init\"").empty(), c.exitStatus != 0) << run.out;
    }
}

// A crash in the plug-in is a FAIL of the check it happened in; qir-plugin
// itself goes on to the end and exits normally.
TEST(QirPlugin, CheckReportsACrashOnOddInput) {
    const ToolRun run = qirPlugin(
        {"check", testPluginPath("fragile"), R"({"funcname":"fragile","params":{"name":"a"}})"});
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.out;
    const std::string line = checkLine(run, "odd requests for \"fragile\"");
    EXPECT_EQ(line.rfind("FAIL  ", 0), 0u) << run.out;
    EXPECT_NE(line.find(" on request: without params"), std::string::npos) << line;
    // The later check ran in a process of its own.
    EXPECT_EQ(checkLine(run, "\"fragile\" from 8 threads at once").rfind("PASS  ", 0), 0u)
        << run.out;
    EXPECT_NE(run.out.find("qir-plugin check " + testPluginPath("fragile") +
                           ": 11 passed, 0 "
                           "warnings, 1 failed\n"),
              std::string::npos)
        << run.out;
}

TEST(QirPlugin, LogLinesGoToStandardError) {
    const ToolRun run =
        qirPlugin({"call", testPluginPath("logger"),
                   R"({"funcname":"log","params":{"level":2,"text":"disk almost full"}})",
                   R"({"funcname":"log","params":{"level":0,"text":"two\nlines"}})"});
    EXPECT_TRUE(run.exitedWith(0)) << run.err;
    // Standard output holds the answers alone, so it can be processed further without log lines in
    // between.
    EXPECT_EQ(run.out, "{\"logged\":true}\n{\"logged\":true}\n");
    EXPECT_NE(run.err.find("[warning] disk almost full\n"), std::string::npos) << run.err;
    // The line break in the text becomes a space, so that one message stays one line.
    EXPECT_NE(run.err.find("[debug] two lines\n"), std::string::npos) << run.err;
}

// Inside the service a qir_log line is a line of its log at the mapped level.
TEST_F(QirPluginService, LogLinesGoToTheServiceLog) {
    box.addTestPlugin("logger");
    auto qir = startQir();
    ASSERT_TRUE(qir);
    // Values outside 0 to 4 go to the nearest end: -5 is logged like 0 and 99 like 4.
    const std::pair<int, std::string> levels[] = {
        {0, "LLDebug"},    {1, "LLInfo"},   {2, "LLWarnings"}, {3, "LLError"},
        {4, "LLCritical"}, {-5, "LLDebug"}, {99, "LLCritical"}};
    for (const auto& [level, name] : levels) {
        // The level is part of the text, which makes each of the seven messages unique and lets it
        // be found again in the log.
        const std::string text = "plug-in line " + std::to_string(level);
        expectOk(postJson(port, R"({"funcname":"log","params":{"level":)" + std::to_string(level) +
                                    R"(,"text":")" + text + R"("}})"),
                 "{\"logged\":true}");
    }
    // Stopped before the log is read, so that the lines of all requests are in the file.
    stopViaConsole(*qir);
    const std::vector<std::string> log = lines(readFile(box.logFilePath()));
    for (const auto& [level, name] : levels) {
        const std::string text = "plug-in line " + std::to_string(level);
        int found = 0;
        for (const std::string& l : log) {
            std::string got;
            const auto message = logMessage(l, &got);
            if (message && *message == text) {
                ++found;
                EXPECT_EQ(got, name) << l;
            }
        }
        // Zero would mean a lost line, two that the same message was logged twice.
        EXPECT_EQ(found, 1) << text;
    }
}
