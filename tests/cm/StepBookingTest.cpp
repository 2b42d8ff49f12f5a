#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "BookingFixture.h"
#include "booking/DecrementCountWorkItem.h"
#include "booking/MachineChunks.h"
#include "booking/PreemptResourcesTracker.h"
#include "RecordsFixture.h"
#include "machines/cmCpuManager.h"
#include "machines/cmMachine.h"
#include "config/CvAdapterManager.h"
#include "config/CvCluster.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/LockTrace.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"

struct BookingCase {
    const char* kind;
    int machines;
    int threads;
    int runs = 1;   // bookings and releases of one step, one after the other
};

class StepBookingTableTest : public StepBookingTest, public ::testing::WithParamInterface<BookingCase> {};

// A step that arrives running is booked on every machine and record, and its
// release leaves every counter where it started; a second run of the step
// gives back what its own booking took, adapter charges included.
TEST_P(StepBookingTableTest, BookingAndReleaseLeaveEveryCounterWhereItStarted) {
    const BookingCase& c = GetParam();
    start(c.kind, c.threads);
    ASSERT_FALSE(daemon->backfillScheduling());
    cmStep* step = runningStep("bk.1.0", c.machines);
    const Counters before = counters(c.machines);
    for (int run = 1; run <= c.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run > 1) addEthernet(step);
        step->increment_count();
        EXPECT_TRUE(step->resourcesBooked());
        EXPECT_TRUE(step->holds_adapter_resources);
        EXPECT_EQ(step->num_nodes, c.machines);
        EXPECT_EQ(user->cur_total_tasks.getReal(), c.machines);
        EXPECT_EQ(cls->cur_total_tasks.getReal(), c.machines);
        EXPECT_EQ(CvConfig::this_cluster->getResource("licence", 0)->amount().getReal(),
                  static_cast<unsigned long>(c.machines + 2));
        for (int i = 0; i < c.machines; ++i) {
            cmMachine* m = machine(i);
            EXPECT_EQ(m->tasks_running.getReal(), 1);
            EXPECT_EQ(m->steps_running.getReal(), 1);
            EXPECT_EQ(m->runclasstree.at("batch")->_count.getReal(), 1);
            EXPECT_EQ(m->resources().resourceList().getResource("scratch", 0)->amount().getReal(), 5u);
            EXPECT_TRUE(dynamic_cast<cmCpuManager*>(m->getCpuManager())->realUsed().test(1));
            MachineResources::adapter_iterator it{};
            EXPECT_EQ(m->resources().getFirstAdapter(it)->useCount().getReal(), 1);
        }
        EXPECT_FALSE(before == counters(c.machines));

        release(step);
        EXPECT_FALSE(step->resourcesBooked());
        EXPECT_FALSE(step->holds_adapter_resources);
        EXPECT_TRUE(before == counters(c.machines));
        // A second release of the same booking changes nothing.
        release(step);
        EXPECT_TRUE(before == counters(c.machines));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StepBookingTableTest,
                         ::testing::Values(BookingCase{"HOLD_AND_DEFER", 1, 4}, BookingCase{"HOLD_AND_DEFER", 2, 4},
                                           BookingCase{"HOLD_AND_DEFER", 16, 4}, BookingCase{"API", 1, 1},
                                           BookingCase{"API", 2, 3}, BookingCase{"API", 16, 5},
                                           BookingCase{"HOLD_AND_DEFER", 2, 4, 2}, BookingCase{"API", 1, 1, 2}));

// A step booked before its machine's startd reported is put on the
// machine's unaccounted list and books no CPUs or adapters there; its
// release takes it off and still gives the consumable resources back.
TEST_F(StepBookingTest, AStepBookedBeforeTheStartdReportedBooksNoCpusOrAdapters) {
    start("HOLD_AND_DEFER", 2);
    cmStep* step = runningStep("bk.2.0", 1);
    cmMachine* m = machine(0);
    m->setFlag(cmMachine::STARTD_REPORTED, false);
    const Counters before = counters(1);
    step->increment_count();
    ASSERT_EQ(m->unaccounted_recovery_steps_list.size(), 1u);
    EXPECT_FALSE(dynamic_cast<cmCpuManager*>(m->getCpuManager())->realUsed().test(1));
    MachineResources::adapter_iterator it{};
    EXPECT_EQ(m->resources().getFirstAdapter(it)->useCount().getReal(), 0);
    EXPECT_EQ(m->resources().resourceList().getResource("scratch", 0)->amount().getReal(), 5u);
    release(step);
    EXPECT_TRUE(m->unaccounted_recovery_steps_list.empty());
    EXPECT_TRUE(before == counters(1));
}

