#include "mylib/LogQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using mylib::LogLineBatch;
using mylib::LogQueue;

std::vector<std::string> textsOf(const LogLineBatch& batch) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < batch.size(); ++i) {
        texts.emplace_back(batch.line(i));
    }
    return texts;
}

// Lines queued one after the other from threads that land on different
// stripes come out in the order they were queued, whatever the rounds.
TEST(LogQueue, LinesFromManyThreadsComeOutInQueueOrder) {
    LogQueue queue;
    queue.open();
    std::vector<std::string> all;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string text = "line " + std::to_string(i) + "\n";
        expected.push_back(text);
        std::thread([&] { queue.add(text, i % 10); }).join();
        if (i % 7 == 3) {
            LogLineBatch out;
            ASSERT_TRUE(queue.take(out));
            for (const std::string& t : textsOf(out)) {
                all.push_back(t);
            }
        }
    }
    LogLineBatch out;
    ASSERT_TRUE(queue.take(out));
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out.level(i), static_cast<int>((all.size() + i) % 10));
    }
    for (const std::string& t : textsOf(out)) {
        all.push_back(t);
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(queue.queued(), 40u);
    EXPECT_FALSE(queue.take(out));
}

// Writers and a reader at once: every line comes out once, numbered in
// increasing order, each thread's lines in its own order.
TEST(LogQueue, ConcurrentLinesAreNeitherLostNorReordered) {
    const int kThreads = 12;
    const int kLines = 3000;
    LogQueue queue;
    queue.open();
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                queue.add(std::to_string(t) + " " + std::to_string(i) + "\n", t);
            }
            running.fetch_sub(1);
        });
    }
    LogLineBatch all;
    bool draining = true;
    while (draining) {
        // The last round starts after every writer has ended: it takes the rest.
        draining = running.load() > 0;
        LogLineBatch out;
        if (!queue.take(out)) {
            std::this_thread::yield();
            continue;
        }
        all.append(out);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<int> nextOf(kThreads, 0);
    size_t seen = 0;
    for (; seen < all.size(); ++seen) {
        if (seen > 0) {
            ASSERT_GT(all.number(seen), all.number(seen - 1));
        }
        const std::string text(all.line(seen));
        const int t = std::stoi(text);
        ASSERT_EQ(all.level(seen), t);
        ASSERT_EQ(text, std::to_string(t) + " " + std::to_string(nextOf[t]) + "\n");
        ++nextOf[t];
    }
    EXPECT_EQ(seen, static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(queue.queued(), static_cast<uint64_t>(kThreads * kLines));
}

// Who drains: the first line since the last drain asks for one; a line that
// comes in while the writer ends its drain keeps the writer at it; a closed
// queue drops lines.
TEST(LogQueue, TheFirstLineAsksForADrainAndALateOneKeepsTheWriter) {
    LogQueue queue;
    EXPECT_EQ(queue.add("before open\n", 1), LogQueue::Added::dropped);
    queue.open();
    EXPECT_EQ(queue.add("a\n", 1), LogQueue::Added::firstSince);
    EXPECT_EQ(queue.add("b\n", 1), LogQueue::Added::queued);
    LogLineBatch out;
    ASSERT_TRUE(queue.take(out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_FALSE(queue.endDrain());
    EXPECT_EQ(queue.add("c\n", 1), LogQueue::Added::firstSince);
    out.clear();
    ASSERT_TRUE(queue.take(out));
    EXPECT_EQ(queue.add("d\n", 1), LogQueue::Added::queued);
    EXPECT_TRUE(queue.endDrain());
    out.clear();
    ASSERT_TRUE(queue.take(out));
    EXPECT_EQ(textsOf(out), std::vector<std::string>{"d\n"});
    EXPECT_FALSE(queue.endDrain());
    queue.close();
    EXPECT_EQ(queue.add("after close\n", 1), LogQueue::Added::dropped);
    EXPECT_FALSE(queue.take(out));
    EXPECT_EQ(queue.queued(), 4u);
}

TEST(LogLineBatch, AppendAndDropFrontKeepLinesLevelsAndNumbers) {
    LogLineBatch a;
    a.add("one\n", 1, 10);
    a.add("two\n", 2, 11);
    LogLineBatch b;
    b.add("three\n", 3, 12);
    b.append(a);
    b.append(a, 0);
    EXPECT_EQ(textsOf(b), (std::vector<std::string>{"three\n", "one\n", "two\n", "one\n"}));
    b.dropFront(2);
    EXPECT_EQ(textsOf(b), (std::vector<std::string>{"two\n", "one\n"}));
    EXPECT_EQ(b.level(0), 2);
    EXPECT_EQ(b.number(0), 11u);
    EXPECT_EQ(b.number(1), 10u);
    b.dropFront(5);
    EXPECT_TRUE(b.empty());
}

}  // namespace
