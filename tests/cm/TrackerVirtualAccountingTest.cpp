#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BookingFixture.h"
#include "FixtureMigrations.h"
#include "RunPolicyText.h"
#include "booking/PreemptResourcesTracker.h"
#include "config/ConfigReader.h"
#include "config/CvMCluster.h"
#include "config/StartdReport.h"
#include "sdo/CvStream.h"
#include "inbound/ForwardStartdInfo.h"
#include "steps/cmJob.h"
#include "thread/LockTrace.h"
#include "machines/cmCpuManager.h"
#include "machines/cmIsland.h"
#include "scheduling/Hard.h"
#include "scheduling/ResourceUpdatingContainer.h"
#include "scheduling/SchedulingServices.h"
#include "scheduling/Scheduler.h"
#include "scheduling/TopDog.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;

// Every amount a virtual booking may change, real and in every space, as
// one comparable row.
using Snapshot = std::vector<long>;

class TrackerVirtualAccountingTest : public StepBookingTest {
protected:
    // A line of four spaces a minute apart and the window c..l.
    void line(int current, int last) {
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setNumberVirtualSpaces(4);
        for (int v = 0; v < 4; v++) vs.setTimeAtVirtualSpace(v, 1000 + 60 * v);
        vs.setCurrentVirtualSpace(current);
        vs.setLastInterferingVirtualSpace(last);
    }

    // The values of `a`: real, then spaces 0..3; only space `only` when
    // it is given.
    static void add(Snapshot& s, const ResourceAmount<int>& a, int only = -1) {
        if (only < 0) s.push_back(a.getReal());
        for (int v = 0; v < 4; v++)
            if (only < 0 || v == only) s.push_back(a.getVirtual(v));
    }
    static void add(Snapshot& s, const ResourceAmount<unsigned long>& a, int only = -1) {
        if (only < 0) s.push_back(static_cast<long>(a.getReal()));
        for (int v = 0; v < 4; v++)
            if (only < 0 || v == only) s.push_back(static_cast<long>(a.getVirtual(v)));
    }
    // With `aggregates` also the counts the machines' idle state and class
    // availability add up to.
    Snapshot snapshot(int machines, int only = -1, bool aggregates = true) {
        Snapshot s;
        for (auto* rec : {&user->steps_running, &user->cur_total_tasks, &group->steps_running,
                          &group->cur_total_tasks, &uclass->steps_running, &uclass->cur_total_tasks,
                          &cls->steps_running, &cls->cur_total_tasks})
            add(s, *rec, only);
        if (aggregates)
            for (auto* rec : {&cls->num_node_avail, &cls->num_init_avail, &daemon->the_scheduler->num_idle_machines_avail})
                add(s, *rec, only);
        add(s, CvConfig::this_cluster->getResource("licence", 0)->amount(), only);
        for (int i = 0; i < machines; ++i) {
            cmMachine* m = machine(i);
            for (auto* a : {&m->tasks_running, &m->dstg_tasks_running, &m->steps_running, &m->exclusive_use,
                            &m->steps_scheduled, &m->runclasstree.at("batch")->_count})
                add(s, *a, only);
            add(s, m->resources().resourceList().getResource("scratch", 0)->amount(), only);
            MachineResources::adapter_iterator it{};
            add(s, m->resources().getFirstAdapter(it)->useCount(), only);
            auto* cpus = dynamic_cast<cmCpuManager*>(m->getCpuManager());
            for (int v = 0; v < 4; v++)
                if (only < 0 || v == only) s.push_back(cpus->virtualUsed(v).test(1) ? 1 : 0);
            if (only < 0) s.push_back(m->virtually_preempted_step_count);
        }
        return s;
    }
    // The machines' own startd reports, as the collector forwards them,
    // encoded once before any booking runs (a startd encodes its own
    // machine, not the central manager's).
    void encodeStartdReports(int machines) {
        for (int i = 0; i < machines; ++i) {
            CvStream out(XDR_ENCODE);
            ASSERT_TRUE(startd_report::encodeGroup(out, string("grp"), {machine(i)}));
            ASSERT_TRUE(startd_report::encodeEnd(out));
            ASSERT_TRUE(out.endofrecord(1));
            datum bytes = out.take_bytes();
            reports.emplace_back(bytes.dptr, bytes.dptr + bytes.dsize);
            std::free(bytes.dptr);
        }
    }
    // Each report applied to its machine as one batch on the pool, under
    // the server path.
    void forwardStartdReports() {
        for (size_t i = 0; i < reports.size(); ++i) {
            datum report{static_cast<char*>(std::malloc(reports[i].size())), static_cast<int>(reports[i].size())};
            std::memcpy(report.dptr, reports[i].data(), reports[i].size());
            daemon->queue_forward_startd_info(new ForwardStartdInfoWorkItem(machine(static_cast<int>(i)), &report));
        }
        daemon->apply_forward_startd_info_batch();
    }
    std::vector<std::vector<char>> reports;
    // Every machine known to the run class and on the server path, as a
    // machine that takes part in scheduling is.
    void prepare(int machines) {
        for (int i = 0; i < machines; ++i) {
            cmMachine* m = machine(i);
            m->max_starters = 4;
            m->get_runclass(cls)->max_count = 4;
            m->setFlag(cmMachine::ON_SERVERPATH, true);
        }
    }

public:
    // One more machine for the node, with CPU 1 as the fixture's steps have.
    void give(Node* node, int i) {
        NodeMachineUsage* u = node->addMachine(machine(i)->name);
        auto* cpu = new CpuUsage;
        cpu->cpuBArray += 1;
        u->assignAffinityUsages({cpu});
    }
    void take(Node* node, int i) { node->removeMachine(machine(i)->name); }
};

struct BalanceCase {
    const char* what;
    int machines;
    int tasks;          // task instances per node
    bool two_nodes;     // a second node on machine 0
    bool not_shared;
    bool network;
    int current, last;
    bool top_dog = false;    // the step is a top dog of the cycle (under the backfill scheduler)
    bool migrating = false;  // the step migrates from machine 0 to the next machine (the same)
};

class TrackerBalanceTest : public TrackerVirtualAccountingTest, public ::testing::WithParamInterface<BalanceCase> {};

