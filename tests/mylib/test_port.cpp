#include "mylib/port.h"

#include "mylib/myfunction.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/TestFiles.h"
#include "tests/support/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// A wake made before the wait lets it through at once, a wait with none
// sleeps until another thread wakes it, and a connection waiting on the
// listener is reported as such; the socket watched by waitReadable reports
// its data, and only its data.
TEST(IdleWait, WakesForAWakeAConnectionAndAWatchedSocket) {
    qir_test::LoopbackListener listener;
    mylib::port::IdleWait wait(listener.fd());
    ASSERT_TRUE(wait.valid());
    wait.wake();
    mylib::port::IdleWait::Events events = wait.wait(5000);
    EXPECT_TRUE(events.woken);
    EXPECT_FALSE(events.listener);

    std::atomic<bool> through{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(through.load());
        wait.wake();
    });
    events = wait.wait(5000);
    through = true;
    waker.join();
    EXPECT_TRUE(events.woken);

    qir_test::UniqueFd client = listener.connect();
    ASSERT_TRUE(client.valid());
    events = wait.wait(5000);
    EXPECT_TRUE(events.listener);
    EXPECT_FALSE(events.woken);

    qir_test::UniqueFd server = listener.accept(std::chrono::milliseconds(5000));
    ASSERT_TRUE(server.valid());
    EXPECT_FALSE(wait.waitReadable(server.fd(), 50));
    ASSERT_EQ(::send(client.fd(), "x", 1, 0), 1);
    EXPECT_TRUE(wait.waitReadable(server.fd(), 5000));
}

namespace {

using mylib::port::ChildOptions;
using mylib::port::ChildOutcome;

volatile sig_atomic_t s_handled = 0;

void countSignal(int) {
    s_handled = s_handled + 1;
}

// Options that collect what the child writes into *text.
ChildOptions capture(std::string* text, std::chrono::milliseconds limit = {}) {
    ChildOptions options;
    options.onOutput = [text](const char* data, size_t size) { text->append(data, size); };
    options.limit = limit;
    return options;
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

// Restores the calling thread's signal mask when the test ends.
class MaskAfter {
public:
    MaskAfter() { pthread_sigmask(SIG_SETMASK, nullptr, &m_saved); }
    ~MaskAfter() { pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }

private:
    sigset_t m_saved;
};

bool blockedHere(int signo) {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, signo) == 1;
}

// Signals blocked before a thread starts are blocked in it as well; a
// SignalWait takes them when another thread sends them to the process, in the
// order sent, without a handler; after interrupt every wait returns 0.
TEST(SignalWait, TakesBlockedSignalsSentToTheProcessUntilInterrupted) {
    const MaskAfter restore;
    ASSERT_TRUE(mylib::port::blockSignals({SIGUSR1, SIGUSR2}));
    EXPECT_TRUE(blockedHere(SIGUSR1));
    EXPECT_TRUE(blockedHere(SIGUSR2));
    mylib::port::SignalWait signals({SIGUSR1, SIGUSR2});
    ASSERT_TRUE(signals.valid());

    std::atomic<bool> inheritedBlock{false};
    std::thread sender([&] {
        inheritedBlock = blockedHere(SIGUSR1) && blockedHere(SIGUSR2);
        kill(getpid(), SIGUSR2);
    });
    EXPECT_EQ(signals.wait(), SIGUSR2);
    sender.join();
    EXPECT_TRUE(inheritedBlock.load());
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    EXPECT_EQ(signals.wait(), SIGUSR1);

    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        signals.interrupt();
    });
    EXPECT_EQ(signals.wait(), 0);  // asleep until interrupted
    stopper.join();
    EXPECT_EQ(signals.wait(), 0);

    // Unblocked again, then blocked: nothing is left pending.
    ASSERT_TRUE(mylib::port::unblockSignals({SIGUSR1}));
    EXPECT_FALSE(blockedHere(SIGUSR1));
    EXPECT_TRUE(blockedHere(SIGUSR2));
}

