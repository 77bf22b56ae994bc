// The example plug-ins, loaded as the service loads them: their answers,
// the messages they leave to others, and the standard-output lock of "init".
#include "tests/sdk/sdk_test_util.h"

#include <dlfcn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#ifndef QIR_ECHO_PLUGIN
#error "QIR_ECHO_PLUGIN must name the built echo plug-in"
#endif

namespace {

// Owns one dlopen handle for its lifetime. A failed open leaves handle null, which entry() turns
// into a null entry point and the destructor skips. A pointer from entry() must not be called once
// the object is gone.
struct Library {
    explicit Library(const char* path) : handle(dlopen(path, RTLD_LAZY)) {}
    ~Library() {
        if (handle)
            dlclose(handle);
    }
    QIRMetaCall entry() const {
        return handle ? reinterpret_cast<QIRMetaCall>(dlsym(handle, "metaCall")) : nullptr;
    }
    void* handle;
};

// The message the service builds for itself: {"funcname":name,"params":{...}}.
value message(struct soap* ctx, const char* name) {
    value m(ctx);
    // Only funcname is set here; a test that needs params adds them through operator[], which
    // creates the missing objects on the way.
    m["funcname"] = name;
    return m;
}

// Any code but these two counts, so a plug-in is not tied to returning exactly QIR_NOT_HANDLED.
bool not_handled(int rc) {
    return rc != QIR_HANDLED && rc != QIR_FAILED;
}

// Runs f with standard output going to a pipe; returns what was written.
template <class F>
std::string capture_stdout(F f) {
    // Text buffered earlier must reach the real output before descriptor 1 is switched, or it
    // would land in the pipe.
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    int saved = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    // Nothing reads the pipe until f returns, so its output has to fit in the pipe's buffer; a
    // larger write would block forever.
    f();
    std::fflush(stdout);
    // Restoring descriptor 1 also closes the last write end, which lets the read loop below reach
    // end of file.
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

// Members are initialised in declaration order, so both libraries are open before entry() is
// asked. Locals of a test body are destroyed before the fixture closes the libraries.
class ExamplePlugins : public ::testing::Test {
protected:
    Library echo_lib{QIR_ECHO_PLUGIN};
    Library system_lib{QIR_SYSTEM_PLUGIN};
    QIRMetaCall echo = echo_lib.entry();
    QIRMetaCall sys = system_lib.entry();
    void SetUp() override {
        ASSERT_NE(echo, nullptr) << dlerror();
        ASSERT_NE(sys, nullptr) << dlerror();
    }
};

TEST_F(ExamplePlugins, EchoAnswersWithItsOwnCopyOfTheRequest) {
    const std::string text =
        "{\"funcname\":\"echo\",\"taskid\":\"t1\",\"params\":{\"a\":[1,2.5,"
        "\"\xc3\xa9\"]},\"other\":null}";
    // Made without a context and outside the block, so it outlives the connection the request was
    // read on.
    value result;
    {
        sdktest::Ctx connection;
        value request(connection);
        ASSERT_EQ(sdktest::read_plain(connection, request, text), SOAP_OK);
        ASSERT_EQ(echo(request, &result), QIR_HANDLED);
    }  // the connection's memory is gone; the answer must not depend on it
    // Comparing the exact text also checks member order, the null member and the unescaped UTF-8
    // bytes.
    EXPECT_EQ(sdktest::write_json_text(result), text);
}

TEST_F(ExamplePlugins, EachLeavesWhatIsNotItsOwn) {
    sdktest::Ctx ctx;
    value result;
    // These messages come with a null result pointer, so a plug-in must not store an answer before
    // it has recognised the message.
    for (const char* name : {"init", "deinit", "command"}) {
        EXPECT_TRUE(not_handled(echo(message(ctx, name), nullptr))) << name;
        EXPECT_TRUE(not_handled(sys(message(ctx, name), nullptr))) << name;
    }
    EXPECT_TRUE(not_handled(echo(message(ctx, "getSystemInfo"), &result)));
    EXPECT_TRUE(not_handled(sys(message(ctx, "echo"), &result)));
    // Differs from "echo" only in case: the name match is case-sensitive.
    EXPECT_TRUE(not_handled(echo(message(ctx, "Echo"), &result)));
    // The system plug-in takes the command "sysinfo", so funcname alone must not make it claim
    // "help".
    value command = message(ctx, "command");
    command["params"]["command"] = "help";
    EXPECT_TRUE(not_handled(sys(command, nullptr)));
    // A funcname that is not a string is declined, not reported as a failure.
    value numeric(ctx);
    numeric["funcname"] = 5;
    EXPECT_TRUE(not_handled(echo(numeric, &result)));
    EXPECT_TRUE(result.is_null());
}

TEST_F(ExamplePlugins, SystemInfoDescribesThisHostAndProcess) {
    sdktest::Ctx ctx;
    value result;
    ASSERT_EQ(sys(message(ctx, "getSystemInfo"), &result), QIR_HANDLED);
    char host[256] = {0};
    // The last zeroed byte stays untouched and ends the string even if the name is cut short.
    gethostname(host, sizeof host - 1);
    struct utsname u;
    uname(&u);
    EXPECT_EQ(static_cast<std::string>(result["hostname"]), host);
    // A prefix test: with sysname "Linux", an answer such as "Linux 6.1" passes.
    EXPECT_EQ(static_cast<std::string>(result["os"]).rfind(u.sysname, 0), 0u);
    EXPECT_EQ(static_cast<LONG64>(result["pid"]), static_cast<LONG64>(getpid()));
    ASSERT_TRUE(result["uptime"].is_int());
    double uptime = 0;
    if (FILE* f = std::fopen("/proc/uptime", "r")) {
        if (std::fscanf(f, "%lf", &uptime) != 1)
            uptime = 0;
        std::fclose(f);
    }
    EXPECT_GT(static_cast<LONG64>(result["uptime"]), 0);
    // Zero means /proc/uptime could not be opened or parsed; the comparison is then skipped. The
    // tolerance covers the fraction lost in an integer answer and the time between the two
    // readings.
    if (uptime > 0) {
        EXPECT_NEAR(static_cast<double>(result["uptime"]), uptime, 5.0);
    }
}

TEST_F(ExamplePlugins, InitHandsOverTheStandardOutputLockAndSysinfoPrints) {
    mylib::global_mutex_static_t* before = mylib::getstdoutmutex();
    // Static, so the address handed to the plug-in stays valid after the test body returns.
    static mylib::global_mutex_static_t service_lock = {0};
    sdktest::Ctx ctx;
    value init = message(ctx, "init");
    // Pointers travel inside the message as 64-bit integers.
    init["params"]["stdoutmutex"] = static_cast<LONG64>(reinterpret_cast<uintptr_t>(&service_lock));
    init["params"]["stdout"] = static_cast<LONG64>(reinterpret_cast<uintptr_t>(stdout));
    EXPECT_TRUE(not_handled(sys(init, nullptr)));  // the others must see "init" too
    EXPECT_EQ(mylib::getstdoutmutex(), &service_lock);

    value command = message(ctx, "command");
    command["params"]["command"] = "sysinfo";
    // If the pipe cannot be made the lambda never runs, and this start value makes the check below
    // fail.
    int rc = QIR_NOT_HANDLED;
    std::string out = capture_stdout([&] { rc = sys(command, nullptr); });
    EXPECT_EQ(rc, QIR_HANDLED);
    EXPECT_NE(out.find("host name"), std::string::npos) << out;
    EXPECT_NE(out.find("process id: " + std::to_string(getpid())), std::string::npos) << out;
    EXPECT_EQ(service_lock.word, 0u);  // taken and given back
    // Later tests in this process get the earlier mutex back.
    mylib::resetstdoutmutex(before);
}

}  // namespace
