/*
 * Checks what a CDateTime carries: whether it is set, a UTC flag and a time accurate to the
 * nanosecond. Values are built by the flag-only constructor, fromTimespec or now, then read back
 * through isNull, isUtc and toTimespec. The cases share no state and can run in any order.
 */
#include "baselib/datetime.h"

#include <gtest/gtest.h>

namespace {

using datetime::CDateTime;

TEST(DateTime, NullByDefault) {
    for (const bool utc : {true, false}) {
        const CDateTime null(utc);
        EXPECT_TRUE(null.isNull());
        EXPECT_EQ(null.isUtc(), utc);
        // A null value still converts, giving {0, 0}, so toTimespec alone cannot tell it from the
        // epoch.
        const struct timespec ts = null.toTimespec();
        EXPECT_EQ(ts.tv_sec, 0);
        EXPECT_EQ(ts.tv_nsec, 0);
    }
}

TEST(DateTime, Equality) {
    const struct timespec a { 1700000000, 123456789 };
    // One nanosecond above a; cut to microseconds both would be 123456 and compare equal.
    const struct timespec b { 1700000000, 123456790 };
    const struct timespec epoch { 0, 0 };
    const struct {
        CDateTime left;
        CDateTime right;
        bool equal;
    } cases[] = {
        {CDateTime(true), CDateTime(true), true},
        {CDateTime(false), CDateTime(false), true},
        {CDateTime(true), CDateTime(false), false},
        {CDateTime::fromTimespec(a), CDateTime::fromTimespec(a), true},
        {CDateTime::fromTimespec(a), CDateTime::fromTimespec(b), false},
        {CDateTime::fromTimespec(a, true), CDateTime::fromTimespec(a, false), false},
        // The epoch is a set value, not the null one.
        {CDateTime::fromTimespec(epoch), CDateTime(true), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].left == cases[i].right, cases[i].equal);
        EXPECT_EQ(cases[i].left != cases[i].right, !cases[i].equal);
    }
}

TEST(DateTime, TimespecRoundTrip) {
    // The last sample lies before the epoch: negative seconds with a positive nanosecond part,
    // -4.9999995 s in all.
    const struct timespec samples[] = {{0, 0}, {1, 999999999}, {1700000000, 123456789}, {-5, 500}};
    for (const auto& ts : samples) {
        SCOPED_TRACE(ts.tv_sec);
        const CDateTime value = CDateTime::fromTimespec(ts, false);
        EXPECT_FALSE(value.isNull());
        EXPECT_FALSE(value.isUtc());
        const struct timespec back = value.toTimespec();
        EXPECT_EQ(back.tv_sec, ts.tv_sec);
        EXPECT_EQ(back.tv_nsec, ts.tv_nsec);
    }
}

TEST(DateTime, NowIsSet) {
    const CDateTime now = CDateTime::now();
    EXPECT_FALSE(now.isNull());
    EXPECT_TRUE(now.isUtc());
    EXPECT_GT(now.toTimespec().tv_sec, 0);
    EXPECT_FALSE(CDateTime::now(false).isUtc());
}

}  // namespace