// A child starts with an empty signal mask and every action at its default,
// whatever the parent blocks, ignores or handles.
TEST(RunInChild, ChildStartsWithDefaultSignals) {
    const MaskAfter restore;
    DefaultActionAfter restoreUsr1(SIGUSR1);
    DefaultActionAfter restoreUsr2(SIGUSR2);
    ASSERT_TRUE(mylib::port::blockSignals({SIGTERM, SIGINT, SIGHUP}));
    ASSERT_TRUE(mylib::port::setSignalHandler(SIGUSR1, SIG_IGN, mylib::port::kSignalPlain));
    ASSERT_TRUE(mylib::port::setSignalHandler(SIGUSR2, countSignal, mylib::port::kSignalPlain));
    const ChildOutcome outcome = mylib::port::runInChild([](int) {
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        for (int signo = 1; signo < NSIG; ++signo) {
            if (sigismember(&now, signo) == 1)
                return 10;
        }
        for (const int signo : {SIGUSR1, SIGUSR2, SIGTERM}) {
            struct sigaction action;
            if (sigaction(signo, nullptr, &action) != 0 || action.sa_handler != SIG_DFL)
                return 20 + signo;
        }
        return 0;
    });
    ASSERT_TRUE(outcome.ran());
    EXPECT_EQ(outcome.exitStatus, 0) << "10: a signal blocked, 20+n: signal n not at its default";
    // The parent's own are as they were.
    EXPECT_TRUE(blockedHere(SIGTERM));
    EXPECT_EQ(currentAction(SIGUSR1).sa_handler, SIG_IGN);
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

// The exit status or the signal that ended the program, whichever it was; an
// exit status of 127 is the program's own, not a failed exec.
TEST(SpawnAndWait, ReportsHowTheProgramEnded) {
    struct Case {
        std::vector<std::string> argv;
        int exitStatus;
        int signal;
    };
    const Case cases[] = {
        {{"true"}, 0, 0},
        {{"false"}, 1, 0},
        {{"sh", "-c", "exit 3"}, 3, 0},
        {{"sh", "-c", "exit 127"}, 127, 0},
        {{"sh", "-c", "kill -TERM $$"}, -1, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        const ChildOutcome outcome = mylib::port::spawnAndWait(c.argv);
        EXPECT_TRUE(outcome.ran());
        EXPECT_EQ(outcome.execError, 0);
        EXPECT_TRUE(outcome.statusKnown);
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_EQ(outcome.exitStatus, c.exitStatus);
        EXPECT_EQ(outcome.signal, c.signal);
    }
}

// A program that cannot be executed is told apart from any exit status.
TEST(SpawnAndWait, ExecFailureIsReportedWithItsError) {
    qir_test::TempDir dir;
    const std::string notExecutable = dir / "plain file";
    qir_test::writeFile(notExecutable, "echo should not run\n");
    struct Case {
        std::string program;
        int error;
    };
    const Case cases[] = {
        {"/nonexistent/qir-no-such-program", ENOENT},
        {"qir-no-such-program-in-path", ENOENT},
        {notExecutable, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::string output;
        const ChildOutcome outcome = mylib::port::spawnAndWait({c.program}, capture(&output));
        EXPECT_TRUE(outcome.forked);
        EXPECT_FALSE(outcome.ran());
        EXPECT_EQ(outcome.execError, c.error);
        EXPECT_EQ(output, "");
    }
    EXPECT_FALSE(mylib::port::spawnAndWait({}).forked);
}

// Each entry reaches the program as one argument, blanks and shell characters
// included; the program's whole output is captured, more than a pipe holds.
TEST(SpawnAndWait, PassesEachEntryAsOneArgumentAndCapturesTheOutput) {
    qir_test::TempDir dir;
    const std::string marker = dir / "marker";
    std::string output;
    const ChildOutcome outcome = mylib::port::spawnAndWait(
        {"printf", "[%s]", "a b", "$(touch " + marker + "); c", "", "'\"*"}, capture(&output));
    EXPECT_TRUE(outcome.ran());
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(output, "[a b][$(touch " + marker + "); c][]['\"*]");
    EXPECT_FALSE(std::filesystem::exists(marker));

    output.clear();
    EXPECT_TRUE(
        mylib::port::spawnAndWait({"head", "-c", "300000", "/dev/zero"}, capture(&output)).ran());
    EXPECT_EQ(output, std::string(300000, '\0'));
}

// With SIGCHLD ignored the system reaps the child: its status is unknown, but
// whether the program ran is still known.
TEST(SpawnAndWait, KnowsWhetherTheProgramRanWhenSigchldIsIgnored) {
    DefaultActionAfter restore(SIGCHLD);
    ASSERT_TRUE(mylib::port::setSignalHandler(SIGCHLD, SIG_IGN, mylib::port::kSignalPlain));
    const ChildOutcome ran = mylib::port::spawnAndWait({"sh", "-c", "exit 127"});
    EXPECT_TRUE(ran.ran());
    EXPECT_FALSE(ran.statusKnown);
    const ChildOutcome failed = mylib::port::spawnAndWait({"/nonexistent/qir-no-such-program"});
    EXPECT_FALSE(failed.ran());
    EXPECT_EQ(failed.execError, ENOENT);
}

TEST(RunInChild, ReportsTheBodysOutputAndHowItEnded) {
    std::string output;
    ChildOutcome outcome = mylib::port::runInChild(
        [](int fd) {
            mylib::writeAll(fd, "to the pipe", 11);
            return 5;
        },
        capture(&output));
    EXPECT_TRUE(outcome.ran());
    EXPECT_EQ(outcome.exitStatus, 5);
    EXPECT_EQ(output, "to the pipe");

    // Without onOutput the body gets no pipe.
    outcome = mylib::port::runInChild([](int fd) { return fd == -1 ? 0 : 1; });
    EXPECT_EQ(outcome.exitStatus, 0);

    // A crash, and an exception escaping the body, end the child only.
    outcome = mylib::port::runInChild([](int) -> int { std::abort(); });
    EXPECT_EQ(outcome.signal, SIGABRT);
    outcome = mylib::port::runInChild([](int) -> int {
        // Keeps std::terminate's message out of the test's output.
        mylib::port::redirectDescriptor(STDERR_FILENO, open("/dev/null", O_WRONLY));
        throw std::runtime_error("in the child");
    });
    EXPECT_EQ(outcome.signal, SIGABRT);
    EXPECT_EQ(outcome.exitStatus, -1);
}

// What the body writes to standard output after the redirection reaches the
// pipe instead.
TEST(RunInChild, RedirectedStandardOutputReachesThePipe) {
    std::string output;
    const ChildOutcome outcome = mylib::port::runInChild(
        [](int fd) {
            if (!mylib::port::redirectDescriptor(STDOUT_FILENO, fd)) {
                return 1;
            }
            mylib::writeAll(STDOUT_FILENO, "via stdout", 10);
            return 0;
        },
        capture(&output));
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(output, "via stdout");

    errno = 0;
    EXPECT_FALSE(mylib::port::redirectDescriptor(STDOUT_FILENO, -1));
    EXPECT_EQ(errno, EBADF);
}

// A child that does not end its output within the limit is killed; one that
// ends in time is not.
TEST(RunInChild, KillsAChildPastTheLimit) {
    std::string output;
    ChildOutcome outcome = mylib::port::runInChild(
        [](int fd) {
            mylib::writeAll(fd, "started", 7);
            for (;;) {
                pause();
            }
            return 0;
        },
        capture(&output, std::chrono::milliseconds(200)));
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, SIGKILL);
    EXPECT_EQ(output, "started");

    outcome =
        mylib::port::runInChild([](int) { return 0; }, capture(&output, std::chrono::seconds(30)));
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.exitStatus, 0);
}