// Booking a step into the spaces of its window and giving it back leaves
// every amount of every space and every real amount where it was; spaces
// outside the window never change.
TEST_P(TrackerBalanceTest, BookingThenGivingBackLeavesEveryAmountWhereItWas) {
    const BalanceCase& c = GetParam();
    start(c.top_dog || c.migrating ? "BACKFILL" : "HOLD_AND_DEFER", 4);
    cmStep* step = runningStep("vb.1.0", c.machines);
    step->firstNode()->getFirstTask()->numTasks(c.tasks);
    if (c.two_nodes) {
        auto* node = new Node;
        auto* task = new Task;
        task->addResourceReq("scratch", 3);
        node->addTask(task);
        node->addMachine(machine(0)->name);
        step->addNode(node);
    }
    if (c.not_shared) step->nodeUsage(Step::NOT_SHARED);
    if (!c.network) {
        for (CvNetworkUsage* n : step->networkUsages()) n->rel_ref(nullptr);
        step->runningForWrite().network_usages.clear();
    }
    prepare(c.machines + (c.migrating ? 1 : 0));
    line(c.current, c.last);
    // A top dog registered as the top-dog search registers one; its
    // instances join every row.
    auto* hard = dynamic_cast<Hard*>(daemon->the_scheduler);
    // A migration's machine is booked for real and is none of the step's
    // own: the virtual forms leave it alone.
    cmMachine* migration_machine = c.migrating ? machine(c.machines) : nullptr;
    if (migration_machine) {
        ASSERT_NE(hard, nullptr);
        migrate_as_the_phase_does(*hard, step, machine(0), migration_machine);
    }
    auto migration_row = [&] {
        const Snapshot with = TrackerVirtualAccountingTest::snapshot(c.machines + 1, -1, false);
        const size_t without = TrackerVirtualAccountingTest::snapshot(c.machines, -1, false).size();
        return Snapshot(with.begin() + static_cast<long>(without), with.end());
    };
    const Snapshot migration_before = migration_machine ? migration_row() : Snapshot{};
    std::unique_ptr<TopDog> top_dog;
    if (c.top_dog) {
        ASSERT_NE(hard, nullptr);
        top_dog = std::make_unique<TopDog>(step);
        top_dog->virtual_space = c.current;
        top_dog->recordUsage(*hard);
    }
    auto snapshot = [&](int machines, int only = -1) {
        Snapshot s = TrackerVirtualAccountingTest::snapshot(machines, only);
        if (top_dog) add(s, top_dog->instances, only);
        return s;
    };
    const Snapshot before = snapshot(c.machines);
    std::vector<Snapshot> outside;
    for (int v = 0; v < 4; v++) outside.push_back(snapshot(c.machines, v));

    Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::ASSIGN_STEP);
    const Snapshot booked = snapshot(c.machines);
    EXPECT_NE(booked, before);
    for (int v = 0; v < 4; v++) {
        const bool in_window = v >= c.current && v <= c.last;
        if (!in_window) {
            EXPECT_EQ(snapshot(c.machines, v), outside[v]) << "V" << v;
        }
    }
    // Machine 0 holds the step's tasks (and the second node's one) in the window.
    const int on_first = c.tasks + (c.two_nodes ? 1 : 0);
    for (int v = c.current; v <= c.last; v++) EXPECT_EQ(machine(0)->tasks_running.getVirtual(v), on_first) << v;
    EXPECT_EQ(machine(0)->tasks_running.getReal(), 0);
    if (top_dog) {
        for (int v = 0; v < 4; v++)
            EXPECT_EQ(top_dog->instances.getVirtual(v), v >= c.current && v <= c.last ? 1 : 0) << "V" << v;
    }
    if (migration_machine) {
        EXPECT_EQ(migration_row(), migration_before);
        EXPECT_EQ(migration_machine->tasks_running.getReal(), 1);
    }

    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::ASSIGN_STEP);
    EXPECT_EQ(snapshot(c.machines), before);
    for (int i = 0; i < c.machines; ++i) EXPECT_EQ(machine(i)->machine_lock()->value(), 1);
    EXPECT_EQ(step->stepLock().value(), 1);
    if (top_dog) top_dog->removeUsage(*hard);
    if (migration_machine) {
        EXPECT_EQ(migration_row(), migration_before);
        step->lock();
        step->freeMigrationResource();
        step->unlock();
        awaitReleased(step);
        EXPECT_EQ(migration_machine->tasks_running.getReal(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TrackerBalanceTest,
    ::testing::Values(BalanceCase{"serial over the whole line", 1, 1, false, false, true, 0, 3},
                      BalanceCase{"serial in a later window", 1, 1, false, false, true, 1, 2},
                      BalanceCase{"parallel on two", 2, 2, false, false, true, 0, 1},
                      BalanceCase{"parallel on sixteen", 16, 3, false, false, true, 2, 3},
                      BalanceCase{"not shared", 4, 1, false, true, true, 0, 3},
                      BalanceCase{"no network", 3, 2, false, false, false, 3, 3},
                      BalanceCase{"two nodes on one machine", 2, 1, true, false, true, 0, 2},
                      BalanceCase{"a top dog", 2, 1, false, false, true, 1, 3, true},
                      BalanceCase{"migrating", 2, 1, false, false, true, 0, 2, false, true}),
    [](const ::testing::TestParamInfo<BalanceCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The window decides what the step forms do: nothing at all when the
// current space lies after the last interfering one; the machines' count
// of virtually preempted steps moves only for a window that starts at 0.
TEST_F(TrackerVirtualAccountingTest, TheWindowDecidesWhatChanges) {
    start("HOLD_AND_DEFER", 2);
    cmStep* step = runningStep("vw.1.0", 2);
    prepare(2);
    struct Case {
        int current, last;
        int preempted;  // machine 0's count after a give-back
        bool changes;
    };
    const Case cases[] = {{0, 0, 1, true}, {1, 3, 0, true}, {2, 1, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + ".." + std::to_string(c.last));
        line(c.current, c.last);
        machine(0)->virtually_preempted_step_count = 0;
        const Snapshot before = snapshot(2);
        sink.clear();
        Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
        EXPECT_EQ(machine(0)->virtually_preempted_step_count, c.preempted);
        EXPECT_EQ(snapshot(2) != before, c.changes);
        const std::string line_text = "BF PR: VR +V" + std::to_string(c.current) + ".." + std::to_string(c.last) +
                                      "(vw.1.0 by TERMINATE)";
        EXPECT_TRUE(logged(line_text)) << sink.text();
        Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
        EXPECT_EQ(machine(0)->virtually_preempted_step_count, 0);
        EXPECT_EQ(snapshot(2), before);
    }
}

// A machine on the server path that a booking takes out of the idle ones
// is counted off the scheduler's idle machines and its class's available
// nodes and initiators in the window's spaces, and given back with it.
TEST_F(TrackerVirtualAccountingTest, SharedCountersComeBackThroughTheResults) {
    start("HOLD_AND_DEFER", 4);
    cmStep* step = runningStep("vr.1.0", 3);
    prepare(3);
    line(1, 2);
    Scheduler* scheduler = daemon->the_scheduler;
    scheduler->num_idle_machines_avail.setReal(3, 3);
    cls->num_node_avail.setReal(3, 3);
    cls->num_init_avail.setReal(12, 3);
    Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::ASSIGN_STEP);
    const struct {
        const char* what;
        ResourceAmount<int>& amount;
        std::vector<int> spaces;
    } rows[] = {
        {"idle machines", scheduler->num_idle_machines_avail, {3, 0, 0, 3}},
        {"class nodes", cls->num_node_avail, {3, 3, 3, 3}},
        {"class initiators", cls->num_init_avail, {12, 9, 9, 12}},
    };
    for (const auto& r : rows) {
        std::vector<int> got;
        for (int v = 0; v < 4; v++) got.push_back(r.amount.getVirtual(v));
        EXPECT_EQ(got, r.spaces) << r.what;
    }
    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::ASSIGN_STEP);
    EXPECT_EQ(scheduler->num_idle_machines_avail.getVirtual(1), 3);
    EXPECT_EQ(cls->num_init_avail.getVirtual(2), 12);
}

// The calling thread's bookings fill one result from booking to booking,
// the entries of its maps kept with their room: a booking whose machine
// touches neither the class nor the island that an earlier booking's
// machine touched leaves both alone and moves only what its own machine
// reports, over a shorter window than the earlier one's.
TEST_F(TrackerVirtualAccountingTest, ABookingMovesOnlyTheSharedCountsItsOwnMachinesReport) {
    start("HOLD_AND_DEFER", 1);
    ClassRec* spare = daemon->classpath.do_get(const_cast<char*>("spare"));
    cmStep* earlier = runningStep("vk.1.0", 1);
    cmStep* later = runningStep("vk.2.0", 2);
    take(later->firstNode(), 0);
    prepare(2);
    machine(0)->get_runclass(spare)->max_count = 4;
    machine(0)->set_island("east");
    daemon->add_machine_to_island(machine(0));
    cmIsland* east = machine(0)->cm_island;
    ASSERT_NE(east, nullptr);
    line(1, 3);
    Scheduler* scheduler = daemon->the_scheduler;
    scheduler->num_idle_machines_avail.setReal(2, 3);
    cls->num_node_avail.setReal(2, 3);
    cls->num_init_avail.setReal(8, 3);
    spare->num_node_avail.setReal(1, 3);
    spare->num_init_avail.setReal(4, 3);
    east->_num_idle_machines_avail.setReal(1, 3);
    struct Row {
        const char* what;
        ResourceAmount<int>& amount;
        std::vector<int> after_earlier, after_later;
    };
    const Row rows[] = {
        {"idle machines", scheduler->num_idle_machines_avail, {2, 1, 1, 1}, {2, 1, 2, 2}},
        {"class initiators", cls->num_init_avail, {8, 7, 7, 7}, {8, 7, 8, 8}},
        {"class nodes", cls->num_node_avail, {2, 2, 2, 2}, {2, 2, 2, 2}},
        {"the other class's initiators", spare->num_init_avail, {4, 3, 3, 3}, {4, 4, 4, 4}},
        {"island idle machines", east->_num_idle_machines_avail, {1, 0, 0, 0}, {1, 1, 1, 1}},
    };
    auto expect_rows = [&](std::vector<int> Row::*after) {
        for (const Row& r : rows) {
            std::vector<int> got;
            for (int v = 0; v < 4; v++) got.push_back(r.amount.getVirtual(v));
            EXPECT_EQ(got, r.*after) << r.what;
        }
    };
    Tracker::decreaseVirtualResourcesWithLockingBy(earlier, Tracker::ASSIGN_STEP);
    {
        SCOPED_TRACE("the earlier booking");
        expect_rows(&Row::after_earlier);
    }
    Tracker::increaseVirtualResourcesWithLockingBy(earlier, Tracker::ASSIGN_STEP);
    // The window moves on the same line: a line made again would start
    // every amount afresh.
    virtual_spaces().setLastInterferingVirtualSpace(1);
    Tracker::decreaseVirtualResourcesWithLockingBy(later, Tracker::ASSIGN_STEP);
    {
        SCOPED_TRACE("the later booking");
        expect_rows(&Row::after_later);
        // The island the later booking's machines do not have is not named.
        EXPECT_FALSE(logged("not found in island_list")) << sink.text();
    }
    Tracker::increaseVirtualResourcesWithLockingBy(later, Tracker::ASSIGN_STEP);
    machine(0)->runclasstree.erase("spare");
}

// The counts many machines share move in each space of the window by what
// the machines did in that space: a machine already busy in a space is not
// taken out of the idle ones there again but may lose its class's node
// there, and a space where no machine changes a count leaves that count
// alone. Giving the step back restores every space.
struct SpaceCountsCase {
    const char* what;
    std::vector<int> busy;  // machines with 3 of their 4 starters used in space 2
    std::vector<int> idle, nodes, inits;
};

class TrackerSpaceCountsTest : public TrackerVirtualAccountingTest,
                               public ::testing::WithParamInterface<SpaceCountsCase> {};

TEST_P(TrackerSpaceCountsTest, SharedCountersMoveInEachSpaceByWhatItsMachinesDid) {
    const SpaceCountsCase& c = GetParam();
    start("HOLD_AND_DEFER", 4);
    cmStep* step = runningStep("vp.1.0", 3);
    prepare(3);
    line(1, 3);
    for (int i : c.busy) machine(i)->tasks_running.increaseVirtual(3, 2, 2);
    Scheduler* scheduler = daemon->the_scheduler;
    scheduler->num_idle_machines_avail.setReal(3, 3);
    cls->num_node_avail.setReal(3, 3);
    cls->num_init_avail.setReal(12, 3);
    const Snapshot before = snapshot(3);
    Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::ASSIGN_STEP);
    const struct {
        const char* what;
        ResourceAmount<int>& amount;
        const std::vector<int>& spaces;
    } rows[] = {
        {"idle machines", scheduler->num_idle_machines_avail, c.idle},
        {"class nodes", cls->num_node_avail, c.nodes},
        {"class initiators", cls->num_init_avail, c.inits},
    };
    for (const auto& r : rows) {
        std::vector<int> got;
        for (int v = 0; v < 4; v++) got.push_back(r.amount.getVirtual(v));
        EXPECT_EQ(got, r.spaces) << r.what;
    }
    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::ASSIGN_STEP);
    EXPECT_EQ(snapshot(3), before);
}

