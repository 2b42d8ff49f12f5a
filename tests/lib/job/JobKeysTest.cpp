#include <gtest/gtest.h>

#include <set>

#include "job/JobKeys.h"

namespace {

Step* const stepA = reinterpret_cast<Step*>(0x1000);
Step* const stepB = reinterpret_cast<Step*>(0x2000);

TEST(JobKeysTest, KeysAreHandedOutRoundRobinAndNeverTwice) {
    JobKeys pool(100, 4);
    std::set<int> keys;
    for (int i = 0; i < 4; ++i) keys.insert(pool.createJobKey());
    EXPECT_EQ(keys, (std::set<int>{100, 101, 102, 103}));
    EXPECT_EQ(pool.createJobKey(), -1);          // all in use

    pool.returnJobKey(stepA, 101);
    EXPECT_FALSE(pool.inUse(101));
    EXPECT_EQ(pool.createJobKey(), 101);         // the only free one, wrapping round

    pool.returnJobKey(stepA, 100);
    pool.returnJobKey(stepA, 103);
    EXPECT_EQ(pool.createJobKey(), 103);         // the one after the last handed out
}

TEST(JobKeysTest, DuplicateKeyStaysInUseUntilEveryHolderReturnsIt) {
    JobKeys pool(0, 16);
    pool.recordJobKey(stepA, 5);
    pool.recordJobKey(stepB, 5);
    EXPECT_EQ(pool.duplicateCount(), 1);

    pool.returnJobKey(stepA, 5);                 // the first holder gives it back
    EXPECT_TRUE(pool.inUse(5));
    EXPECT_EQ(pool.duplicateCount(), 0);
    pool.returnJobKey(stepB, 5);
    EXPECT_FALSE(pool.inUse(5));
    EXPECT_EQ(pool.createJobKey(), 0);           // 5 is free, the scan starts at 0
}

TEST(JobKeysTest, KeysOutsideTheRangeAreIgnored) {
    JobKeys pool(10, 4);
    pool.recordJobKey(stepA, 9);
    pool.recordJobKey(stepA, 14);
    pool.recordJobKey(stepA, 4000000000u);
    EXPECT_FALSE(pool.inUse(9));
    EXPECT_FALSE(pool.inUse(14));
    pool.returnJobKey(stepA, 4000000000u);

    JobKeys unset;
    EXPECT_EQ(unset.createJobKey(), -1);
}

// Records left at destruction are freed with the pool (the sanitizer build
// reports them otherwise).
TEST(JobKeysTest, DestructionFreesRemainingDuplicates) {
    auto* pool = new JobKeys(0, 8);
    pool->recordJobKey(stepA, 3);
    pool->recordJobKey(stepB, 3);
    pool->recordJobKey(stepB, 3);
    EXPECT_EQ(pool->duplicateCount(), 1);
    delete pool;
}

}  // namespace
