/*
 * Feeds one loss tracker with computed time points instead of sleeping, so the one-second wait
 * between tries is checked at its exact edge.
 */
#include "mylib/myLogLoss.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using mylib::myLogLoss;
using namespace std::chrono_literals;

TEST(MyLogLoss, CountsPacesRetriesAndKeepsTheFirstReason) {
    myLogLoss loss;
    const myLogLoss::Clock::time_point t0 = myLogLoss::Clock::now();
    EXPECT_FALSE(loss.failing());
    EXPECT_TRUE(loss.mayTry(t0));
    EXPECT_EQ(loss.count(), 0u);

    EXPECT_TRUE(loss.attemptFailed(3, ENOSPC, t0));  // starts the loss: say so
    EXPECT_TRUE(loss.failing());
    EXPECT_FALSE(loss.mayTry(t0));
    EXPECT_FALSE(loss.mayTry(t0 + 999ms));
    EXPECT_TRUE(loss.mayTry(t0 + 1s));
    loss.skipped(2);
    EXPECT_FALSE(loss.attemptFailed(1, EIO, t0 + 1s));  // the same loss goes on
    EXPECT_FALSE(loss.mayTry(t0 + 1999ms));
    EXPECT_TRUE(loss.mayTry(t0 + 2s));
    // 3 failed, 2 skipped and 1 failed again make 6. The later EIO does not replace ENOSPC as the
    // reason.
    EXPECT_EQ(loss.count(), 6u);
    EXPECT_EQ(loss.error(), ENOSPC);
    EXPECT_EQ(loss.report(), "6 log lines lost (" + std::string(std::strerror(ENOSPC)) + ")");

    loss.recovered();
    EXPECT_FALSE(loss.failing());
    // t0 lies before the retry time set above, so a true result shows that recovery dropped the
    // wait.
    EXPECT_TRUE(loss.mayTry(t0));
    EXPECT_EQ(loss.count(), 0u);
    EXPECT_TRUE(loss.attemptFailed(0, EACCES, t0 + 3s));  // a new loss is said again
    EXPECT_EQ(loss.report(), "0 log lines lost (" + std::string(std::strerror(EACCES)) + ")");
}

}  // namespace
