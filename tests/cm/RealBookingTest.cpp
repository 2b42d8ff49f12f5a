#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BookingFixture.h"
#include "FixtureMigrations.h"
#include "FixtureReservations.h"
#include "base/SchedulerNotices.h"
#include "config/ConfigReader.h"
#include "config/CvMCluster.h"
#include "booking/PreemptResourcesTracker.h"
#include "records/RunClassRec.h"
#include "scheduling/Hard.h"
#include "scheduling/TopDog.h"
#include "thread/LockTrace.h"

namespace {

// The backfill scheduler books a step that starts through the tracker's
// real accounting, and the step's booked record holds what that took.
class RealBookingTest : public StepBookingTest {
protected:
    // The fixture's counters and those the backfill booking adds: the
    // class-user record's running steps, the schedd machine's steps, the
    // scheduler's idle machines and the classes' available nodes and
    // initiators.
    Counters all(int machines) {
        Counters c = counters(machines);
        c.values.push_back(uclass->steps_running.getReal());
        if (SchedulerNotices* scheduler = base::scheduler())
            c.values.push_back(scheduler->idleMachines().getReal());
        c.values.push_back(cls->num_node_avail.getReal());
        c.values.push_back(cls->num_init_avail.getReal());
        for (int i = 0; i < machines; ++i) {
            auto rc = machine(i)->runclasstree.find("batch");
            c.values.push_back(rc == machine(i)->runclasstree.end() ? 0 : rc->second->preempt_count);
        }
        return c;
    }
    void book(cmStep* step) {
        step->lock();
        step->increment_count();
        step->unlock();
    }
    void preempt(cmStep* step) {
        step->lock();
        step->preempt_used_resources();
        step->unlock();
    }
    void resume(cmStep* step) {
        step->lock();
        step->resume_used_resources();
        step->unlock();
    }
    // The machines on the server path, so that a booking changes the idle
    // machines too.
    void onServerPath(int machines) {
        for (int i = 0; i < machines; ++i) machine(i)->setFlag(cmMachine::ON_SERVERPATH, true);
    }
};

struct RealCase {
    const char* what;
    int machines;
    int threads;
    bool server_path;
};

class RealBalanceTest : public RealBookingTest, public ::testing::WithParamInterface<RealCase> {};

// A running step booked under the backfill scheduler takes its initiators,
// consumables and floating resources through the tracker, is marked as
// counted, and its release leaves every counter where it started.
TEST_P(RealBalanceTest, ARealBookingAndItsReleaseLeaveEveryCounterWhereItStarted) {
    const RealCase& c = GetParam();
    start("BACKFILL", c.threads);
    ASSERT_TRUE(daemon->backfillScheduling());
    if (c.server_path) onServerPath(c.machines);
    cmStep* step = runningStep("rb.1.0", c.machines);
    const Counters before = all(c.machines);
    book(step);
    EXPECT_TRUE(step->cm_step_flags & cmStep::TRACKER_BOOKED);
    EXPECT_TRUE(step->resourcesBooked());
    EXPECT_TRUE(step->holds_adapter_resources);
    EXPECT_EQ(user->cur_total_tasks.getReal(), c.machines);
    EXPECT_EQ(uclass->cur_total_tasks.getReal(), c.machines);
    EXPECT_EQ(uclass->steps_running.getReal(), 1);
    EXPECT_EQ(CvConfig::this_cluster->getResource("licence", 0)->amount().getReal(),
              static_cast<unsigned long>(c.machines + 2));
    for (int i = 0; i < c.machines; ++i) {
        cmMachine* m = machine(i);
        EXPECT_EQ(m->tasks_running.getReal(), 1);
        EXPECT_EQ(m->steps_running.getReal(), 1);
        EXPECT_EQ(m->runclasstree.at("batch")->_count.getReal(), 1);
        EXPECT_EQ(m->resources().resourceList().getResource("scratch", 0)->amount().getReal(), 5u);
        MachineResources::adapter_iterator it{};
        EXPECT_EQ(m->resources().getFirstAdapter(it)->useCount().getReal(), 1);
    }
    EXPECT_FALSE(before == all(c.machines));
    if (c.server_path) {
        // Machines that ran nothing are idle no more.
        ASSERT_NE(base::scheduler(), nullptr);
        EXPECT_EQ(step->booking().record_booking.idle_machines.empty() ? 0 : step->booking().record_booking.idle_machines[0], c.machines);
    }

    release(step);
    EXPECT_FALSE(step->cm_step_flags & cmStep::TRACKER_BOOKED);
    EXPECT_TRUE(before == all(c.machines));
    // A second release of the same booking changes nothing.
    release(step);
    EXPECT_TRUE(before == all(c.machines));
}

INSTANTIATE_TEST_SUITE_P(Steps, RealBalanceTest,
                         ::testing::Values(RealCase{"serial", 1, 1, false}, RealCase{"parallel", 2, 4, false},
                                           RealCase{"wide", 16, 4, false}, RealCase{"wide five threads", 16, 5, false},
                                           RealCase{"on the server path", 4, 2, true}),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

using Tracker = PreemptResourcesTracker;

struct ReservationCase {
    const char* what;
    const char* holds;  // the floating resource the reservation holds 5 of; none when null
    bool soft_before_use;  // bound softly to a reservation not in use yet
    unsigned long from_reservation;
    unsigned long from_cluster;
};

// A step that runs in a reservation holding floating resources takes
// those from the reservation and the rest from the cluster; its own
// requirement is looked up in the reservation alone. The release gives
// each back where it came from and lets the reservation go.
struct FloatingKind {
    const char* scheduler;
    bool placed;  // booked machine by machine as the negotiator places it, not at the start
    const char* name;
};

class ReservationFloatingTest : public RealBookingTest, public ::testing::WithParamInterface<FloatingKind> {
protected:
    // The step's machines given to it one by one, as the hold-and-defer
    // negotiator's placement books them.
    void place(cmStep* step, int machines) {
        step->lock();
        Node* node = step->firstNode();
        for (int i = 0; i < machines; ++i) {
            cmMachine* m = machine(i);
            lockMachineWrite(m->machine_lock(), m->name.data(), "test", __LINE__);
            step->setRunMachine(step->num_nodes++, m);
            step->book_assigned_machine(m, node, node->machineUsage(m->name));
            unlockMachine(m->machine_lock(), m->name.data(), "test", __LINE__);
        }
        step->first_run_mach = step->runMachine(0);
        step->unlock();
    }
};

TEST_P(ReservationFloatingTest, FloatingResourcesComeFromTheReservationTheStepRunsIn) {
    // Two machines of one licence each and the step's own 2.
    const ReservationCase cases[] = {
        {"the reservation holds the licence", "licence", false, 4, 0},
        {"the reservation holds another resource", "tape", false, 0, 2},
        {"a soft binding before the reservation is in use", "licence", true, 0, 4},
        {"a reservation without floating resources", nullptr, false, 0, 4},
    };
    const FloatingKind& kind = GetParam();
    start(kind.scheduler, 2);
    int n = 0;
    for (const ReservationCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto* reservation = new WindowReservation("rs.1", time(nullptr) - 60, 3600);
        reservation->get_ref("test");
        if (c.holds) reservation->floatingResources().addResource(c.holds, 5);
        cmStep* step = runningStep(("rb.r" + std::to_string(++n) + ".0").c_str(), 2);
        reservation->get_ref("test");
        step->bound_reservation = reservation;
        if (c.soft_before_use) step->setReservationBindingMethod(RESERVATION_BIND_SOFT);
        auto held = [&]() -> unsigned long {
            CvResource* r = c.holds ? reservation->floatingResources().getResource(c.holds, 0) : nullptr;
            return r ? r->amount().getReal() : 0;
        };
        CvResource* licence = CvConfig::this_cluster->getResource("licence", 0);
        const Counters before = all(2);
        if (kind.placed)
            place(step, 2);
        else
            book(step);
        EXPECT_EQ(held(), c.from_reservation);
        EXPECT_EQ(licence->amount().getReal(), c.from_cluster);
        EXPECT_EQ(step->booking().floating_reservation != nullptr, c.holds && !c.soft_before_use) << "held while booked";
        release(step);
        EXPECT_EQ(held(), 0u);
        EXPECT_TRUE(before == all(2));
        EXPECT_EQ(step->booking().floating_reservation, nullptr);
        step->bound_reservation = nullptr;
        reservation->rel_ref("test");
        EXPECT_EQ(reservation->get_ref("test"), 2) << "the release keeps no reference on the reservation";
        reservation->rel_ref("test");
        reservation->rel_ref("test");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReservationFloatingTest,
                         ::testing::Values(FloatingKind{"BACKFILL", false, "Backfill"},
                                           FloatingKind{"HOLD_AND_DEFER", false, "HoldAndDefer"},
                                           FloatingKind{"HOLD_AND_DEFER", true, "HoldAndDeferPlacement"}),
                         [](const ::testing::TestParamInfo<FloatingKind>& info) { return std::string(info.param.name); });

struct HeldAdapterCase {
    Tracker::JobPreemptMethod_t method;
    bool held;
    int adapter_use;  // each machine's adapter after the start
};

// A start that keeps the step's adapters (a suspended step assigned again,
// or resumed) charges no adapter the step holds; a start that changes its
// resources charges them. Each is given back whole.
TEST_F(RealBookingTest, HeldAdaptersAreChargedOnlyByAStartThatChangesThem) {
    const HeldAdapterCase cases[] = {
        {Tracker::TERMINATE, true, 1},
        {Tracker::ASSIGN_STEP, true, 1},
        {Tracker::ASSIGN_SUSPENDED_STEP, true, 0},
        {Tracker::SUSPEND, true, 0},
        {Tracker::ASSIGN_SUSPENDED_STEP, false, 0},
        {Tracker::TERMINATE, false, 1},
    };
    start("BACKFILL", 2);
    int n = 0;
    for (const HeldAdapterCase& c : cases) {
        SCOPED_TRACE(std::string(Tracker::toString(c.method)) + (c.held ? " holding its adapters" : ""));
        cmStep* step = runningStep(("rb.h" + std::to_string(++n) + ".0").c_str(), 2);
        const Counters before = all(2);
        step->holds_adapter_resources = c.held;
        step->lock();
        Tracker::lockMachinesOf(step, nullptr, false);
        Tracker::decreaseRealResourcesBy(step, c.method, false);
        Tracker::unlockMachinesOf(step);
        step->unlock();
        EXPECT_TRUE(step->cm_step_flags & cmStep::TRACKER_BOOKED);
        EXPECT_TRUE(step->holds_adapter_resources);
        for (int i = 0; i < 2; ++i) {
            MachineResources::adapter_iterator it{};
            EXPECT_EQ(machine(i)->resources().getFirstAdapter(it)->useCount().getReal(), c.adapter_use) << i;
            EXPECT_EQ(machine(i)->tasks_running.getReal(), 1) << i;
        }
        release(step);
        EXPECT_TRUE(before == all(2));
    }
}

// On the main cluster of a scale-across setup the clusters that run the
// step hold its machines: a start charges none of them here, counts the
// step's initiators off its class and gives them back with the rest.
TEST_F(RealBookingTest, OnTheScaleAcrossMainClusterTheClassCountsTheInitiators) {
    start("BACKFILL", 2);
    cmStep* step = runningStep("rb.sa.0", 2);
    ConfigErrors errors;
    ASSERT_TRUE(CvConfig::read_config_text("FLOATING_RESOURCES = licence(10)\ncluster east {\n LOCAL = true\n "
                                           "MAIN_SCALE_ACROSS_CLUSTER = true\n}\n",
                                           "sa", errors))
        << errors.text().data();
    ASSERT_TRUE(CvConfig::this_cluster->isScaleAcrossMain());
    cls->num_init_avail.setReal(8, 0);
    const Counters before = all(2);
    book(step);
    EXPECT_EQ(cls->num_init_avail.getReal(), 6);
    EXPECT_EQ(user->cur_total_tasks.getReal(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(machine(i)->tasks_running.getReal(), 0) << i;
        EXPECT_EQ(machine(i)->steps_running.getReal(), 0) << i;
    }
    release(step);
    EXPECT_TRUE(before == all(2));
    CvMCluster::clearClusters();
}

// Two nodes of one step on one machine: the machine is booked once with
// both nodes' share and given all of it back.
TEST_F(RealBookingTest, TwoNodesOnOneMachineAreBookedOnceWithBothShares) {
    start("BACKFILL", 2);
    cmStep* step = runningStep("rb.2.0", 2);
    auto* second = new Node;
    second->addTask(new Task);
    second->addMachine(machine(0)->name);
    step->addNode(second);
    const Counters before = all(2);
    book(step);
    EXPECT_EQ(machine(0)->tasks_running.getReal(), 2);
    EXPECT_EQ(machine(0)->steps_running.getReal(), 2);
    EXPECT_EQ(machine(1)->tasks_running.getReal(), 1);
    EXPECT_EQ(user->cur_total_tasks.getReal(), 3);
    release(step);
    EXPECT_TRUE(before == all(2));
}

// A counted step is not booked twice, and an uncounted one gives nothing
// back; both are logged.
TEST_F(RealBookingTest, ASecondBookingAndAReleaseOfAnUncountedStepChangeNothing) {
    start("BACKFILL", 2);
    cmStep* step = runningStep("rb.3.0", 2);
    const Counters before = all(2);
    book(step);
    const Counters booked = all(2);
    book(step);
    EXPECT_TRUE(booked == all(2));
    EXPECT_TRUE(sink.contains("step rb.3.0 already counts its real resources; it is not booked again"));
    release(step);
    EXPECT_TRUE(before == all(2));

    cmStep* idle = runningStep("rb.4.0", 2);
    preempt(idle);
    EXPECT_TRUE(sink.contains("step rb.4.0 holds no counted resources; nothing is released"));
    EXPECT_FALSE(idle->resources_preempted);
    release(idle);
    EXPECT_TRUE(before == all(2));
}

// The tracker's booking leaves the time line's last interfering space as
// it found it, and charges the spaces up to it as it charges the real
// amount.
TEST_F(RealBookingTest, TheRealBookingChargesEverySpaceUpToTheLastInterferingOne) {
    start("BACKFILL", 1);
    VirtualSpaces& vs = virtual_spaces();
    cmStep* step = runningStep("rb.5.0", 1);
    const int last = vs.getLastInterferingVirtualSpace();
    book(step);
    EXPECT_EQ(vs.getLastInterferingVirtualSpace(), last);
    for (int s = 0; s <= last; ++s) EXPECT_EQ(machine(0)->tasks_running.getVirtual(s), 1) << s;
    release(step);
    for (int s = 0; s <= last; ++s) EXPECT_EQ(machine(0)->tasks_running.getVirtual(s), 0) << s;
}

struct PreemptCase {
    const char* kind;
    int machines;
    bool records_follow;  // the records give the step's counts back too
};

class PreemptReleaseTest : public RealBookingTest, public ::testing::WithParamInterface<PreemptCase> {};

// Preempt, release, end: the preemption gives the machines back through the
// booked record, a second preemption and the end give nothing twice, and
// everything is where it started afterwards.
TEST_P(PreemptReleaseTest, APreemptedStepGivesItsResourcesBackOnce) {
    const PreemptCase& c = GetParam();
    start(c.kind, 2);
    cmStep* step = runningStep("pr.1.0", c.machines);
    const Counters before = all(c.machines);
    book(step);
    const long booked_tasks = user->cur_total_tasks.getReal();
    preempt(step);
    EXPECT_TRUE(step->resources_preempted);
    EXPECT_FALSE(step->holds_adapter_resources);
    for (int i = 0; i < c.machines; ++i) {
        cmMachine* m = machine(i);
        EXPECT_EQ(m->tasks_running.getReal(), 0) << i;
        EXPECT_EQ(m->steps_running.getReal(), 0) << i;
        EXPECT_EQ(m->runclasstree.at("batch")->_count.getReal(), 0) << i;
        EXPECT_EQ(m->runclasstree.at("batch")->preempt_count, 1) << i;
        EXPECT_FALSE(dynamic_cast<cmCpuManager*>(m->getCpuManager())->realUsed().test(1)) << i;
        MachineResources::adapter_iterator it{};
        EXPECT_EQ(m->resources().getFirstAdapter(it)->useCount().getReal(), 0) << i;
    }
    EXPECT_EQ(user->cur_total_tasks.getReal(), c.records_follow ? 0 : booked_tasks);
    const Counters preempted = all(c.machines);
    preempt(step);
    EXPECT_TRUE(preempted == all(c.machines));
    EXPECT_TRUE(sink.contains("step pr.1.0 gave its resources back already"));

    release(step);
    EXPECT_TRUE(before == all(c.machines));
}

// Preempt, resume, end: the resume books again what the preemption gave
// back, into the same record, so the end gives it all back.
TEST_P(PreemptReleaseTest, AResumedStepIsBookedAgainAndGivenBackAtItsEnd) {
    const PreemptCase& c = GetParam();
    start(c.kind, 2);
    cmStep* step = runningStep("pr.2.0", c.machines);
    const Counters before = all(c.machines);
    book(step);
    const Counters booked = all(c.machines);
    preempt(step);
    resume(step);
    EXPECT_FALSE(step->resources_preempted);
    EXPECT_TRUE(booked == all(c.machines));
    resume(step);
    EXPECT_TRUE(booked == all(c.machines));
    release(step);
    EXPECT_TRUE(before == all(c.machines));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PreemptReleaseTest,
                         ::testing::Values(PreemptCase{"BACKFILL", 1, true}, PreemptCase{"BACKFILL", 2, true},
                                           PreemptCase{"HOLD_AND_DEFER", 1, false},
                                           PreemptCase{"HOLD_AND_DEFER", 2, false}));

struct PreemptEdgeCase {
    const char* what;
    const char* support;        // PREEMPTION_SUPPORT
    bool reported_at_booking;   // the startd had reported when the step was booked
    bool reported_at_preempt;   // and when it was preempted
    bool not_shared;
    // After the preemption:
    bool on_unaccounted_list;
    int adapter_use;
    bool holds_adapters;
    int exclusive_use;
};

class PreemptEdgeTest : public RealBookingTest, public ::testing::WithParamInterface<PreemptEdgeCase> {};

// What a preemption gives back on one machine depends on the startd's
// reports, the cluster's preemption support and the step's sharing; the
// end gives back the rest and leaves every counter where it started.
TEST_P(PreemptEdgeTest, APreemptionGivesBackWhatTheMachineAndClusterAllow) {
    const PreemptEdgeCase& c = GetParam();
    std::string text = "SCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = licence(10)\nPREEMPTION_SUPPORT = ";
    text += c.support;
    text += "\n";
    startWith(text);
    daemon->cm_thread_pool = new ThreadPool(2);
    cmStep* step = runningStep("pe.1.0", 1);
    if (c.not_shared) step->nodeUsage(Step::NOT_SHARED);
    cmMachine* m = machine(0);
    const Counters before = all(1);
    m->setFlag(cmMachine::STARTD_REPORTED, c.reported_at_booking);
    book(step);
    EXPECT_EQ(m->exclusive_use.getReal(), c.not_shared ? 1 : 0);
    m->setFlag(cmMachine::STARTD_REPORTED, c.reported_at_preempt);
    preempt(step);
    EXPECT_EQ(m->tasks_running.getReal(), 0);
    EXPECT_EQ(m->steps_running.getReal(), 0);
    EXPECT_EQ(m->exclusive_use.getReal(), c.exclusive_use);
    EXPECT_EQ(cmMachine::listed(m->unaccounted_recovery_steps_list, step), c.on_unaccounted_list);
    MachineResources::adapter_iterator it{};
    EXPECT_EQ(m->resources().getFirstAdapter(it)->useCount().getReal(), c.adapter_use);
    EXPECT_EQ(step->holds_adapter_resources, c.holds_adapters);

    m->setFlag(cmMachine::STARTD_REPORTED, true);
    release(step);
    EXPECT_FALSE(cmMachine::listed(m->unaccounted_recovery_steps_list, step));
    EXPECT_TRUE(before == all(1));
}

INSTANTIATE_TEST_SUITE_P(
    Machines, PreemptEdgeTest,
    ::testing::Values(
        PreemptEdgeCase{"reported", "FULL", true, true, false, false, 0, false, 0},
        PreemptEdgeCase{"adapters_stay", "NO_ADAPTER", true, true, false, false, 1, true, 0},
        PreemptEdgeCase{"not_shared", "FULL", true, true, true, false, 0, false, 0},
        // Booked before the startd reported, preempted after: off the list.
        PreemptEdgeCase{"reported_in_between", "FULL", false, true, false, false, 0, false, 0},
        // Not reported yet: the list stays as it is.
        PreemptEdgeCase{"never_reported", "FULL", false, false, false, true, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.what); });

struct ShapeNode {
    int machine;     // bk<machine>
    int instances;   // on that machine
    int tasks;       // initiators of each instance
};

struct PreemptShapeCase {
    const char* what;
    const char* kind;
    std::vector<ShapeNode> nodes;
    std::vector<int> tasks_per_machine;   // what the preemption gives back on bk0, bk1..
    bool records_follow;                  // the records give the step's tasks back too
};

class PreemptShapeTest : public RealBookingTest, public ::testing::WithParamInterface<PreemptShapeCase> {};

// Each machine gives back its own share of the step's tasks, one running
// step, and its run class moves the share to its preempted count; the
// backfill kind gives the records back the sum of the shares, the
// hold-and-defer kind leaves them to the end of the step.
TEST_P(PreemptShapeTest, EachMachineGivesBackItsOwnShare) {
    const PreemptShapeCase& c = GetParam();
    start(c.kind, 2);
    const int machines = static_cast<int>(c.tasks_per_machine.size());
    cmStep* step = newStep("ps.1.0", Step::STATE_RUNNING);
    for (const ShapeNode& n : c.nodes) {
        auto* node = new Node;
        auto* task = new Task;
        task->numTasks(n.tasks);
        node->addTask(task);
        node->addMachine(machine(n.machine)->name, n.instances);
        step->addNode(node);
    }
    addEthernet(step);
    const Counters before = all(machines);
    book(step);
    int total = 0;
    for (int i = 0; i < machines; ++i) {
        EXPECT_EQ(machine(i)->tasks_running.getReal(), c.tasks_per_machine[static_cast<size_t>(i)]) << i;
        total += c.tasks_per_machine[static_cast<size_t>(i)];
    }
    EXPECT_EQ(user->cur_total_tasks.getReal(), total);
    preempt(step);
    for (int i = 0; i < machines; ++i) {
        cmMachine* m = machine(i);
        EXPECT_EQ(m->tasks_running.getReal(), 0) << i;
        EXPECT_EQ(m->steps_running.getReal(), 0) << i;
        EXPECT_EQ(m->runclasstree.at("batch")->_count.getReal(), 0) << i;
        EXPECT_EQ(m->runclasstree.at("batch")->preempt_count, c.tasks_per_machine[static_cast<size_t>(i)]) << i;
    }
    for (const ResourceAmount<int>* records : {&user->cur_total_tasks, &group->cur_total_tasks, &cls->cur_total_tasks})
        EXPECT_EQ(records->getReal(), c.records_follow ? 0 : total);
    // The class-user record counts tasks under backfill alone.
    EXPECT_EQ(uclass->cur_total_tasks.getReal(), 0);
    release(step);
    EXPECT_TRUE(before == all(machines));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PreemptShapeTest,
    ::testing::Values(
        PreemptShapeCase{"two_instances_of_four_backfill", "BACKFILL", {{0, 2, 4}}, {8}, true},
        PreemptShapeCase{"two_instances_of_four_hold_and_defer", "HOLD_AND_DEFER", {{0, 2, 4}}, {8}, false},
        PreemptShapeCase{"two_nodes_on_two_machines_backfill", "BACKFILL", {{0, 1, 3}, {1, 1, 2}}, {3, 2}, true},
        PreemptShapeCase{"two_nodes_on_two_machines_hold_and_defer", "HOLD_AND_DEFER", {{0, 1, 3}, {1, 1, 2}},
                         {3, 2}, false}),
    [](const auto& info) { return std::string(info.param.what); });

// A step the central manager learns of as preempted (after a restart) is
// counted in and gives back at once what a suspended step does not hold.
TEST_F(RealBookingTest, AStepArrivingPreemptedIsCountedInAndReleasedAtOnce) {
    start("BACKFILL", 2);
    cmStep* step = runningStep("pr.3.0", 2, Step::STATE_PREEMPTED);
    const Counters before = all(2);
    book(step);
    EXPECT_TRUE(step->cm_step_flags & cmStep::TRACKER_BOOKED);
    EXPECT_TRUE(step->resources_preempted);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(machine(i)->tasks_running.getReal(), 0) << i;
    EXPECT_EQ(user->cur_total_tasks.getReal(), 0);
    release(step);
    EXPECT_TRUE(before == all(2));
}

// The wall-clock queues keep a step by its end times. A step found there
// when its booking rebuilds its end times from its dispatch time (a step
// sent again by its schedd, one counted in at its start) is filed again
// under the new times: found where they say, and taken off once.
class WallClockRefileTest : public RealBookingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WallClockRefileTest, AQueuedStepIsFoundUnderItsRebuiltEndTimes) {
    start(GetParam(), 1);
    cmStep* step = runningStep("wc.1.0", 1);
    step->lock();
    step->stepVars().wallClockLimit.set(3600, 3000);
    step->dispatchTime(time(nullptr) - 100);
    step->expected_end_time = static_cast<int>(time(nullptr)) + 7200;   // a time the rebuild changes
    step->soft_limit_end_time = static_cast<int>(time(nullptr)) + 7000;
    step->unlock();
    ASSERT_TRUE(daemon->wallclockhardqueue.enqueue(step));
    ASSERT_TRUE(daemon->wallclocksoftqueue.enqueue(step));
    // Others whose ends lie between the step's new and old ones.
    std::vector<cmStep*> others;
    for (int i = 0; i < 8; ++i) {
        cmStep* other = newStep(("wc." + std::to_string(i + 2) + ".0").c_str(), Step::STATE_RUNNING);
        other->expected_end_time = static_cast<int>(time(nullptr)) + 4000 + 300 * i;
        other->soft_limit_end_time = static_cast<int>(time(nullptr)) + 3800 + 300 * i;
        ASSERT_TRUE(daemon->wallclockhardqueue.enqueue(other));
        ASSERT_TRUE(daemon->wallclocksoftqueue.enqueue(other));
        others.push_back(other);
    }
    book(step);
    step->lockRead();
    const int hard_end = step->expected_end_time, soft_end = step->soft_limit_end_time;
    const long dispatched = step->dispatchTime();
    step->unlock();
    EXPECT_EQ(hard_end, dispatched + 3600);
    EXPECT_EQ(soft_end, dispatched + 3000);
    EXPECT_TRUE(daemon->wallclockhardqueue.queued(step));
    EXPECT_TRUE(daemon->wallclocksoftqueue.queued(step));
    EXPECT_TRUE(daemon->wallclockhardqueue.dequeue(step));
    EXPECT_TRUE(daemon->wallclocksoftqueue.dequeue(step));
    EXPECT_FALSE(daemon->wallclockhardqueue.dequeue(step));
    for (cmStep* other : others) {
        EXPECT_TRUE(daemon->wallclockhardqueue.dequeue(other));
        EXPECT_TRUE(daemon->wallclocksoftqueue.dequeue(other));
    }
    release(step);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WallClockRefileTest, ::testing::Values("HOLD_AND_DEFER", "BACKFILL"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == 'B' ? "Backfill" : "HoldAndDefer");
                         });

}  // namespace

// A step filed running while it migrates books its migration machines as
// a step started on them books them, and giving the migration back leaves
// them where they started while the step keeps what it holds where it runs.
TEST_F(RealBookingTest, AMigrationsMachinesAreBookedAsAStepStartedOnThemAndGivenBackAlone) {
    start("BACKFILL", 2);
    // The counters of machine i alone: the last eight of the fixture's row.
    auto on = [this](int i) {
        Counters all = counters(i + 1);
        return std::vector<long>(all.values.end() - 8, all.values.end());
    };
    const std::vector<long> idle = on(1);
    cmStep* started = runningStep("rb.7.0", 0);
    started->firstNode()->addMachine(machine(1)->name);
    book(started);
    const std::vector<long> started_on_it = on(1);
    ASSERT_NE(started_on_it, idle);
    release(started);
    ASSERT_EQ(on(1), idle);

    cmStep* step = runningStep("rb.8.0", 1);
    Vector<string> from(0, 5), to(0, 5);
    from.insert(machine(0)->name);
    to.insert(machine(1)->name);
    ASSERT_EQ(step->createMigrationNodes(from, to), 0);
    UiLink<Node>* link = nullptr;
    step->cmGetFirstNode(link, true)->addMachine(machine(1)->name);
    book(step);
    EXPECT_EQ(step->num_nodes, 2);
    EXPECT_EQ(step->runMachine(1), machine(1));
    EXPECT_EQ(on(1), started_on_it);
    const std::vector<long> where_it_runs = on(0);

    step->lock();
    step->freeMigrationResource();
    step->unlock();
    awaitReleased(step);
    EXPECT_EQ(on(1), idle);
    EXPECT_EQ(on(0), where_it_runs);
    EXPECT_EQ(step->num_nodes, 1);
    release(step);
    EXPECT_EQ(on(0), idle);
}

struct MigrationCase {
    const char* what;
    bool not_shared;
    bool in_reservation;  // the step runs in a reservation holding the licence
};

void PrintTo(const MigrationCase& c, std::ostream* out) { *out << c.what; }

class MigrationBookingTest : public RealBookingTest, public ::testing::WithParamInterface<MigrationCase> {
protected:
    // The counters of machine i alone: the last eight of the fixture's row.
    std::vector<long> on(int i) {
        Counters all = counters(i + 1);
        return std::vector<long>(all.values.end() - 8, all.values.end());
    }
    // What only the step's own start books: the records, the class-user
    // record's running steps, the schedd machine's steps, the cluster's and
    // the reservation's licences, and the counted mark.
    std::vector<long> stepLevel(cmStep* step, cmReservation* reservation) {
        std::vector<long> v = counters(0).values;
        v.push_back(uclass->steps_running.getReal());
        v.push_back(step->cm_machine->steps_scheduled.getReal());
        CvResource* held = reservation ? reservation->floatingResources().getResource("licence", 0) : nullptr;
        v.push_back(held ? static_cast<long>(held->amount().getReal()) : -1);
        v.push_back((step->cm_step_flags & cmStep::TRACKER_BOOKED) ? 1 : 0);
        return v;
    }
    void migrate(cmStep* step, int to) {
        auto* hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
        migrate_as_the_phase_does(*hard, step, machine(0), machine(to));
    }
};

// A migration placed by the migration phase books its new machines as a
// step started on them would be booked, and nothing else: the records, the
// schedd machine, the cluster's and the reservation's floating resources
// and the counted mark stay as the step's start left them, and so do the
// machines it runs on. Giving the migration back leaves its machines as
// they were; the step's end gives back everything else.
TEST_P(MigrationBookingTest, AMigrationBooksItsMachinesAndNothingElse) {
    const MigrationCase& c = GetParam();
    start("BACKFILL", 2);
    std::vector<cmReservation*> reservations;
    std::vector<cmStep*> bound;
    auto make = [&](const char* id, int machines) {
        cmStep* s = runningStep(id, machines);
        if (c.not_shared) s->nodeUsage(Step::NOT_SHARED);
        s->cm_machine = machine(3);
        return s;
    };
    const std::vector<long> idle = on(1);
    // The reference: a step of the same kind started on machine 1, with the
    // CPU its placement chose when it shares its machines (a step that does
    // not gets its CPUs at its start).
    cmStep* started = make("rb.m1.0", 0);
    NodeMachineUsage* usage = started->firstNode()->addMachine(machine(1)->name);
    if (!c.not_shared) {
        auto* cpu = new CpuUsage;
        cpu->cpuBArray += 1;
        usage->assignAffinityUsages({cpu});
    }
    book(started);
    const std::vector<long> started_on_it = on(1);
    ASSERT_NE(started_on_it, idle);
    release(started);
    ASSERT_EQ(on(1), idle);

    cmStep* step = make("rb.m2.0", 1);
    cmReservation* reservation =
        c.in_reservation ? bind_to_licence_reservation(reservations, bound, step, 5) : nullptr;
    const std::vector<long> before_start = stepLevel(step, reservation);
    const std::vector<long> idle_0 = on(0);
    book(step);
    const std::vector<long> started_level = stepLevel(step, reservation);
    const std::vector<long> where_it_runs = on(0);
    ASSERT_NE(started_level, before_start);
    if (reservation) {
        ASSERT_EQ(reservation->floatingResources().getResource("licence", 0)->amount().getReal(), 3u);
    }

    migrate(step, 1);
    EXPECT_EQ(step->num_nodes, 2);
    EXPECT_EQ(step->runMachine(1), machine(1));
    EXPECT_EQ(on(1), started_on_it);
    EXPECT_EQ(on(0), where_it_runs);
    EXPECT_EQ(stepLevel(step, reservation), started_level);

    step->lock();
    step->freeMigrationResource();
    step->unlock();
    awaitReleased(step);
    EXPECT_EQ(on(1), idle);
    EXPECT_EQ(on(0), where_it_runs);
    EXPECT_EQ(stepLevel(step, reservation), started_level);

    release(step);
    EXPECT_EQ(on(0), idle_0);
    EXPECT_EQ(stepLevel(step, reservation), before_start);
    started->cm_machine = nullptr;
    step->cm_machine = nullptr;
    release_fixture_reservations(reservations, bound);
}

// The migration form of the requirement collection reaches the migration
// nodes' machines alone: every other requirement the step raises (records,
// schedd machine, top dog, the machines it runs on, the floating resources
// of its tasks) keeps what it held, and the increase adds the step's own
// floating requirement, in the reservation the step runs in or the cluster.
TEST_P(MigrationBookingTest, TheMigrationFormCollectsOnTheMigrationMachinesAlone) {
    const MigrationCase& c = GetParam();
    start("BACKFILL", 2);
    auto* hard = dynamic_cast<Hard*>(daemon->the_scheduler);
    ASSERT_NE(hard, nullptr);
    std::vector<cmReservation*> reservations;
    std::vector<cmStep*> bound;
    cmStep* step = runningStep("rb.m3.0", 1);
    if (c.not_shared) step->nodeUsage(Step::NOT_SHARED);
    step->cm_machine = machine(3);
    cmReservation* reservation =
        c.in_reservation ? bind_to_licence_reservation(reservations, bound, step, 5) : nullptr;
    book(step);
    migrate(step, 1);
    // A top dog as the top-dog search registers one (a step found running
    // keeps none, but nothing in the collection asks).
    auto top_dog = std::make_unique<TopDog>(step);
    top_dog->recordUsage(*hard);
    CvResource* cluster_licence = CvConfig::this_cluster->getResource("licence", 0);
    CvResource* held = reservation ? reservation->floatingResources().getResource("licence", 0) : nullptr;
    std::vector<ResourceAmount<int>*> step_level = {
        &user->steps_running,  &user->cur_total_tasks, &group->steps_running,       &group->cur_total_tasks,
        &uclass->steps_running, &uclass->cur_total_tasks, &cls->steps_running,      &cls->cur_total_tasks,
        &cls->num_init_avail,  &cls->num_node_avail,    &machine(3)->steps_scheduled, &top_dog->instances};
    auto machine_level = [this](int i) {
        cmMachine* m = machine(i);
        return std::vector<ResourceAmount<int>*>{&m->steps_running, &m->tasks_running, &m->exclusive_use,
                                                 &m->runclasstree.at("batch")->_count};
    };
    auto requirements = [](const std::vector<ResourceAmount<int>*>& amounts) {
        std::vector<long> v;
        for (ResourceAmount<int>* a : amounts) v.push_back(a->getAmountRequirement());
        return v;
    };
    // Every requirement at 7, as another step's collection may leave it.
    constexpr long kLeft = 7;
    auto leave = [](const std::vector<ResourceAmount<int>*>& amounts) {
        for (ResourceAmount<int>* a : amounts) {
            a->resetRequirement();
            a->increaseRequirement(kLeft);
        }
    };
    leave(step_level);
    leave(machine_level(0));
    leave(machine_level(1));
    for (CvResource* r : {cluster_licence, held})
        if (r) {
            r->initializeRequirementsOnResources();
            r->increaseRequirementsOnResources(kLeft);
        }
    const std::vector<long> left(step_level.size(), kLeft), left_on_machine(4, kLeft);

    step->lock();
    Tracker::lockMachinesOf(step, nullptr, false);
    Tracker::initializeRequirementsOnResources(step, Tracker::TERMINATE, true);
    EXPECT_EQ(requirements(step_level), left);
    EXPECT_EQ(requirements(machine_level(0)), left_on_machine);
    EXPECT_EQ(requirements(machine_level(1)), std::vector<long>(4, 0));
    Tracker::increaseRequirementsOnResourcesBy(step, Tracker::TERMINATE, true);
    Tracker::unlockMachinesOf(step);
    step->unlock();
    EXPECT_EQ(requirements(step_level), left);
    EXPECT_EQ(requirements(machine_level(0)), left_on_machine);
    EXPECT_EQ(requirements(machine_level(1)), (std::vector<long>{1, 1, c.not_shared ? 1 : 0, 1}));
    // The step's own licence of 2 and none of its tasks' licences.
    EXPECT_EQ(static_cast<long>(cluster_licence->amount().getAmountRequirement()), kLeft + (held ? 0 : 2));
    if (held) {
        EXPECT_EQ(static_cast<long>(held->amount().getAmountRequirement()), kLeft + 2);
    }

    top_dog->removeUsage(*hard);
    top_dog.reset();
    step->lock();
    step->freeMigrationResource();
    step->unlock();
    awaitReleased(step);
    release(step);
    step->cm_machine = nullptr;
    release_fixture_reservations(reservations, bound);
}

INSTANTIATE_TEST_SUITE_P(Steps, MigrationBookingTest,
                         ::testing::Values(MigrationCase{"shared", false, false},
                                           MigrationCase{"not shared", true, false},
                                           MigrationCase{"in a reservation", false, true}),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });
