// The bounded channel in front of a standard descriptor, with a pipe standing
// in for the terminal: writers never wait for it, what it does not take is
// dropped line by line and counted, and the count is reported once it drains.
#include "mylib/StdoutChannel.h"

#include <qir/stdout_lock.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A channel outlives its test: a write to a terminal the test has closed must
// not end the test program.
[[maybe_unused]] const bool s_noSigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A descriptor number that stands for standard output: a pipe's write end
// whose read end the test holds (the "terminal").
struct FakeOutput {
    int terminal = -1;    // read end
    int descriptor = -1;  // what the channel redirects
    FakeOutput() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        terminal = ends[0];
        descriptor = ends[1];
    }
    ~FakeOutput() { ::close(terminal); }
    // Fills the pipe with 'S' bytes until it takes no more; how many.
    size_t fill() {
        const int flags = ::fcntl(descriptor, F_GETFL);
        ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'S');
        size_t total = 0;
        // Pages first, then single bytes for whatever room is left.
        for (size_t size : {chunk.size(), size_t{1}}) {
            for (;;) {
                const ssize_t n = ::write(descriptor, chunk.data(), size);
                if (n <= 0)
                    break;
                total += static_cast<size_t>(n);
            }
        }
        ::fcntl(descriptor, F_SETFL, flags);
        return total;
    }
    // Reads what the terminal has until `needle` came or the limit passed.
    std::string readUntil(const std::string& needle, std::chrono::milliseconds limit) {
        std::string seen;
        const auto end = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {terminal, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                const ssize_t n = ::read(terminal, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                seen.append(buffer, static_cast<size_t>(n));
            }
        }
        return seen;
    }
};

// Posted text reaches the terminal after what was written to the
// descriptor before it, and only when no writer holds the standard-output
// lock: a block written under the lock stays whole.
TEST(StdoutChannel, PostsFollowEarlierWritesAndNoLockedBlock) {
    FakeOutput out;
    mylib::StdoutChannel* channel = new mylib::StdoutChannel(1 << 20);  // kept: see the class
    ASSERT_TRUE(channel->start(out.descriptor, nullptr));
    ASSERT_EQ(::write(out.descriptor, "one\n", 4), 4);
    channel->post("two\n");
    EXPECT_EQ(out.readUntil("two\n", 5s), "one\ntwo\n");
    mylib::initstdoutmutex();
    {
        const mylib::StdoutLock block;
        ASSERT_EQ(::write(out.descriptor, "block ", 6), 6);
        channel->post("posted\n");
        // The posted text waits for the lock while the block goes on.
        EXPECT_EQ(out.readUntil("posted\n", 1s), "block ");
        ASSERT_EQ(::write(out.descriptor, "ends\n", 5), 5);
    }
    EXPECT_EQ(out.readUntil("posted\n", 5s), "ends\nposted\n");
    EXPECT_TRUE(channel->finish(1s));
    EXPECT_EQ(channel->dropped(), 0u);
}

// flush returns once what was written before it is on the terminal, also
// while the writer holds the standard-output lock and posted text waits for
// it; a terminal that takes nothing bounds it by its limit.
TEST(StdoutChannel, FlushWaitsForEarlierWritesWithinItsLimit) {
    mylib::initstdoutmutex();
    {
        FakeOutput out;
        mylib::StdoutChannel* channel = new mylib::StdoutChannel(1 << 20);  // kept: see the class
        ASSERT_TRUE(channel->start(out.descriptor, nullptr));
        const mylib::StdoutLock block;
        channel->post("posted\n");
        ASSERT_EQ(::write(out.descriptor, "header\n", 7), 7);
        EXPECT_TRUE(channel->flush(10s));
        // Already there: nothing is waited for after the flush.
        char buffer[64];
        const ssize_t n = ::read(out.terminal, buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "header\n");
    }
    {
        FakeOutput out;
        out.fill();  // the terminal takes nothing more
        mylib::StdoutChannel* channel = new mylib::StdoutChannel(1 << 20);  // kept: see the class
        ASSERT_TRUE(channel->start(out.descriptor, nullptr));
        ASSERT_EQ(::write(out.descriptor, "more\n", 5), 5);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(channel->flush(200ms));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    }
}

// With the terminal not read, writes of 8 MiB still return at once; whole
// lines are dropped and counted, and once the terminal is read again the count
// is reported once; the lines that got through are whole.
TEST(StdoutChannel, DropsWhatDoesNotDrainAndReportsItOnce) {
    FakeOutput out;
    // The terminal is full before the channel starts, so that no batch of its
    // gets through until the test reads: a batch that got through while lines
    // were still coming in would be a drain, and rightly reported, before the
    // stall that the test makes.
    const size_t stuffed = out.fill();
    ASSERT_GT(stuffed, 0u);
    std::atomic<uint64_t> reported{0};
    std::atomic<int> reports{0};
    mylib::StdoutChannel* channel = new mylib::StdoutChannel(64 * 1024);
    ASSERT_TRUE(channel->start(out.descriptor, [&](uint64_t n) {
        reported += n;
        ++reports;
    }));
    const std::string line = std::string(99, 'x') + "\n";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 80000; ++i) {
        if (i % 2 == 0)
            ASSERT_EQ(::write(out.descriptor, line.data(), line.size()), 100);
        else
            channel->post(line);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The terminal is read only once the channel has taken in everything
    // written to the descriptor: lines still arriving after the first report
    // would be a second stall with a report of its own.
    const auto intakeEnd = std::chrono::steady_clock::now() + 10s;
    int unread = 1;
    while (::ioctl(out.descriptor, FIONREAD, &unread) == 0 && unread > 0 &&
           std::chrono::steady_clock::now() < intakeEnd) {
        struct pollfd none = {-1, 0, 0};
        ::poll(&none, 0, 1);
    }
    EXPECT_EQ(unread, 0);
    channel->post("last\n");
    std::string seen = out.readUntil("last\n", 10s);
    ASSERT_GE(seen.size(), stuffed);
    EXPECT_EQ(seen.find_first_not_of('S'), stuffed);
    seen.erase(0, stuffed);
    // Reported once the terminal took data again.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (reports.load() == 0 && std::chrono::steady_clock::now() < end)
        out.readUntil("\n", 50ms);
    EXPECT_EQ(reports.load(), 1);
    EXPECT_GT(channel->dropped(), 0u);
    EXPECT_EQ(reported.load(), channel->dropped());
    // What came through is whole lines; with what was dropped, all of them.
    size_t lines = 0;
    for (size_t at = 0; at < seen.size();) {
        const size_t next = seen.find('\n', at);
        ASSERT_NE(next, std::string::npos);
        const std::string got = seen.substr(at, next - at + 1);
        if (got != "last\n") {
            EXPECT_EQ(got, line);
        }
        ++lines;
        at = next + 1;
    }
    EXPECT_EQ(lines - 1 + channel->dropped(), 80000u);
    channel->finish(1s);
}

}  // namespace
