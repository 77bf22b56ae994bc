#include "mylib/port.h"

#include "mylib/myfunction.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Posts are counted: each lets one wait through, made before or after it, and
// a wait with none sleeps until another thread posts.
TEST(Semaphore, EachPostLetsOneWaitThrough) {
    mylib::port::Semaphore s;
    s.post();
    s.post();
    s.wait();
    s.wait();

    std::atomic<bool> through{false};
    std::thread waiter([&] {
        s.wait();
        through = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(through.load());
    s.post();
    waiter.join();
    EXPECT_TRUE(through.load());
}

namespace {

volatile sig_atomic_t s_handled = 0;

void countSignal(int) {
    s_handled = s_handled + 1;
}

// The action the process has for signo now.
struct sigaction currentAction(int signo) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    sigaction(signo, nullptr, &action);
    return action;
}

// Puts signo back to its default action when the test ends.
class DefaultActionAfter {
public:
    explicit DefaultActionAfter(int signo) : m_signo(signo) {}
    ~DefaultActionAfter() { signal(m_signo, SIG_DFL); }

private:
    int m_signo;
};

}  // namespace

// The handler runs when the signal arrives, with the flags asked for, and with
// "reset on entry" the action is the default again after the first delivery.
TEST(SetSignalHandler, InstalledHandlerRunsWithTheFlagsAskedFor) {
    struct Case {
        unsigned flags;
        bool restart;
        bool reset;
    };
    const Case cases[] = {
        {mylib::port::kSignalPlain, false, false},
        {mylib::port::kSignalRestart, true, false},
        {mylib::port::kSignalResetOnEntry, false, true},
        {mylib::port::kSignalRestart | mylib::port::kSignalResetOnEntry, true, true},
    };
    DefaultActionAfter restore(SIGUSR1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_TRUE(mylib::port::setSignalHandler(SIGUSR1, countSignal, c.flags));
        const struct sigaction installed = currentAction(SIGUSR1);
        EXPECT_EQ(installed.sa_handler, &countSignal);
        EXPECT_EQ((installed.sa_flags & SA_RESTART) != 0, c.restart);
        EXPECT_EQ((installed.sa_flags & SA_RESETHAND) != 0, c.reset);
        EXPECT_EQ(sigismember(&installed.sa_mask, SIGUSR2), 0);

        s_handled = 0;
        ASSERT_EQ(raise(SIGUSR1), 0);
        EXPECT_EQ(s_handled, 1);
        const struct sigaction after = currentAction(SIGUSR1);
        EXPECT_EQ(after.sa_handler == SIG_DFL, c.reset);
    }
}

TEST(SetSignalHandler, IgnoresAndRefuses) {
    DefaultActionAfter restore(SIGUSR2);
    ASSERT_TRUE(mylib::port::setSignalHandler(SIGUSR2, SIG_IGN, mylib::port::kSignalPlain));
    EXPECT_EQ(currentAction(SIGUSR2).sa_handler, SIG_IGN);
    EXPECT_EQ(raise(SIGUSR2), 0);  // the test goes on: the signal was ignored

    errno = 0;
    EXPECT_FALSE(mylib::port::setSignalHandler(SIGKILL, countSignal, mylib::port::kSignalPlain));
    EXPECT_EQ(errno, EINVAL);
}

// Both ends are closed on exec; only the non-blocking pipe's write end refuses
// to wait when the pipe is full.
TEST(OpenPipe, EndsAreCloseOnExecAndTheWriteEndBlocksAsAsked) {
    for (const auto mode :
         {mylib::port::PipeWrite::Blocking, mylib::port::PipeWrite::NonBlocking}) {
        int ends[2] = {-1, -1};
        ASSERT_TRUE(mylib::port::openPipe(ends, mode));
        EXPECT_NE(fcntl(ends[0], F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(ends[1], F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(fcntl(ends[0], F_GETFL) & O_NONBLOCK, 0);
        const bool nonBlocking = mode == mylib::port::PipeWrite::NonBlocking;
        EXPECT_EQ((fcntl(ends[1], F_GETFL) & O_NONBLOCK) != 0, nonBlocking);
        if (nonBlocking) {
            // Bounded: a pipe holds far less than 4096 chunks of 4 KiB.
            const std::string chunk(4096, 'x');
            ssize_t n = 0;
            for (int i = 0; i < 4096 && (n = write(ends[1], chunk.data(), chunk.size())) > 0; ++i) {
            }
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EAGAIN);
        }
        close(ends[0]);
        close(ends[1]);
    }
}

TEST(OpenFileLimit, IsTheSoftDescriptorLimit) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    lowered.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::optional<unsigned long> limit = mylib::port::openFileLimit();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(*limit, 200u);
}

