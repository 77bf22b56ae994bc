// Executable path and working directory, thread ids and sleeping, redirection
// of std::cout, shell commands and error texts.
#include "mylib/myfunction.h"

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using qir_test::CurrentDir;
using qir_test::TempDir;

namespace fs = std::filesystem;
using std::string;

// When started by the ExecutableCopy test, report what the process sees of its
// own executable and end before any test runs.
const bool s_probeRan = [] {
    // The variable holds the path of the report file. An ordinary test run does not have it set,
    // so the initialiser returns false and start-up goes on to main.
    const char* out = std::getenv("QIR_EXE_PROBE_OUT");
    if (out == nullptr) {
        return false;
    }
    std::ofstream report(out);
    // The order of these five lines is a contract with LongPathWithBlanksFromAnotherDirectory,
    // which checks them by index from 0 to 4.
    report << mylib::getExeFullPath() << '\n'
           << mylib::getWorkingDir(false) << '\n'
           << mylib::getWorkingDir(true) << '\n'
           << mylib::getWorkingFileName(false) << '\n'
           << mylib::getWorkingFileName(true) << '\n';
    // _Exit runs no destructors and need not flush streams, so the report must be closed by hand.
    // Closing first also lets a failed write show in the stream state, which becomes the exit
    // status.
    report.close();
    std::_Exit(report ? 0 : 1);
    return true;
}();

