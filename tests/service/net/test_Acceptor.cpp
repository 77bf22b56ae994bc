#include "service/net/Acceptor.h"

#include "tests/support/LoopbackListener.h"
#include "tests/support/ManualClock.h"
#include "tests/support/UniqueFd.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Counts how often the acceptor asks for its report.
struct AskedReporter : Acceptor::Reporter {
    void reportSoon() override { asked.fetch_add(1); }
    std::atomic<int> asked{0};
};

ConnectionLimits limitsFor(const qir_test::LoopbackListener& l, size_t cap,
                           qir_test::ManualClock& clock) {
    ConnectionLimits limits;
    limits.listenSocket = l.fd();
    limits.maxConnections = cap;
    limits.timeoutSeconds = 60;
    limits.acceptPauseMilliseconds = 50;
    limits.clock = &clock;
    return limits;
}

// An acceptor on a loopback listener, on a clock the test moves, with a
// reporter that counts how often it is asked.
struct Accepting {
    explicit Accepting(size_t cap) : acceptor(limitsFor(l, cap, clock), count) {
        acceptor.setReporter(&reporter);
    }
    qir_test::LoopbackListener l;
    qir_test::ManualClock clock;
    ConnectionCount count;
    Acceptor acceptor;
    AskedReporter reporter;
};

// Takes the next connection the listener has, whatever the outcome but Empty.
Acceptor::Accepted next(Acceptor& acceptor, Acceptor::Taker taker) {
    Acceptor::Accepted taken;
    qir_test::waitUntil(
        [&] {
            taken = acceptor.acceptOne(taker);
            return taken.outcome != Acceptor::Accepted::Empty &&
                   taken.outcome != Acceptor::Accepted::Retry;
        },
        5s);
    return taken;
}

}  // namespace

// Each admitted connection holds one slot, which its destruction gives back:
// the cap then admits another. What the cap refuses is closed, counted for
// one report, and asks for it once until the report is written; the workers'
// accepts are told apart from the gatherers'.
TEST(Acceptor, ConnectionsHoldTheirSlotUntilDestroyed) {
    Accepting a(1);
    auto& [l, clock, count, acceptor, reporter] = a;

    std::vector<qir_test::UniqueFd> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(qir_test::connectTo("127.0.0.1", l.port()));
    Acceptor::Accepted first = next(acceptor, Acceptor::ByGatherer);
    ASSERT_EQ(first.outcome, Acceptor::Accepted::Admitted);
    ASSERT_TRUE(first.connection);
    EXPECT_EQ(first.at, clock.now());
    EXPECT_EQ(first.connection->deadline(), clock.now() + 60s);
    EXPECT_EQ(count.held(), 1u);
    EXPECT_EQ(next(acceptor, Acceptor::ByWorker).outcome, Acceptor::Accepted::Refused);
    EXPECT_EQ(next(acceptor, Acceptor::ByWorker).outcome, Acceptor::Accepted::Refused);
    EXPECT_EQ(reporter.asked.load(), 1) << "one report for what is refused within it";
    EXPECT_EQ(acceptor.workerAccepts(), 2u);
    EXPECT_EQ(acceptor.refusals(), 2u);
    acceptor.report();
    first.connection.reset();
    EXPECT_EQ(count.held(), 0u);
    Acceptor::Accepted second = next(acceptor, Acceptor::ByWorker);
    EXPECT_EQ(second.outcome, Acceptor::Accepted::Admitted);
    EXPECT_EQ(count.held(), 1u);
    EXPECT_EQ(reporter.asked.load(), 1);
    EXPECT_EQ(acceptor.workerAccepts(), 3u);
    // A slot moved to another owner is given back by that one alone.
    ConnectionCount::Slot kept = count.hold();
    EXPECT_EQ(count.held(), 2u);
    ConnectionCount::Slot moved = std::move(kept);
    second.connection.reset();
    EXPECT_EQ(count.held(), 1u);
    moved = ConnectionCount::Slot();
    EXPECT_EQ(count.held(), 0u);
}

// Out of descriptors, an accept fails: the taker pauses until the acceptor's
// pause has passed on its clock, and the failure asks for the report.
TEST(Acceptor, AFailedAcceptPausesTheTaker) {
    Accepting a(10);
    auto& [l, clock, count, acceptor, reporter] = a;
    qir_test::UniqueFd first = qir_test::connectTo("127.0.0.1", l.port());
    qir_test::UniqueFd client = qir_test::connectTo("127.0.0.1", l.port());
    ASSERT_TRUE(first.valid() && client.valid());
    // One taken while descriptors are free, so that nothing the process does
    // for the first time (a sanitizer's checks open descriptors too) happens
    // while there are none.
    ASSERT_EQ(next(acceptor, Acceptor::ByGatherer).outcome, Acceptor::Accepted::Admitted);
    EXPECT_EQ(count.held(), 0u);
    static_cast<Acceptor::Reporter&>(reporter).reportSoon();
    reporter.asked.store(0);

    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor below a low limit taken, so that accept finds none.
    std::vector<int> filler;
    struct rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(l.fd())) >= 0;)
        filler.push_back(fd);
    Acceptor::Accepted taken = acceptor.acceptOne(Acceptor::ByGatherer);
    for (int fd : filler)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(taken.outcome, Acceptor::Accepted::Failed);
    EXPECT_EQ(taken.error, EMFILE);
    EXPECT_EQ(taken.resumeAt, clock.now() + 50ms);
    EXPECT_EQ(acceptor.failures(), 1u);
    EXPECT_EQ(reporter.asked.load(), 1);
    EXPECT_EQ(count.held(), 0u);
    // The connection still waits, and is taken once descriptors are free.
    EXPECT_EQ(next(acceptor, Acceptor::ByGatherer).outcome, Acceptor::Accepted::Admitted);
}