INSTANTIATE_TEST_SUITE_P(
    BusyMachines, TrackerSpaceCountsTest,
    ::testing::Values(SpaceCountsCase{"NoMachineBusy", {}, {3, 0, 0, 0}, {3, 3, 3, 3}, {12, 9, 9, 9}},
                      SpaceCountsCase{"OneMachineBusyInSpace2", {0}, {3, 0, 1, 0}, {3, 3, 2, 3}, {12, 9, 9, 9}},
                      SpaceCountsCase{"EveryMachineBusyInSpace2", {0, 1, 2}, {3, 0, 3, 0}, {3, 3, 0, 3},
                                      {12, 9, 9, 9}}),
    [](const ::testing::TestParamInfo<SpaceCountsCase>& info) { return std::string(info.param.what); });

// A coscheduled job of three steps of one user and class on one machine,
// sharing their schedd machine: with all coscheduled steps considered, the
// records, the shared machine, the schedd machine and the floating
// resources each take the three steps' requirement once; otherwise only
// the argument step's.
TEST_F(TrackerVirtualAccountingTest, ACoscheduledJobIsAppliedOncePerRecordAndMachine) {
    start("HOLD_AND_DEFER", 2);
    prepare(1);
    auto* job = new cmJob;
    job->get_ref("test");
    job->id("co");
    std::vector<cmStep*> members;
    for (int k = 0; k < 3; ++k) {
        cmStep* s = runningStep(("co.member." + std::to_string(k)).c_str(), 1);
        s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
        job->addStep(s);
        s->cm_job = job;  // no reference of the step's own: cleared below
        s->cm_machine = machine(7);
        members.push_back(s);
    }
    struct Case {
        bool all;
        int tasks;      // the shared machine's and the user's tasks in the window
        int scheduled;  // the schedd machine's scheduled steps there
        unsigned long licence;
    };
    const Case cases[] = {{true, 3, 3, 9}, {false, 1, 1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.all ? "all coscheduled steps" : "the argument step");
        line(1, 2);
        const Snapshot before = snapshot(1);
        for (cmStep* s : members) s->lockRead();
        PreemptResourcesTracker::lockMachinesOf(members[0], nullptr, false);
        lockMachineWrite(machine(7)->machine_lock(), "bk7", "test", __LINE__);
        Tracker::decreaseVirtualResourcesBy(members[0], Tracker::TERMINATE, c.all);
        EXPECT_EQ(machine(0)->tasks_running.getVirtual(1), c.tasks);
        EXPECT_EQ(user->cur_total_tasks.getVirtual(2), c.tasks);
        EXPECT_EQ(user->steps_running.getVirtual(1), c.tasks);
        EXPECT_EQ(machine(7)->steps_scheduled.getVirtual(1), c.scheduled);
        EXPECT_EQ(CvConfig::this_cluster->getResource("licence", 0)->amount().getVirtual(1), c.licence);
        Tracker::increaseVirtualResourcesBy(members[0], Tracker::TERMINATE, c.all);
        unlockMachine(machine(7)->machine_lock(), "bk7", "test", __LINE__);
        PreemptResourcesTracker::unlockMachinesOf(members[0]);
        for (cmStep* s : members) s->unlock();
        EXPECT_EQ(snapshot(1), before);
    }
    for (cmStep* s : members) s->cm_job = nullptr;
    job->rel_ref("test");
}

