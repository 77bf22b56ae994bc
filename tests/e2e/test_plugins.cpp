// The plug-in host seen from outside: discovery below plugins/, the dispatch
// rule and its return codes, the "init", "deinit" and "command" messages.
#include "tests/e2e/harness.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <set>
#include <thread>

using namespace qir_e2e;

namespace {

// Adds the recorder's file to the common fixture. A test has to pass recording() to startQir, or
// the recorder is not told where to write and recordedOf() has nothing to read.
class Plugins : public QirTest {
protected:
    std::string record() const { return box.root() + "/record.txt"; }
    StartOptions recording() const { return StartOptions{{}, "", {{"QIR_E2E_RECORD", record()}}}; }
    // Returns the lines of one kind without the kind and its space: for "request", the line
    // 'request {"funcname":5}' becomes '{"funcname":5}'. The order of arrival is kept.
    std::vector<std::string> recordedOf(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& l : recordedLines(record())) {
            if (l.rfind(kind + " ", 0) == 0)
                out.push_back(l.substr(kind.size() + 1));
        }
        return out;
    }
};

// Ends each item with a newline, the last one included, which is the form the console block is
// compared with.
std::string joinLines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items)
        out += i + "\n";
    return out;
}

}  // namespace

// The fault stays -7001; the log names the plug-in and the exception's text.
TEST_F(Plugins, ThrowingPluginGivesFault7001) {
    box.addExamplePlugin("echo");
    const std::string path = box.addTestPlugin("thrower");
    auto qir = startQir();
    ASSERT_TRUE(qir);
    // faultBody takes the task id as text, so the number 7 is passed as "7".
    expectFault(postJson(port, R"({"funcname":"throw","taskid":7})"), -7001,
                faultBody("7", "throw", -7001, faultMessage(-7001, "Error -7001")));
    // The exception must not take the process or its dispatch down: the next request is served as
    // usual.
    expectEchoServed(port);
    stopViaConsole(*qir);
    const std::string log = readFile(box.logFilePath());
    EXPECT_NE(log.find("LLError\t\t:Error:plug-in(" + path +
                       ") threw on throw: thrower plug-in: refusing on purpose\n"),
              std::string::npos)
        << log;
    // One LLError line for the request: the exception's text leads its fault text.
    size_t errors = 0;
    // The comparison gives 0 or 1, so the sum is the number of lines that carry the error level.
    for (const auto& l : lines(log))
        errors += l.find("LLError\t\t:") != std::string::npos;
    EXPECT_EQ(errors, 1u) << log;
    // The exception's text and the fault text form one log entry over two lines. Only the first
    // has a level, which is why the count above is 1.
    EXPECT_NE(log.find("refusing on purpose\nError -7001 fault  [no subcode]\n"), std::string::npos)
        << log;
}

// -7008 ends the dispatch: the plug-ins after it never see the request.
TEST_F(Plugins, Minus7008EndsTheDispatch) {
    // The order matters: the recorder can show that the dispatch ended only if it comes after the
    // plug-in that ends it.
    box.addPluginsInLoadOrder({{"test", "fail7008"}, {"test", "recorder"}});
    auto qir = startQir({}, recording());
    ASSERT_TRUE(qir);
    expectFault(postJson(port, R"({"funcname":"fail","taskid":"f"})"), -7008,
                faultBody("f", "fail", -7008, faultMessage(-7008, "Error -7008")));
    // This request is declined by both plug-ins. It shows that -7008 ended the dispatch of one
    // request only and that the recorder was working.
    expectFault(postJson(port, R"({"funcname":"other","taskid":"o"})"), -7004,
                faultBody("o", "other", -7004, faultMessage(-7004, "Error -7004")));
    stopViaConsole(*qir);
    // The list has just the second request; "fail" would stand before it if the dispatch had gone
    // on.
    EXPECT_EQ(recordedOf("request"),
              std::vector<std::string>{R"({"funcname":"other","taskid":"o"})"});
}

