// The log directory on a full or unwritable file system: the service serves
// throughout, the log file holds whole lines only, standard error says that
// lines are lost, and once space returns the log goes on with one line that
// counts the lost ones.
//
// The small file systems are mounted in a mount namespace of the test's own,
// made private from the system's, so nothing is seen outside the test; where
// that cannot be made (no privilege) the tests that need it are skipped.
#include "tests/e2e/harness.h"
#include "tests/support/TmpfsMount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

using namespace qir_e2e;
using qir_test::enterPrivateMountNamespace;
using qir_test::fillUp;
using qir_test::TmpfsMount;

namespace {

const std::string kEndBanner = "====================== Program ending ==========================";

std::string sysError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Log lines of a text: every line with the log layout; false in ok when a
// line has another layout or the text does not end in a line feed.
std::vector<std::string> logLines(const std::string& text, bool* ok = nullptr) {
    std::vector<std::string> out;
    bool whole = text.empty() || text.back() == '\n';
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (logMessage(line))
            out.push_back(line);
        else if (!line.empty())
            whole = false;
        pos = end + 1;
    }
    if (ok)
        *ok = whole;
    return out;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

const std::regex kLossLine(R"((\d+) log lines lost \((.*)\))");

class LogDiskTest : public QirTest {};

TEST_F(LogDiskTest, FullDiskKeepsWholeLinesCountsTheLostOnesAndGoesOnWhenSpaceReturns) {
    const std::string why = enterPrivateMountNamespace();
    if (!why.empty())
        GTEST_SKIP() << "no private mount namespace for a small file system: " << why;
    TmpfsMount small(box.logDir(), "size=256k,mode=0755");
    ASSERT_EQ(small.error(), "");
    box.addExamplePlugin("echo");
    auto qir = startQir();
    ASSERT_TRUE(qir);
    const std::string path = box.logFilePath();
    ASSERT_NE(path, "");

    // Leave the log only the rest of the block its file has already.
    const std::string filler = box.logDir() + "/filler";
    ASSERT_GT(fillUp(filler, 1024 * 1024), 0u);

    const std::string reason = std::strerror(ENOSPC);
    const auto limit = Clock::now() + 20s;
    int served = 0;
    while (Clock::now() < limit && qir->errors().find(reason) == std::string::npos) {
        expectEchoServed(port);
        ++served;
    }
    ASSERT_NE(qir->errors().find(reason), std::string::npos)
        << served << " requests, standard error:\n"
        << qir->errors();
    for (int i = 0; i < 50; ++i)
        expectEchoServed(port);

    // Said once, with the file and the system's reason.
    EXPECT_EQ(count(qir->errors(), reason), 1u) << qir->errors();
    EXPECT_NE(qir->errors().find(path), std::string::npos) << qir->errors();

    // Space returns: within a few requests (a retry a second) the log goes on,
    // first with the count of the lost lines.
    ASSERT_EQ(::unlink(filler.c_str()), 0) << sysError("unlink " + filler);
    const auto back = Clock::now() + 10s;
    while (Clock::now() < back && readFile(path).find(" log lines lost (") == std::string::npos)
        expectEchoServed(port);
    const size_t resumedAt = readFile(path).size();
    for (int i = 0; i < 20; ++i)
        expectEchoServed(port);
    stopViaConsole(*qir);

    // No broken line anywhere: a line cut off by the full disk would have
    // joined the next one, and the file would not end in a line feed.
    const std::string text = readFile(path);
    bool whole = false;
    const std::vector<std::string> fileLines = logLines(text, &whole);
    EXPECT_TRUE(whole) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    std::vector<size_t> lossAt;
    for (size_t i = 0; i < fileLines.size(); ++i) {
        if (std::regex_match(*logMessage(fileLines[i]), kLossLine))
            lossAt.push_back(i);
    }
    ASSERT_EQ(lossAt.size(), 1u) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    std::string level;
    const std::string lossMessage = *logMessage(fileLines[lossAt[0]], &level);
    EXPECT_EQ(level, "LLError");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lossMessage, m, kLossLine));
    EXPECT_EQ(m[2].str(), reason);
    const unsigned long lost = std::stoul(m[1].str());
    EXPECT_GT(lost, 0ul);

    // The 20 requests after the log went on are all in the file, after that line.
    const std::string after = text.substr(resumedAt);
    EXPECT_GE(count(after, "LLInfo\t\t:Received request\n"), 20u);
    EXPECT_NE(after.find(kEndBanner), std::string::npos);

    // The console showed every line: the file's and exactly the lost ones.
    ASSERT_NE(qir->waitForOutput(fileLines.back(), 10s), std::string::npos);
    const std::vector<std::string> consoleLines = logLines(qir->output());
    EXPECT_EQ(consoleLines.size(), fileLines.size() + lost);
    EXPECT_NE(std::find(consoleLines.begin(), consoleLines.end(), fileLines[lossAt[0]]),
              consoleLines.end());
}

// Starts QIR in the box, whose log file cannot be opened for the given
// reason, and expects it to serve, with the log on the console and one line
// on standard error that names the file and the reason.
void expectServedWithoutLogFile(Sandbox& sandbox, int error) {
    sandbox.addExamplePlugin("echo");
    const int servicePort = freePort();
    sandbox.writeConfig(servicePort);
    QirProcess qir(sandbox);
    ASSERT_TRUE(qir.waitReady()) << qir.output() << qir.errors();
    const std::string request = R"({"funcname":"echo","taskid":"1"})";
    expectOk(postJson(servicePort, request), request);
    const std::string reason = std::strerror(error);
    ASSERT_NE(qir.waitForErrors(reason, 10s), std::string::npos) << qir.errors();
    EXPECT_NE(qir.waitForOutput("LLInfo\t\t:Received request\n", 10s), std::string::npos);
    stopViaConsole(qir);
    EXPECT_EQ(count(qir.errors(), reason), 1u) << qir.errors();
    EXPECT_NE(qir.errors().find(sandbox.logDir() + "/QIR_"), std::string::npos) << qir.errors();
}

TEST(LogDiskStart, ReadOnlyLogDirectory) {
    const std::string why = enterPrivateMountNamespace();
    if (!why.empty())
        GTEST_SKIP() << "no private mount namespace for a read-only file system: " << why;
    Sandbox sandbox;
    TmpfsMount readOnly(sandbox.logDir(), "size=64k", MS_RDONLY);
    ASSERT_EQ(readOnly.error(), "");
    expectServedWithoutLogFile(sandbox, EROFS);
}

TEST(LogDiskStart, LogDirectoryBlockedByAFile) {
    Sandbox sandbox;
    writeFile(sandbox.binDir() + "/log", "");
    expectServedWithoutLogFile(sandbox, ENOTDIR);
}

}  // namespace