// A file that cannot be opened gives an empty vector, which the caller's size check catches. The
// newline after the last line adds no empty entry.
std::vector<string> readLines(const string& path) {
    std::ifstream in(path);
    std::vector<string> lines;
    for (string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The kernel's id of the calling thread, read from /proc ("<pid>/task/<tid>").
long tidFromProc() {
    // The link resolves for whichever thread reads it, so this must run on the thread whose id is
    // wanted. For example "1200/task/1207" is cut after the last slash and gives 1207.
    const string link = fs::read_symlink("/proc/thread-self").string();
    return std::stol(link.substr(link.rfind('/') + 1));
}

// ---- Executable and working directory ------------------------------------------

TEST(ExecutablePath, IsTheRunningProgramWhateverTheCurrentDirectory) {
    const string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(mylib::getExeFullPath(), exe);
    const string dir = fs::path(exe).parent_path().string();

    // From "/" on, a result built from the current directory would differ from the values taken
    // above.
    CurrentDir cd("/");
    EXPECT_EQ(mylib::getExeFullPath(), exe);
    EXPECT_EQ(mylib::getWorkingDir(false), dir);
    EXPECT_EQ(mylib::getWorkingDir(true), dir + "/");
    EXPECT_EQ(mylib::getWorkingFileName(false), fs::path(exe).filename().string());
}

TEST(ExecutablePath, LongPathWithBlanksFromAnotherDirectory) {
    TempDir tmp;
    // Well beyond any fixed 1024-byte buffer.
    string dir = tmp.path();
    for (int level = 0; level < 9; ++level) {
        // A level adds 1 + 180 + 2 = 183 characters, so nine levels add 1647, enough for the
        // length check below. One name has 182 characters, within the usual limit of 255.
        dir += "/" + string(180, static_cast<char>('a' + level)) + " " + std::to_string(level);
    }
    fs::create_directories(dir);
    const string exe = dir + "/qir probe.bin";
    // Copying through the link copies the running program itself, so the copy contains the same
    // start-up probe.
    fs::copy_file("/proc/self/exe", exe);
    fs::permissions(exe, fs::perms::owner_all);
    const string report = tmp.path().string() + "/report.txt";
    ASSERT_GT(exe.size(), 1500u);

    qir_test::ChildProcess::Options options;
    options.argv = {exe};
    // This variable turns the child into the probe. Starting it in "/" keeps its directory apart
    // from that of its executable.
    options.env = {{"QIR_EXE_PROBE_OUT", report}};
    options.cwd = "/";
    qir_test::ChildProcess child(options);
    const std::optional<int> ended = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended) << "the probe did not end";
    const int status = *ended;
    // WEXITSTATUS has a meaning only after a normal exit, hence the order. Status 0 also says that
    // the report was written without a stream error.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::vector<string> lines = readLines(report);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], exe);
    EXPECT_EQ(lines[1], dir);
    EXPECT_EQ(lines[2], dir + "/");
    EXPECT_EQ(lines[3], "qir probe.bin");
    // Just the last extension, ".bin", is cut off; the blank in the name stays.
    EXPECT_EQ(lines[4], "qir probe");
}

// ---- Threads -----------------------------------------------------------------------

TEST(ThreadId, KernelIdOfTheCallingThread) {
    const long mainId = mylib::getCurrentThreadID();
    EXPECT_EQ(mainId, static_cast<long>(getpid()));  // gtest runs tests on the main thread
    EXPECT_EQ(mainId, tidFromProc());
    EXPECT_EQ(mylib::getCurrentThreadID(), mainId);
    EXPECT_EQ(mylib::getCurrentThreadIDString(), std::to_string(mainId));

    // Each thread writes only the elements at its own index, and the main thread reads them after
    // join, so no lock is needed.
    long ids[2] = {0, 0};
    long again[2] = {0, 0};
    long fromProc[2] = {0, 0};
    string texts[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the thread may still be
        // starting.
        threads.emplace_back([&, i] {
            ids[i] = mylib::getCurrentThreadID();
            again[i] = mylib::getCurrentThreadID();
            fromProc[i] = tidFromProc();
            texts[i] = mylib::getCurrentThreadIDString();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // A set drops duplicates, so a size of three means that the three ids differ.
    const std::set<long> distinct = {mainId, ids[0], ids[1]};
    EXPECT_EQ(distinct.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ids[i], again[i]);
        EXPECT_EQ(ids[i], fromProc[i]);
        EXPECT_EQ(texts[i], std::to_string(ids[i]));
    }
}

TEST(ThreadSleep, SleepsAtLeastTheTimeAsked) {
    // Only the lower bound is checked, since the scheduler may wake a thread late. The steady
    // clock is not moved by changes to the system time.
    for (long ms : {0L, 1L, 30L}) {
        const auto start = std::chrono::steady_clock::now();
        mylib::threadSleep(ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    }
}

// ---- Redirection of std::cout --------------------------------------------------------

TEST(CoutRedirection, WritesIntoTheFileAndComesBack) {
    TempDir tmp;
    const string path = tmp.path().string() + "/cout.txt";
    std::streambuf* const original = std::cout.rdbuf();
    {
        // The block ends the life of the file before it is read back. std::cout must have its old
        // buffer again by then, or it would point to a destroyed one.
        std::ofstream file(path);
        // An error bit set beforehand shows that redirecting also clears the stream state. If it
        // stayed set, the output below would be dropped and the file left empty.
        std::cout.setstate(std::ios::badbit);
        std::streambuf* previous = mylib::coutRerout(file);
        EXPECT_EQ(previous, original);
        EXPECT_TRUE(std::cout.good());
        std::cout << "into the file " << 42 << std::flush;
        std::cout.setstate(std::ios::failbit);
        mylib::coutRecover(previous);
        EXPECT_TRUE(std::cout.good());
        EXPECT_EQ(std::cout.rdbuf(), original);
    }
    std::ifstream in(path);
    EXPECT_EQ(string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "into the file 42");
}

// ---- Shell commands ---------------------------------------------------------------------

TEST(ExecSysCmd, ReturnsTheWholeStandardOutput) {
    // The expected text with a zero byte is built with an explicit length, since a plain literal
    // would end at that byte. A command that fails or prints nothing gives an empty string.
    const struct {
        string command;
        string expected;
    } cases[] = {
        {"echo hello", "hello\n"},
        {"printf 'a\\nb\\n'", "a\nb\n"},
        {"printf 'a\\000b'", string("a\0b", 3)},
        {"head -c 2000 /dev/zero | tr '\\000' x", string(2000, 'x')},  // one line beyond 511
        {"true", ""},
        {"qir_no_such_command_here 2>/dev/null", ""},
        {"echo out; echo stderr-is-not-captured 1>&2", "out\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::execSysCmd(c.command), c.expected) << c.command;
    }
    // This is more than the 64 KiB a Linux pipe holds by default, so the output has to be drained
    // while the command is still running.
    EXPECT_EQ(mylib::execSysCmd("head -c 100000 /dev/zero").size(), 100000u);
}

TEST(ExecSysCmdDirect, ReturnsTheShellsWaitStatus) {
    // The result is a raw wait status, not an exit code: "exit 3" gives 3 * 256 = 768 on Linux.
    // The macros take it apart.
    int status = mylib::execSysCmdDirect("true");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    status = mylib::execSysCmdDirect("exit 3");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    // $$ is the shell's own process id, so the shell ends by a signal instead of exiting.
    status = mylib::execSysCmdDirect("kill -9 $$");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == 9) << status;

    TempDir tmp;
    const string marker = tmp.path().string() + "/ran";
    status = mylib::execSysCmdDirect("touch '" + marker + "'");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(marker));
}

// The shell of both starts with no signal blocked or ignored, whatever its
// caller blocks and ignores (read by the program it runs from its /proc status).
TEST(ExecSysCmd, TheShellStartsWithDefaultSignals) {
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
    struct sigaction ignore = {}, savedInt = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &savedInt);
    const string output = mylib::execSysCmd("grep -E '^Sig(Blk|Ign):' /proc/self/status");
    TempDir tmp;
    const string file = tmp.path().string() + "/status";
    const int status =
        mylib::execSysCmdDirect("grep -E '^Sig(Blk|Ign):' /proc/self/status > '" + file + "'");
    sigaction(SIGINT, &savedInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    const string none = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    EXPECT_EQ(output, none);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qir_test::readFile(file), none);
}

// ---- Error texts ---------------------------------------------------------------------------

TEST(ErrorText, MessagesAndTheThreadsErrorNumber) {
    const struct {
        unsigned int code;
        const char* expected;
    } cases[] = {
        {0, "Success"},
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {EINVAL, "Invalid argument"},
        {99999, "Unknown error 99999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::getErrorMessage(c.code), c.expected) << c.code;
    }

    // errno is set directly before each call, because any library call in between may change it.
    errno = EINVAL;
    EXPECT_EQ(mylib::getLastErrorCode(), 22L);
    errno = EINVAL;
    EXPECT_EQ(mylib::getLastErrorMessage(), "Invalid argument");

    errno = ENOENT;
    long otherCode = 0;
    // errno belongs to the thread: the other thread sets EACCES in its own copy, and the ENOENT
    // stored here must still be found after join.
    std::thread other([&otherCode] {
        errno = EACCES;
        otherCode = mylib::getLastErrorCode();
    });
    other.join();
    EXPECT_EQ(otherCode, static_cast<long>(EACCES));
    EXPECT_EQ(mylib::getLastErrorCode(), static_cast<long>(ENOENT));
}

}  // namespace