// A plug-in that answers 1 to everything lets requests fall through.
TEST_F(Plugins, NonZeroAnswerFallsThrough) {
    box.addPluginsInLoadOrder({{"test", "pass"}, {"example", "echo"}});
    auto qir = startQir();
    ASSERT_TRUE(qir);
    // The first plug-in declines this request, so an answer proves that the dispatch went on to
    // echo.
    expectEchoServed(port);
    // Here both plug-ins decline, and the end of the list turns into -7004.
    expectFault(postJson(port, R"({"funcname":"nope","taskid":1})"), -7004,
                faultBody("1", "nope", -7004, faultMessage(-7004, "Error -7004")));
    stopViaConsole(*qir);
}

TEST_F(Plugins, LastPluginAnsweringNonZeroGivesMinus7004) {
    box.addTestPlugin("pass");
    auto qir = startQir();
    ASSERT_TRUE(qir);
    // The plug-in's own answer of 1 does not become the fault code; a request nobody handled gives
    // -7004. The name "echo" means nothing without its plug-in.
    expectFault(postJson(port, R"({"funcname":"echo","taskid":1})"), -7004,
                faultBody("1", "echo", -7004, faultMessage(-7004, "Error -7004")));
    stopViaConsole(*qir);
}

// A plug-in that answers 0 to every message, "init" included, keeps all later
// plug-ins from seeing anything; its untouched result is sent as null.
TEST_F(Plugins, ZeroAnswerHidesEverythingFromLaterPlugins) {
    // The returned paths are in load order, and "sms" has to list them in the same order.
    auto listed = box.addPluginsInLoadOrder({{"test", "zero"}, {"test", "recorder"}});
    auto qir = startQir({}, recording());
    ASSERT_TRUE(qir);
    expectConsoleBlock(*qir, "sms", joinLines(listed));
    // The answer 0 counts as handled even though no result was written, so this is a success and
    // not a fault.
    expectOk(postJson(port, R"({"funcname":"anything","taskid":1})"), "null");
    // The first plug-in claims this command and prints nothing, so the block is empty.
    expectConsoleBlock(*qir, "_x", "");
    // The version command still prints its text: a plug-in that claims everything does not take it
    // away from the console.
    expectConsoleBlock(*qir, "v", std::string("QIR Version:") + kVersion + "\n");
    stopViaConsole(*qir);
    // The file must not exist at all, because the recorder did not even receive "init". The
    // service is stopped first, so "deinit" is covered too.
    EXPECT_FALSE(pathExists(record())) << "recorder saw:\n" << readFile(record());
}

// "init" first, with the two shared addresses; requests as they came; "deinit"
// last; the console's own "stop" line finds no plug-in any more.
TEST_F(Plugins, InitRequestsAndDeinitMessages) {
    box.addTestPlugin("recorder");
    auto qir = startQir({}, recording());
    ASSERT_TRUE(qir);
    // Nested values of several types in compact form, so the recorded text can be compared
    // directly with what was sent.
    const std::string request =
        R"({"funcname":"nope","taskid":3,"params":{"a":[1,"x",2.5],"b":{"c":null},"t":true}})";
    postJson(port, request);
    // A function name that is no string is still offered to the plug-ins; the record below expects
    // it unchanged. The HTTP answers are of no interest here.
    postJson(port, R"({"funcname":5})");
    stopViaConsole(*qir);

    auto recorded = recordedLines(record());
    // Guards the fixed indexes 0 to 4 used below. The exact count is checked at the end, after the
    // more telling comparisons.
    ASSERT_GE(recorded.size(), 5u) << readFile(record());
    // init
    const std::string initPrefix = "message ";
    ASSERT_EQ(recorded[0].rfind(initPrefix, 0), 0u) << recorded[0];
    rapidjson::Document init;
    // The addresses differ from run to run, so the message is parsed and its members are checked
    // instead of comparing the text.
    init.Parse(recorded[0].c_str() + initPrefix.size());
    ASSERT_FALSE(init.HasParseError()) << recorded[0];
    ASSERT_TRUE(init.IsObject());
    ASSERT_EQ(init.MemberCount(), 2u) << recorded[0];
    // The position is checked as well: "funcname" has to be the first member.
    EXPECT_STREQ(init.MemberBegin()->name.GetString(), "funcname");
    EXPECT_EQ(std::string(init["funcname"].GetString()), "init");
    ASSERT_TRUE(init["params"].IsObject()) << recorded[0];
    const auto& params = init["params"];
    ASSERT_EQ(params.MemberCount(), 2u) << recorded[0];
    for (const char* name : {"stdoutmutex", "stdout"}) {
        ASSERT_TRUE(params.HasMember(name)) << name;
        // The addresses travel as integers of 64 bits; zero would be a null pointer.
        ASSERT_TRUE(params[name].IsInt64()) << name;
        EXPECT_NE(params[name].GetInt64(), 0) << name;
    }
    // The recorder's own verdict on the two addresses it got with "init", written before the first
    // request.
    EXPECT_EQ(recorded[1], R"(check {"stdoutmutex_is_shared_lock":true,"stdout_is_stdout":true})");
    EXPECT_EQ(recorded[2], "request " + request);
    EXPECT_EQ(recorded[3], R"(request {"funcname":5})");
    EXPECT_EQ(recorded.back(), R"(message {"funcname":"deinit"})");
    // One "init", one check, two requests and one "deinit" make five lines. A sixth would be a
    // "command" message for the console's "stop".
    EXPECT_EQ(recorded.size(), 5u) << readFile(record());
}

