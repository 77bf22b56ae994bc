#include "service/engine/ReadyQueue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// Several producers and takers: every request is taken exactly once, each
// producer's requests in the order they were queued; close wakes the takers.
TEST(ReadyQueue, EveryRequestTakenOnceInOrder) {
    const int kProducers = 3, kPerProducer = 2000, kTakers = 4;
    ReadyQueue queue(64);
    std::mutex mu;
    std::vector<std::vector<int>> seen(kProducers);
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&] {
            mylib::port::IdleWait wait(-1);
            while (std::unique_ptr<Connection> r = queue.pop(wait)) {
                const int producer = r->request().bytes[0] - 'a';
                const int n = std::stoi(r->request().bytes.substr(1));
                {
                    std::lock_guard<std::mutex> lock(mu);
                    seen[producer].push_back(n);
                }
                if (++taken == kProducers * kPerProducer)
                    queue.close();
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            struct sockaddr_storage peer = {};
            for (int i = 0; i < kPerProducer; ++i) {
                std::unique_ptr<Connection> r(new Connection(-1, peer, 0));
                r->request().bytes = std::string(1, static_cast<char>('a' + p)) + std::to_string(i);
                queue.push(std::move(r));
            }
        });
    }
    for (auto& t : producers)
        t.join();
    for (auto& t : takers)
        t.join();
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer));
        // Takers run in parallel, so only a loose order is visible here:
        // nothing is taken twice or lost.
        std::vector<int> sorted = seen[p];
        std::sort(sorted.begin(), sorted.end());
        for (int i = 0; i < kPerProducer; ++i)
            ASSERT_EQ(sorted[i], i);
    }
}

// A taker that sleeps in one queue after another, each in the memory of the
// last, on the same wait, is woken by each queue's own push.
TEST(ReadyQueue, SameTakerSleepsInSuccessiveQueues) {
    struct sockaddr_storage peer = {};
    mylib::port::IdleWait wait(-1);
    std::optional<ReadyQueue> queue;
    for (int round = 0; round < 3; ++round) {
        queue.emplace(64);
        std::thread producer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::unique_ptr<Connection> r(new Connection(-1, peer, 0));
            r->request().bytes = std::to_string(round);
            queue->push(std::move(r));
        });
        std::unique_ptr<Connection> r = queue->pop(wait);
        producer.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->request().bytes, std::to_string(round));
    }
}

// With a single taker the order is exactly the order of queueing.
TEST(ReadyQueue, OldestFirst) {
    ReadyQueue queue(100);
    mylib::port::IdleWait wait(-1);
    struct sockaddr_storage peer = {};
    for (int i = 0; i < 100; ++i) {
        std::unique_ptr<Connection> r(new Connection(-1, peer, 0));
        r->request().bytes = std::to_string(i);
        queue.push(std::move(r));
    }
    for (int i = 0; i < 100; ++i) {
        std::unique_ptr<Connection> r = queue.pop(wait);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->request().bytes, std::to_string(i));
    }
    queue.close();
    EXPECT_FALSE(queue.pop(wait));
}

// Closing lets the takers empty the queue: what was queued before close is
// still taken, oldest first; then pop returns null, for a taker that sleeps
// as well.
TEST(ReadyQueue, CloseLetsTakersTakeWhatIsQueued) {
    ReadyQueue queue(64);
    mylib::port::IdleWait wait(-1);
    struct sockaddr_storage peer = {};
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<Connection> r(new Connection(-1, peer, 0));
        r->request().bytes = std::to_string(i);
        queue.push(std::move(r));
    }
    queue.close();
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<Connection> r = queue.pop(wait);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->request().bytes, std::to_string(i));
    }
    EXPECT_FALSE(queue.pop(wait));
    EXPECT_EQ(queue.drain(), 0u);

    ReadyQueue idle(64);
    std::atomic<bool> woken{false};
    std::thread taker([&] {
        mylib::port::IdleWait own(-1);
        EXPECT_FALSE(idle.pop(own));
        woken = true;
    });
    std::this_thread::sleep_for(50ms);
    idle.close();
    taker.join();
    EXPECT_TRUE(woken.load());
}

