// The standard-output lock family: the spin-and-sleep lock, the module's own
// output lock and its adoption from another module, and whole-block exclusion.
#include "mylib/myStdCoutScopeGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using mylib::global_mutex_static_t;

// Puts the output lock pointer back as it was when the test started.
class RestoreStdoutMutex {
public:
    RestoreStdoutMutex() : m_saved(mylib::getstdoutmutex()) {}
    ~RestoreStdoutMutex() { mylib::resetstdoutmutex(m_saved); }

private:
    global_mutex_static_t* m_saved;
};

global_mutex_static_t s_zeroFilled;  // static storage, no initialiser: a free lock

// Releases m on a thread that did not take it: the lock has no owner, which the
// lock analysis, tracking one thread at a time, cannot express.
QIR_NO_THREAD_SAFETY_ANALYSIS void releaseUnheld(global_mutex_static_t* m) {
    mylib::global_mutex_static_unlock(m);
}

TEST(GlobalMutexStatic, ZeroFilledIsFreeAndAnyThreadMayRelease) {
    mylib::global_mutex_static_lock(&s_zeroFilled);
    EXPECT_EQ(s_zeroFilled.word, 1u);
    std::thread other([] { releaseUnheld(&s_zeroFilled); });
    other.join();
    EXPECT_EQ(s_zeroFilled.word, 0u);
    mylib::global_mutex_static_unlock(&s_zeroFilled);  // releasing a free lock never blocks
    EXPECT_EQ(s_zeroFilled.word, 0u);
}

TEST(StdoutMutex, InitConsoleWindowInstallsTheModulesOwnLock) {
    RestoreStdoutMutex restore;
    mylib::resetstdoutmutex(nullptr);
    EXPECT_EQ(mylib::getstdoutmutex(), nullptr);

    mylib::InitConsoleWindow();
    global_mutex_static_t* own = mylib::getstdoutmutex();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, &mylib::g_stdoutmutexex);
    EXPECT_EQ(own->word, 0u);
    mylib::InitConsoleWindow();
    EXPECT_EQ(mylib::getstdoutmutex(), own);
    mylib::FreeConsoleWindow();
    EXPECT_EQ(mylib::getstdoutmutex(), own);

    // Adopting another module's lock; initialising again keeps the adopted one.
    global_mutex_static_t foreign = {0};
    mylib::resetstdoutmutex(&foreign);
    EXPECT_EQ(mylib::getstdoutmutex(), &foreign);
    mylib::initstdoutmutex();
    EXPECT_EQ(mylib::getstdoutmutex(), &foreign);

    // Once cleared, initialising points at the same own lock as before.
    mylib::resetstdoutmutex(nullptr);
    mylib::initstdoutmutex();
    EXPECT_EQ(mylib::getstdoutmutex(), own);
}

TEST(StdoutMutex, LockstdoutHoldsBothLocksUntilUnlock) {
    RestoreStdoutMutex restore;
    global_mutex_static_t foreign = {0};
    mylib::resetstdoutmutex(&foreign);

    mylib::lockstdout();
    EXPECT_EQ(mylib::g_stdoutmutexex.word, 1u);
    EXPECT_EQ(foreign.word, 1u);
    mylib::unlockstdout();
    EXPECT_EQ(mylib::g_stdoutmutexex.word, 0u);
    EXPECT_EQ(foreign.word, 0u);

    // Without an output lock, the guard alone is the lock.
    mylib::resetstdoutmutex(nullptr);
    mylib::lockstdout();
    EXPECT_EQ(mylib::g_stdoutmutexex.word, 1u);
    EXPECT_EQ(foreign.word, 0u);
    mylib::unlockstdout();
    EXPECT_EQ(mylib::g_stdoutmutexex.word, 0u);

    // The scoped lock takes both and gives them back however its scope is left.
    mylib::resetstdoutmutex(&foreign);
    {
        const mylib::StdoutLock output;
        EXPECT_EQ(mylib::g_stdoutmutexex.word, 1u);
        EXPECT_EQ(foreign.word, 1u);
    }
    EXPECT_EQ(mylib::g_stdoutmutexex.word, 0u);
    EXPECT_EQ(foreign.word, 0u);
    EXPECT_THROW(
        {
            const mylib::StdoutLock output;
            throw std::runtime_error("console write failed");
        },
        std::runtime_error);
    EXPECT_EQ(mylib::g_stdoutmutexex.word, 0u);
    EXPECT_EQ(foreign.word, 0u);
}

TEST(StdoutMutex, CallsWaitWhileTheOutputLockIsHeld) {
    RestoreStdoutMutex restore;
    mylib::InitConsoleWindow();
    global_mutex_static_t* current = mylib::getstdoutmutex();
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"lockstdout",
         [] {
             mylib::lockstdout();
             mylib::unlockstdout();
         }},
        {"getstdoutmutex", [] { mylib::getstdoutmutex(); }},
        {"initstdoutmutex", [] { mylib::initstdoutmutex(); }},
        {"resetstdoutmutex", [current] { mylib::resetstdoutmutex(current); }},
    };
    for (const auto& call : calls) {
        std::atomic<bool> done(false);
        mylib::lockstdout();
        std::thread waiter([&] {
            call.second();
            done = true;
        });
        // Not a timing requirement: the waiter must not get through while the lock is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_FALSE(done.load()) << call.first;
        mylib::unlockstdout();
        waiter.join();
        EXPECT_TRUE(done.load()) << call.first;
    }
    EXPECT_EQ(mylib::g_stdoutmutexex.word, 0u);
    EXPECT_EQ(current->word, 0u);
}

TEST(StdoutMutex, TwoThreadsNeverInterleaveTheirBlocks) {
    RestoreStdoutMutex restore;
    mylib::InitConsoleWindow();
    constexpr int kBlocks = 15;
    constexpr int kLinesPerBlock = 4;
    std::string console;  // written only under the output lock

    auto writer = [&console](char tag) {
        for (int b = 0; b < kBlocks; ++b) {
            mylib::lockstdout();
            for (int line = 0; line < kLinesPerBlock; ++line) {
                console += tag;
                console += static_cast<char>('0' + line);
                console += '\n';
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            mylib::unlockstdout();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    a.join();
    b.join();

    std::istringstream lines(console);
    std::string line;
    int count[2] = {0, 0};
    int inBlock = 0;
    char owner = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.size(), 2u) << line;
        if (inBlock == 0) {
            owner = line[0];
        }
        ASSERT_EQ(line[0], owner) << "blocks interleaved at line " << line;
        ASSERT_EQ(line[1], '0' + inBlock) << "blocks interleaved at line " << line;
        inBlock = (inBlock + 1) % kLinesPerBlock;
        ++count[owner == 'A' ? 0 : 1];
    }
    EXPECT_EQ(inBlock, 0);
    EXPECT_EQ(count[0], kBlocks * kLinesPerBlock);
    EXPECT_EQ(count[1], kBlocks * kLinesPerBlock);
}

}  // namespace
