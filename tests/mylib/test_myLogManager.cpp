#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"

#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"
#include "tests/support/TmpfsMount.h"
#include "tests/support/WaitUntil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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
#include <thread>
#include <vector>

namespace {

using qir_test::readFile;

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Lines of a text that ends in LF, without their LF.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type pos = 0, end;
    // Empty lines are kept: "a\n\nb\n" gives "a", "" and "b". After the last LF pos equals the
    // text size, which also holds for an empty text, so that passes and yields no lines.
    while ((end = text.find('\n', pos)) != std::string::npos) {
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    EXPECT_EQ(pos, text.size()) << "text does not end in a line feed";
    return lines;
}

// The console echo of a file's text: every line followed by one more LF.
std::string consoleOf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n\n";
    }
    return text;
}

// "[MM/DD/YYYY HH:MM:SS.mmm]  Thread Id: <id>, <tag><level name><tabs>:<message>"
const std::regex kLine(
    R"(\[(\d{2})/(\d{2})/(\d{4}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\]  Thread Id: (\d+), ([^\t]*?)(LL[A-Za-z]+)(\t+):(.*))");

// The parts of a log line behind its time stamp. The tag is matched as short as possible, so
// "TAGLLError" splits into the tag "TAG" and the level name "LLError".
struct ParsedLine {
    std::string threadId, tag, levelName, tabs, message;
};

// A line that does not match is a non-fatal failure and gives empty fields, so the caller's own
// comparisons still run and show what else is wrong.
ParsedLine parse(const std::string& line) {
    std::smatch m;
    ParsedLine p;
    EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
    // kLine has 12 groups and m[0] is the whole match, which makes 13. After a failed match m is
    // empty, and reading its groups as numbers would throw.
    if (m.size() == 13) {
        EXPECT_GE(std::stoi(m[1]), 1);
        EXPECT_LE(std::stoi(m[1]), 12);
        // The pattern takes any two digits, so the month and the hour are bounded here.
        EXPECT_LE(std::stoi(m[4]), 23);
        p = {m[8], m[9], m[10], m[11], m[12]};
    }
    return p;
}

// Names and tab counts of the ten levels.
const struct {
    // The array index is the level number: LLError stands at 3 and LLInfo at 8. Reordering the
    // rows breaks the comparisons by level.
    const char* name;
    size_t tabs;
} kLevels[10] = {{"LLAll", 3},      {"LLDebug", 2}, {"LLWarnings", 1}, {"LLError", 2},
                 {"LLCritical", 1}, {"LLFatal", 2}, {"LLTraceIn", 2},  {"LLTraceOut", 1},
                 {"LLInfo", 2},     {"LLOFF", 3}};

// Gives each test a directory of its own. It is removed before the test as well as after, because
// log files are appended to and lines left by an aborted run would spoil the line counts.
class MyLogManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Per test: ctest runs the tests of this file as parallel processes.
        base = mylib::getWorkingDir(false) + "/myLogManager_test_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(base);
    }
    void TearDown() override { fs::remove_all(base); }

    // A manager logging below base, its log file named "T".
    void prepare(myLogManager& log) {
        // Must run before Start, which opens the file: the directory and the name set here decide
        // which file that is.
        log.SetLogDir(base);
        log.getLogFile().setLogName("T");
    }
    std::string fileText(myLogManager& log) {
        // The file name is set when an open is tried, so this needs a started manager that still
        // exists. Call it after Stop, or lines may still be queued.
        return readFile(log.getLogFile().getDirPath() + log.getLogFile().getFileName());
    }

    // Root of what the test writes. The manager puts its files below it, in log/ and a directory
    // named after the program.
    std::string base;
};

// Waits (bounded) until the writer has handled every line queued so far.
void waitWritten(const myLogManager& log) {
    qir_test::waitUntil([&] { return log.linesWritten() >= log.linesQueued(); },
                        std::chrono::seconds(5));
    ASSERT_EQ(log.linesWritten(), log.linesQueued());
}

