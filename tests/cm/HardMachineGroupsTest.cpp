#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineGroup.h"
#include "scheduling/Hard.h"
#include "config/CvConfig.h"
#include "support/LogCapture.h"

namespace {

// Machines told apart by one dynamic attribute, their kind (the most tasks
// a machine runs), filed by the backfill scheduler into the daemon's table.
class HardMachineGroupsTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_ALWAYS | D_CM | D_LOCKING | 0x20000000000ULL);
        CvConfig::clear_configuration();
        daemon = new cm;
        hard = new Hard;
        daemon->the_scheduler = hard;   // the daemon deletes it
    }
    void TearDown() override {
        for (cmMachine* m : machines) m->rel_ref("test");
        delete daemon;
        CvConfig::clear_configuration();
        LogCaptureTest::TearDown();
    }

    cmMachine* machine(const std::string& name, int kind) {
        auto* m = new cmMachine;
        m->get_ref("test");
        m->init_default();
        m->name = name.c_str();
        m->set_startd_state("Idle");
        auto* policy = new RunPolicy;
        policy->classes.push_back({"batch", 0, 2, 0});
        policy->max_tasks_per_machine = kind;
        m->resources().setRunPolicy(policy);
        machines.push_back(m);
        return m;
    }
    static void changeKind(cmMachine* m, int kind) { m->getRunPolicy()->max_tasks_per_machine = kind; }

    // The groups of the table, each with its members' count.
    std::vector<cmMachineGroup*> table() {
        std::vector<cmMachineGroup*> groups;
        for (auto it = daemon->globalMachineGroupPath.begin(); it != daemon->globalMachineGroupPath.end(); ++it)
            groups.push_back(*it);
        return groups;
    }
    bool inTable(cmMachineGroup* g) {
        cmMachineGroup** found = daemon->globalMachineGroupPath.find(g->getIndex());
        return found && *found == g;
    }
    // A group's reference, so that the test may look at it after it left
    // the table (given back by the caller).
    static cmMachineGroup* held(cmMachineGroup* g) {
        g->get_ref("test");
        return g;
    }

    cm* daemon = nullptr;
    Hard* hard = nullptr;
    std::vector<cmMachine*> machines;
};

TEST_F(HardMachineGroupsTest, AFirstReportLooksAtEveryGroupAndMakesOneWhenNoneFits) {
    cmMachine* a = machine("a", 1);
    cmMachine* b = machine("b", 2);
    cmMachine* c = machine("c", 3);
    hard->groupMachine(a);
    hard->groupMachine(b);
    sink.clear();
    hard->groupMachine(c);
    for (cmMachine* other : {a, b}) {
        const std::string asked =
            "can [\"c\":S] be grouped into [\"" + std::string(other->getMachineGroup()->getName().data());
        EXPECT_TRUE(sink.contains(asked.c_str())) << asked;
    }
    EXPECT_TRUE(sink.contains("grouping machine c entered"));
    EXPECT_TRUE(sink.contains("grouping machine c exiting."));
    ASSERT_EQ(table().size(), 3u);
    for (cmMachine* m : {a, b, c}) {
        ASSERT_NE(m->getMachineGroup(), nullptr);
        EXPECT_TRUE(inTable(m->getMachineGroup()));
        EXPECT_EQ(m->getMachineGroup()->getCount(), 1);
        EXPECT_FALSE(m->getMachineGroup()->isPending(m));
        EXPECT_EQ(m->p_rlSummary, nullptr) << "the summaries built for the comparisons are freed";
    }

    // A machine of a known kind joins that group.
    cmMachine* d = machine("d", 2);
    hard->groupMachine(d);
    EXPECT_EQ(d->getMachineGroup(), b->getMachineGroup());
    EXPECT_EQ(b->getMachineGroup()->getCount(), 2);
    EXPECT_EQ(table().size(), 3u);
}