// On the main cluster of a scale-across setup the clusters that run a step
// hold its machines: a virtual booking changes no machine here, counts the
// step's initiators off its class's available ones in the window, and
// gives them back.
TEST_F(TrackerVirtualAccountingTest, OnTheScaleAcrossMainClusterOnlyTheClassCountsTheInitiators) {
    start("HOLD_AND_DEFER", 2);
    cmStep* step = runningStep("vs.1.0", 2);
    prepare(2);
    ConfigErrors errors;
    ASSERT_TRUE(CvConfig::read_config_text("FLOATING_RESOURCES = licence(10)\ncluster east {\n LOCAL = true\n "
                                           "MAIN_SCALE_ACROSS_CLUSTER = true\n}\n",
                                           "sa", errors))
        << errors.text().data();
    ASSERT_TRUE(CvConfig::this_cluster->isScaleAcrossMain());
    line(1, 2);
    cls->num_init_avail.setReal(8, 3);
    const Snapshot before = snapshot(2);
    Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
    std::vector<int> initiators;
    for (int v = 0; v < 4; v++) initiators.push_back(cls->num_init_avail.getVirtual(v));
    EXPECT_EQ(initiators, (std::vector<int>{8, 6, 6, 8}));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(machine(i)->tasks_running.getVirtual(1), 0) << i;
    EXPECT_EQ(user->cur_total_tasks.getVirtual(1), 2);
    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
    EXPECT_EQ(snapshot(2), before);
    CvMCluster::clearClusters();
}

// A class the daemon no longer knows, named in a result, is logged and its
// adjustment skipped; the rest of the booking stands.
TEST_F(TrackerVirtualAccountingTest, AClassMissingFromTheDaemonIsLoggedAndSkipped) {
    start("HOLD_AND_DEFER", 1);
    ClassRec* ghost = daemon->classpath.do_get(const_cast<char*>("ghost"));
    cmStep* step = runningStep("vg.1.0", 1);
    step->class_rec = ghost;
    prepare(1);
    machine(0)->get_runclass(ghost)->max_count = 4;
    ASSERT_EQ(daemon->classpath.dequeue(const_cast<char*>("ghost")), 1);
    line(0, 1);
    Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::ASSIGN_STEP);
    EXPECT_TRUE(logged("decreaseVirtualResourcesByRequirements: ClassRec for ghost not found in classpath.")) << sink.text();
    EXPECT_EQ(machine(0)->tasks_running.getVirtual(1), 1);
    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::ASSIGN_STEP);
    EXPECT_EQ(machine(0)->tasks_running.getVirtual(1), 0);
    step->class_rec = cls;
    machine(0)->runclasstree.erase("ghost");
    delete ghost;
}

// A replay with the kept machines, after a change, books exactly what a
// booking that prepares them afresh books (and differs from nothing booked),
// and each gives back all it took.
template <class TakeSnapshot>
void expectKeptReplayBooksAsAfresh(cmStep* step, PreparedMachines& kept, TakeSnapshot snapshot) {
    const auto before = snapshot();
    Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE, kept);
    const auto replayed = snapshot();
    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE, kept);
    EXPECT_EQ(snapshot(), before);
    Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
    const auto afresh = snapshot();
    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
    EXPECT_NE(afresh, before);
    EXPECT_EQ(replayed, afresh);
}

// A top dog's own booking after its search, under its machines' locks as
// the search takes them, over the machines `kept` holds: it books exactly
// what the booking that prepares them for the call alone books (and
// differs from nothing booked), and a replay with what it kept gives back
// all it took.
template <class TakeSnapshot>
void expectKeptTopDogBookingBooksAsAfresh(cmStep* step, PreparedMachines& kept, TakeSnapshot snapshot) {
    auto book = [step](auto booking) {
        Tracker::lockMachinesOf(step, nullptr, false);
        booking();
        Tracker::unlockMachinesOf(step);
    };
    const auto before = snapshot();
    book([&] { Tracker::decreaseVirtualResourcesBy(step, Tracker::TERMINATE, kept); });
    const auto booked = snapshot();
    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE, kept);
    EXPECT_EQ(snapshot(), before);
    book([&] { Tracker::decreaseVirtualResourcesBy(step, Tracker::TERMINATE, false); });
    const auto afresh = snapshot();
    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
    EXPECT_NE(afresh, before);
    EXPECT_EQ(booked, afresh);
}

// A top dog's replays keep its machines prepared (PreparedMachines): when
// the step's assignment changes between two replays, the next replay books
// the machines the step has now, exactly as a booking that prepares them
// afresh does.
class TrackerReplayReassignTest;

struct ReassignCase {
    const char* what;
    void (*change)(TrackerReplayReassignTest& t, cmStep* step);
    // Before the first replay, when given.
    void (*before)(TrackerReplayReassignTest& t, cmStep* step) = nullptr;
};

class TrackerReplayReassignTest : public TrackerVirtualAccountingTest,
                                  public ::testing::WithParamInterface<ReassignCase> {
public:
    // The machine comes into the machine table.
    void join(int i) { machine(i); }
    // Two more consumable resources on machine `i`, neither asked for.
    void widen(int i) {
        machine(i)->resources().resourceList().addResource("disk", 10);
        machine(i)->resources().resourceList().addResource("tape", 2);
    }
    // A step booked with `kept` and given back, then changed as the case
    // says, with the four machines prepared again.
    cmStep* bookedThenChanged(const char* id, PreparedMachines& kept) {
        start("BACKFILL", 4);
        cmStep* step = runningStep(id, 2, Step::STATE_IDLE);
        prepare(2);
        line(1, 3);
        if (GetParam().before) GetParam().before(*this, step);
        Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE, kept);
        Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE, kept);
        GetParam().change(*this, step);
        prepare(4);
        return step;
    }
    void expectEveryMachineUnlocked() {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(machine(i)->machine_lock()->value(), 1) << i;
    }
};

TEST_P(TrackerReplayReassignTest, AReplayAfterTheAssignmentChangedBooksTheStepsMachinesOfNow) {
    PreparedMachines kept;
    cmStep* step = bookedThenChanged("rr.1.0", kept);
    expectKeptReplayBooksAsAfresh(step, kept, [&] { return snapshot(4); });
    expectEveryMachineUnlocked();
}

// The top dog's own booking keeps the machines for its replays: kept ones
// that no longer describe the step's assignment are prepared again before
// it books, and the replays after it book the machines of now.
TEST_P(TrackerReplayReassignTest, ATopDogsBookingAfterTheAssignmentChangedBooksTheStepsMachinesOfNow) {
    PreparedMachines kept;
    cmStep* step = bookedThenChanged("rb.1.0", kept);
    {
        SCOPED_TRACE("the booking");
        expectKeptTopDogBookingBooksAsAfresh(step, kept, [&] { return snapshot(4); });
    }
    {
        SCOPED_TRACE("a replay after it");
        expectKeptReplayBooksAsAfresh(step, kept, [&] { return snapshot(4); });
    }
    expectEveryMachineUnlocked();
}

