// The backfill cycle's set-up: the time line back to the present, the
// inventories counted from the machines, queue positions, the longest
// wall-clock limit and the cycle's time limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HoldAndDeferFixture.h"
#include "config/CvMCluster.h"
#include "machines/cmIsland.h"
#include "records/RunClassRec.h"
#include "scheduling/Hard.h"
#include "util/VirtualSpaces.h"

namespace {

class CycleSetupTest : public HoldAndDeferFixture {
protected:
    CycleSetupTest() { scheduler_kind = "BACKFILL"; }
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
    }
    void TearDown() override {
        CvMCluster::clearClusters();
        HoldAndDeferFixture::TearDown();
    }
    // The set-up as the cycle makes it: under the server path and Queues.
    void setUpCycle() {
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->lockQueues("test");
        now = clock.now().tv_sec;
        hard->initializeResources(now, hard->machines_avail, hard->dstg_machines_avail, hard->num_domains, false,
                                  nullptr);
        daemon->unlockQueues("test");
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }
    static RunClassRec* runClass(cmMachine* m, const char* cls) { return m->runclasstree.at(cls).get(); }

    Hard* hard = nullptr;
    time_t now = 0;
};

// What a machine's counts are now and at V0, and what the inventory makes
// of them.
struct InventoryCase {
    const char* what;
    int tasks_now;        // tasks running now on the machine (3 initiators)
    int tasks_v0;         // ... at V0
    int steps_now;        // steps running now
    int steps_v0;         // ... at V0
    int class_now;        // the class's tasks on the machine now (3 allowed)
    int class_v0;         // ... at V0
    int machines_avail;   // machines with a free initiator now
    int idle_now, idle_v0;
    int node_now, node_v0;
    int init_now, init_v0;
};

class InventoryTest : public CycleSetupTest, public ::testing::WithParamInterface<InventoryCase> {};