TEST_F(HardMachineGroupsTest, AnUnchangedMachineOnlyLeavesPendingWithoutTheTableLock) {
    cmMachine* a = machine("a", 1);
    hard->groupMachine(a);
    cmMachineGroup* g = a->getMachineGroup();
    g->setPending(a);
    sink.clear();
    hard->groupMachine(a);
    EXPECT_EQ(a->getMachineGroup(), g);
    EXPECT_FALSE(g->isPending(a));
    EXPECT_TRUE(sink.contains("Requesting lock for machine group")) << "its group is looked at";
    EXPECT_FALSE(sink.contains("globalMachineGroupPath_lock")) << sink.text();
}

// A changed machine that matches no other group: when it was the last
// member its old group is taken again under the same index, otherwise a
// new group is made and the old one keeps its other members.
TEST_F(HardMachineGroupsTest, AChangedMachineThatFitsNoGroupReusesItsEmptiedGroupOrStartsOne) {
    cmMachine* a = machine("a", 1);
    hard->groupMachine(a);
    cmMachineGroup* first = a->getMachineGroup();
    const int index = first->getIndex();
    changeKind(a, 5);
    sink.clear();
    hard->groupMachine(a);
    EXPECT_EQ(a->getMachineGroup(), first) << "the same object";
    EXPECT_EQ(first->getIndex(), index);
    EXPECT_TRUE(inTable(first));
    EXPECT_EQ(table().size(), 1u);
    EXPECT_EQ(first->get_max_tasks_per_machine(), 5) << "named anew from its new first member";
    EXPECT_FALSE(sink.contains("destroy cmMachineGroup"));

    cmMachine* b = machine("b", 5);
    hard->groupMachine(b);
    ASSERT_EQ(b->getMachineGroup(), first);
    changeKind(b, 7);
    hard->groupMachine(b);
    ASSERT_NE(b->getMachineGroup(), nullptr);
    EXPECT_NE(b->getMachineGroup(), first);
    EXPECT_NE(b->getMachineGroup()->getIndex(), index);
    EXPECT_EQ(first->getCount(), 1);
    EXPECT_EQ(table().size(), 2u);
    EXPECT_TRUE(inTable(first));
    EXPECT_TRUE(inTable(b->getMachineGroup()));
}

TEST_F(HardMachineGroupsTest, AGroupEmptiedWhileItsMachineJoinsAnotherIsRemovedAndDestroyed) {
    cmMachine* a = machine("a", 1);
    cmMachine* b = machine("b", 2);
    hard->groupMachine(a);
    hard->groupMachine(b);
    cmMachineGroup* old = held(a->getMachineGroup());
    const std::string old_name = old->getName().data();
    changeKind(a, 2);
    hard->groupMachine(a);
    EXPECT_EQ(a->getMachineGroup(), b->getMachineGroup());
    EXPECT_EQ(b->getMachineGroup()->getCount(), 2);
    EXPECT_FALSE(inTable(old)) << "removed from the table";
    EXPECT_EQ(table().size(), 1u);
    EXPECT_EQ(old->display_ref(), 1) << "only the test's reference is left";
    EXPECT_FALSE(sink.contains(("destroy cmMachineGroup " + old_name).c_str()));
    old->rel_ref("test");
    EXPECT_TRUE(sink.contains(("destroy cmMachineGroup " + old_name).c_str()));
}

// Two machines of a new kind reported at once by two threads: the second
// finds the first's new group under the table's write lock and joins it.
// Many rounds, each of a kind of its own, so that the two threads meet in
// every step of the filing.
TEST_F(HardMachineGroupsTest, TwoMachinesOfANewKindGroupedAtOnceEndInOneGroup) {
    printer.setFlags(D_ALWAYS);
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        cmMachine* pair[2] = {machine("x" + std::to_string(round), 100 + round),
                              machine("y" + std::to_string(round), 100 + round)};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (cmMachine* m : pair)
            threads.emplace_back([&, m] {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                hard->groupMachine(m);
            });
        for (std::thread& t : threads) t.join();
        ASSERT_NE(pair[0]->getMachineGroup(), nullptr);
        ASSERT_EQ(pair[0]->getMachineGroup(), pair[1]->getMachineGroup());
        EXPECT_EQ(pair[0]->getMachineGroup()->getCount(), 2);
        ASSERT_EQ(table().size(), static_cast<size_t>(round + 1));
    }
}

}  // namespace