// Logs a line every 20 ms (at most 5 s) until the file at path shows the
// loss report, that is until the writer has tried the file again.
void logUntilReported(myLogManager& log, const std::string& path) {
    // The 250 rounds of 20 ms outlast the one-second pause between tries of a failing file. Lines
    // logged here before the file recovers are lost as well and belong to the reported count, so
    // the callers check that count against bounds and not against a fixed number.
    for (int i = 0; i < 250; ++i) {
        log.Log(LLInfo, "", "retry " + std::to_string(i));
        waitWritten(log);
        if (readFile(path).find(" log lines lost (") != std::string::npos) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the file was not written again";
}

// Group 1 is the count and group 2 the reason. It is matched against a parsed message, without the
// time stamp and the level.
const std::regex kLossReport(R"((\d+) log lines lost \((.*)\))");

// Checks a run that lost lines: the file holds whole lines and one loss
// report, an LLError line with the system's reason, whose count is exactly
// the lines the console showed and the file lacks. That count.
size_t checkLossCounted(const std::string& fileText, const std::string& console,
                        const std::string& reason) {
    const std::vector<std::string> fileLines = linesOf(fileText);
    std::vector<std::string> consoleLines;
    for (const std::string& line : linesOf(console)) {
        // The extra LF of the echo shows up as an empty line. Dropping those leaves the console
        // lines in the same form as the file's.
        if (!line.empty()) {
            consoleLines.push_back(line);
        }
    }
    size_t reports = 0;
    size_t count = 0;
    for (const std::string& line : fileLines) {
        const ParsedLine p = parse(line);
        std::smatch m;
        if (std::regex_match(p.message, m, kLossReport)) {
            ++reports;
            count = std::stoul(m[1].str());
            EXPECT_EQ(p.levelName, "LLError");
            EXPECT_EQ(m[2].str(), reason);
        }
    }
    EXPECT_EQ(reports, 1u) << fileText;
    EXPECT_GT(count, 0u);
    // The file's lines are the console's in order, less exactly count lines.
    size_t inFile = 0, missing = 0;
    // Walks both lists at once. With A, B, C on the console and A, C in the file, A matches, B is
    // counted as missing and C matches, which gives inFile 2 and missing 1.
    for (const std::string& line : consoleLines) {
        if (inFile < fileLines.size() && line == fileLines[inFile]) {
            ++inFile;
        } else {
            ++missing;
        }
    }
    // A file line that is absent from the console, or out of order, stops inFile there and fails
    // this check. The loss report is a file line too, so it has to appear on the console at the
    // same place.
    EXPECT_EQ(inFile, fileLines.size());
    EXPECT_EQ(missing, count);
    return count;
}

// Standard error held exactly one line, naming the file and the reason.
void checkSaidOnce(const std::string& errors, const std::string& path, const std::string& reason) {
    // Counting line feeds shows both that the failure was announced and that later failed tries
    // did not repeat it.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find(path), std::string::npos) << errors;
    EXPECT_NE(errors.find(reason), std::string::npos) << errors;
}

TEST(LogLevels, TableHoldsNamesWithTheirTabs) {
    for (int i = 0; i < 10; ++i) {
        const std::string name = s_szLevel[i];
        EXPECT_EQ(name, std::string(kLevels[i].name) + std::string(kLevels[i].tabs, '\t')) << i;
    }
    // Written out as numbers, so that they hold independently of kLevels: LLAll is 5 letters and 3
    // tabs, 8 in all, and LLWarnings is 10 letters and 1 tab, 11 in all.
    const size_t lengths[10] = {8, 9, 11, 9, 11, 9, 11, 11, 8, 8};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(strlen(s_szLevel[i]), lengths[i]) << i;
    }
    // The numeric values matter because levels index s_szLevel and are compared with the threshold
    // as numbers.
    EXPECT_EQ(LLError, 3);
    EXPECT_EQ(LLCritical, 4);
    EXPECT_EQ(LLInfo, 8);
    EXPECT_EQ(LLOFF, 9);
}

TEST_F(MyLogManagerTest, EveryLevelWritesTheLineLayoutToFileAndConsole) {
    CaptureStdout();
    std::string text;
    {
        myLogManager log;
        prepare(log);
        // The initial threshold, LLWarnings, would hold back the lowest levels, and fewer than ten
        // lines would arrive.
        log.SetLevel(LLAll);
        log.Start();
        for (int level = 0; level < 10; ++level) {
            log.Log(level, "", "message " + std::to_string(level));
        }
        log.Stop();
        text = fileText(log);
    }
    // Fetched after the manager is destroyed, so that no output of its writer can come after the
    // end of the capture.
    const std::string console = GetCapturedStdout();
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 10u) << text;
    for (int level = 0; level < 10; ++level) {
        const ParsedLine p = parse(lines[level]);
        // The line carries the ID of the thread that called Log, here the test's own, and not that
        // of the writer.
        EXPECT_EQ(p.threadId, mylib::getCurrentThreadIDString());
        EXPECT_EQ(p.tag, "");
        EXPECT_EQ(p.levelName, kLevels[level].name);
        EXPECT_EQ(p.tabs, std::string(kLevels[level].tabs, '\t'));
        EXPECT_EQ(p.message, "message " + std::to_string(level));
    }
    EXPECT_EQ(console, consoleOf(lines));
}