TEST_P(InventoryTest, countsTheMachineNowAndAtV0) {
    const InventoryCase& c = GetParam();
    cmMachine* m = addMachine({"m0", "S:3:0 C:batch:3:0:0"});
    // A first reset leaves V0 as the only space; the machine's planned
    // work is then written as a booking of this cycle would.
    setUpCycle();
    m->tasks_running.setReal(c.tasks_now, -1);
    m->tasks_running.increaseVirtual(c.tasks_v0, 0, 0);
    m->steps_running.setReal(c.steps_now, -1);
    m->steps_running.increaseVirtual(c.steps_v0, 0, 0);
    RunClassRec* rc = runClass(m, "batch");
    rc->_count.setReal(c.class_now, -1);
    rc->_count.increaseVirtual(c.class_v0, 0, 0);
    // The real values with what V0 plans on top.
    m->tasks_running.increaseVirtual(c.tasks_now, 0, 0);
    m->steps_running.increaseVirtual(c.steps_now, 0, 0);
    rc->_count.increaseVirtual(c.class_now, 0, 0);

    sink.clear();
    setUpCycle();
    ClassRec* batch = classRecord("batch");
    EXPECT_EQ(hard->machines_avail, c.machines_avail) << c.what;
    EXPECT_EQ(hard->num_idle_machines_avail.getReal(), c.idle_now) << c.what;
    EXPECT_EQ(hard->num_idle_machines_avail.getVirtual(0), c.idle_v0) << c.what;
    EXPECT_EQ(batch->num_node_avail.getReal(), c.node_now) << c.what;
    EXPECT_EQ(batch->num_node_avail.getVirtual(0), c.node_v0) << c.what;
    EXPECT_EQ(batch->num_init_avail.getReal(), c.init_now) << c.what;
    EXPECT_EQ(batch->num_init_avail.getVirtual(0), c.init_v0) << c.what;
    EXPECT_TRUE(sink.contains("Machine m0 with index number")) << c.what;
    EXPECT_TRUE(sink.contains("CV: Resource inventory completed")) << c.what;
    const std::string free_line = "# of machines that have free initiators: " + std::to_string(c.machines_avail);
    EXPECT_TRUE(sink.contains(free_line.c_str())) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InventoryTest,
    ::testing::Values(
        InventoryCase{"an empty machine", 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 3, 3},
        InventoryCase{"idle now, planned at V0", 0, 2, 0, 1, 0, 2, 1, 1, 0, 1, 1, 3, 1},
        InventoryCase{"one task running of three", 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 2, 2},
        InventoryCase{"no initiator free now", 3, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0},
        InventoryCase{"no room for the class now", 1, 0, 1, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0},
        InventoryCase{"room now, none at V0", 0, 3, 0, 1, 0, 3, 1, 1, 0, 1, 0, 3, 0}),
    [](const ::testing::TestParamInfo<InventoryCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(CycleSetupTest, resetsTheTimeLineToTheClockWithTheSentinelSlot) {
    VirtualSpaces& vs = virtual_spaces();
    vs.initialize();
    vs.setNumberVirtualSpaces(4);
    for (int v = 0; v < 4; ++v) vs.setTimeAtVirtualSpace(v, 1000 + v);
    vs.setCurrentVirtualSpace(2);
    vs.setLastInterferingVirtualSpace(3);
    clock.advance(50);
    setUpCycle();
    EXPECT_EQ(now, clock.now().tv_sec);
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 1);
    EXPECT_EQ(vs.getCurrentVirtualSpace(), 0);
    EXPECT_EQ(vs.getLastInterferingVirtualSpace(), 0);
    EXPECT_EQ(vs.getTimeAtVirtualSpace(0), now);
    // The first space the cycle adds takes V1's slot, which holds the
    // far-future sentinel until then.
    EXPECT_EQ(vs.vsMap(1), 1);
    EXPECT_EQ(vs.systemTimeAtVirtualSpace[1], 0x7fffffff);
    const int added = hard->addVirtualSpace(now + 100);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(vs.getTimeAtVirtualSpace(1), now + 100);
}

TEST_F(CycleSetupTest, islandsCountTheirIdleMachines) {
    cmMachine* a = addMachine({"m0", "S:3:0 C:batch:3:0:0"});
    cmMachine* b = addMachine({"m1", "S:3:0 C:batch:3:0:0"});
    // The daemon's island list owns the island.
    auto* island = new cmIsland(string("i0"));
    daemon->island_list.push_back(island);
    cmIsland& isle = *island;
    a->cm_island = island;
    b->cm_island = island;
    isle._num_idle_machines_avail.setReal(7, 0);
    setUpCycle();
    b->steps_running.increaseVirtual(1, 0, 0);
    setUpCycle();
    EXPECT_EQ(isle._num_idle_machines_avail.getReal(), 2);
    EXPECT_EQ(isle._num_idle_machines_avail.getVirtual(0), 1);
    a->cm_island = nullptr;
    b->cm_island = nullptr;
}

TEST_F(CycleSetupTest, theScaleAcrossMainTakesNoMachineInventory) {
    addMachine({"m0", "S:3:0 C:batch:3:0:0"});
    ClassRec* batch = classRecord("batch");
    ClassRec* small = classRecord("small");
    batch->max_total_tasks = -1;
    batch->cur_total_tasks.setReal(4, -1);
    small->max_total_tasks = 10;
    small->cur_total_tasks.setReal(3, -1);
    batch->total_top_dogs = 2;
    hard->dstg_machines_avail = 5;
    ConfigErrors errors;
    ASSERT_TRUE(CvConfig::read_config_text("cluster east {\n LOCAL = true\n MAIN_SCALE_ACROSS_CLUSTER = true\n}\n",
                                           "sa", errors))
        << errors.text().data();
    ASSERT_TRUE(CvConfig::this_cluster->isScaleAcrossMain());
    sink.clear();
    setUpCycle();
    EXPECT_EQ(hard->machines_avail, 0);
    EXPECT_EQ(hard->dstg_machines_avail, 5);
    EXPECT_EQ(batch->num_init_avail.getReal(), 0x7fffffff - 4);
    EXPECT_EQ(small->num_init_avail.getReal(), 7);
    EXPECT_EQ(small->num_init_avail.getVirtual(0), 7);
    EXPECT_EQ(batch->total_top_dogs, 0);
    EXPECT_EQ(batch->can_backfill, 1);
    EXPECT_FALSE(sink.contains("Machine m0 with index number"));
    EXPECT_FALSE(sink.contains("CV: Resource inventory completed"));
}

TEST_F(CycleSetupTest, theLongestWallClockLimitCoversBothQueues) {
    setUpCycle();
    EXPECT_EQ(daemon->longest_wall_clock_limit, 0);
    cmStep* small = addStep({"s.1"});
    small->stepVars().wallClockLimit.set(300, 300);
    cmStep* big = addStep({"s.2"});
    big->stepVars().wallClockLimit.set(900, 900);
    setUpCycle();
    EXPECT_EQ(daemon->longest_wall_clock_limit, big->expectedWallClockRemaining());
    EXPECT_EQ(hard->computeLongestWallClockLimit(daemon->systempreemptedpath), 0);
    EXPECT_EQ(hard->computeLongestWallClockLimit(daemon->globalwaitpath), big->expectedWallClockRemaining());
}

TEST_F(CycleSetupTest, queuePositionsNumberThePreemptedStepsFirst) {
    cmStep* a = addStep({"w.1"});
    cmStep* b = addStep({"w.2"});
    cmStep* p = addStep({"p.1"});
    daemon->globalwaitpath.dequeue(p);
    daemon->systempreemptedpath.enqueue(p);
    EXPECT_EQ(hard->initializeStepQueuePositions(daemon->migrating_step_path, 7), 7);
    hard->initializeStepQueuePositions();
    EXPECT_EQ(p->_queue_position, 0);
    EXPECT_EQ(a->_queue_position, 1);
    EXPECT_EQ(b->_queue_position, 2);
    daemon->systempreemptedpath.dequeue(p);
    daemon->globalwaitpath.enqueue(p);
}

struct TimeLimitCase {
    const char* what;
    bool limited;           // a bail-out time is set
    long bailout_from_now;  // where it lies
    bool up;
};

class TimeLimitTest : public CycleSetupTest, public ::testing::WithParamInterface<TimeLimitCase> {};

TEST_P(TimeLimitTest, isUpOnlyStrictlyAfterTheBailOutTime) {
    const TimeLimitCase& c = GetParam();
    writeConfig("SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_CYCLE_TIME_LIMIT = 30\n");
    daemon->init_params();
    const time_t t = clock.now().tv_sec;
    const time_t bailout = c.limited ? t + c.bailout_from_now : 0;
    sink.clear();
    EXPECT_EQ(hard->do_dispatching_time_is_up(bailout, "global wait"), c.up) << c.what;
    EXPECT_EQ(sink.contains("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 30, ending this dispatching cycle without "
                            "examining steps in the global wait queue."),
              c.up)
        << c.what << sink.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeLimitTest,
                         ::testing::Values(TimeLimitCase{"no bail-out time", false, 0, false},
                                           TimeLimitCase{"bail-out later", true, 5, false},
                                           TimeLimitCase{"bail-out now", true, 0, false},
                                           TimeLimitCase{"bail-out passed", true, -1, true}),
                         [](const ::testing::TestParamInfo<TimeLimitCase>& info) {
                             return "case" + std::to_string(info.index);
                         });

TEST_F(CycleSetupTest, theTimeLimitKeywordDefaultsToNone) {
    EXPECT_EQ(CvConfig::this_cluster->get_negotiator_cycle_time_limit(), 0);
}

}  // namespace