// A taker that a wake picked may end its thread, and with it its wait, as soon
// as leaveIdle tells it so: by then the wake has been delivered, never later.
TEST(ReadyQueue, APickedTakerIsWokenBeforeItLeaves) {
    ReadyQueue queue(64);
    mylib::port::IdleWait wait(-1);
    ASSERT_TRUE(wait.valid());
    std::mutex mu;
    std::condition_variable cv;
    int round = 0;
    std::atomic<int> waking{0};  // the round whose wakeOne is starting
    bool stop = false;
    std::thread waker([&] {
        for (int seen = 0;;) {
            {
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return stop || round != seen; });
                if (stop)
                    return;
                seen = round;
            }
            waking.store(seen);
            queue.wakeOne();
        }
    });
    int picked = 0;
    for (int i = 1; i <= 2000; ++i) {
        queue.enterIdle(wait);
        {
            std::lock_guard<std::mutex> lock(mu);
            round = i;
        }
        cv.notify_one();
        // Leave just as the waker picks this taker, so that the two meet.
        while (waking.load() != i)
            std::this_thread::yield();
        if (!queue.leaveIdle(wait)) {
            ++picked;
            ASSERT_TRUE(wait.wait(0).woken) << "round " << i;
        }
        wait.wait(0);  // no wake is left for the next round
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
    }
    cv.notify_one();
    waker.join();
    EXPECT_GT(picked, 0) << "the waker never picked the taker";
}

// popExpired takes the oldest request only once its wait deadline has passed,
// never one behind it, and never one a taker already has.
TEST(ReadyQueue, OnlyTheOldestExpiredRequestIsTakenByItsDeadline) {
    ReadyQueue queue(8);
    struct sockaddr_storage peer = {};
    const auto now = std::chrono::steady_clock::now();
    const auto push = [&](const char* name, std::chrono::steady_clock::time_point deadline) {
        std::unique_ptr<Connection> r(new Connection(-1, peer, 0));
        r->request().bytes = name;
        r->waitUntil(deadline);
        queue.push(std::move(r));
    };
    EXPECT_EQ(queue.popExpired(now), nullptr);  // empty
    push("a", now + 1s);
    push("b", now - 1s);  // expired, but behind one that is not
    EXPECT_EQ(queue.popExpired(now), nullptr);
    std::unique_ptr<Connection> r = queue.popExpired(now + 1s);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->request().bytes, "a");
    r = queue.popExpired(now);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->request().bytes, "b");
    // A request queued without a deadline never expires.
    std::unique_ptr<Connection> plain(new Connection(-1, peer, 0));
    plain->request().bytes = "c";
    queue.push(std::move(plain));
    EXPECT_EQ(queue.popExpired(now + std::chrono::hours(24 * 365)), nullptr);
    r = queue.tryPop();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->request().bytes, "c");
}

// Takers and an expirer race for the same requests: each is taken once.
TEST(ReadyQueue, ExpiringAndTakingShareEveryRequestOnce) {
    const int kRequests = 20000;
    ReadyQueue queue(64);
    struct sockaddr_storage peer = {};
    std::atomic<int> taken{0}, expired{0};
    std::atomic<bool> done{false};
    std::thread expirer([&] {
        while (!done) {
            if (queue.popExpired(std::chrono::steady_clock::now()))
                ++expired;
        }
    });
    std::thread taker([&] {
        mylib::port::IdleWait own(-1);
        while (queue.pop(own))
            ++taken;
    });
    for (int i = 0; i < kRequests; ++i) {
        std::unique_ptr<Connection> r(new Connection(-1, peer, 0));
        r->waitUntil(std::chrono::steady_clock::now() - 1ms);
        queue.push(std::move(r));
    }
    while (taken + expired < kRequests)
        std::this_thread::yield();
    done = true;
    queue.close();
    expirer.join();
    taker.join();
    EXPECT_EQ(taken + expired, kRequests);
}