// Lines are formatted into a buffer of the logging thread and queued, echoed
// and written through buffers the writer keeps: a short line after a long one,
// in the same batch or the next, and a text handed over as a view into a
// longer buffer, must each come out exactly as logged.
TEST_F(MyLogManagerTest, ReusedBuffersKeepNoBytesOfAnEarlierLine) {
    const std::string huge(70000, 'h');  // more than a buffer keeps between lines
    const std::string longText = std::string(5000, 'x') + "y";
    const char buffer[] = "viewed text and what follows it";
    const std::string_view viewed(buffer, 11);
    struct Expected {
        std::string tag, levelName, message;
    };
    std::vector<Expected> expected;
    std::string text;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        log.Start();
        // Two rounds in batches of their own, then the huge line and a short one.
        for (int round = 0; round < 2; ++round) {
            log.Log(LLInfo, "", longText);
            log.Log(LLInfo, "", "a");
            log.Log(LLError, std::string_view("T"), viewed);
            log.Log(LLInfo, "", "");
            expected.insert(expected.end(), {{"", "LLInfo", longText},
                                             {"", "LLInfo", "a"},
                                             {"T", "LLError", "viewed text"},
                                             {"", "LLInfo", ""}});
            waitWritten(log);
        }
        log.Log(LLInfo, "", huge);
        log.Log(LLInfo, "", "short after huge");
        waitWritten(log);
        log.Log(LLInfo, "", "shorter");
        expected.insert(
            expected.end(),
            {{"", "LLInfo", huge}, {"", "LLInfo", "short after huge"}, {"", "LLInfo", "shorter"}});
        log.Stop();
        text = fileText(log);
    }
    const std::string console = GetCapturedStdout();
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // The message is the line's tail; the head has the layout of a line
        // with an empty message (the pattern is not matched against the huge
        // text: std::regex recurses per character).
        const std::string& line = lines[i];
        const std::string& message = expected[i].message;
        ASSERT_GE(line.size(), message.size()) << "line " << i;
        const size_t head = line.size() - message.size();
        EXPECT_EQ(line.substr(head), message) << "line " << i;
        const ParsedLine p = parse(line.substr(0, head));
        EXPECT_EQ(p.message, "") << "line " << i;
        EXPECT_EQ(p.tag, expected[i].tag) << "line " << i;
        EXPECT_EQ(p.levelName, expected[i].levelName) << "line " << i;
    }
    EXPECT_EQ(console, consoleOf(lines));
}

TEST_F(MyLogManagerTest, ThresholdIsANumericComparison) {
    const struct {
        int threshold;
        int level;
        // True when level is at least threshold. The names carry no weight: LLCritical, 4, is
        // dropped at a threshold of 8, while LLInfo, 8, passes at 2.
        bool passes;
    } cases[] = {{2, 1, false}, {2, 8, true},  {2, 2, true}, {2, 6, true},  {0, 0, true},
                 {0, 9, true},  {9, 8, false}, {9, 9, true}, {3, 2, false}, {8, 4, false}};
    std::string text;
    std::vector<std::string> expected;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        EXPECT_EQ(log.GetLevel(), LLWarnings);  // initial threshold
        log.Start();
        for (size_t i = 0; i < std::size(cases); ++i) {
            // The threshold changes while earlier lines may still be queued. The expected list
            // therefore holds only if the level is checked inside Log and not when the line is
            // written.
            log.SetLevel(cases[i].threshold);
            log.Log(cases[i].level, "", "case " + std::to_string(i));
            if (cases[i].passes) {
                expected.push_back("case " + std::to_string(i));
            }
        }
        log.Stop();
        text = fileText(log);
    }
    // Only ends the capture; the console text is not checked here.
    GetCapturedStdout();
    std::vector<std::string> messages;
    for (const std::string& line : linesOf(text)) {
        messages.push_back(parse(line).message);
    }
    EXPECT_EQ(messages, expected);
}

TEST_F(MyLogManagerTest, TagEmptyMessageAndMultiLineMessage) {
    std::string text;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        log.Start();
        log.Log(LLInfo, "", "");
        log.Log(LLError, "TAG", "tagged");
        // The line feed goes out as it is, so this one call makes two lines in the file, the
        // second without stamp, thread or level. That is why three calls give four lines.
        log.Log(LLInfo, "", "first\nsecond");
        log.Stop();
        text = fileText(log);
    }
    GetCapturedStdout();
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 4u) << text;
    // With an empty tag the level name follows the comma and the space directly, and with an empty
    // message the line ends at the colon.
    const std::string emptyTail = ", LLInfo\t\t:";
    ASSERT_GT(lines[0].size(), emptyTail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - emptyTail.size()), emptyTail);
    EXPECT_EQ(parse(lines[0]).message, "");
    const ParsedLine tagged = parse(lines[1]);
    EXPECT_EQ(tagged.tag, "TAG");
    EXPECT_EQ(tagged.levelName, "LLError");
    // Nothing separates the tag from the level name; a caller who wants a gap has to put it into
    // the tag.
    EXPECT_NE(lines[1].find(", TAGLLError\t\t:tagged"), std::string::npos);
    EXPECT_EQ(parse(lines[2]).message, "first");
    EXPECT_EQ(lines[3], "second");
}