// The first report of the startd books the CPUs and adapters of the steps
// booked on its machine before it; the booking records them, so the
// release gives back exactly what the two parts raised. A second report
// books nothing again.
TEST_F(StepBookingTest, TheFirstReportBooksTheCpusAndAdaptersOfStepsBookedBeforeIt) {
    start("HOLD_AND_DEFER", 2);
    cmStep* step = runningStep("bk.3.0", 2);
    cmMachine* m = machine(0);
    m->setFlag(cmMachine::STARTD_REPORTED, false);
    m->set_startd_state("Idle");
    const Counters before = counters(2);
    step->increment_count();
    ASSERT_EQ(m->unaccounted_recovery_steps_list.size(), 1u);
    auto* cpus = dynamic_cast<cmCpuManager*>(m->getCpuManager());
    MachineResources::adapter_iterator it{};
    CvAdapter* adapter = m->resources().getFirstAdapter(it);
    EXPECT_FALSE(cpus->realUsed().test(1));
    EXPECT_EQ(adapter->useCount().getReal(), 0);

    for (int report = 0; report < 2; ++report) {
        m->startdInfo();
        EXPECT_TRUE(m->unaccounted_recovery_steps_list.empty());
        EXPECT_TRUE(cpus->realUsed().test(1)) << report;
        EXPECT_EQ(adapter->useCount().getReal(), 1) << report;
        EXPECT_EQ(m->tasks_running.getReal(), 1) << report;
    }
    EXPECT_EQ(m->machine_lock()->value(), 1);

    release(step);
    EXPECT_TRUE(before == counters(2));
}

// A step released before the report's booking part reaches it books
// nothing: its booking has left it.
TEST_F(StepBookingTest, AStepReleasedBeforeTheReportBooksNothingThere) {
    start("API", 1);
    cmStep* step = runningStep("bk.4.0", 1);
    cmMachine* m = machine(0);
    m->setFlag(cmMachine::STARTD_REPORTED, false);
    const Counters before = counters(1);
    step->increment_count();
    release(step);
    step->book_recovered_machine(m);
    EXPECT_TRUE(before == counters(1));
}

// A node-level requirement is charged once on each machine of the node,
// a task-level one once per task instance there; the release gives back
// exactly what was booked.
TEST_F(StepBookingTest, NodeLevelRequirementsAreChargedOncePerMachineAndGivenBack) {
    start("HOLD_AND_DEFER", 4);
    cmStep* step = runningStep("bk.3.0", 3);
    Node* node = step->firstNode();
    node->getFirstTask()->numTasks(3);
    node->addResourceReq("scratch", 7);
    const Counters before = counters(3);

    step->increment_count();
    ASSERT_TRUE(step->resourcesBooked());
    for (int i = 0; i < 3; ++i) {
        cmMachine* m = machine(i);
        EXPECT_EQ(m->tasks_running.getReal(), 3);
        EXPECT_EQ(m->resources().resourceList().getResource("scratch", 0)->amount().getReal(), 3u * 5u + 7u);
    }
    release(step);
    EXPECT_TRUE(before == counters(3));
}

struct PreemptableCase {
    PreemptResourcesTracker::JobPreemptMethod_t method;
    CvResource::ResourceType_t type;
    unsigned long scratch;  // the machine's requirement: 5 per task, 7 per node
    unsigned long licence;  // the cluster's: 1 per task, 2 for the step
};

class PreemptableResourceTest : public StepBookingTest, public ::testing::WithParamInterface<PreemptableCase> {};

