/*
 * Checks the arithmetic of fair share: how the divisors are derived, how usage becomes whole
 * shares, how a record sums its schedds' contributions, and how decay acts on both. Reports go in
 * through the fixture's send with an explicit time, and the test clock moves only by
 * advanceSeconds, so each expected number can be worked out by hand. Results are read from the
 * records or from the log sink.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FairShareFixture.h"
#include "FairShare/FairShare.h"

namespace {

class cmFairShareTest : public FairShareFixture {};

TEST_F(cmFairShareTest, DivisorsFollowProcessorsIntervalAndTotalShares) {
    // 460800 effective CPU seconds over 100 shares give 4608 seconds per share. The old value in
    // the message is the largest double, the same one that stands for a divisor without shares
    // below.
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, kCpuPerShare);
    EXPECT_TRUE(sink.contains("FAIRSHARE: test: cpu_per_share has changed from 1.79769313e+308 seconds to 4608 "
                              "seconds; total_effective_cpu = 460800 seconds."));

    // With no shares to divide by, both divisors become the largest double instead of the result
    // of a division by zero. Even a usage of 1e9 then truncates to 0 shares.
    configure("FAIR_SHARE_TOTAL_SHARES = 0\n");
    cmFairShare::calculateCpuPerShare("test");
    cmFairShare::calculateCnodeSecondsPerShare("test");
    EXPECT_EQ(cmFairShare::cpu_per_share, std::numeric_limits<double>::max());
    EXPECT_EQ(cmFairShare::cnode_seconds_per_share, std::numeric_limits<double>::max());
    cmFairShareHashtable table("usage");
    send(table, "s1", {{"ann", 0, 1e9, 1e9, now()}});
    EXPECT_EQ(record(table, "USER_ann")->usedShares(), 0);
    EXPECT_EQ(record(table, "USER_ann")->usedQzShares(), 0);
}

TEST_F(cmFairShareTest, UsedSharesAreTruncatedAndClamped) {
    struct Case {
        double usage, per_share;
        int shares;
    } cases[] = {
        {3599.9, 1200.0, 2},          // truncation, not rounding
        {0, 1200.0, 0},
        {1e300, 1e-10, 2147483647},   // far beyond 32 bits
        {1e9, std::numeric_limits<double>::max(), 0},
    };
    // 3599.9 / 1200 is 2.9999 and gives 2. 1e300 / 1e-10 overflows a double to infinity, and
    // converting that to int is undefined in C++, so the clamp has to come before the conversion.
    for (const Case& c : cases) EXPECT_EQ(cmFairShare::sharesOf(c.usage, c.per_share), c.shares) << c.usage;
}

TEST_F(cmFairShareTest, RecordsSumTheLatestContributionOfEachSchedd) {
    cmFairShareHashtable table("usage");
    const int64_t t = now();
    send(table, "s1", {{"ann", 0, 100, 1, t}});
    // The pointer is kept through the later reports, which update this record in place.
    cmFairShareData* ann = record(table, "USER_ann");
    ASSERT_NE(ann, nullptr);
    EXPECT_TRUE(sink.contains("Add record for USER_ann into usage for the first time"));
    EXPECT_DOUBLE_EQ(ann->getCpu(), 100);
    EXPECT_EQ(ann->getName(), string("ann"));

    // Both reports carry time t, so nothing decays and the sums are exact. For grp, 9216 / 4608
    // gives 2 shares.
    send(table, "s2", {{"ann", 0, 100, 2, t}, {"grp", 1, 9216, 0, t}});
    EXPECT_DOUBLE_EQ(ann->getCpu(), 200);
    EXPECT_DOUBLE_EQ(ann->getQzu(), 3);
    EXPECT_EQ(record(table, "GROUP_grp")->usedShares(), 2);   // computed at once

    // A report of the same time replaces the schedd's contribution.
    send(table, "s1", {{"ann", 0, 150, 1, t}});
    // 150 + 100: the new report of s1 takes the place of its old 100. Adding it on top would give
    // 350.
    EXPECT_DOUBLE_EQ(ann->getCpu(), 250);
    // An older one changes nothing.
    sink.clear();
    // Ten seconds older than what s1 already reported, so its 5000 must not reach the sum.
    send(table, "s1", {{"ann", 0, 5000, 1, t - 10}});
    EXPECT_TRUE(sink.contains("FAIRSHARE: Newly Received Data is Outdated: USER_ann: Cpu: 5000.000000"));
    EXPECT_DOUBLE_EQ(ann->getCpu(), 250);
    EXPECT_EQ(ann->contributions().count(), 2);
    // The refused report has not moved the time of s1 back; a schedd that never contributed gives
    // 0.
    EXPECT_EQ(table.contributingSchedd("s1"), static_cast<int>(t));
    EXPECT_EQ(table.contributingSchedd("s3"), 0);

    // The contribution table holds a reference: the sender's table is gone.
    EXPECT_DOUBLE_EQ(ann->contributions().do_find("s1")->getCpu(), 150);
    EXPECT_EQ(ann->contributions().do_find("s1")->display_ref(), 1);
}

TEST_F(cmFairShareTest, UsedSharesOfARecordAreRefreshedWhenRead) {
    cmFairShareHashtable table("usage");
    send(table, "s1", {{"ann", 0, 3 * kCpuPerShare + 1, 2 * kCpuPerShare, now()}});
    // Starts at a value that is no count of shares, to show that the call sets it. For USER_bob,
    // who has no record, it must be reset to 0 too.
    int qz = -1;
    EXPECT_EQ(table.get_used_shares("USER_ann", qz), 3);
    EXPECT_EQ(qz, 2);
    EXPECT_EQ(table.get_used_shares("USER_bob", qz), 0);
    EXPECT_EQ(qz, 0);

    // 3 shares fall to about 1.1 and are cut to 1; 2 Quazel shares fall to about 0.74 and are cut
    // to 0.
    advanceSeconds(kTimeConstant);   // e^-1 of the usage is left
    EXPECT_EQ(table.get_used_shares("USER_ann", qz), 1);
    EXPECT_EQ(qz, 0);
    EXPECT_EQ(record(table, "USER_ann")->getTimeStamp(), now());
}

TEST_F(cmFairShareTest, UpdateAllDecaysRecordsAndContributionsAlike) {
    cmFairShareHashtable table("usage");
    const int64_t t = now();
    send(table, "s1", {{"ann", 0, 3 * kCpuPerShare, 0, t}});
    // This report is already one time constant old, so its 1000 counts as about 367.9 when added
    // to a record at time t. The sum of about 14191.9 is 3 shares.
    send(table, "s2", {{"ann", 0, 1000, 50, t - kTimeConstant}});
    cmFairShareData* ann = record(table, "USER_ann");
    const double expected_start = 3 * kCpuPerShare + 1000 * std::exp(-1.0);
    EXPECT_NEAR(ann->getCpu(), expected_start, 1e-6);
    EXPECT_EQ(ann->usedShares(), 3);

    advanceSeconds(2 * kTimeConstant);
    // Cleared so that the lines found below can only come from the update.
    sink.clear();
    table.update_ALL("void cm::reconfig()");
    EXPECT_TRUE(sink.contains("FAIRSHARE: void cm::reconfig(): Update all records in usage"));
    const double decayed = expected_start * std::exp(-2.0);
    EXPECT_NEAR(ann->getCpu(), decayed, 1e-6);
    EXPECT_EQ(ann->getTimeStamp(), now());
    // The counts are recomputed at their next reading, not by the decay.
    EXPECT_TRUE(sink.contains("FAIRSHARE: void cm::reconfig(): USER_ann: Cpu: "));
    EXPECT_TRUE(sink.contains("used_shares: 3"));
    EXPECT_EQ(ann->usedShares(), 3);
    for (const char* schedd : {"s1", "s2"}) EXPECT_EQ(ann->contributions().do_find(schedd)->getTimeStamp(), now());

    // The sum still equals its contributions: replacing s2's contribution
    // takes out exactly what was decayed in.
    send(table, "s2", {{"ann", 0, 0, 0, now()}});
    // Only the share of s1 is left, 13824 * e^-2 or about 1871 seconds, which is less than one
    // share of 4608.
    EXPECT_NEAR(ann->getCpu(), 3 * kCpuPerShare * std::exp(-2.0), 1e-6);
    EXPECT_NEAR(ann->getQzu(), 0, 1e-9);
    int qz = 0;
    EXPECT_EQ(table.get_used_shares("USER_ann", qz), 0);
}

TEST_F(cmFairShareTest, DecayFollowsTheIntervalAndLeavesAnUnsetIntervalAlone) {
    // 28800 seconds is a third of the 24 hour interval and leaves e^-1 of the usage. A negative
    // age, as after a clock set back, gives 1 so that usage never grows, and an interval of 0
    // switches decay off.
    EXPECT_DOUBLE_EQ(FairShare::decayFactor(28800, 24), std::exp(-1.0));
    EXPECT_DOUBLE_EQ(FairShare::decayFactor(0, 24), 1.0);
    EXPECT_DOUBLE_EQ(FairShare::decayFactor(-5, 24), 1.0);
    EXPECT_DOUBLE_EQ(FairShare::decayFactor(28800, 0), 1.0);
    EXPECT_EQ(FairShare::formKey("ann", 0), string("USER_ann"));
    EXPECT_EQ(FairShare::formKey("grp", 1), string("GROUP_grp"));
}

}  // namespace