TEST_F(MyLogManagerTest, OutOfRangeLevelsAreDropped) {
    std::string text;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        // With a threshold of -5 the level -1 passes the comparison, so it takes a separate range
        // check to drop it. Level 10 is one past the last of the ten table entries.
        log.SetLevel(-5);
        log.Start();
        log.Log(-1, "", "negative");
        log.Log(10, "", "too high");
        log.Log(LLInfo, "", "kept");
        log.Stop();
        text = fileText(log);
    }
    GetCapturedStdout();
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(parse(lines[0]).message, "kept");
}

TEST_F(MyLogManagerTest, NothingIsWrittenBeforeStartOrAfterStop) {
    std::string text;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        // This line must be dropped and not kept in the queue, or Start would write it and the
        // file would hold two lines.
        log.Log(LLInfo, "", "before start");
        log.Start();
        log.Log(LLInfo, "", "while started");
        log.Stop();
        log.Log(LLInfo, "", "after stop");
        log.Stop();  // a second stop does nothing
        text = fileText(log);
    }
    const std::string console = GetCapturedStdout();
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(parse(lines[0]).message, "while started");
    // The console is compared as well, so a line refused outside the started state may not reach
    // it either.
    EXPECT_EQ(console, consoleOf(lines));
}

TEST_F(MyLogManagerTest, StopWritesOutEveryQueuedLineInPerThreadOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::string text;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        log.Start();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    log.Log(LLInfo, "", std::to_string(t) + " " + std::to_string(i));
                }
            });
        }
        for (std::thread& t : threads) {
            // All threads are joined before the closing line is logged, which makes it the last
            // one queued. Without that it could land among their lines.
            t.join();
        }
        log.Log(LLInfo, "", "closing line");
        log.Stop();  // at once: most lines are still queued
        text = fileText(log);
    }
    const std::string console = GetCapturedStdout();
    const std::vector<std::string> lines = linesOf(text);
    // 4 threads with 5000 lines each and the closing line make 20001.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread + 1));
    std::map<int, int> next;
    std::map<int, std::string> threadIds;
    // The bound leaves out the last line, since the closing line does not have the two numbers
    // that are read here.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const ParsedLine p = parse(lines[i]);
        int t = -1, n = -1;
        ASSERT_EQ(sscanf(p.message.c_str(), "%d %d", &t, &n), 2) << lines[i];
        // Lines of different threads may mix in any way, but within one thread the numbers have to
        // run 0, 1, 2 and so on. A new map entry starts at 0, so the first line of each thread
        // must carry 0.
        EXPECT_EQ(n, next[t]++) << "thread " << t;
        // The first line seen of a thread sets its ID, and its later lines must show the same one.
        if (threadIds.count(t) == 0) {
            threadIds[t] = p.threadId;
        }
        EXPECT_EQ(p.threadId, threadIds[t]);
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kPerThread);
    }
    EXPECT_EQ(parse(lines.back()).message, "closing line");
    EXPECT_EQ(console, consoleOf(lines));
}

TEST_F(MyLogManagerTest, DestructorWritesTheClosingLine) {
    std::string path;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        log.Start();
        for (int i = 0; i < 1000; ++i) {
            log.Log(LLInfo, "", "line " + std::to_string(i));
        }
        log.Log(LLInfo, "", "closing line");
        // Taken while the manager exists, because its log file object goes away with it. The file
        // itself is read after the destructor has run.
        path = log.getLogFile().getDirPath() + log.getLogFile().getFileName();
    }  // no explicit Stop
    GetCapturedStdout();
    const std::vector<std::string> lines = linesOf(readFile(path));
    // 1000 numbered lines and the closing one: the destructor has to write out what is still
    // queued, as Stop does.
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(parse(lines.back()).message, "closing line");
}

TEST_F(MyLogManagerTest, RestartAppendsToTheOpenFile) {
    std::string text;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        log.Start();
        log.Start();  // a second start changes nothing
        log.Log(LLInfo, "", "first");
        log.Stop();
        // A stopped manager can be started again. It goes on in the same file, so the one text
        // read below holds the lines of both runs.
        log.Start();
        log.Log(LLInfo, "", "second");
        log.Stop();
        text = fileText(log);
    }
    GetCapturedStdout();
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(parse(lines[0]).message, "first");
    EXPECT_EQ(parse(lines[1]).message, "second");
}

