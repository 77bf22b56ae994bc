#include "mylib/myLogFile.h"
#include "mylib/myfunction.h"

#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"
#include "tests/support/TmpfsMount.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// sanitizers; the warning concerns the library's own code. Clang has no such
// warning (and rejects the unknown name under -Werror).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <sstream>
#include <string>
#include <vector>

namespace {

using qir_test::readFile;

namespace fs = std::filesystem;

// Date name of the current local hour as the log files use it, e.g. 2024-12-21_9.log.
std::string expectedDateName() {
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d_%d.log", lt.tm_year + 1900, lt.tm_mon + 1,
             lt.tm_mday, lt.tm_hour);
    return buf;
}

const std::regex kStamp(R"(\[\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\.\d{3}\]  )");

class MyLogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Per test: ctest runs the tests of this file as parallel processes.
        base = mylib::getWorkingDir(false) + "/myLogFile_test_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(base);
        expectedDir = base + "/log/" + mylib::getWorkingFileName(true) + "/";
    }
    void TearDown() override { fs::remove_all(base); }

    std::string base;
    std::string expectedDir;
};

TEST_F(MyLogFileTest, InitDirPathComposesAndCreatesTheDirectory) {
    mylib::myLogFile file;
    EXPECT_EQ(file.getDirPath(), "");
    file.initDirPath(base);
    EXPECT_EQ(file.getDirPath(), expectedDir);
    EXPECT_TRUE(fs::is_directory(expectedDir));

    mylib::myLogFile constructed(base);
    EXPECT_EQ(constructed.getDirPath(), expectedDir);
}