// A node of one task asking for 3 of scratch, added to the step.
Node* add_scratch_node(cmStep* s) {
    auto* node = new Node;
    auto* task = new Task;
    task->addResourceReq("scratch", 3);
    node->addTask(task);
    s->addNode(node);
    return node;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TrackerReplayReassignTest,
    ::testing::Values(
        // The new usage record is often made where the old one was.
        ReassignCase{"MachineReplaced",
                     [](TrackerReplayReassignTest& t, cmStep* s) {
                         t.take(s->firstNode(), 1);
                         t.give(s->firstNode(), 2);
                     }},
        ReassignCase{"MachineAdded", [](TrackerReplayReassignTest& t, cmStep* s) { t.give(s->firstNode(), 2); }},
        // The middle machine has more resources than those beside it: each
        // machine's look-ups are its own, wherever the ones before it end.
        ReassignCase{"MachineAddedAfterOneOfMoreResources",
                     [](TrackerReplayReassignTest& t, cmStep* s) { t.give(s->firstNode(), 2); },
                     [](TrackerReplayReassignTest& t, cmStep*) { t.widen(1); }},
        ReassignCase{"MachineTakenOff", [](TrackerReplayReassignTest& t, cmStep* s) { t.take(s->firstNode(), 1); }},
        ReassignCase{"NodeAdded", [](TrackerReplayReassignTest& t, cmStep* s) { t.give(add_scratch_node(s), 3); }},
        // As many usages as before on every node, the later node's changed:
        // each usage of each node is compared, not the first node's alone.
        ReassignCase{"ALaterNodesMachineReplaced",
                     [](TrackerReplayReassignTest& t, cmStep* s) {
                         Node* later = s->nodes().list.last();
                         t.take(later, 1);
                         t.give(later, 2);
                     },
                     [](TrackerReplayReassignTest& t, cmStep* s) { t.give(add_scratch_node(s), 1); }},
        // Every usage of the later node dropped at once.
        ReassignCase{"ALaterNodesMachinesAllTakenOff",
                     [](TrackerReplayReassignTest&, cmStep* s) { s->nodes().list.last()->removeMachines(); },
                     [](TrackerReplayReassignTest& t, cmStep* s) { t.give(add_scratch_node(s), 1); }},
        // The step's node let go and a new one made, often where the old
        // one was, given as many machines as the old one had (one of them
        // another): a node made again is told from the one it replaced.
        ReassignCase{"NodeMadeAgain",
                     [](TrackerReplayReassignTest& t, cmStep* s) {
                         s->nodes().clearList();
                         Node* again = add_scratch_node(s);
                         t.give(again, 0);
                         t.give(again, 2);
                     }},
        // The step names a machine the table does not hold yet.
        ReassignCase{"MachineJoinsTheTable", [](TrackerReplayReassignTest& t, cmStep*) { t.join(3); },
                     [](TrackerReplayReassignTest&, cmStep* s) {
                         NodeMachineUsage* u = s->firstNode()->addMachine(string("bk3"));
                         auto* cpu = new CpuUsage;
                         cpu->cpuBArray += 1;
                         u->assignAffinityUsages({cpu});
                     }}),
    [](const ::testing::TestParamInfo<ReassignCase>& info) { return std::string(info.param.what); });

// A running step's container keeps its step's machines prepared across its
// replays, as a top dog does: each replay over its window books exactly
// what a booking that prepares the machines afresh books over that window,
// gives back all it took and leaves the time line's window as it found it,
// also after the step's assignment changed between two replays. With one
// pool thread the machines make one pool item (booked without it), with
// four several.
struct ContainerReplayCase {
    const char* what;
    int threads;
    int from, to;
    // Between the first replay and the second, when given.
    void (*change)(TrackerVirtualAccountingTest& t, cmStep* step) = nullptr;
};

class TrackerContainerReplayTest : public TrackerVirtualAccountingTest,
                                   public ::testing::WithParamInterface<ContainerReplayCase> {};