TEST_F(MyLogManagerTest, WithoutAFileLinesGoToTheConsoleOnly) {
    CaptureStdout();
    {
        myLogManager log;
        // No directory can be made below /proc, so the open in Start fails. The manager has to run
        // all the same and serve the console.
        log.SetLogDir("/proc/no-such-dir");
        log.Start();
        EXPECT_FALSE(log.getLogFile().isOpen());
        log.Log(LLInfo, "", "console only");
        log.Stop();
    }
    const std::string console = GetCapturedStdout();
    // The size is tested first because size() - 2 would wrap around for a shorter text and substr
    // would throw.
    ASSERT_EQ(console.size() > 2 ? console.substr(console.size() - 2) : "", "\n\n") << console;
    // Both line feeds are cut off, since kLine has to match the whole text and its message part
    // does not match a line feed.
    EXPECT_EQ(parse(console.substr(0, console.size() - 2)).message, "console only");
}

TEST_F(MyLogManagerTest, AFillingDiskLosesWholeLinesSaysSoOnceAndCountsThemWhenSpaceReturns) {
    const std::string why = qir_test::enterPrivateMountNamespace();
    if (!why.empty()) {
        GTEST_SKIP() << "no private mount namespace for a small file system: " << why;
    }
    // Built by hand, because the small file system must be mounted there before Start creates the
    // log file. It has to equal the path that the manager makes from base.
    const std::string dir = base + "/log/" + mylib::getWorkingFileName(true) + "/";
    qir_test::TmpfsMount small(dir, "size=64k");
    ASSERT_EQ(small.error(), "");
    std::string text, path;
    CaptureStdout();
    CaptureStderr();
    {
        myLogManager log;
        prepare(log);
        log.Start();
        path = log.getLogFile().path();
        log.Log(LLInfo, "", "first");
        // The first line must be in the file before the space is taken. It gives the file its
        // page, and the rest of that page is what the next lines can still fill.
        waitWritten(log);
        // Only the rest of the file's page is left: about 60 of these lines.
        qir_test::fillUp(dir + "filler", 1 << 20);
        for (int i = 0; i < 300; ++i) {
            log.Log(LLInfo, "", "line " + std::to_string(i));
        }
        // Without this wait, space could return while lines are still queued, and those would be
        // written instead of lost.
        waitWritten(log);
        ::unlink((dir + "filler").c_str());
        logUntilReported(log, path);
        // Logged once the report is in the file, so the file works again and this line must be the
        // last one there.
        log.Log(LLInfo, "", "after");
        log.Stop();
        text = readFile(path);
    }
    const std::string errors = GetCapturedStderr();
    const std::string console = GetCapturedStdout();
    const std::string reason = std::strerror(ENOSPC);
    checkSaidOnce(errors, path, reason);
    const size_t lost = checkLossCounted(text, console, reason);
    EXPECT_LT(lost, 300u);  // the lines that fitted were written
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(parse(lines.back()).message, "after");
}

TEST_F(MyLogManagerTest, AFileThatCannotBeOpenedIsReportedAndTriedAgain) {
    // A plain file stands where the log directory belongs.
    fs::create_directories(base);
    std::ofstream(base + "/log").put('x');
    std::string text, path;
    CaptureStdout();
    CaptureStderr();
    {
        myLogManager log;
        prepare(log);
        log.Start();
        EXPECT_FALSE(log.getLogFile().isOpen());
        // The path is known although the open failed. It names the file that a later try is
        // expected to create, and the message on standard error has to contain it.
        path = log.getLogFile().path();
        for (int i = 0; i < 5; ++i) {
            log.Log(LLInfo, "", "console only " + std::to_string(i));
        }
        waitWritten(log);
        fs::remove(base + "/log");  // the directory can be made now
        // The next try has to create the missing directories as well as open the file, since
        // nothing else here makes them.
        logUntilReported(log, path);
        log.Log(LLInfo, "", "after");
        log.Stop();
        text = readFile(path);
    }
    const std::string errors = GetCapturedStderr();
    const std::string console = GetCapturedStdout();
    // The path leads through a plain file where a directory is needed, which the system reports as
    // ENOTDIR.
    const std::string reason = std::strerror(ENOTDIR);
    checkSaidOnce(errors, path, reason);
    // The five lines logged above are lost for certain. Lines that logUntilReported sent before
    // the retry add to them.
    EXPECT_GE(checkLossCounted(text, console, reason), 5u);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_GE(lines.size(), 2u);
    // The report goes in ahead of the line that found the file working again. As nothing was
    // written earlier, it is the first line of the file.
    EXPECT_TRUE(std::regex_match(parse(lines[0]).message, kLossReport)) << lines[0];
    EXPECT_EQ(parse(lines.back()).message, "after");
}

