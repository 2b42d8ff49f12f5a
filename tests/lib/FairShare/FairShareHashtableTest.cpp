#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include "FairShare/FairShareHashtable.h"

namespace {

class FairShareHashtableTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_FAIRSHARE | D_LOCKING | D_REFCOUNT);
    }
};

TEST_F(FairShareHashtableTest, ClearReleasesEveryRecordUnderTheWriteLock) {
    FairShareHashtable table("usage");
    EXPECT_TRUE(sink.contains("FAIRSHARE: FairShareHashtable usage has been created."));
    auto* kept = new FairShareData("alice", "user alice");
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
    table->do_insert(fresh, "again");
    EXPECT_EQ(fresh->display_ref(), 1);
    sink.clear();
    delete table;
    EXPECT_TRUE(sink.contains("-REF(FAIRSHARE): new bob: count decremented to 0, label usage Destructor."));
    EXPECT_TRUE(sink.contains("FAIRSHARE: new bob: Destructor called."));
}

}  // namespace