// Under SUSPEND and ASSIGN_SUSPENDED_STEP only preemptable resources gain a
// requirement; under TERMINATE and ASSIGN_STEP every resource does.
TEST_P(PreemptableResourceTest, OnlyPreemptableResourcesChangeUnlessEveryResourceMust) {
    const PreemptableCase& c = GetParam();
    start("HOLD_AND_DEFER", 2);
    cmStep* step = runningStep("bk.4.0", 2);
    step->firstNode()->addResourceReq("scratch", 7);
    CvResource* licence = CvConfig::this_cluster->getResource("licence", 0);
    licence->resourceType(c.type);
    for (int i = 0; i < 2; ++i) machine(i)->resources().resourceList().getResource("scratch", 0)->resourceType(c.type);

    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    PreemptResourcesTracker::initializeRequirementsOnResources(step, c.method, false);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(step, c.method, false);
    PreemptResourcesTracker::unlockMachinesOf(step);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(machine(i)->resources().resourceList().getResource("scratch", 0)->amount().getAmountRequirement(),
                  c.scratch)
            << PreemptResourcesTracker::toString(c.method) << " machine " << i;
    EXPECT_EQ(licence->amount().getAmountRequirement(), c.licence) << PreemptResourcesTracker::toString(c.method);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PreemptableResourceTest,
    ::testing::Values(
        PreemptableCase{PreemptResourcesTracker::SUSPEND, CvResource::PREEMPTABLE, 12, 4},
        PreemptableCase{PreemptResourcesTracker::SUSPEND, CvResource::PERSISTENT, 0, 0},
        PreemptableCase{PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP, CvResource::PREEMPTABLE, 12, 4},
        PreemptableCase{PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP, CvResource::PERSISTENT, 0, 0},
        PreemptableCase{PreemptResourcesTracker::TERMINATE, CvResource::PERSISTENT, 12, 4},
        PreemptableCase{PreemptResourcesTracker::ASSIGN_STEP, CvResource::PERSISTENT, 12, 4},
        PreemptableCase{PreemptResourcesTracker::TERMINATE, CvResource::PREEMPTABLE, 12, 4}));