TEST_F(MyLogManagerTest, WriteLogWritesOneLineToFileAndConsole) {
    std::string text;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        log.Start();
        // The text is passed on as given, with no stamp, thread or level added, so the caller
        // supplies the line feed. The echo still adds its own second one.
        log.WriteLog("a finished line\n");
        log.Stop();
        text = fileText(log);
    }
    EXPECT_EQ(GetCapturedStdout(), "a finished line\n\n");
    EXPECT_EQ(text, "a finished line\n");
}

TEST_F(MyLogManagerTest, OnlyTheMessageIsConverted) {
    const std::string gbk = "\xC4\xE3\xBA\xC3";              // "ni hao" in GBK
    const std::string utf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";     // the same in UTF-8
    const std::string invalidUtf8 = "\xC4\xE3\xBA\xC3\xFF";  // passed byte for byte
    const struct {
        int in, out;
        // The bytes passed to Log and those expected in the file. With equal charsets nothing is
        // converted, so bytes that are invalid in the named charset come through unchanged.
        std::string message, written;
    } cases[] = {
        {CharsetAnsi, CharsetUtf8, gbk, utf8},
        {CharsetUtf8, CharsetAnsi, utf8, gbk},
        {CharsetUtf8, CharsetUtf8, invalidUtf8, invalidUtf8},
        {CharsetAnsi, CharsetAnsi, utf8, utf8},
        {1, CharsetUtf8, gbk, gbk},
    };
    std::string text;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        EXPECT_EQ(log.inputCharset.load(), CharsetAnsi);
        EXPECT_EQ(log.outputCharset.load(), CharsetAnsi);
        log.Start();
        for (const auto& c : cases) {
            // Both settings change while earlier lines may still be queued, and each line must be
            // converted by the pair in force when it was logged.
            log.inputCharset = c.in;
            log.outputCharset = c.out;
            // The tag is GBK in every case. It must come out unchanged even in the cases where the
            // message is converted.
            log.Log(LLInfo, gbk, c.message);
        }
        log.Stop();
        text = fileText(log);
    }
    GetCapturedStdout();
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        // Compares the end of the line, from the comma after the thread ID on, because the stamp
        // and the ID vary from run to run.
        const std::string tail = ", " + gbk + "LLInfo\t\t:" + cases[i].written;
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << i;
    }
}

TEST(MyLogManager, LogItem2StringLeavesTheDecoratedText) {
    myLogManager log;
    myLogItem item;
    item.level = LLCritical;
    item.message = "Version:1.0.0.17";
    item.tag = "";
    item.threadId = "12345";
    const std::string line = log.LogItem2String(item);
    // The call rewrites the item: its message now also holds the thread, the tag and the level.
    // The time stamp is only in the returned line.
    EXPECT_EQ(item.message, "Thread Id: 12345, LLCritical\t:Version:1.0.0.17");
    // The stamp takes 27 characters: 25 from bracket to bracket and two spaces. The 1 is the
    // closing line feed.
    ASSERT_EQ(line.size(), 27 + item.message.size() + 1);
    EXPECT_EQ(line.substr(27), item.message + "\n");
    EXPECT_TRUE(std::regex_match(line.substr(0, line.size() - 1), kLine)) << line;
}

TEST(MyLogManager, GetThreadDepthString) {
    myLogManager log;
    // Each level of depth adds the four characters "  | ", so depth 3 gives 12. Zero and negative
    // depths give an empty string.
    EXPECT_EQ(log.GetThreadDepthString(3), "  |   |   | ");
    EXPECT_EQ(log.GetThreadDepthString(3).size(), 12u);
    EXPECT_EQ(log.GetThreadDepthString(1), "  | ");
    EXPECT_EQ(log.GetThreadDepthString(0), "");
    EXPECT_EQ(log.GetThreadDepthString(-2), "");
}