TEST_F(MyLogFileTest, EmptyBaseMeansTheWorkingDirectory) {
    mylib::myLogFile file;
    file.initDirPath("");
    const std::string dir =
        mylib::getWorkingDir(false) + "/log/" + mylib::getWorkingFileName(true) + "/";
    EXPECT_EQ(file.getDirPath(), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    fs::remove_all(dir);
}

TEST_F(MyLogFileTest, NewFileNameIsPrefixAndDateName) {
    const struct {
        const char* logName;
        const char* prefix;
    } cases[] = {{"QIR", "QIR_"}, {"", ""}};
    for (const auto& c : cases) {
        mylib::myLogFile file;
        file.setLogName(c.logName);
        std::string name, before, after;
        do {  // retry if the hour turned during the call
            before = expectedDateName();
            name = file.newFileName();
            after = expectedDateName();
        } while (before != after);
        EXPECT_EQ(name, c.prefix + before);
        EXPECT_EQ(name, c.prefix + mylib::GenerateLogFilename("log", true));
        EXPECT_TRUE(std::regex_match(
            name, std::regex(std::string(c.prefix) + R"(\d{4}-\d{2}-\d{2}_\d{1,2}\.log)")))
            << name;
    }
}

TEST_F(MyLogFileTest, OpenAppendsAndKeepsEarlierContent) {
    std::string path;
    {
        mylib::myLogFile file(base);
        file.setLogName("QIR");
        EXPECT_FALSE(file.IsToday());  // nothing opened yet
        ASSERT_TRUE(file.Open());
        EXPECT_TRUE(file.IsToday());
        path = file.getDirPath() + file.getFileName();
        file.appendWhole(std::string("first run\n"));
    }  // the destructor closes the file
    {
        mylib::myLogFile file(base);
        file.setLogName("QIR");
        ASSERT_TRUE(file.Open());
        EXPECT_EQ(file.getDirPath() + file.getFileName(), path);
        file.appendWhole(std::string("second run\n"));
        file.clear();  // flushes
        EXPECT_EQ(readFile(path), "first run\nsecond run\n");
        EXPECT_TRUE(file.ReOpen());
        file.appendWhole(std::string("after reopen\n"));
        file.Close();
        EXPECT_FALSE(file.isOpen());
    }
    EXPECT_EQ(readFile(path), "first run\nsecond run\nafter reopen\n");
}

TEST_F(MyLogFileTest, OpenOnAnOpenFileChangesNothing) {
    mylib::myLogFile file(base);
    file.setLogName("A");
    ASSERT_TRUE(file.Open());
    const std::string first = file.getFileName();
    file.setLogName("B");  // a different name is not picked up while open
    EXPECT_TRUE(file.Open());
    EXPECT_EQ(file.getFileName(), first);
    EXPECT_FALSE(file.IsToday());
    EXPECT_TRUE(file.isOpen());
}

TEST_F(MyLogFileTest, CheckClippingStartsTheFileOfTheCurrentName) {
    mylib::myLogFile file(base);
    file.setLogName("A");
    ASSERT_TRUE(file.Open());
    const std::string first = file.getFileName();
    EXPECT_TRUE(file.checkClipping());
    EXPECT_EQ(file.getFileName(), first);
    file.setLogName("B");  // the name now differs, as after the hour turns
    EXPECT_TRUE(file.checkClipping());
    EXPECT_NE(file.getFileName(), first);
    EXPECT_TRUE(file.IsToday());
    EXPECT_TRUE(fs::exists(file.getDirPath() + file.getFileName()));
}

namespace {
time_t s_clockNow = 0;
time_t fixedClock() {
    return s_clockNow;
}
std::vector<std::string> s_opened;
void noteOpened(const std::string& path) {
    s_opened.push_back(path);
}
}  // namespace

// The file is named after the clock it is given; every file opened, the first
// and the next hour's, is handed to the hook, and nothing else is.
TEST_F(MyLogFileTest, ClockNamesTheFileAndTheHookHearsOfEveryFileOpened) {
    struct tm nine = {};
    nine.tm_year = 2024 - 1900;
    nine.tm_mon = 11;
    nine.tm_mday = 21;
    nine.tm_hour = 9;
    nine.tm_min = 59;
    nine.tm_isdst = -1;
    s_clockNow = mktime(&nine);
    s_opened.clear();
    mylib::myLogFile file(base);
    file.setLogName("QIR");
    file.setClock(&fixedClock);
    file.setOpenedHook(&noteOpened);
    ASSERT_TRUE(file.Open());
    EXPECT_EQ(file.getFileName(), "QIR_2024-12-21_9.log");
    EXPECT_TRUE(file.checkClipping());
    EXPECT_TRUE(file.Open());  // open already: no new file
    s_clockNow += 60;
    EXPECT_FALSE(file.IsToday());
    EXPECT_TRUE(file.checkClipping());
    EXPECT_EQ(file.getFileName(), "QIR_2024-12-21_10.log");
    EXPECT_EQ(s_opened, (std::vector<std::string>{expectedDir + "QIR_2024-12-21_9.log",
                                                  expectedDir + "QIR_2024-12-21_10.log"}));
    file.setOpenedHook(nullptr);
    file.ReOpen();
    EXPECT_EQ(s_opened.size(), 2u);
}

TEST_F(MyLogFileTest, WriteOpensOnFirstUseAndWriteFullStampsTheLine) {
    mylib::myLogFile file(base);
    file.setLogName("W");
    std::stringstream text;
    text << "plain text\n";
    file.write(text);
    ASSERT_TRUE(file.isOpen());
    const std::string stamped = file.writeFull("stamped");
    ASSERT_EQ(stamped.size(), 27u + 7u + 1u);
    EXPECT_TRUE(std::regex_match(stamped.substr(0, 27), kStamp)) << stamped;
    EXPECT_EQ(stamped.substr(27), "stamped\n");
    EXPECT_EQ(readFile(file.getDirPath() + file.getFileName()), "plain text\n" + stamped);
}

TEST_F(MyLogFileTest, MissingDirectoryFailsOpenAndWritesNothing) {
    mylib::myLogFile file;
    file.initDirPath("/proc/no-such-dir");  // cannot be created
    EXPECT_FALSE(file.Open());
    EXPECT_EQ(file.getFileName(), file.newFileName());
    EXPECT_FALSE(file.isOpen());
    const std::string stamped = file.writeFull("lost");
    EXPECT_TRUE(std::regex_match(stamped, std::regex(R"(\[.{23}\]  lost\n)"))) << stamped;
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(fs::exists(file.getDirPath()));
}

TEST_F(MyLogFileTest, AFullDeviceTakesNoLineAndSaysWhy) {
    mylib::myLogFile file(base);
    file.setLogName("F");
    // Every write to /dev/full fails with ENOSPC.
    fs::create_symlink("/dev/full", file.getDirPath() + file.newFileName());
    ASSERT_TRUE(file.Open());
    EXPECT_EQ(file.lastError(), 0);
    EXPECT_EQ(file.appendWhole(std::vector<std::string>{"one\n", "two\n"}), 0u);
    EXPECT_EQ(file.lastError(), ENOSPC);
    EXPECT_FALSE(file.appendWhole(std::string("three\n")));
    EXPECT_EQ(file.lastError(), ENOSPC);
}

TEST_F(MyLogFileTest, OpenFailureTellsWhy) {
    mylib::myLogFile file(base);
    file.setLogName("O");
    fs::create_directory(file.getDirPath() + file.newFileName());  // a directory in its place
    EXPECT_FALSE(file.Open());
    EXPECT_EQ(file.lastError(), EISDIR);
    EXPECT_EQ(file.path(), file.getDirPath() + file.getFileName());
    EXPECT_FALSE(file.appendWhole(std::string("lost\n")));
}

// A file system that fills while lines are appended: the file holds exactly
// the lines reported written, the one cut off by the full disk is gone whole
// (both text lines of it), and once space returns lines follow it directly.
TEST_F(MyLogFileTest, AFillingFileSystemKeepsWholeLinesOnly) {
    const std::string why = qir_test::enterPrivateMountNamespace();
    if (!why.empty()) {
        GTEST_SKIP() << "no private mount namespace for a small file system: " << why;
    }
    mylib::myLogFile file;
    file.setLogName("S");
    file.initDirPath(base);
    qir_test::TmpfsMount small(file.getDirPath(), "size=64k");
    ASSERT_EQ(small.error(), "");
    ASSERT_TRUE(file.Open());
    const std::string path = file.path();

    // 100-byte lines of two text lines each, so that the cut falls inside one.
    std::vector<std::string> batch;
    for (int i = 0; i < 10; ++i) {
        batch.push_back(std::string(49, static_cast<char>('a' + i)) + "\n" +
                        std::string(49, static_cast<char>('A' + i)) + "\n");
    }
    std::string expected = batch[0];
    ASSERT_TRUE(file.appendWhole(batch[0]));
    // Nothing left but the rest of the page the file has already.
    const std::string filler = file.getDirPath() + "filler";
    ASSERT_GT(qir_test::fillUp(filler, 1 << 20), 0u);

    size_t written = batch.size();
    for (int round = 0; round < 100 && written == batch.size(); ++round) {
        written = file.appendWhole(batch);
        for (size_t i = 0; i < written; ++i) {
            expected += batch[i];
        }
    }
    ASSERT_LT(written, batch.size());
    EXPECT_EQ(file.lastError(), ENOSPC);
    EXPECT_EQ(readFile(path), expected);
    // The file filled its one page up to the last whole line; a page is no
    // multiple of 100 bytes, so the next line was begun there and cut off.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_NE(page % 100, 0u);
    EXPECT_EQ(expected.size(), page / 100 * 100);

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_EQ(file.appendWhole(batch), batch.size());
    for (const std::string& line : batch) {
        expected += line;
    }
    EXPECT_EQ(readFile(path), expected);
}

TEST(LogTimeStamp, LayoutAndZeroPadding) {
    struct tm lt = {};
    lt.tm_year = 2024 - 1900;
    lt.tm_mon = 11;
    lt.tm_mday = 21;
    lt.tm_hour = 9;
    lt.tm_min = 5;
    lt.tm_sec = 3;
    lt.tm_isdst = -1;
    const time_t t = mktime(&lt);
    const struct {
        long nanoseconds;
        const char* text;
    } cases[] = {
        {42000000, "[12/21/2024 09:05:03.042]  "},
        {7999999, "[12/21/2024 09:05:03.007]  "},
        {0, "[12/21/2024 09:05:03.000]  "},
        {999999999, "[12/21/2024 09:05:03.999]  "},
    };
    for (const auto& c : cases) {
        struct timespec when = {t, c.nanoseconds};
        char buf[64];
        const size_t n = mylib::formatLogTimeStamp(buf, sizeof(buf), when);
        EXPECT_EQ(std::string(buf, n), c.text);
    }
    char small[8];
    struct timespec when = {t, 0};
    EXPECT_EQ(mylib::formatLogTimeStamp(small, sizeof(small), when), 0u);
    EXPECT_TRUE(std::regex_match(mylib::logTimeStamp(), kStamp));
}

}  // namespace