// Every file below plugins/ whose extension is a shared library's is tried, at
// any depth; others, and names beginning with a dot, are skipped silently; a
// file that cannot be opened is logged and skipped.
TEST_F(Plugins, DiscoveryBelowPluginsDir) {
    std::string echo = box.addExamplePlugin("echo", "sub/deeper");
    std::string recorder = box.addTestPlugin("recorder");
    // A proper library under an ordinary name; only the directory above it begins with a dot.
    box.addTestPlugin("recorder", "recorder2", ".hidden");
    // This and the next two are copies of a working library, so one loaded by mistake would appear
    // in the module list and record a second "init".
    copyEntry(recorder, box.pluginsDir() + "/.librecorder3.so");
    copyEntry(recorder, box.pluginsDir() + "/librecorder4.so.bak");
    // Only the last part of the name counts as the extension, so a version number after ".so"
    // rules the file out.
    copyEntry(recorder, box.pluginsDir() + "/librecorder5.so.1");
    writeFile(box.pluginsDir() + "/notes.txt", "not a plug-in");
    // The name qualifies but the content does not, so this file has to be tried and then reported.
    std::string garbage = box.pluginsDir() + "/libgarbage.so";
    writeFile(garbage, "this is no shared library");
    auto qir = startQir({}, recording());
    ASSERT_TRUE(qir);

    auto sms = consoleBody(*qir, "sms");
    ASSERT_TRUE(sms);
    auto modules = lines(*sms);
    // Compared as sets because the test does not fix the order of files found in different
    // directories. The size check after it catches a library listed twice.
    EXPECT_EQ(std::set<std::string>(modules.begin(), modules.end()),
              (std::set<std::string>{echo, recorder}));
    EXPECT_EQ(modules.size(), 2u) << *sms;

    expectEchoServed(port);
    stopViaConsole(*qir);
    auto messages = recordedOf("message");
    // All recorders would write to the same file, so exactly one "init" means exactly one of the
    // copies was loaded.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("\"init\"") != m.npos; }),
              1)
        << readFile(record());

    const std::string log = readFile(box.logFilePath());
    // The spelling is that of the service's log text and has to stay in step with it.
    EXPECT_NE(log.find("LLError\t\t:Error:load moudle(" + garbage + ")failed"), std::string::npos)
        << log;
    for (const std::string silent : {"recorder4", "recorder5", "notes.txt", ".hidden", "recorder3"})
        EXPECT_EQ(log.find(silent), std::string::npos) << silent << " appears in the log";
}