TEST_P(TrackerContainerReplayTest, ARunningStepsContainerBooksAtEachReplayWhatAFreshBookingBooks) {
    const ContainerReplayCase& c = GetParam();
    start("BACKFILL", c.threads);
    cmStep* step = runningStep("cr.1.0", 2);
    prepare(4);
    line(0, 3);
    ResourceUpdatingCMStepContainer container(step, 2000, 1000, Tracker::TERMINATE);
    auto replay_as_afresh = [&] {
        const Snapshot before = snapshot(4);
        container.decreaseVirtualResources(c.from, c.to);
        const Snapshot replayed = snapshot(4);
        EXPECT_EQ(virtual_spaces().getCurrentVirtualSpace(), 0);
        EXPECT_EQ(virtual_spaces().getLastInterferingVirtualSpace(), 3);
        container.increaseVirtualResources(c.from, c.to);
        EXPECT_EQ(snapshot(4), before);
        line(c.from, c.to);
        Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
        const Snapshot afresh = snapshot(4);
        Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
        line(0, 3);
        EXPECT_NE(afresh, before);
        EXPECT_EQ(replayed, afresh);
    };
    {
        SCOPED_TRACE("first replay");
        replay_as_afresh();
    }
    if (c.change) {
        c.change(*this, step);
        prepare(4);
    }
    {
        SCOPED_TRACE("second replay");
        replay_as_afresh();
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(machine(i)->machine_lock()->value(), 1) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Replays, TrackerContainerReplayTest,
    ::testing::Values(ContainerReplayCase{"OneItem", 1, 1, 3},
                      ContainerReplayCase{"SeveralItemsFromSpace0", 4, 0, 2},
                      ContainerReplayCase{"OneItemMachineReplaced", 1, 1, 3,
                                          [](TrackerVirtualAccountingTest& t, cmStep* s) {
                                              t.take(s->firstNode(), 1);
                                              t.give(s->firstNode(), 2);
                                          }},
                      ContainerReplayCase{"SeveralItemsMachineAdded", 4, 2, 3,
                                          [](TrackerVirtualAccountingTest& t, cmStep* s) {
                                              t.give(s->firstNode(), 3);
                                          }}),
    [](const ::testing::TestParamInfo<ContainerReplayCase>& info) { return std::string(info.param.what); });

// A running step's container replayed over machines whose running tasks
// differ from space to space: machine 0 runs 3 of its 4 starters in spaces
// 2 and 3, machine 1 all 4 in space 1 alone. The replays take over a window
// that starts and ends inside those runs, give back one space of it, and
// take that space again after the step was given a second instance on
// machine 2. After each, every machine's running tasks and the shared
// counts (idle machines, the class's nodes and initiators) hold, space by
// space, what the machines' free starters before and after say.
struct ReplaySpacesStep {
    const char* what;
    bool take;
    int from, to;
    bool second_instance;  // on machine 2, before this replay
    std::vector<int> idle, nodes, inits;
    std::vector<std::vector<int>> tasks;  // per machine, spaces 0..3
};

class TrackerReplaySpacesTest : public TrackerVirtualAccountingTest, public ::testing::WithParamInterface<int> {};

TEST_P(TrackerReplaySpacesTest, EachReplayLeavesEverySpaceAsItsMachinesSay) {
    start("BACKFILL", GetParam());
    cmStep* step = runningStep("rs.1.0", 3);
    prepare(3);
    line(0, 3);
    machine(0)->tasks_running.increaseVirtual(3, 2, 3);
    machine(1)->tasks_running.increaseVirtual(4, 1, 1);
    Scheduler* scheduler = daemon->the_scheduler;
    scheduler->num_idle_machines_avail.setReal(3, 3);
    cls->num_node_avail.setReal(3, 3);
    cls->num_init_avail.setReal(12, 3);
    ResourceUpdatingCMStepContainer container(step, 2000, 1000, Tracker::TERMINATE);
    const ReplaySpacesStep steps[] = {
        {"a take over spaces 1..3",
         true,
         1,
         3,
         false,
         {3, 1, 1, 1},
         {3, 3, 2, 2},
         {12, 9, 9, 9},
         {{0, 1, 4, 4}, {0, 5, 1, 1}, {0, 1, 1, 1}}},
        {"space 2 given back",
         false,
         2,
         2,
         false,
         {3, 1, 3, 1},
         {3, 3, 3, 2},
         {12, 9, 12, 9},
         {{0, 1, 3, 4}, {0, 5, 0, 1}, {0, 1, 0, 1}}},
        {"space 2 taken again with two instances on machine 2",
         true,
         2,
         2,
         true,
         {3, 1, 1, 1},
         {3, 3, 2, 2},
         {12, 9, 8, 9},
         {{0, 1, 4, 4}, {0, 5, 1, 1}, {0, 1, 2, 1}}},
    };
    auto spaces = [](const ResourceAmount<int>& a) {
        std::vector<int> got;
        for (int v = 0; v < 4; v++) got.push_back(a.getVirtual(v));
        return got;
    };
    for (const ReplaySpacesStep& st : steps) {
        SCOPED_TRACE(st.what);
        if (st.second_instance) step->firstNode()->addMachine(machine(2)->name);
        if (st.take)
            container.decreaseVirtualResources(st.from, st.to);
        else
            container.increaseVirtualResources(st.from, st.to);
        EXPECT_EQ(spaces(scheduler->num_idle_machines_avail), st.idle);
        EXPECT_EQ(spaces(cls->num_node_avail), st.nodes);
        EXPECT_EQ(spaces(cls->num_init_avail), st.inits);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(spaces(machine(i)->tasks_running), st.tasks[i]) << "machine " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(OneAndSeveralItems, TrackerReplaySpacesTest, ::testing::Values(1, 4));

class TrackerStaleFindsTest;

struct StaleFindsCase {
    const char* what;
    // Between the first replays and the next ones.
    void (*change)(TrackerStaleFindsTest& t);
    // The method of the first replays; the next ones book by TERMINATE.
    Tracker::JobPreemptMethod_t first = Tracker::TERMINATE;
    // Before the first replays, when given.
    void (*before)(TrackerStaleFindsTest& t) = nullptr;
};

class TrackerStaleFindsTest : public TrackerVirtualAccountingTest,
                              public ::testing::WithParamInterface<StaleFindsCase> {
public:
    // The machines report once (their first report sets their initiators
    // up); then a report of each is encoded that names another adapter
    // than the machine has.
    void encodeReportsOfAnotherAdapter() {
        encodeStartdReports(2);
        forwardStartdReports();
        reports.clear();
        string why;
        for (int i = 0; i < 2; ++i) {
            const std::string name = "bk" + std::to_string(i);
            ASSERT_TRUE(machine(i)->resources().decodeAdapters(("A:en1:ethernet:" + name + ":0:1:0").c_str(), why));
        }
        encodeStartdReports(2);
        for (int i = 0; i < 2; ++i) {
            const std::string name = "bk" + std::to_string(i);
            ASSERT_TRUE(machine(i)->resources().decodeAdapters(("A:en0:ethernet:" + name + ":0:1:0").c_str(), why));
        }
    }
    void report() { forwardStartdReports(); }
    // Machine 0 runs batch by its run policy and has a record of class
    // "other" that the policy does not name.
    void otherClassBesideThePolicy() {
        ASSERT_TRUE(machine(0)->set_run_policy(runPolicy("S:4:0 C:batch:4:0:0")));
        machine(0)->set_initiators();
        machine(0)->get_runclass(daemon->classpath.do_get(const_cast<char*>("other")));
    }
    // The initiators set up again drop the record of "other".
    void initiatorsSetUp() {
        machine(0)->set_initiators();
        ASSERT_EQ(machine(0)->find_runclass("other"), nullptr);
    }
    // A record of class "other" on machine 0 holding what a step of that
    // class collected there, which this step's collection resets.
    void otherClassCollected() {
        ClassRec* other = daemon->classpath.do_get(const_cast<char*>("other"));
        machine(0)->get_runclass(other)->_count.increaseRequirement(2);
    }
    // With every run-class record of the machines, in the machine's order.
    Snapshot wideSnapshot(int machines) {
        Snapshot s = snapshot(machines);
        for (int i = 0; i < machines; ++i)
            for (auto& [name, rec] : machine(i)->runclasstree) add(s, rec->_count);
        return s;
    }
};

// A top dog's replays keep what the collection looked up on its machines.
// When a machine changed between two replays (its objects replaced by a
// report, a run-class record made) or the booking method did, the next
// replay must book exactly what a replay that looks everything up afresh
// books. With one pool thread the machines make one pool item, which the
// kept replay books over what it found, without the item.
TEST_P(TrackerStaleFindsTest, AReplayAfterAMachineChangedBooksWhatAFreshLookUpBooks) {
    start("BACKFILL", 1);
    cmStep* step = runningStep("sf.1.0", 2, Step::STATE_IDLE);
    prepare(2);
    if (GetParam().before) GetParam().before(*this);
    prepare(2);
    line(1, 3);
    PreparedMachines kept;
    Tracker::decreaseVirtualResourcesWithLockingBy(step, GetParam().first, kept);
    Tracker::increaseVirtualResourcesWithLockingBy(step, GetParam().first, kept);
    GetParam().change(*this);
    prepare(2);
    expectKeptReplayBooksAsAfresh(step, kept, [&] { return wideSnapshot(2); });
}

// What a top dog's booking or replay looked up on its machines serves the
// next of them: when a machine (or the method) changed in between, the
// booking books what a fresh look-up books, and so does the replay after
// it over what the booking kept.
TEST_P(TrackerStaleFindsTest, ATopDogsBookingAndItsReplaysBookWhatAFreshLookUpBooksAfterAMachineChanged) {
    start("BACKFILL", 1);
    cmStep* step = runningStep("sb.1.0", 2, Step::STATE_IDLE);
    prepare(2);
    if (GetParam().before) GetParam().before(*this);
    prepare(2);
    line(1, 3);
    PreparedMachines kept;
    Tracker::lockMachinesOf(step, nullptr, false);
    Tracker::decreaseVirtualResourcesBy(step, GetParam().first, kept);
    Tracker::unlockMachinesOf(step);
    Tracker::increaseVirtualResourcesWithLockingBy(step, GetParam().first, kept);
    GetParam().change(*this);
    prepare(2);
    {
        SCOPED_TRACE("the booking");
        expectKeptTopDogBookingBooksAsAfresh(step, kept, [&] { return wideSnapshot(2); });
    }
    {
        SCOPED_TRACE("a replay after it");
        expectKeptReplayBooksAsAfresh(step, kept, [&] { return wideSnapshot(2); });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TrackerStaleFindsTest,
    ::testing::Values(
        // The report's adapter replaces the machine's own.
        StaleFindsCase{"StartdReport", [](TrackerStaleFindsTest& t) { t.report(); }, Tracker::TERMINATE,
                       [](TrackerStaleFindsTest& t) { t.encodeReportsOfAnotherAdapter(); }},
        StaleFindsCase{"RunClassMade", [](TrackerStaleFindsTest& t) { t.otherClassCollected(); }},
        StaleFindsCase{"RunClassDropped", [](TrackerStaleFindsTest& t) { t.initiatorsSetUp(); }, Tracker::TERMINATE,
                       [](TrackerStaleFindsTest& t) { t.otherClassBesideThePolicy(); }},
        // A suspension books no adapter; a termination does.
        StaleFindsCase{"MethodChanged", [](TrackerStaleFindsTest&) {}, Tracker::SUSPEND}),
    [](const ::testing::TestParamInfo<StaleFindsCase>& info) { return std::string(info.param.what); });

// A kept replay raises each network usage's adapters with that usage's own
// demands, whichever of the step's usages find no adapter on the machines:
// one before, between or after those that find the ethernet adapter, or
// all of them. The usages that find it ask for it exclusively or not in
// turn, so that an adapter list raised for another usage shows in the
// adapter's exclusive use.
TEST_F(TrackerVirtualAccountingTest, AKeptReplayRaisesEachNetworkUsagesAdaptersWithItsOwnDemands) {
    struct Usage {
        bool finds_adapter;   // ethernet; otherwise a network no adapter of the machines serves
        bool exclusive;
    };
    struct Case {
        const char* what;
        std::vector<Usage> usages;
    };
    const Case cases[] = {
        {"one without adapters first", {{false, false}, {true, true}}},
        {"one without adapters last", {{true, true}, {false, false}}},
        {"one without adapters between", {{true, false}, {false, true}, {true, true}}},
        {"none with adapters", {{false, true}, {false, false}}},
    };
    start("BACKFILL", 1);
    prepare(2);
    line(1, 3);
    auto snapshot = [this] {
        Snapshot s = TrackerVirtualAccountingTest::snapshot(2);
        for (int i = 0; i < 2; ++i) {
            MachineResources::adapter_iterator it{};
            add(s, machine(i)->resources().getFirstAdapter(it)->exclusiveUse());
        }
        return s;
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "nu." + std::to_string(++n) + ".0";
        cmStep* step = runningStep(id.c_str(), 2, Step::STATE_IDLE);
        for (CvNetworkUsage* net : step->networkUsages()) net->rel_ref(nullptr);
        step->runningForWrite().network_usages.clear();
        for (const Usage& u : c.usages) {
            auto* net = new CvNetworkUsage;
            net->get_ref(nullptr);
            net->setNetworkType(u.finds_adapter ? ETHERNET_NETWORK : MULTILINK_NETWORK);
            net->setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
            net->setSubsystem(CvNetworkUsage::IP);
            net->setExclusive(u.exclusive);
            step->runningForWrite().network_usages.push_back(net);
        }
        PreparedMachines kept;
        Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE, kept);
        Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE, kept);
        expectKeptReplayBooksAsAfresh(step, kept, snapshot);
    }
}

// A persistent top dog joins each cycle afresh: a machine that moved to
// another island between two cycles (a reconfiguration) counts its idle
// changes in its new island at the top dog's first replay of the next
// cycle, with the step's assignment unchanged.
TEST_F(TrackerVirtualAccountingTest, APersistentTopDogsReplayInTheNextCycleFollowsAMachineToItsNewIsland) {
    start("BACKFILL", 4);
    auto* hard = dynamic_cast<Hard*>(daemon->the_scheduler);
    ASSERT_NE(hard, nullptr);
    cmStep* step = runningStep("ri.1.0", 2, Step::STATE_IDLE);
    prepare(2);
    for (int i = 0; i < 2; ++i) {
        machine(i)->set_island("east");
        daemon->add_machine_to_island(machine(i));
    }
    line(1, 3);
    auto* top_dog = new TopDog(step);
    top_dog->virtual_space = 1;
    top_dog->_persistent = true;
    ResourceUpdatingTopDogContainer container(top_dog, Tracker::TERMINATE);
    top_dog->recordUsage(*hard);
    container.decreaseVirtualResources(1, 3);
    container.increaseVirtualResources(1, 3);
    // The cycle ends, keeping the top dog off its lists (as the cycle's end
    // does); machine 1 moves to "west".
    for (int i = 0; i < 2; ++i) machine(i)->top_dogs.clear();
    if (SchedulingServices* services = SchedulingServices::current()) {
        SimpleVector<ResourceAllocation*>& list = services->resourceAllocations();
        for (int i = list.size() - 1; i >= 0; --i)
            if (list[i] == top_dog) {
                list[i] = list[list.size() - 1];
                list.resize(list.size() - 1);
            }
    }
    cmIsland* east = machine(0)->cm_island;
    east->_island_serverpath.dequeue(machine(1));
    machine(1)->set_island("west");
    daemon->add_machine_to_island(machine(1));
    cmIsland* west = machine(1)->cm_island;
    ASSERT_NE(west, east);
    const int east_before = east->_num_idle_machines_avail.getVirtual(2);
    const int west_before = west->_num_idle_machines_avail.getVirtual(2);

    top_dog->recordUsage(*hard);
    container.decreaseVirtualResources(1, 3);
    EXPECT_EQ(east->_num_idle_machines_avail.getVirtual(2), east_before - 1);
    EXPECT_EQ(west->_num_idle_machines_avail.getVirtual(2), west_before - 1);
    container.increaseVirtualResources(1, 3);
    EXPECT_EQ(east->_num_idle_machines_avail.getVirtual(2), east_before);
    EXPECT_EQ(west->_num_idle_machines_avail.getVirtual(2), west_before);
    top_dog->removeUsage(*hard);
    delete top_dog;
}

// The step forms find a step's machines once for its collection and its
// booking and book over what the collection found there. Each booking must
// leave every amount exactly as the requirement forms leave it for an
// identical step: its requirements collected by the pool items, then booked
// by them. A "disk" every machine offers is asked for by neither step until
// a case asks for it between two bookings: a booking must then take it,
// and before that leave it alone, whatever requirement another step's
// collection left on it.
struct FindsOnceCase {
    const char* what;
    int machines;
    int threads;
    Tracker::JobPreemptMethod_t method;
    // The step form under the step's and machines' locks the test takes,
    // or the locking form.
    bool locking;
    struct Op {
        enum Kind { BOOK, GIVE_BACK, ASK_DISK } kind;
        int current = 0, last = 0;
    };
    std::vector<Op> ops;
    // Each step has a second node of two tasks, one asking for scratch, on
    // machines 1 and 0: its usages follow the first node's on machines the
    // first node has, with other initiators per instance.
    bool second_node = false;
};

class TrackerFindsOnceTest : public TrackerVirtualAccountingTest, public ::testing::WithParamInterface<FindsOnceCase> {
protected:
    using Op = FindsOnceCase::Op;

    Snapshot withDisk(int machines) {
        Snapshot s = snapshot(machines);
        for (int i = 0; i < machines; ++i)
            add(s, machine(i)->resources().resourceList().getResource("disk", 0)->amount());
        return s;
    }
    // The booking of `op` by the step forms.
    static void byStepForm(cmStep* step, const FindsOnceCase& c, const Op& op) {
        const bool book = op.kind == Op::BOOK;
        if (c.locking) {
            if (book)
                Tracker::decreaseVirtualResourcesWithLockingBy(step, c.method);
            else
                Tracker::increaseVirtualResourcesWithLockingBy(step, c.method);
            return;
        }
        step->lockRead();
        Tracker::lockMachinesOf(step, nullptr, false);
        if (book)
            Tracker::decreaseVirtualResourcesBy(step, c.method, false);
        else
            Tracker::increaseVirtualResourcesBy(step, c.method, false);
        Tracker::unlockMachinesOf(step);
        step->unlock();
    }
    // The booking of `op` by the requirement forms, over a collection by
    // the pool items.
    static void byRequirementForm(cmStep* step, const FindsOnceCase& c, const Op& op) {
        const int v0 = virtual_spaces().getCurrentVirtualSpace() == 0 ? 1 : 0;
        step->lockRead();
        Tracker::lockMachinesOf(step, nullptr, false);
        Tracker::initializeRequirementsOnResources(step, c.method, false);
        Tracker::increaseRequirementsOnResourcesBy(step, c.method, false);
        if (op.kind == Op::BOOK)
            Tracker::decreaseVirtualResourcesByRequirements(step, c.method, v0, false);
        else
            Tracker::increaseVirtualResourcesByRequirements(step, c.method, v0, false);
        Tracker::unlockMachinesOf(step);
        step->unlock();
    }
    // The amounts after each of the case's operations on `step`.
    template <class Book>
    std::vector<Snapshot> run(cmStep* step, Book book) {
        const FindsOnceCase& c = GetParam();
        bool disk_asked = false;
        // What another step's collection left on the disks: a collection
        // that does not ask for them resets them all the same.
        for (int i = 0; i < c.machines; ++i)
            machine(i)->resources().resourceList().getResource("disk", 0)->increaseRequirementsOnResources(3);
        std::vector<Snapshot> rows{withDisk(c.machines)};
        for (const Op& op : c.ops) {
            if (op.kind == Op::ASK_DISK) {
                step->firstNode()->getFirstTask()->addResourceReq("disk", 4);
                disk_asked = true;
                continue;
            }
            // The window moves on the one line: a line made again would
            // start every amount afresh.
            virtual_spaces().setCurrentVirtualSpace(op.current);
            virtual_spaces().setLastInterferingVirtualSpace(op.last);
            book(step, c, op);
            rows.push_back(withDisk(c.machines));
            // A booking uses the disk once the step asks for it, and only then.
            const CvResource* disk = machine(0)->resources().resourceList().getResource("disk", 0);
            EXPECT_EQ(disk->amount().getVirtual(op.current), disk_asked && op.kind == Op::BOOK ? 4UL : 0UL)
                << "after op " << rows.size() - 1;
        }
        return rows;
    }
};

TEST_P(TrackerFindsOnceTest, TheStepFormsBookWhatTheRequirementFormsBook) {
    const FindsOnceCase& c = GetParam();
    start("BACKFILL", c.threads);
    cmStep* found = runningStep("fo.1.0", c.machines);
    cmStep* collected = runningStep("fo.2.0", c.machines);
    if (c.second_node)
        for (cmStep* s : {found, collected}) {
            Node* node = add_scratch_node(s);
            node->addTask(new Task);
            give(node, 1);
            give(node, 0);
        }
    prepare(c.machines);
    line(0, 3);
    for (int i = 0; i < c.machines; ++i) machine(i)->resources().resourceList().addResource("disk", 50);
    const std::vector<Snapshot> by_step_form = run(found, byStepForm);
    const std::vector<Snapshot> by_requirement_form = run(collected, byRequirementForm);
    ASSERT_EQ(by_step_form.size(), by_requirement_form.size());
    for (size_t k = 0; k < by_step_form.size(); ++k)
        EXPECT_EQ(by_step_form[k], by_requirement_form[k]) << "after op " << k;
    // Every case books something, and gives back all it booked.
    EXPECT_NE(by_step_form[1], by_step_form[0]);
    EXPECT_EQ(by_step_form.back(), by_step_form.front());
    for (int i = 0; i < c.machines; ++i) EXPECT_EQ(machine(i)->machine_lock()->value(), 1) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Bookings, TrackerFindsOnceTest,
    ::testing::Values(FindsOnceCase{"BookedAndGivenBack",
                                    2,
                                    1,
                                    Tracker::ASSIGN_STEP,
                                    false,
                                    {{FindsOnceCase::Op::BOOK, 1, 3}, {FindsOnceCase::Op::GIVE_BACK, 1, 3}}},
                      FindsOnceCase{"FromSpace0OnSeveralItems",
                                    4,
                                    4,
                                    Tracker::TERMINATE,
                                    true,
                                    {{FindsOnceCase::Op::BOOK, 0, 2}, {FindsOnceCase::Op::GIVE_BACK, 0, 2}}},
                      FindsOnceCase{"InTwoWindows",
                                    2,
                                    1,
                                    Tracker::TERMINATE,
                                    false,
                                    {{FindsOnceCase::Op::BOOK, 0, 1},
                                     {FindsOnceCase::Op::BOOK, 2, 3},
                                     {FindsOnceCase::Op::GIVE_BACK, 0, 1},
                                     {FindsOnceCase::Op::GIVE_BACK, 2, 3}}},
                      // A running step preempted by suspension gives back only what can
                      // be preempted, and takes it again.
                      FindsOnceCase{"PreemptedBySuspension",
                                    2,
                                    1,
                                    Tracker::SUSPEND,
                                    true,
                                    {{FindsOnceCase::Op::GIVE_BACK, 1, 3}, {FindsOnceCase::Op::BOOK, 1, 3}}},
                      FindsOnceCase{"DiskAskedBetweenBookings",
                                    2,
                                    1,
                                    Tracker::TERMINATE,
                                    true,
                                    {{FindsOnceCase::Op::BOOK, 1, 2},
                                     {FindsOnceCase::Op::GIVE_BACK, 1, 2},
                                     {FindsOnceCase::Op::ASK_DISK},
                                     {FindsOnceCase::Op::BOOK, 1, 2},
                                     {FindsOnceCase::Op::GIVE_BACK, 1, 2}}},
                      FindsOnceCase{"DiskAskedBetweenBookingsOnSeveralItems",
                                    4,
                                    4,
                                    Tracker::ASSIGN_STEP,
                                    false,
                                    {{FindsOnceCase::Op::BOOK, 0, 3},
                                     {FindsOnceCase::Op::GIVE_BACK, 0, 3},
                                     {FindsOnceCase::Op::ASK_DISK},
                                     {FindsOnceCase::Op::BOOK, 0, 3},
                                     {FindsOnceCase::Op::GIVE_BACK, 0, 3}}},
                      FindsOnceCase{"ASecondNodeOnTheFirstNodesMachines",
                                    3,
                                    1,
                                    Tracker::TERMINATE,
                                    false,
                                    {{FindsOnceCase::Op::BOOK, 1, 3},
                                     {FindsOnceCase::Op::GIVE_BACK, 1, 3},
                                     {FindsOnceCase::Op::ASK_DISK},
                                     {FindsOnceCase::Op::BOOK, 1, 3},
                                     {FindsOnceCase::Op::GIVE_BACK, 1, 3}},
                                    true}),
    [](const ::testing::TestParamInfo<FindsOnceCase>& info) { return std::string(info.param.what); });

struct ConcurrencyCase {
    const char* kind;
    int threads;
    // The virtual bookings keep the step's machines prepared across calls,
    // as a top dog's replays do.
    bool kept = false;
};

class TrackerConcurrencyTest : public TrackerVirtualAccountingTest,
                               public ::testing::WithParamInterface<ConcurrencyCase> {
};

// Virtual bookings of one step run beside real bookings and releases of
// another on the same machines, while the machines' startd reports are
// applied in forwarded batches: the bookings take the Queues lock, as the
// cycle and the queue filing do; under the backfill scheduler the real
// booking runs on the pool as the tracker's items; the release items and
// the reports run on the pool and lock each machine there, outside Queues.
// Afterwards every machine and record amount is where it started, so no
// update was lost on any side. (The idle and class-availability counts are
// left out: they follow the machines' state when each booking ran, and the
// cycle counts them afresh.)
TEST_P(TrackerConcurrencyTest, VirtualBookingsBesideRealBookingsReleasesAndReportsLoseNoUpdate) {
    const ConcurrencyCase& c = GetParam();
    start(c.kind, c.threads);
    cmStep* planned = runningStep("vc.1.0", 4, Step::STATE_IDLE);
    cmStep* running = runningStep("vc.2.0", 4);
    prepare(4);
    line(0, 3);
    encodeStartdReports(4);
    const Snapshot before = snapshot(4, -1, false);
    constexpr int kRounds = 60;
    std::thread planner([&] {
        PreparedMachines kept;
        for (int k = 0; k < kRounds; ++k) {
            daemon->lockQueues("planner");
            if (c.kept) {
                Tracker::decreaseVirtualResourcesWithLockingBy(planned, Tracker::ASSIGN_STEP, kept);
                Tracker::increaseVirtualResourcesWithLockingBy(planned, Tracker::ASSIGN_STEP, kept);
            } else {
                Tracker::decreaseVirtualResourcesWithLockingBy(planned, Tracker::ASSIGN_STEP);
                Tracker::increaseVirtualResourcesWithLockingBy(planned, Tracker::ASSIGN_STEP);
            }
            daemon->unlockQueues("planner");
        }
    });
    std::atomic<bool> booking_done{false};
    std::atomic<int> batches{0};
    std::thread reporter([&] {
        do {
            forwardStartdReports();
            ++batches;
        } while (!booking_done.load());
    });
    while (batches.load() == 0) std::this_thread::yield();
    for (int k = 0; k < kRounds; ++k) {
        if (k > 0) addEthernet(running);
        daemon->lockQueues("filing");
        running->lock();
        running->increment_count();
        running->unlock();
        daemon->unlockQueues("filing");
        daemon->lockQueues("release");
        running->lock();
        running->decrement_count();
        running->unlock();
        daemon->unlockQueues("release");
        awaitReleased(running);
    }
    booking_done = true;
    planner.join();
    reporter.join();
    EXPECT_GT(batches.load(), 1);
    const Snapshot after = snapshot(4, -1, false);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(KindsAndPools, TrackerConcurrencyTest,
                         ::testing::Values(ConcurrencyCase{"HOLD_AND_DEFER", 1}, ConcurrencyCase{"HOLD_AND_DEFER", 4},
                                           ConcurrencyCase{"BACKFILL", 1}, ConcurrencyCase{"BACKFILL", 4},
                                           ConcurrencyCase{"BACKFILL", 4, true}),
                         [](const ::testing::TestParamInfo<ConcurrencyCase>& info) {
                             return std::string(info.param.kind[0] == 'B' ? "Backfill" : "HoldAndDefer") + "Pool" +
                                    std::to_string(info.param.threads) + (info.param.kept ? "Kept" : "");
                         });

}  // namespace