namespace {

// Sets a file's modification time to days days ago.
void ageFile(const std::string& path, int days) {
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
    fs::last_write_time(path, when);
}

}  // namespace

// Only this log's own hourly files, directly in its directory, regular and
// older than the days given, are removed; the file opened last never is.
TEST_F(MyLogFileTest, RemoveOlderThanTakesOnlyTheLogsOwnOldFiles) {
    mylib::myLogFile file;
    file.setLogName("QIR");
    file.initDirPath(base);
    ASSERT_TRUE(file.Open());
    const std::string dir = file.getDirPath();
    const struct {
        const char* name;
        int ageDays;
        bool removed;
    } cases[] = {{"QIR_2024-01-02_9.log", 20, true},    {"QIR_2024-01-02_23.log", 15, true},
                 {"QIR_2024-01-03_1.log", 13, false},   {"QIR_2024-01-02_9.log.gz", 20, false},
                 {"OTHER_2024-01-02_9.log", 20, false}, {"QIR_2024-1-02_9.log", 20, false},
                 {"QIR_2024-01-02_123.log", 20, false}, {"notes.txt", 20, false},
                 {"QIRX2024-01-02_9.log", 20, false}};
    for (const auto& c : cases) {
        qir_test::writeFile(dir + c.name, "line\n");
        ageFile(dir + c.name, c.ageDays);
    }
    // A link and a directory of the right name, and the open file made old.
    const std::string target = base + "/target.log";
    qir_test::writeFile(target, "kept\n");
    fs::create_symlink(target, dir + "QIR_2023-05-05_5.log");
    fs::create_directory(dir + "QIR_2023-05-06_5.log");
    ageFile(dir + "QIR_2023-05-06_5.log", 20);
    ageFile(file.path(), 30);

    size_t failures = 99;
    EXPECT_EQ(file.removeOlderThan(14, time(nullptr), failures), 2u);
    EXPECT_EQ(failures, 0u);
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(dir + c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(dir + "QIR_2023-05-05_5.log"));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_directory(dir + "QIR_2023-05-06_5.log"));
    EXPECT_TRUE(fs::exists(file.path()));
    // 0 keeps everything.
    EXPECT_EQ(file.removeOlderThan(0, time(nullptr), failures), 0u);
    EXPECT_TRUE(fs::exists(dir + "QIR_2024-01-03_1.log"));
}
