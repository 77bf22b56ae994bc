// The plug-in manager in-process, on real plug-in libraries built against the
// SDK: load rules, the dispatch rule, exceptions and unloading.
#include "service/plugins/SDKManager.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <qir/plugin.h>

#include <stdlib.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds the path from the short name the cases use: "pass" becomes libpass.so inside
// QIR_TEST_PLUGIN_DIR.
std::string plugin(const std::string& name) {
    return std::string(QIR_TEST_PLUGIN_DIR) + "/lib" + name + ".so";
}

std::string echoPlugin() {
    return QIR_TEST_ECHO_PLUGIN;
}

// "funcname" is set before "taskid", and values print their keys in the order they were set. The
// prefixes given to saw() and the exact text expected from the echo plug-in both depend on that
// order.
value request(const std::string& funcname) {
    value v;
    v["funcname"] = funcname;
    v["taskid"] = 7;
    return v;
}

// Records every message the recorder plug-in sees into a private file.
class Recording {
public:
    // Tests create the Recording before the SDKManager, so the variable is in place before any
    // plug-in is loaded and stays set until the manager is gone.
    Recording() : m_file(m_dir.file("record.txt")) { setenv("QIR_E2E_RECORD", m_file.c_str(), 1); }
    ~Recording() { unsetenv("QIR_E2E_RECORD"); }
    std::vector<std::string> lines() const {
        return qir_test::splitAt(qir_test::readFile(m_file), '\n', false);
    }
    // Whether a recorded line begins with prefix.
    bool saw(const std::string& prefix) const {
        // Gives rfind the start position 0, so a line matches only at its beginning and is not
        // searched further.
        for (const std::string& line : lines()) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    // Must stay declared before m_file: members are initialised in this order, and m_file asks
    // m_dir for its path.
    qir_test::TempDir m_dir;
    std::string m_file;
};

TEST(SDKManager, DispatchEndsAtTheFirstPluginThatHandlesOrFails) {
    // A code of -7004 stands for "nobody handled it" and lets dispatch go on, while 0 and -7008
    // stop it. With {"fail7008", "recorder"}, "fail" ends at the first plug-in with -7008 and the
    // recorder sees nothing; "other" passes through both and comes back as -7004.
    const struct {
        std::vector<std::string> plugins;
        std::string funcname;
        int code;
        bool recorderSeesIt;
    } cases[] = {
        {{}, "echo", -7004, false},
        {{"pass"}, "echo", -7004, false},
        {{"pass", "recorder"}, "nobody", -7004, true},
        {{"recorder", "zero"}, "anything", 0, true},
        {{"zero", "recorder"}, "anything", 0, false},
        {{"fail7008", "recorder"}, "fail", -7008, false},
        {{"fail7008", "recorder"}, "other", -7004, true},
    };
    for (const auto& c : cases) {
        Recording record;
        SDKManager manager;
        std::vector<std::string> paths;
        for (const std::string& name : c.plugins) {
            paths.push_back(plugin(name));
        }
        ASSERT_TRUE(manager.loadModules(paths)) << manager.lastLoadError();
        // Comparing whole vectors checks the load order too, and dispatch follows that order.
        EXPECT_EQ(manager.loadedModules(), paths);
        value result;
        EXPECT_EQ(manager.metaCall(request(c.funcname), &result), c.code) << c.funcname;
        // The prefix ends at the quote after the function name, so the rest of the recorded
        // request does not matter.
        EXPECT_EQ(record.saw("request {\"funcname\":\"" + c.funcname + "\""), c.recorderSeesIt)
            << c.funcname;
        manager.unloadAll();
    }
}

TEST(SDKManager, HandlingPluginFillsTheResult) {
    SDKManager manager;
    ASSERT_TRUE(manager.loadModules({plugin("pass"), echoPlugin()}));
    value req = request("echo");
    // Added after "taskid", so it has to come last in the expected text. The pass plug-in stands
    // in front to show that the result comes from a later one.
    req["params"]["x"] = 2;
    value result;
    ASSERT_EQ(manager.metaCall(req, &result), 0);
    std::ostringstream text;
    text << result;
    EXPECT_EQ(text.str(), "{\"funcname\":\"echo\",\"taskid\":7,\"params\":{\"x\":2}}");
}

TEST(SDKManager, RefusedLibrariesSayWhy) {
    qir_test::TempDir dir;
    qir_test::writeFile(dir.file("libnotes.txt"), "text");
    qir_test::writeFile(dir.file("libfake.so"), "no library at all");
    // The text file is refused for what it is, while libfake.so has a suitable name and fails on
    // its contents. For that one only the file name is looked for in the message.
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("libnotes.txt"), "not a plug-in library"},
        {dir.file("libfake.so"), "libfake.so"},
        {plugin("nometacall"), "does not export metaCall"},
        {plugin("unresolved"), "undefined symbol"},
    };
    for (const auto& c : cases) {
        SDKManager manager;
        EXPECT_FALSE(manager.loadModules({echoPlugin(), c.path})) << c.path;
        EXPECT_NE(manager.lastLoadError().find(c.reason), std::string::npos)
            << c.path << ": " << manager.lastLoadError();
        // The library before the refused one stays loaded; "init" was not sent.
        EXPECT_EQ(manager.loadedModules(), std::vector<std::string>{echoPlugin()});
    }
}

TEST(SDKManager, ExceptionOnARequestReachesTheCaller) {
    SDKManager manager;
    ASSERT_TRUE(manager.loadModules({plugin("thrower"), echoPlugin()}));
    value result;
    EXPECT_THROW(manager.metaCall(request("throw"), &result), std::runtime_error);
    // The same manager goes on working after the throw, and this request gets past the thrower to
    // the echo plug-in.
    EXPECT_EQ(manager.metaCall(request("echo"), &result), 0);
}

TEST(SDKManager, ExceptionOnAServiceMessageCountsAsNotHandled) {
    for (const std::string message : {"init", "command", "deinit"}) {
        Recording record;
        // Names the one message on which msgthrower throws; set before the manager exists so that
        // it already holds for "init", which loading sends.
        setenv("QIR_E2E_THROW_ON", message.c_str(), 1);
        {
            SDKManager manager;
            ASSERT_TRUE(manager.loadModules({plugin("msgthrower"), plugin("recorder")}));
            value command;
            command["funcname"] = "command";
            command["params"]["cmd"] = "hello";
            EXPECT_EQ(manager.metaCall(command, nullptr), -7004);
            // Neither plug-in handles "deinit", so the result is -7004 whether or not one of them
            // threw, and the list is emptied all the same.
            EXPECT_EQ(manager.unloadAll(), -7004);
            EXPECT_TRUE(manager.loadedModules().empty());
        }
        unsetenv("QIR_E2E_THROW_ON");
        // The plug-in after the thrower still got every message.
        for (const std::string seen : {"init", "command", "deinit"}) {
            EXPECT_TRUE(record.saw("message {\"funcname\":\"" + seen + "\""))
                << "thrown on " << message << ", missing " << seen;
        }
    }
}

}  // namespace
