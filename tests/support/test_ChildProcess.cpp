// The child-process helper on real programs (the system's shell): what the
// child is given, what the test learns of its end, and that nothing of it
// outlives the object.
#include "tests/support/ChildProcess.h"

#include "tests/support/UniqueFd.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

using qir_test::ChildProcess;
using namespace std::chrono_literals;

TEST(ChildProcess, GivesArgumentsEnvironmentDirectoryAndOutputFile) {
    qir_test::TempDir dir;
    ChildProcess::Options o;
    o.argv = {"sh", "-c", "echo \"$1|$QIR_CHILD_TEST|$(pwd)\"; echo err >&2; exit 3", "sh",
              "one arg"};
    o.env = {{"QIR_CHILD_TEST", "set"}};
    o.cwd = dir.path().string();
    o.outputFile = dir / "out.txt";
    ChildProcess child(o);
    const auto status = child.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(ChildProcess::exitCode(*status), 3);
    EXPECT_EQ(qir_test::readFile(dir / "out.txt"),
              "one arg|set|" + dir.path().string() + "\nerr\n");
}

TEST(ChildProcess, EndsThatCannotStartAreExitCodes) {
    const struct {
        std::vector<std::string> argv;
        std::string cwd;
        int code;
    } cases[] = {
        {{"/nonexistent/qir-no-such-program"}, "", 127},
        {{"true"}, "/nonexistent/qir-no-such-dir", 126},
    };
    for (const auto& c : cases) {
        ChildProcess::Options o;
        o.argv = c.argv;
        o.cwd = c.cwd;
        ChildProcess child(o);
        const auto status = child.wait(30s);
        ASSERT_TRUE(status) << c.argv[0];
        EXPECT_EQ(ChildProcess::exitCode(*status), c.code) << c.argv[0];
    }
}

// A wait that runs out says so; the object's end kills the child and, with
// a group of its own, the processes the child started: the pipe every one of
// them holds as standard output ends.
TEST(ChildProcess, DestructionKillsTheChildAndItsGroup) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    qir_test::UniqueFd readEnd(fds[0]);
    {
        qir_test::UniqueFd writeEnd(fds[1]);
        ChildProcess::Options o;
        o.argv = {"sh", "-c", "sleep 300 & sleep 300"};
        o.stdoutFd = writeEnd.fd();
        o.ownProcessGroup = true;
        ChildProcess child(o);
        writeEnd.reset();
        EXPECT_FALSE(child.wait(100ms));
        EXPECT_TRUE(child.running());
    }
    struct pollfd p = {readEnd.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "a process of the group outlived the object";
    char c;
    EXPECT_EQ(::read(readEnd.fd(), &c, 1), 0);

    ChildProcess::Options o;
    o.argv = {"sleep", "300"};
    ChildProcess child(o);
    child.kill();
    const auto status = child.wait(0ms);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(ChildProcess::exitCode(*status), std::nullopt);
}