// Chunks are max(ceil(M / k), minimum) machines, cut per node.
TEST(MachineChunksTest, ItemsFollowTheSplitRule) {
    struct Row {
        int machines, threads, minimum;
        std::vector<int> sizes;
    } rows[] = {
        {10, 4, 2, {3, 3, 3, 1}}, {10, 4, 1, {3, 3, 3, 1}}, {7, 2, 5, {5, 2}},
        {3, 8, 1, {1, 1, 1}},     {0, 4, 1, {}},            {4, 4, 1, {1, 1, 1, 1}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(node_chunks(r.machines, machines_per_item(r.machines, r.threads, r.minimum)), r.sizes)
            << r.machines << " machines, " << r.threads << " threads, minimum " << r.minimum;
}

TEST(PreemptResourcesTrackerTest, MethodNames) {
    EXPECT_STREQ(PreemptResourcesTracker::toString(0), "SUSPEND");
    EXPECT_STREQ(PreemptResourcesTracker::toString(1), "TERMINATE");
    EXPECT_STREQ(PreemptResourcesTracker::toString(2), "ASSIGN_STEP");
    EXPECT_STREQ(PreemptResourcesTracker::toString(3), "ASSIGN_SUSPENDED_STEP");
    EXPECT_STREQ(PreemptResourcesTracker::toString(4), "UNDEFINED");
    EXPECT_STREQ(PreemptResourcesTracker::toString(-1), "UNDEFINED");
}

namespace {

// Pool work that takes a machine's write lock, as a forwarded startd report
// does, and moves the machine's running-task count by `delta`.
class MachineLockItem : public WorkItem {
public:
    MachineLockItem(cmMachine* m, int d) : machine(m), delta(d) {}
    ResultItem* do_work() override {
        lockMachineWrite(machine->machine_lock(), machine->name.data(), __PRETTY_FUNCTION__, __LINE__);
        machine->tasks_running.increaseReal(delta);
        unlockMachine(machine->machine_lock(), machine->name.data(), __PRETTY_FUNCTION__, __LINE__);
        ++done;
        return nullptr;
    }
    cmMachine* machine;
    int delta;
    std::atomic<int> done{0};
};

template <class Condition>
bool within_a_minute(Condition condition) {
    for (int i = 0; i < 60000; ++i) {
        if (condition()) return true;
        usleep(1000);
    }
    return condition();
}

}  // namespace

// With one pool thread blocked on a machine the tracker holds, the tracker's
// own items still run (on the booking thread), so the booking ends and the
// blocked report goes on once the tracker lets the machine go.
TEST_F(StepBookingTest, TrackerItemsNeverWaitBehindWorkBlockedOnTheirMachines) {
    start("HOLD_AND_DEFER", 1);
    cmStep* step = runningStep("bk.3.0", 4);
    cmMachine* m0 = machine(0);
    const int before = m0->tasks_running.getReal();

    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    auto* report = new MachineLockItem(m0, 1);
    report->get_ref("test");
    UiList<WorkItem> batch;
    batch.insert_last(report);
    auto* results = new ResultQueue;
    results->get_ref("test");
    daemon->cm_thread_pool->processWork(batch, results);
    ASSERT_TRUE(within_a_minute([&] { return m0->machine_lock()->waitingWriters() > 0; }));

    PreemptResourcesTracker::initializeRequirementsOnResources(step, PreemptResourcesTracker::TERMINATE, false);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(step, PreemptResourcesTracker::TERMINATE, false);
    EXPECT_EQ(m0->tasks_running.getAmountRequirement(), 1);
    EXPECT_EQ(report->done.load(), 0);
    PreemptResourcesTracker::unlockMachinesOf(step);

    results->waitForResults(1);
    EXPECT_EQ(report->done.load(), 1);
    EXPECT_EQ(m0->tasks_running.getReal(), before + 1);
    batch.destroy();
    report->rel_ref("test");
    results->clear();
    results->rel_ref("test");
}

// Steps that arrive running are booked and released while lock-taking pool
// work runs over the same machines on a single pool thread; every update of
// both lands.
class StepBookingRaceTest : public StepBookingTest, public ::testing::WithParamInterface<int> {};

TEST_P(StepBookingRaceTest, BookingDuringABatchOverTheSameMachinesEndsAndLosesNoUpdate) {
    start("HOLD_AND_DEFER", GetParam());
    constexpr int kMachines = 4;
    constexpr int kSteps = 20;
    std::vector<cmStep*> steps;
    for (int i = 0; i < kSteps; ++i) steps.push_back(runningStep(("bk.4." + std::to_string(i)).c_str(), kMachines));
    const Counters before = counters(kMachines);
    std::vector<int> tasks_before;
    for (int i = 0; i < kMachines; ++i) tasks_before.push_back(machine(i)->tasks_running.getReal());

    std::atomic<bool> stop{false};
    std::atomic<int> bumps{0};
    std::thread batch([&] {
        while (!stop) {
            UiList<WorkItem> work;
            std::vector<MachineLockItem*> items;
            for (int i = 0; i < kMachines; ++i) {
                auto* item = new MachineLockItem(machine_at[i], 1);
                item->get_ref("test");
                items.push_back(item);
                work.insert_last(item);
            }
            daemon->cm_thread_pool->processWorkAndWait(work);
            work.destroy();
            for (MachineLockItem* item : items) item->rel_ref("test");
            bumps += kMachines;
        }
    });
    for (cmStep* step : steps) step->increment_count();
    for (cmStep* step : steps) step->decrement_count();
    for (cmStep* step : steps) awaitReleased(step);
    stop = true;
    batch.join();

    const int per_machine = bumps / kMachines;
    for (int i = 0; i < kMachines; ++i) {
        machine(i)->tasks_running.decreaseReal(per_machine);
        EXPECT_EQ(machine(i)->tasks_running.getReal(), tasks_before[i]);
    }
    EXPECT_TRUE(before == counters(kMachines));
}

// One pool thread (the starvation case) and several (releases racing the
// batch's items on the same machines).
INSTANTIATE_TEST_SUITE_P(PoolSizes, StepBookingRaceTest, ::testing::Values(1, 4));

// End times count from the dispatch plus the seconds spent preempted and
// checkpointing since, never from the time stamp of the last preemption;
// they are summed in 64 bits: a limit past the end of time ends there; a
// soft limit already past marks the step expired.
TEST_F(StepBookingTest, EndTimesAreClampedToTheEndOfTime) {
    start("HOLD_AND_DEFER", 2);
    struct Row {
        long dispatch, hard, soft;
        int expected_end, soft_end;
        bool expired;
        long preempted = 0, checkpointed = 0, last_preemption = 0;
    } rows[] = {
        {1000, 3600, 1800, 4600, 2800, true},
        {2147480000L, 7200, -1, cmStep::END_OF_TIME, 0, false},
        {2147480000L, -1, 2147483000L, 0, cmStep::END_OF_TIME, false},
        {1000, 3600, 1800, 5100, 3300, true, 300, 200, 1700000000L},
    };
    int n = 0;
    for (const Row& r : rows) {
        cmStep* step = runningStep(("bk.5." + std::to_string(n++)).c_str(), 1);
        step->dispatchTime(r.dispatch);
        step->dispatchPreemptedSeconds(r.preempted);
        step->dispatchCheckpointSeconds(r.checkpointed);
        step->preemptionTime(r.last_preemption);
        step->stepVars().wallClockLimit.set(r.hard, r.soft);
        step->increment_count();
        // The booked step is on the wall-clock queues, whose thread may
        // already be acting on a limit in the past: read under its lock.
        step->lock();
        EXPECT_EQ(step->expected_end_time, r.expected_end) << r.dispatch << " + " << r.hard;
        EXPECT_EQ(step->orig_expected_end_time, r.expected_end);
        EXPECT_EQ(step->soft_limit_end_time, r.soft_end) << r.dispatch << " + " << r.soft;
        EXPECT_EQ(step->soft_wall_clock_limit_expired, r.expired);
        step->unlock();
        release(step);
    }
}

// Two nodes of a step on one machine: the tracker locks it once and lets it
// go once (a second lock of the same machine would never return).
TEST_F(StepBookingTest, AMachineTwoNodesShareIsLockedOnce) {
    start("HOLD_AND_DEFER", 2);
    cmStep* step = runningStep("bk.6.0", 2);
    auto* second = new Node;
    second->addTask(new Task);
    second->addMachine(machine(0)->name);
    step->addNode(second);
    std::atomic<bool> locked{false};
    std::thread tracker([&] {
        PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
        locked = true;
    });
    ASSERT_TRUE(within_a_minute([&] { return locked.load(); }));
    tracker.join();
    EXPECT_EQ(machine(0)->machine_lock()->waitingWriters(), 0);
    PreemptResourcesTracker::unlockMachinesOf(step);
    // Both machines are free again.
    for (int i = 0; i < 2; ++i) {
        lockMachineWrite(machine(i)->machine_lock(), "probe", __PRETTY_FUNCTION__, __LINE__);
        unlockMachine(machine(i)->machine_lock(), "probe", __PRETTY_FUNCTION__, __LINE__);
    }
    // With a table, a machine named there is neither locked nor entered again.
    PreemptResourcesTracker::MachineTable table{"bk0"};
    PreemptResourcesTracker::lockMachinesOf(step, &table, false);
    EXPECT_EQ(table.size(), 2u);
    lockMachineWrite(machine(0)->machine_lock(), "probe", __PRETTY_FUNCTION__, __LINE__);
    unlockMachine(machine(0)->machine_lock(), "probe", __PRETTY_FUNCTION__, __LINE__);
    unlockMachine(machine(1)->machine_lock(), "cm_machine", __PRETTY_FUNCTION__, __LINE__);
    // The coschedule form without a table locks nothing.
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, true);
    lockMachineWrite(machine(1)->machine_lock(), "probe", __PRETTY_FUNCTION__, __LINE__);
    unlockMachine(machine(1)->machine_lock(), "probe", __PRETTY_FUNCTION__, __LINE__);

    // Booked on the shared machine by both nodes, released once, exactly.
    const Counters before = counters(2);
    step->increment_count();
    EXPECT_EQ(machine(0)->steps_running.getReal(), 2);
    EXPECT_EQ(machine(0)->tasks_running.getReal(), 2);
    release(step);
    EXPECT_TRUE(before == counters(2));
}

// The preempted steps whose windows an ending step used pass to its
// preemptor, and name it as theirs; a step its preemptor does not list
// leaves its preempted steps without an owner.
class WindowHandOverTest : public StepBookingTest {
protected:
    cmStep* listed(const char* id, std::initializer_list<const char*> preempted, const char* preemptor = "") {
        cmStep* step = newStep(id, Step::STATE_RUNNING);
        for (const char* p : preempted) step->preemptedStepIdsForWrite()[step->preemptedStepIds().size()] = string(p);
        step->preemptingStepId(string(preemptor));
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        return step;
    }
    static std::vector<std::string> ids(const cmStep* step) {
        std::vector<std::string> out;
        for (int i = 0; i < step->preemptedStepIds().size(); ++i) out.push_back(step->preemptedStepIds()[i].data());
        return out;
    }
    void TearDown() override {
        for (cmStep* step : steps) {
            string id = step->id();
            daemon->global_steppath.dequeue(&id);
        }
        StepBookingTest::TearDown();
    }
};

TEST_F(WindowHandOverTest, ThePreemptorTakesOverTheEndingStepsPreemptedSteps) {
    start("HOLD_AND_DEFER", 1);
    cmStep* r = listed("r.1.0", {"s.1.0", "x.1.0"});
    r->using_preempted_window_resources = true;
    cmStep* s = listed("s.1.0", {"p.1.0", "p.2.0"}, "r.1.0");
    cmStep* p1 = listed("p.1.0", {}, "s.1.0");
    cmStep* p2 = listed("p.2.0", {}, "s.1.0");
    s->using_preempted_window_resources = true;

    s->decrement_count();
    EXPECT_EQ(ids(r), (std::vector<std::string>{"x.1.0", "p.1.0", "p.2.0"}));
    EXPECT_TRUE(ids(s).empty());
    EXPECT_EQ(p1->preemptingStepId(), string("r.1.0"));
    EXPECT_EQ(p2->preemptingStepId(), string("r.1.0"));
    EXPECT_TRUE(r->using_preempted_window_resources);
    EXPECT_FALSE(s->using_preempted_window_resources);
    EXPECT_TRUE(s->update_window_resources);
}

TEST_F(WindowHandOverTest, APreemptorLeftWithoutPreemptedStepsUsesNoPreemptedWindows) {
    start("HOLD_AND_DEFER", 1);
    cmStep* r = listed("r.1.0", {"s.1.0"});
    r->using_preempted_window_resources = true;
    cmStep* s = listed("s.1.0", {}, "r.1.0");
    s->decrement_count();
    EXPECT_TRUE(ids(r).empty());
    EXPECT_FALSE(r->using_preempted_window_resources);
}

TEST_F(WindowHandOverTest, AStepItsPreemptorDoesNotListLeavesItsPreemptedStepsWithoutOwner) {
    start("HOLD_AND_DEFER", 1);
    cmStep* r = listed("r.1.0", {"x.1.0"});
    r->using_preempted_window_resources = true;
    cmStep* s = listed("s.1.0", {"p.1.0"}, "r.1.0");
    cmStep* p1 = listed("p.1.0", {}, "s.1.0");
    s->decrement_count();
    EXPECT_EQ(ids(r), (std::vector<std::string>{"x.1.0"}));
    EXPECT_EQ(ids(s), (std::vector<std::string>{"p.1.0"}));
    EXPECT_EQ(p1->preemptingStepId().length(), 0);
    EXPECT_TRUE(r->using_preempted_window_resources);
}

TEST_F(WindowHandOverTest, NothingChangesHandsWhenTheStepDoesNotUpdateItsWindows) {
    start("HOLD_AND_DEFER", 1);
    cmStep* r = listed("r.1.0", {"s.1.0"});
    cmStep* s = listed("s.1.0", {"p.1.0"}, "r.1.0");
    cmStep* p1 = listed("p.1.0", {}, "s.1.0");
    s->update_window_resources = false;
    s->decrement_count();
    EXPECT_EQ(ids(r), (std::vector<std::string>{"s.1.0"}));
    EXPECT_EQ(p1->preemptingStepId(), string("s.1.0"));
    EXPECT_TRUE(s->update_window_resources);
}

// Under the backfill scheduler the release takes a booked step out of its
// class-user record's running steps as its record says, unless the step
// was preempted before (its counts are skipped); a second release changes
// nothing.
TEST_F(StepBookingTest, BackfillReleaseTakesTheStepOutOfItsClassUserRunningCount) {
    struct Case {
        const char* what;
        Step::state_code last;
        bool preempted;
        int after;
    };
    const Case cases[] = {
        {"running", Step::STATE_RUNNING, false, 0},
        {"previously preempted", Step::STATE_PREEMPTED, false, 1},
        {"resources preempted", Step::STATE_RUNNING, true, 1},
    };
    start("BACKFILL", 1);
    ASSERT_TRUE(daemon->backfillScheduling());
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "uc." + std::to_string(++n) + ".0";
        cmStep* step = newStep(id.c_str(), c.last);
        step->state(Step::STATE_COMPLETED);
        step->resources_preempted = c.preempted;
        uclass->steps_running.setReal(1);
        // As the tracker's booking leaves a step: counted, its record
        // holding the running step it gave the class-user record.
        step->cm_step_flags |= cmStep::TRACKER_BOOKED;
        step->bookingForWrite().record_booking.uclass_steps = 1;
        step->decrement_count();
        EXPECT_EQ(uclass->steps_running.getReal(), c.after) << c.what;
        EXPECT_FALSE(step->cm_step_flags & cmStep::TRACKER_BOOKED) << c.what;
        step->decrement_count();
        EXPECT_EQ(uclass->steps_running.getReal(), c.after) << c.what;
    }
    uclass->steps_running.setReal(0);
}

