// A context's session link: made once and found again, its own for each copy
// of the context (never the original's session), and freed with the context
// (the sanitizer build sees a leak or a double free).
#include "service/session/SessionLink.h"

#include "tests/support/SoapPtr.h"

#include <gtest/gtest.h>

#include <stdsoap2.h>

namespace {

using qir_test::SoapPtr;

TEST(SessionLink, IsTheContextsOwnAndNotCopied) {
    SoapPtr ctx(soap_new());
    EXPECT_EQ(SessionLink::find(ctx.get()), nullptr);
    SessionLink* link = SessionLink::of(ctx.get());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(SessionLink::of(ctx.get()), link);
    EXPECT_EQ(SessionLink::find(ctx.get()), link);
    link->session = reinterpret_cast<Session*>(link);  // any mark

    SoapPtr copy(soap_copy(ctx.get()));
    ASSERT_NE(copy, nullptr);
    SessionLink* copied = SessionLink::find(copy.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, link);
    EXPECT_EQ(copied->session, nullptr);
    EXPECT_EQ(link->session, reinterpret_cast<Session*>(link));
}

}  // namespace
