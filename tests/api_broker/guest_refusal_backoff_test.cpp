// The wait of a key the broker keeps refusing: when it starts, how it grows and where it
// stops, what ends it.
#include <gtest/gtest.h>

#include "guest_refusal_backoff.h"

TEST(GuestRefusalBackoff, WaitsGrowFromTheThirdRefusalInARowUpToTheLongest)
{
    guest_refusal_backoff b;
    const qint64 expected[] = {0, 0, 5000, 10000, 20000, 40000, 60000, 60000, 60000};
    qint64 now = 1000000;
    int n = 0;
    for (const qint64 wait : expected) {
        ++n;
        EXPECT_EQ(b.refused("k", now), wait) << "refusal " << n;
        EXPECT_EQ(b.remainingMs("k", now), wait) << "refusal " << n;
        EXPECT_EQ(b.remainingMs("other", now), 0) << "refusal " << n;
        now += wait;
        EXPECT_EQ(b.remainingMs("k", now), 0) << "refusal " << n << ": over once it has passed";
    }
    EXPECT_EQ(b.refusalsInARow("k"), n);
    // A run long enough to overflow a doubling that never stopped.
    for (int i = 0; i < 100; ++i)
        b.refused("k", now);
    EXPECT_EQ(b.remainingMs("k", now), guest_refusal_backoff::kLongestWaitMs);
}

TEST(GuestRefusalBackoff, WhatEndsAWait)
{
    struct Case {
        const char* name;
        qint64 later_ms; // after the third refusal
        bool succeeded;  // a request went through meanwhile
        qint64 remaining;
    };
    const Case cases[] = {
        {"time passing", 1500, false, 3500},
        {"a request that went through", 0, true, 0},
        {"a clock that steps back ends it, never lengthens it", -60000, false, 0},
    };
    for (const Case& c : cases) {
        guest_refusal_backoff b;
        for (int i = 0; i < 3; ++i)
            b.refused("k", 1000000);
        if (c.succeeded)
            b.succeeded("k");
        EXPECT_EQ(b.remainingMs("k", 1000000 + c.later_ms), c.remaining) << c.name;
    }
    guest_refusal_backoff b;
    for (int i = 0; i < 3; ++i)
        b.refused("k", 0);
    b.succeeded("k");
    EXPECT_EQ(b.refused("k", 0), 0) << "after a success the count starts again";
}