// The preempted-window books of a machine's ready switch network when a
// step's network is released there: P windows of the step its preemptor
// uses, U windows the step uses for the released tasks, Q preempted
// windows of others the step uses; F the free preempted window count.
struct WindowCase {
    const char* what;
    const char* kind;
    int p;
    int q;
    int tasks;
    bool update;
    bool preempted_without_adapters;
    bool ready;
    int free_after;
    int q_after;
    int p_after;
};

class WindowSettlementTest : public StepBookingTest, public ::testing::WithParamInterface<WindowCase> {
protected:
    CvAdapterManager* network(cmMachine* m) {
        auto* agg = new CvAdapterManager;
        agg->adapterName(string("sn0"));
        agg->networkId(5);
        agg->isReady(GetParam().ready);
        m->resources().addAdapter(agg);
        agg->windowIds().getPreemptedStepFreeWindows() = 10;
        return agg;
    }
    void prepare(cmStep* s, CvAdapterManager* agg) {
        const WindowCase& c = GetParam();
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkId(5);
        net->setSubsystem(CvNetworkUsage::US);
        net->setNumberOfWindows(1);
        net->setInstances(1);
        s->runningForWrite().network_usages.push_back(net);
        s->preemptingStepId(string("ws.9.0"));
        if (c.p) agg->windowIds().setPreemptingStepUsedPreemptedWindow(string("ws.9.0"), s->id(), c.p);
        if (c.q) {
            s->preemptedStepIdsForWrite()[0] = string("ws.0.0");
            agg->windowIds().setPreemptingStepUsedPreemptedWindow(s->id(), string("ws.0.0"), c.q);
        }
        s->update_window_resources = c.update;
        if (c.preempted_without_adapters) {
            s->resources_preempted = true;
            s->holds_adapter_resources = false;
        }
    }
    void expectBooks(CvAdapterManager* agg, const string& id) {
        const WindowCase& c = GetParam();
        EXPECT_EQ(agg->windowIds().getPreemptedStepFreeWindows(), c.free_after) << c.what;
        EXPECT_EQ(agg->windowIds().getUsingPreemptedWindowCount(id), c.q_after) << c.what;
        EXPECT_EQ(agg->windowIds().getPreemptingUsingPreemptedWindowCount(string("ws.9.0"), id), c.p_after) << c.what;
        if (c.p && c.q && c.tasks && c.update) {
            EXPECT_EQ(agg->windowIds().getPreemptingUsingPreemptedWindowCount(string("ws.9.0"), string("ws.0.0")),
                      std::min(c.p, c.q))
                << c.what;
        }
    }
};

