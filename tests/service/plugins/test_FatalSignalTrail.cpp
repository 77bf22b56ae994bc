#include "service/plugins/FatalSignalTrail.h"

#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace {

// The log's clock, an hour ahead of the system's once the test turns it.
std::atomic<time_t> s_offset{0};
time_t logClock() {
    return time(nullptr) + s_offset.load();
}

// Waits (bounded) until the log writer has written every line queued so far.
bool logWrittenOut() {
    const uint64_t queued = g_Log.linesQueued();
    for (int i = 0; i < 500 && g_Log.linesWritten() < queued; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_Log.linesWritten() >= queued;
}

}  // namespace

// The file named at the start cannot be opened (its directory is blocked by
// a file); an hour later it can, and the log opens the new hour's file: the
// line of a crash after that goes to that file, the one in use, not to the
// one named at the start. Run in a child, which the crash ends.
TEST(FatalSignalTrail, CrashLineGoesToTheFileInUseAfterTheHourChanged) {
    const qir_test::TempDir dir;
    const std::string blocker = dir / "log";
    qir_test::writeFile(blocker, "not a directory");
    const std::string marker = "after the hour changed";
    // The child's paths: the same log tree, files an hour apart.
    mylib::myLogFile names;
    names.setLogName("QIR");
    names.setClock(&logClock);
    const std::string first =
        dir / ("log/" + mylib::getWorkingFileName(true) + "/" + names.newFileName());
    s_offset.store(3600);
    const std::string second =
        dir / ("log/" + mylib::getWorkingFileName(true) + "/" + names.newFileName());
    s_offset.store(0);
    ASSERT_NE(first, second);

    const mylib::port::ChildOutcome outcome = mylib::port::runInChild([&](int) {
        // The log echo, its complaints and the trail's copy of the line stay
        // off the test's output.
        const int null = open("/dev/null", O_WRONLY);
        mylib::port::redirectDescriptor(STDOUT_FILENO, null);
        mylib::port::redirectDescriptor(STDERR_FILENO, null);
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        mylib::myLogFile& file = g_Log.getLogFile();
        file.setLogName("QIR");
        file.setClock(&logClock);
        g_Log.SetLogDir(dir.path().string());
        g_Log.Start();
        if (file.isOpen() || file.path() != first)
            return 2;
        FatalSignalTrail::install(file.getDirPath() + file.getFileName());
        g_Log.Log(LLInfo, "", "before the hour changes");
        s_offset.store(3600);
        ::unlink(blocker.c_str());
        // The log tries the file again at most once a second.
        for (int i = 0; i < 100 && qir_test::readFile(second).find(marker) == std::string::npos;
             ++i) {
            g_Log.Log(LLInfo, "", marker);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!logWrittenOut())
            return 3;
        raise(SIGSEGV);
        return 4;
    });
    ASSERT_TRUE(outcome.forked);
    EXPECT_EQ(outcome.signal, SIGSEGV) << "the child ended with " << outcome.exitStatus;
    EXPECT_FALSE(qir_test::readFile(first).find("Fatal signal") != std::string::npos);
    const std::string after = qir_test::readFile(second);
    const size_t moved = after.find(marker);
    const size_t trail = after.find("LLCritical\t:Fatal signal SIGSEGV (11)\n");
    EXPECT_NE(moved, std::string::npos) << after;
    EXPECT_NE(trail, std::string::npos) << after;
    EXPECT_LT(moved, trail) << after;
}
