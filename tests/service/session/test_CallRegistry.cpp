// The registry of running plug-in calls: what it lists, how it names a call,
// its wait for the calls to end and its slow-call warnings.
#include "service/session/CallRegistry.h"

#include "mylib/myLogManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Calls are listed oldest first with what their scopes and the plug-in
// manager said of them, nested calls restore the outer one, and a call
// leaves the list with its scope.
TEST(CallRegistry, ListsTheRunningCallsOldestFirst) {
    CallRegistry registry;
    EXPECT_EQ(CallRegistry::current(), nullptr);
    {
        const CallRegistry::Scope first(registry, "echo", "1", "127.0.0.1:4000");
        CallRegistry::enterPlugin("/p/libecho.so");
        {
            const CallRegistry::Scope second(registry, "command", "", "console");
            EXPECT_EQ(CallRegistry::current(), &second);
            const std::vector<CallRegistry::Call> calls = registry.running();
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].plugin, "/p/libecho.so");
            EXPECT_EQ(calls[0].funcname, "echo");
            EXPECT_EQ(calls[0].taskid, "1");
            EXPECT_EQ(calls[0].peer, "127.0.0.1:4000");
            EXPECT_EQ(calls[1].plugin, "");
            EXPECT_EQ(calls[1].funcname, "command");
            EXPECT_LE(calls[0].started, calls[1].started);
        }
        EXPECT_EQ(CallRegistry::current(), &first);
        EXPECT_EQ(registry.count(), 1u);
    }
    EXPECT_EQ(CallRegistry::current(), nullptr);
    EXPECT_EQ(registry.count(), 0u);
    EXPECT_TRUE(registry.running().empty());
}

// Calls of many threads, begun one after the other, are listed oldest first
// and counted while they run; the last one to end ends the wait for idle.
TEST(CallRegistry, CallsOfManyThreadsAreListedOldestFirst) {
    const int kCalls = 12;
    CallRegistry registry;
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool leave = false;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&, i] {
            const CallRegistry::Scope call(registry, "wait", std::to_string(i), "127.0.0.1:1");
            std::unique_lock<std::mutex> lock(mu);
            ++inside;
            cv.notify_all();
            cv.wait(lock, [&] { return leave; });
        });
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return inside == i + 1; });
    }
    EXPECT_EQ(registry.count(), static_cast<size_t>(kCalls));
    const std::vector<CallRegistry::Call> calls = registry.running();
    ASSERT_EQ(calls.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(calls[i].taskid, std::to_string(i));
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        leave = true;
    }
    cv.notify_all();
    EXPECT_TRUE(registry.waitIdle(CallRegistry::Clock::now() + 30s));
    EXPECT_EQ(registry.count(), 0u);
    for (std::thread& caller : callers) {
        caller.join();
    }
}

// A scope keeps copies of its texts, however long, empty or odd, whatever
// becomes of the strings it was given.
TEST(CallRegistry, KeepsItsOwnCopyOfTextsOfEveryLength) {
    const std::string nul("a\0b", 3);
    const struct {
        std::string funcname, taskid, peer;
    } cases[] = {
        {"", "", ""},
        {"echo", "1", "[2001:db8:85a3:8d3:1319:8a2e:370:7348]:65535"},
        {std::string(60, 'f'), std::string(30, 't'), std::string(22, 'p')},  // exactly inline
        {std::string(60, 'f'), std::string(30, 't'), std::string(23, 'p')},  // one byte more
        {std::string(5000, 'F'), nul, "console"},
    };
    CallRegistry registry;
    for (const auto& c : cases) {
        std::string funcname = c.funcname, taskid = c.taskid, peer = c.peer;
        const CallRegistry::Scope call(registry, funcname, taskid, peer);
        funcname.assign(funcname.size(), 'X');
        taskid.assign(taskid.size(), 'X');
        peer.assign(peer.size(), 'X');
        EXPECT_EQ(call.funcname(), c.funcname);
        EXPECT_EQ(call.taskid(), c.taskid);
        EXPECT_EQ(call.peer(), c.peer);
        const std::vector<CallRegistry::Call> calls = registry.running();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].funcname, c.funcname);
        EXPECT_EQ(calls[0].taskid, c.taskid);
        EXPECT_EQ(calls[0].peer, c.peer);
    }
}

// The text is built piece by piece: specifiers in a client's funcname or
// taskid stay as they are.
TEST(CallRegistry, DescribesACallWithItsAge) {
    CallRegistry::Call call;
    call.plugin = "/p/lib%s.so";
    call.funcname = "%d";
    call.taskid = "%s";
    call.peer = "10.0.0.1:5";
    call.started = CallRegistry::Clock::now() - 12500ms;
    EXPECT_EQ(CallRegistry::describe(call, CallRegistry::Clock::now()),
              "plug-in(/p/lib%s.so) funcname(%d) taskid(%s) peer(10.0.0.1:5) running for 12 s");
}

// waitIdle returns once the last call has ended, or at its limit.
TEST(CallRegistry, WaitIdleEndsWithTheLastCallOrAtItsLimit) {
    CallRegistry registry;
    EXPECT_TRUE(registry.waitIdle(CallRegistry::Clock::now()));
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, leave = false;
    std::thread caller([&] {
        const CallRegistry::Scope call(registry, "slow", "1", "127.0.0.1:1");
        std::unique_lock<std::mutex> lock(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return leave; });
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return inside; });
    }
    const auto start = CallRegistry::Clock::now();
    EXPECT_FALSE(registry.waitIdle(start + 100ms));
    EXPECT_GE(CallRegistry::Clock::now() - start, 100ms);
    {
        std::lock_guard<std::mutex> lock(mu);
        leave = true;
    }
    cv.notify_all();
    EXPECT_TRUE(registry.waitIdle(CallRegistry::Clock::now() + 10s));
    caller.join();
}

// A slow call is warned about once however often it is looked at; with the
// warnings off, or before the call is slow, nothing is said.
TEST(CallRegistry, WarnsOfEachSlowCallOnce) {
    const std::string dir = ::testing::TempDir() + "callregistry_log";
    g_Log.SetLogDir(dir);
    g_Log.getLogFile().setLogName("calls");
    g_Log.SetLevel(LLAll);
    g_Log.Start();
    const uint64_t before = g_Log.linesQueued();
    CallRegistry registry;
    const CallRegistry::Scope call(registry, "slow", "7", "127.0.0.1:9");
    const auto now = CallRegistry::Clock::now();
    registry.warnSlow(now + 5s);  // off by default
    registry.setSlowSeconds(2);
    registry.warnSlow(now + 1s);  // not yet slow
    EXPECT_EQ(g_Log.linesQueued(), before);
    registry.warnSlow(now + 3s);
    registry.warnSlow(now + 4s);
    EXPECT_EQ(g_Log.linesQueued(), before + 1);
    g_Log.Stop();
}

}  // namespace