TEST_P(WindowSettlementTest, ReleaseNetworkSettlesThePreemptedWindows) {
    const WindowCase& c = GetParam();
    start(c.kind, 1);
    cmMachine* m = machine(0);
    CvAdapterManager* agg = network(m);
    cmStep* s = newStep("ws.1.0", Step::STATE_RUNNING);
    prepare(s, agg);
    lockMachineWrite(m->machine_lock(), m->name.data(), __func__, __LINE__);
    s->releaseNetwork(m, c.tasks, false);
    unlockMachine(m->machine_lock(), m->name.data(), __func__, __LINE__);
    expectBooks(agg, s->id());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowSettlementTest,
    ::testing::Values(
        // pass 2, increase (3 - 2) - (4 - 2) = -1; the preemptor takes 2 of
        // the 3, the step keeps 1.
        WindowCase{"preemptor and preempted", "HOLD_AND_DEFER", 2, 3, 4, true, false, true, 9, 1, 2},
        WindowCase{"uses preempted windows only", "HOLD_AND_DEFER", 0, 3, 4, true, false, true, 13, 0, 0},
        // A suspension that gave the windows up left them in the free count,
        // under every scheduler kind: its end takes them out.
        WindowCase{"preempted without its adapters, hold and defer", "HOLD_AND_DEFER", 0, 0, 4, true, true, true, 6,
                   0, 0},
        WindowCase{"preempted without its adapters, external", "API", 0, 0, 4, true, true, true, 6, 0, 0},
        WindowCase{"preempted without its adapters, backfill", "BACKFILL", 0, 0, 4, true, true, true, 6, 0, 0},
        WindowCase{"a running step, hold and defer", "HOLD_AND_DEFER", 0, 0, 4, true, false, true, 10,
                   0, 0},
        WindowCase{"preempted holding its adapters, backfill", "BACKFILL", 0, 0, 4, true, false, true, 10, 0, 0},
        WindowCase{"preemptor uses fewer than the step's", "HOLD_AND_DEFER", 2, 0, 4, true, false, true, 8, 0, 0},
        WindowCase{"preemptor uses all the step's", "HOLD_AND_DEFER", 5, 0, 4, true, false, true, 10, 0, 0},
        WindowCase{"no tasks released", "HOLD_AND_DEFER", 0, 3, 0, true, false, true, 10, 3, 0},
        WindowCase{"step not updating its windows", "HOLD_AND_DEFER", 0, 3, 4, false, false, true, 10, 3, 0},
        WindowCase{"network not ready", "HOLD_AND_DEFER", 0, 3, 4, true, false, false, 10, 3, 0}));