TEST_F(MyLogManagerTest, FormatAndLogHelpersUseTheGlobalLogger) {
    std::string text;
    CaptureStdout();
    // g_Log outlives this test, so the directory, name and level set here stay in force for code
    // that uses it later in the same process.
    g_Log.SetLogDir(base);
    g_Log.getLogFile().setLogName("QIR");
    g_Log.SetLevel(LLAll);
    g_Log.Start();
    LogLLInfoF("Version:%s", "1.0.0.17");
    LogLLInfoF("listen port = %d", 19999);
    LogLLInfoF("RW thread count = %d", 8u);
    // The value appears as 12.5 and not as 12.500000: the placeholder marks a position and does
    // not bring printf's precision with it.
    LogLLInfoF("total time cost : %f ms", 12.5);
    LogLLInfoF("loadAll::s_fullpath(%s)", std::string("/opt/plugins/"));
    // Without arguments the text is taken as it stands, and its %s stays in the message.
    LogLLInfoF("V1.2 %s");
    // An argument without a placeholder is left out, and the empty message still makes a line.
    LogLLInfoF("", 5);
    LogLLErrorF("Error:Not found plugins dir. %s");
    LogLLErrorF("Error:load moudle(%s)failed", std::string("libx.so"));
    // The three arguments fill the placeholders from left to right, and %ll is replaced as a
    // whole, so the message ends in "(5)".
    LogLLCriticalF("load library failed! (%s): %s (%ll)", std::string("/p/liby.so"),
                   std::string("not found"), 5L);
    g_Log.Stop();
    text = readFile(g_Log.getLogFile().getDirPath() + g_Log.getLogFile().getFileName());
    // Stop leaves the file open, and no destructor runs here, so it is closed by hand before
    // TearDown removes the directory. The file name stays readable afterwards.
    g_Log.getLogFile().Close();
    GetCapturedStdout();
    EXPECT_NE(g_Log.getLogFile().getFileName().find("QIR_"), std::string::npos);

    const std::pair<const char*, const char*> expected[] = {
        {"LLInfo", "Version:1.0.0.17"},
        {"LLInfo", "listen port = 19999"},
        {"LLInfo", "RW thread count = 8"},
        {"LLInfo", "total time cost : 12.5 ms"},
        {"LLInfo", "loadAll::s_fullpath(/opt/plugins/)"},
        {"LLInfo", "V1.2 %s"},
        {"LLInfo", ""},
        {"LLError", "Error:Not found plugins dir. %s"},
        {"LLError", "Error:load moudle(libx.so)failed"},
        {"LLCritical", "load library failed! (/p/liby.so): not found (5)"},
    };
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), std::size(expected)) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        const ParsedLine p = parse(lines[i]);
        EXPECT_EQ(p.levelName, expected[i].first) << i;
        EXPECT_EQ(p.message, expected[i].second) << i;
    }
}

}  // namespace

// What standard output gets for one line: on a terminal the line and an empty
// line for every level; in the journal the syslog priority before each line
// of it, nothing after it, and nothing for levels below the journal's.
TEST(MyLogManager, EchoTextForTheTerminalAndTheJournal) {
    const std::string line = "[01/02/2027 03:04:05.006]  Thread Id: 1, LLError\t\t:x\n";
    for (int level = LLAll; level <= LLOFF; ++level) {
        EXPECT_EQ(myLogManager::echoText(line, level, false, 4), line + "\n") << level;
    }
    const struct {
        int level;
        int priority;
    } priorities[] = {{LLAll, 7},   {LLDebug, 7},   {LLWarnings, 4}, {LLError, 3}, {LLCritical, 3},
                      {LLFatal, 3}, {LLTraceIn, 7}, {LLTraceOut, 7}, {LLInfo, 6},  {LLOFF, 6}};
    for (const auto& p : priorities) {
        EXPECT_EQ(myLogManager::syslogPriority(p.level), p.priority) << p.level;
        const std::string prefixed = "<" + std::to_string(p.priority) + ">" + line;
        for (int least : {3, 4, 6, 7}) {
            EXPECT_EQ(myLogManager::echoText(line, p.level, true, least),
                      p.priority <= least ? prefixed : "")
                << p.level << " " << least;
        }
    }
    // A message over several lines: each carries the priority.
    EXPECT_EQ(myLogManager::echoText("first\nsecond\nthird\n", LLWarnings, true, 4),
              "<4>first\n<4>second\n<4>third\n");
    EXPECT_EQ(myLogManager::echoText("no end", LLError, true, 4), "<3>no end\n");
    // A message that ends in a line feed, or holds an empty line: the journal
    // gets no empty entry.
    EXPECT_EQ(myLogManager::echoText("fault\nDetail: none\n\n", LLError, true, 4),
              "<3>fault\n<3>Detail: none\n");
    EXPECT_EQ(myLogManager::echoText("a\n\nb\n", LLError, true, 4), "<3>a\n<3>b\n");
}

// With standard output the stream JOURNAL_STREAM names, the manager echoes in
// the journal's form and filters by the journal level; the file keeps every
// line. With another stream the echo stays as on a terminal.
TEST_F(MyLogManagerTest, EchoesInTheJournalsFormWhenStandardOutputIsTheJournal) {
    for (const bool named : {true, false}) {
        fs::remove_all(base);
        CaptureStdout();
        struct stat st;
        ASSERT_EQ(fstat(STDOUT_FILENO, &st), 0);
        const std::string stream =
            named ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) : "1:1";
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        std::string text;
        bool journal = false;
        {
            myLogManager log;
            prepare(log);
            log.SetLevel(LLAll);
            log.Start();
            journal = log.EchoesToJournal();
            log.SetJournalPriority(6);
            log.Log(LLError, "", "an error");
            log.Log(LLWarnings, "", "a warning");
            log.Log(LLInfo, "", "some news");
            log.Log(LLDebug, "", "a detail");
            log.Stop();
            text = fileText(log);
        }
        unsetenv("JOURNAL_STREAM");
        const std::string console = GetCapturedStdout();
        EXPECT_EQ(journal, named);
        const std::vector<std::string> fileLines = linesOf(text);
        ASSERT_EQ(fileLines.size(), 4u) << text;
        if (named) {
            EXPECT_EQ(console, "<3>" + fileLines[0] + "\n<4>" + fileLines[1] + "\n<6>" +
                                   fileLines[2] + "\n");
        } else {
            EXPECT_EQ(console, consoleOf(fileLines));
        }
    }
}