// The SDK version a plug-in records is read at load: one built with another
// major version is refused with one LLError line naming both versions (the
// others load and serve); one that records none loads with one LLWarnings
// line.
TEST_F(Plugins, SdkVersionIsCheckedAtLoad) {
    const std::string echo = box.addExamplePlugin("echo");
    const std::string other = box.addTestPlugin("othermajor");
    const std::string unversioned = box.addTestPlugin("unversioned");
    // On loopback, so that the only warnings are the plug-ins'.
    auto qir = startQir({{"listen_address", "127.0.0.1"}});
    ASSERT_TRUE(qir);
    auto sms = consoleBody(*qir, "sms");
    ASSERT_TRUE(sms);
    auto modules = lines(*sms);
    EXPECT_EQ(std::set<std::string>(modules.begin(), modules.end()),
              (std::set<std::string>{echo, unversioned}))
        << *sms;
    expectEchoServed(port);
    stopViaConsole(*qir);

    std::vector<std::string> errors, warnings;
    for (const auto& l : lines(readFile(box.logFilePath()))) {
        std::string level;
        auto m = logMessage(l, &level);
        if (m && level == "LLError")
            errors.push_back(*m);
        if (m && level == "LLWarnings")
            warnings.push_back(*m);
    }
    EXPECT_EQ(errors,
              std::vector<std::string>{"Error:plug-in(" + other + ") was built with SDK " +
                                       sdkVersion(1) + ", this service has SDK " + sdkVersion() +
                                       ": another major version, not loaded"});
    EXPECT_EQ(warnings,
              std::vector<std::string>{"Warning:plug-in(" + unversioned +
                                       ") records no SDK version (built before the SDK recorded "
                                       "it); loaded without the check"});
}

TEST_F(Plugins, NoPluginsDirectory) {
    // The directory itself is removed, unlike in the next test where it exists but is empty. The
    // service has to start in both cases.
    box.removePluginsDir();
    auto qir = startQir();
    ASSERT_TRUE(qir);
    expectFault(postJson(port, R"({"funcname":"echo","taskid":1})"), -7004,
                faultBody("1", "echo", -7004, faultMessage(-7004, "Error -7004")));
    stopViaConsole(*qir);
    EXPECT_NE(readFile(box.logFilePath()).find("LLError\t\t:Error:Not found plugins dir.\n"),
              std::string::npos);
}

TEST_F(Plugins, EmptyPluginsDirectory) {
    auto qir = startQir();
    ASSERT_TRUE(qir);
    // Without a task id in the request, the fault carries null in its place.
    expectFault(postJson(port, R"({"funcname":"echo"})"), -7004,
                faultBody("null", "echo", -7004, faultMessage(-7004, "Error -7004")));
    stopViaConsole(*qir);
    const std::string log = readFile(box.logFilePath());
    EXPECT_NE(log.find("LLInfo\t\t:V1.2\n"), std::string::npos);
    EXPECT_NE(log.find("LLInfo\t\t:loadAll::s_fullpath(" + box.pluginsDir() + ")\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("LLInfo\t\t:getExecutableWorkingPath(" + box.exe() + ")\n"),
              std::string::npos)
        << log;
    // The only error lines are those of the failed request.
    for (const auto& l : lines(log)) {
        std::string level;
        auto msg = logMessage(l, &level);
        // Lines without the log's prefix, such as the second line of an entry, give no message and
        // are skipped. A missing directory would log an error of another text and fail here.
        if (msg && level == "LLError") {
            EXPECT_EQ(msg->rfind("Error -7004 fault", 0), 0u) << l;
        }
    }
}

// Requests reach the plug-ins on several workers at the same time.
TEST_F(Plugins, RequestsAreServedConcurrently) {
    box.addTestPlugin("slow");
    // Four workers are the least that will do: each request waits in the plug-in for the other
    // three, so with three workers the fourth could not join them.
    auto qir = startQir({{"rw_thread_count", "4"}});
    ASSERT_TRUE(qir);
    // Sized before the threads start, because each thread keeps a reference to its element and
    // growth would move the elements.
    std::vector<HttpResponse> answers(4);
    std::vector<std::thread> clients;
    for (auto& a : answers) {
        clients.emplace_back(
            [&a, p = port] { a = postJson(p, R"({"funcname":"rendezvous","params":{"n":4}})"); });
    }
    // The answers may be read only after the threads that write them have ended.
    for (auto& c : clients)
        c.join();
    for (const auto& a : answers)
        expectOk(a, R"({"met":true})");
    stopViaConsole(*qir);
}