// The release items settle the windows with the step's books as they were
// when the release began, before the hand-over changes them.
class WindowReleaseItemTest : public WindowSettlementTest {};

TEST_P(WindowReleaseItemTest, TheReleaseItemsSettleTheWindowsOfABookedStep) {
    const WindowCase& c = GetParam();
    start(c.kind, 2);
    cmMachine* m = machine(0);
    CvAdapterManager* agg = network(m);
    cmStep* s = runningStep("ws.1.0", 1);
    prepare(s, agg);
    s->increment_count();
    release(s);
    expectBooks(agg, string("ws.1.0"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowReleaseItemTest,
    ::testing::Values(WindowCase{"uses preempted windows only", "HOLD_AND_DEFER", 0, 3, 1, true, false, true, 13, 0, 0},
                      WindowCase{"preemptor and preempted", "API", 2, 3, 1, true, false, true, 11, 1, 2}));

// A preempted step books no adapters, unless the cluster's preemption
// leaves steps their adapters; a running step always books them.
struct PreemptedAdapterCase {
    const char* support;
    Step::state_code state;
    int adapter_use;
};

class PreemptedAdapterTest : public StepBookingTest, public ::testing::WithParamInterface<PreemptedAdapterCase> {};

TEST_P(PreemptedAdapterTest, APreemptedStepBooksAdaptersOnlyWhenPreemptionLeavesThemToIt) {
    const PreemptedAdapterCase& c = GetParam();
    std::string text = "SCHEDULER_TYPE = HOLD_AND_DEFER\nFLOATING_RESOURCES = licence(10)\nPREEMPTION_SUPPORT = ";
    text += c.support;
    text += "\n";
    startWith(text);
    daemon->cm_thread_pool = new ThreadPool(1);
    cmStep* step = runningStep("pa.1.0", 1, c.state);
    const Counters before = counters(1);
    step->increment_count();
    MachineResources::adapter_iterator it{};
    EXPECT_EQ(machine(0)->resources().getFirstAdapter(it)->useCount().getReal(), c.adapter_use);
    release(step);
    EXPECT_TRUE(before == counters(1));
}

INSTANTIATE_TEST_SUITE_P(Supports, PreemptedAdapterTest,
                         ::testing::Values(PreemptedAdapterCase{"FULL", Step::STATE_PREEMPTED, 0},
                                           PreemptedAdapterCase{"NONE", Step::STATE_PREEMPTED, 0},
                                           PreemptedAdapterCase{"NO_ADAPTER", Step::STATE_PREEMPTED, 1},
                                           PreemptedAdapterCase{"FULL", Step::STATE_RUNNING, 1}));

// A first report whose recovery step is held by another thread gives the
// machine up before it waits for the step: the holder can still take the
// machine, as a booking under the step does, and the report books the step
// once the holder lets it go.
TEST_F(StepBookingTest, TheFirstReportWaitsForARecoveryStepOnlyAfterGivingTheMachineUp) {
    start("HOLD_AND_DEFER", 1);
    cmStep* step = runningStep("bk.5.0", 1);
    cmMachine* m = machine(0);
    m->setFlag(cmMachine::STARTD_REPORTED, false);
    m->set_startd_state("Idle");
    const Counters before = counters(1);
    step->increment_count();
    auto* cpus = dynamic_cast<cmCpuManager*>(m->getCpuManager());

    step->lock();
    std::thread report([m] { m->startdInfo(); });
    auto taken_off = [m] {
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        const bool off = m->unaccounted_recovery_steps_list.empty();
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        return off;
    };
    EXPECT_TRUE(within_a_minute(taken_off));
    lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    EXPECT_FALSE(cpus->realUsed().test(1));   // the report waits for the step
    unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    step->unlock();
    report.join();

    EXPECT_TRUE(cpus->realUsed().test(1));
    MachineResources::adapter_iterator it{};
    EXPECT_EQ(m->resources().getFirstAdapter(it)->useCount().getReal(), 1);
    release(step);
    EXPECT_TRUE(before == counters(1));
}