// Lines written by another process (a plug-in host) come as finished lines
// with their level: the journal's echo gives each its own priority and
// filters it by the journal level, as for the service's own lines.
TEST_F(MyLogManagerTest, FinishedLinesKeepTheirLevelInTheJournal) {
    fs::remove_all(base);
    CaptureStdout();
    struct stat st;
    ASSERT_EQ(fstat(STDOUT_FILENO, &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    std::string text;
    {
        myLogManager log;
        prepare(log);
        log.SetLevel(LLAll);
        log.Start();
        log.SetJournalPriority(4);
        log.pushLogTask("host error\n", LLError);
        log.pushLogTask("host critical\n", LLCritical);
        log.pushLogTask("host news\n", LLInfo);
        log.pushLogTask("host warning\n", LLWarnings);
        log.Stop();
        text = fileText(log);
    }
    unsetenv("JOURNAL_STREAM");
    const std::string console = GetCapturedStdout();
    EXPECT_EQ(text, "host error\nhost critical\nhost news\nhost warning\n");
    EXPECT_EQ(console, "<3>host error\n<3>host critical\n<4>host warning\n");
}

// With a line sink (the plug-in host's log), every finished line goes to the
// sink with its level, also while no writer runs, and none to a file.
std::vector<std::pair<std::string, int>> s_sunk;
void sinkLine(std::string& line, int lineLevel) {
    s_sunk.emplace_back(line, lineLevel);
}

TEST_F(MyLogManagerTest, ALineSinkGetsEveryLineWithItsLevel) {
    s_sunk.clear();
    myLogManager log;
    log.SetLevel(LLWarnings);
    log.setLineSink(&sinkLine);
    log.Log(LLError, "", "an error");
    log.Log(LLDebug, "", "below the level");
    log.Log(LLWarnings, "", "a warning");
    log.pushLogTask("finished\n", LLCritical);
    ASSERT_EQ(s_sunk.size(), 3u);
    EXPECT_EQ(s_sunk[0].second, LLError);
    EXPECT_NE(s_sunk[0].first.find("an error"), std::string::npos) << s_sunk[0].first;
    EXPECT_EQ(s_sunk[1].second, LLWarnings);
    EXPECT_NE(s_sunk[1].first.find("a warning"), std::string::npos) << s_sunk[1].first;
    EXPECT_EQ(s_sunk[2], std::make_pair(std::string("finished\n"), static_cast<int>(LLCritical)));
}

// After SetKeepDays the writer removes the log's own files older than that
// before its next lines and says so in one LLInfo line; 0 keeps them all.
TEST_F(MyLogManagerTest, KeepDaysRemovesOldFilesWithOneLine) {
    std::string text;
    std::string dir;
    CaptureStdout();
    {
        myLogManager log;
        prepare(log);
        log.SetLevel(LLAll);
        log.Start();
        dir = log.getLogFile().getDirPath();
        for (const char* name :
             {"T_2020-01-01_1.log", "T_2020-01-02_13.log", "U_2020-01-01_1.log"}) {
            qir_test::writeFile(dir + name, "old\n");
            fs::last_write_time(dir + name,
                                fs::file_time_type::clock::now() - std::chrono::hours(24 * 15));
        }
        log.SetKeepDays(0);
        log.Log(LLInfo, "", "kept");
        waitWritten(log);
        EXPECT_TRUE(fs::exists(dir + "T_2020-01-01_1.log"));
        log.SetKeepDays(14);
        // One line, so that the removal's line cannot come before another.
        log.Log(LLInfo, "", "first");
        waitWritten(log);
        log.Stop();
        text = fileText(log);
    }
    GetCapturedStdout();
    EXPECT_FALSE(fs::exists(dir + "T_2020-01-01_1.log"));
    EXPECT_FALSE(fs::exists(dir + "T_2020-01-02_13.log"));
    EXPECT_TRUE(fs::exists(dir + "U_2020-01-01_1.log"));
    std::vector<std::string> messages;
    for (const std::string& line : linesOf(text)) {
        const ParsedLine p = parse(line);
        messages.push_back(p.levelName + ":" + p.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "LLInfo:kept", "LLInfo:first",
                            "LLInfo:removed 2 log files older than 14 days from " + dir}));
}
