/*
 * Queries a fair-share table filled by two schedds: all records, chosen names, and the schedds
 * that contributed. Usage is set in whole multiples of kCpuPerShare, so the expected shares can be
 * read off SetUp, and any decay at all drops a count by one. The last test also follows the
 * reference counts of the machines handed back.
 */
#include <gtest/gtest.h>

#include "FairShareFixture.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "daemon/cm.h"
#include "machines/cmMachine.h"

namespace {

class cmFairShareQueryTest : public FairShareFixture {
protected:
    void SetUp() override {
        FairShareFixture::SetUp();
        // In shares this is ann 3 and 2 Quazel, grp 1, and zed 5 from the other schedd.
        send(table, "s1", {{"ann", 0, 3 * kCpuPerShare, 2 * kCpuPerShare, now()}, {"grp", 1, kCpuPerShare, 0, now()}});
        send(table, "s2", {{"zed", 0, 5 * kCpuPerShare, 0, now()}});
    }

    // The query fills parallel vectors: entry i of each one belongs to the same row.
    struct Rows {
        Vector<string> names;
        Vector<int> types, allocated, used, qz_used;
    };
    struct Row {
        std::string name;
        int type, allocated, used, qz_used;
        // The defaulted comparison lets EXPECT_EQ compare whole vectors of rows.
        bool operator==(const Row&) const = default;
    };
    // Indexes every vector by the number of names, so the query must have filled all five to the
    // same length.
    static std::vector<Row> rowsOf(Rows& r) {
        std::vector<Row> rows;
        for (int i = 0; i < r.names.size(); ++i)
            rows.push_back({r.names[i].data(), r.types[i], r.allocated[i], r.used[i], r.qz_used[i]});
        return rows;
    }

    cmFairShareHashtable table{"globalCMFairShareHashtable"};
};

TEST_F(cmFairShareQueryTest, AllRecordsGiveOneRowEachWithTheirStanzasShares) {
    Rows r;
    // One second of decay puts 3 shares just below 3, and truncation makes that 2. In the same way
    // ann's Quazel shares go from 2 to 1, grp from 1 to 0 and zed from 5 to 4.
    advanceSeconds(1);
    EXPECT_EQ(table.getQueryData(r.names, r.types, r.allocated, r.used, r.qz_used), 3);
    std::vector<Row> rows = rowsOf(r);
    // Sorted by name so that the test does not depend on the table's order of iteration.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    EXPECT_EQ(rows, (std::vector<Row>{{"ann", 0, 10, 2, 1}, {"grp", 1, 20, 0, 0}, {"zed", 0, 3, 4, 0}}));
    EXPECT_TRUE(sink.contains("FAIRSHARE: cmFairShareHashtable::getQueryData: USER_ann: total_shares: 10, "
                              "used_shares: 2, used_qz_shares: 1"));
    // The rows were refreshed: the records carry the query's time.
    EXPECT_EQ(table.do_find("USER_ann")->getTimeStamp(), now());
}

TEST_F(cmFairShareQueryTest, NamedUsersAndGroupsComeInTheOrderAskedAndCreateNoRecords) {
    Rows r;
    Vector<string> users, groups;
    for (const char* u : {"zed", "nobody", "ann", "zed"}) users.insert(string(u));
    groups.insert(string("grp"));
    groups.insert(string("ann"));
    // Four users, then two groups, make six rows; the repeated zed is not merged. The clock has
    // not moved, so the shares are undecayed. Group ann shows no usage although user ann has some,
    // because the type is part of the record's key.
    EXPECT_EQ(table.getQueryData(users, groups, r.names, r.types, r.allocated, r.used, r.qz_used), 6);
    EXPECT_EQ(rowsOf(r), (std::vector<Row>{{"zed", 0, 3, 5, 0},
                                           {"nobody", 0, 3, 0, 0},
                                           {"ann", 0, 10, 3, 2},
                                           {"zed", 0, 3, 5, 0},
                                           {"grp", 1, 20, 1, 0},
                                           {"ann", 1, 0, 0, 0}}));
    // Asking is not submitting: no user or group record appeared.
    for (const char* u : {"zed", "nobody", "ann"}) EXPECT_EQ(cm::userpath.find_r(const_cast<char*>(u)), nullptr) << u;
    for (const char* g : {"grp", "ann"}) EXPECT_EQ(cm::grouppath.find_r(const_cast<char*>(g)), nullptr) << g;
}

TEST_F(cmFairShareQueryTest, ContributingScheddsAreSplitIntoUpAndDown) {
    cm daemon;
    // Each with a reference for the test.
    auto* up = dynamic_cast<cmMachine*>(Machine::get_machine("s1"));
    auto* down = dynamic_cast<cmMachine*>(Machine::get_machine("s2"));
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    up->schedd_state = 0;
    down->schedd_state = cmMachine::SCHEDD_STATE_DOWN;
    // This schedd contributes usage but no machine was made for it, so it must appear in neither
    // list and only cause the warning.
    send(table, "gone", {{"ann", 0, 1, 0, now()}});
    // Taken before the query, so that the reference added by checkSchedds can be measured.
    const int refs = up->display_ref();

    Vector<cmMachine*> ups;
    Vector<string> downs;
    ups.insert(down);   // emptied first
    EXPECT_EQ(table.checkSchedds(ups, downs), 1);
    ASSERT_EQ(ups.size(), 1);
    EXPECT_EQ(ups[0], up);
    ASSERT_EQ(downs.size(), 1);
    EXPECT_EQ(downs[0], string("s2"));
    EXPECT_TRUE(sink.contains("Schedd Machine s1 is up."));
    EXPECT_TRUE(sink.contains("Schedd Machine s2 is down."));
    EXPECT_TRUE(sink.contains("FAIRSHARE_WARNING: int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, "
                              "Vector<string>&): Can't find cmMachine for gone"));
    // The up machine comes with a reference for the caller.
    EXPECT_EQ(up->display_ref(), refs + 1);
    // Gives back the reference that came with the list; the two releases below are for the
    // get_machine calls.
    up->rel_ref("test");
    // get_machine's references.
    up->rel_ref("test");
    down->rel_ref("test");
}

}  // namespace
