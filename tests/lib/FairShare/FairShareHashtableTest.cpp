/*
 * Checks how a fair share table owns its reference-counted records and how the usage in those
 * records fades over time. Ownership and locking are observed from outside, through reference
 * counts, the lock value and the captured log text, so rewording a log message breaks these tests.
 * The decay tests add a configured interval and pick timestamps that lie whole time constants
 * apart, which makes each expected value a plain power of e.
 */
#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <cmath>

#include "FairShare/FairShare.h"
#include "FairShare/FairShareHashtable.h"
#include "config/CvConfig.h"

namespace {

class FairShareHashtableTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Set before a test builds its table, because the first test already expects the creation
        // message in the sink.
        printer.setFlags(D_FAIRSHARE | D_LOCKING | D_REFCOUNT);
    }
};

TEST_F(FairShareHashtableTest, ClearReleasesEveryRecordUnderTheWriteLock) {
    FairShareHashtable table("usage");
    EXPECT_TRUE(sink.contains("FAIRSHARE: FairShareHashtable usage has been created."));
    auto* kept = new FairShareData("alice", "user alice");
    // This extra reference keeps the record alive through clear, so its count can be read
    // afterwards: 1 from here plus 1 from the table gives 2, and clear takes it back to 1. The
    // staff record has only the table's reference and is destroyed.
    kept->get_ref("test");
    table.lock("filling");
    table.do_insert(kept, "insert");
    table.do_insert(new FairShareData("staff", "group staff"), "insert");
    table.unlock("filling");
    EXPECT_EQ(table.count(), 2);
    EXPECT_EQ(kept->display_ref(), 2);
    sink.clear();

    table.clear("reset order");
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(table.do_find("alice"), nullptr);
    EXPECT_TRUE(sink.contains("FAIRSHARE: reset order: Attempting to lock FairShareHashtable usage for write"));
    EXPECT_TRUE(sink.contains("FAIRSHARE: reset order: Releasing lock on FairShareHashtable usage"));
    EXPECT_TRUE(sink.contains("-REF(FAIRSHARE): user alice: count decremented to 1, label reset order."));
    EXPECT_TRUE(sink.contains("FAIRSHARE: group staff: Destructor called."));
    EXPECT_FALSE(sink.contains("FAIRSHARE: user alice: Destructor called."));
    EXPECT_EQ(kept->display_ref(), 1);
    EXPECT_EQ(table.lockValue(), 1);
    kept->rel_ref("test");
}

TEST_F(FairShareHashtableTest, ClearWithoutLabelNamesItself) {
    FairShareHashtable table("usage");
    sink.clear();
    table.clear(nullptr);
    // With a null label the log shows the full signature of clear, so a change to that signature
    // changes this text.
    EXPECT_TRUE(sink.contains(
        "FAIRSHARE: void FairShareHashtable::clear(const char*): Attempting to lock FairShareHashtable usage for write"));
}

TEST_F(FairShareHashtableTest, ReplacedRecordIsReleasedAndDestructorClears) {
    auto* table = new FairShareHashtable("usage");
    table->do_insert(new FairShareData("bob", "old bob"), "insert");
    auto* fresh = new FairShareData("bob", "new bob");
    table->do_insert(fresh, "insert");
    EXPECT_TRUE(sink.contains("FAIRSHARE: old bob: Destructor called."));
    EXPECT_EQ(table->count(), 1);
    EXPECT_EQ(table->do_find("bob"), fresh);
    // Inserting the record the table already holds must leave its count at 1; it must not be
    // destroyed as a replaced one.
    table->do_insert(fresh, "again");
    EXPECT_EQ(fresh->display_ref(), 1);
    sink.clear();
    delete table;
    EXPECT_TRUE(sink.contains("-REF(FAIRSHARE): new bob: count decremented to 0, label usage Destructor."));
    EXPECT_TRUE(sink.contains("FAIRSHARE: new bob: Destructor called."));
}

// A one-hour interval: usage fades with a time constant of 1200 seconds.
class FairShareDecayTest : public FairShareHashtableTest {
protected:
    void SetUp() override {
        FairShareHashtableTest::SetUp();
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text("FAIR_SHARE_INTERVAL = 1\n", "test", errors), 1);
    }
    void TearDown() override {
        // The configuration is reached through static calls, so it is cleared here to keep the
        // interval out of later tests.
        CvConfig::clear_configuration();
        FairShareHashtableTest::TearDown();
    }
};

TEST_F(FairShareDecayTest, SumsAndDifferencesMeetAtTheLaterTime) {
    FairShareData sum("ann", 100, 1000, 0, 0, 10);
    const FairShareData later("ann", 50, 2200, 0, 0, 0);
    // The 1200 seconds from 1000 to 2200 are one time constant: 100 fades to about 36.79, and
    // adding 50 gives 86.79.
    sum.plus(later);
    EXPECT_EQ(sum.getTimeStamp(), 2200);
    EXPECT_DOUBLE_EQ(sum.getCpu(), 100 * std::exp(-1.0) + 50);
    EXPECT_DOUBLE_EQ(sum.getQzu(), 10 * std::exp(-1.0));
    EXPECT_EQ(later.getTimeStamp(), 2200);   // the contribution stays as it was

    const FairShareData older("ann", 50, 1000, 0, 0, 20);
    // The subtracted record is faded to 2200 first: cpu loses about 18.39 and ends near 68.39,
    // while 3.68 - 7.36 for qzu would be negative and is held at 0.
    sum.minus(older);
    EXPECT_EQ(sum.getTimeStamp(), 2200);
    EXPECT_NEAR(sum.getCpu(), 50 * std::exp(-1.0) + 50, 1e-9);
    EXPECT_EQ(sum.getQzu(), 0);   // not below 0

    sum.update(1500);   // the past changes nothing
    EXPECT_EQ(sum.getTimeStamp(), 2200);
}

TEST_F(FairShareDecayTest, UpdateAllDecaysEveryRecordUnderItsLock) {
    FairShareHashtable table("usage");
    table.lock("test");
    table.do_insert(new FairShareData("ann", 100, 1000, 0, 0, 0), "test");
    // An explicit key replaces the derived one: this record is found as schedd1, the one above as
    // USER_ann.
    table.do_insert("schedd1", new FairShareData("grp", 100, 2200, 1, 0, 0), "test");
    table.unlock("test");
    ASSERT_NE(table.do_find("schedd1"), nullptr);
    sink.clear();
    // At 3400 the first record is 2400 seconds old and keeps exp(-2) of its usage, the second 1200
    // seconds and keeps exp(-1).
    table.update_all("reconfig", 3400);
    EXPECT_DOUBLE_EQ(table.do_find("USER_ann")->getCpu(), 100 * std::exp(-2.0));
    EXPECT_DOUBLE_EQ(table.do_find("schedd1")->getCpu(), 100 * std::exp(-1.0));
    EXPECT_EQ(table.do_find("schedd1")->getTimeStamp(), 3400);
    EXPECT_EQ(sink.count("FAIRSHARE: reconfig: Attempting to lock FairShareData USER_ann for write"), 1);
    EXPECT_EQ(table.lockValue(), 1);
}

}  // namespace
