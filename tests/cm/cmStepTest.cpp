#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "JobsFixture.h"
#include "config/Machine.h"
#include "config/OutboundTransAction.h"
#include "machines/cmMachine.h"
#include "support/InstalledClock.h"
#include "util/BitVector.h"
#include "thread/LockTrace.h"

namespace {

class cmStepTest : public JobsFixture {};

// Each row: the state a step arrives in, the state it is kept in and the
// previous state it shows afterwards.
struct ArrivalRow {
    Step::state_code arrived, kept, previous;
};

TEST_F(cmStepTest, InitialisationFixesUpTheStatesOfArrivedSteps) {
    startWith("");
    const ArrivalRow rows[] = {
        {Step::STATE_PENDING, Step::STATE_STARTING, Step::STATE_PENDING},
        {Step::STATE_COMPLETE_PENDING, Step::STATE_RUNNING, Step::STATE_COMPLETE_PENDING},
        {Step::STATE_REJECT_PENDING, Step::STATE_RUNNING, Step::STATE_REJECT_PENDING},
        {Step::STATE_REMOVE_PENDING, Step::STATE_REMOVED, Step::STATE_REMOVE_PENDING},
        {Step::STATE_UNEXPANDED, Step::STATE_IDLE, Step::STATE_UNEXPANDED},
        // held and deferred steps are filed again from IDLE
        {Step::STATE_HOLD, Step::STATE_IDLE, Step::STATE_HOLD},
        {Step::STATE_DEFERRED, Step::STATE_IDLE, Step::STATE_DEFERRED},
        {Step::STATE_RUNNING, Step::STATE_RUNNING, Step::STATE_IDLE},
    };
    int number = 0;
    for (const ArrivalRow& row : rows) {
        cmStep* step = stepOf(newJob(++number, 1), 0);
        step->insertState(row.arrived);
        step->initialize();
        EXPECT_EQ(step->state(), row.kept) << Step::stateName(row.arrived);
        EXPECT_EQ(step->lastState(), row.previous) << Step::stateName(row.arrived);
        EXPECT_EQ(step->stateForQuery(), row.kept) << Step::stateName(row.arrived);
    }
}

TEST_F(cmStepTest, InitialisationCompletesTheStepFromItsJobRecordsAndStanzas) {
    startWith("class batch {\nPRIORITY = 7\n}\n");
    cmJob* job = newJob(1, 2, true, 3);
    cmStep* first = stepOf(job, 0);
    cmStep* second = stepOf(job, 1);
    second->dependency("(node1.1.0 == 0)");
    first->initialize();
    second->initialize();

    EXPECT_EQ(second->StepCnt, first->StepCnt + 1);
    EXPECT_EQ(first->cm_job, job);
    EXPECT_EQ(job->steps_total, 2);
    EXPECT_EQ(job->steps_active, 2);
    ASSERT_NE(first->cm_machine, nullptr);
    EXPECT_EQ(std::string(first->cm_machine->name.data()), "node1");
    EXPECT_EQ(first->user_rec, user);
    EXPECT_EQ(first->group_rec, group);
    EXPECT_EQ(first->class_rec, cls);
    EXPECT_EQ(first->uclass_rec, uclass);
    EXPECT_EQ(user->steps_total, 2);
    EXPECT_EQ(first->classSysprio(), 7);
    EXPECT_EQ(first->q_date, 1700000001);
    EXPECT_EQ(first->adj_q_date, 1700000001);
    EXPECT_EQ(first->_qdate, 1700000001 - daemon->NegotiatorTime);
    EXPECT_EQ(first->last_status, -1);
    EXPECT_EQ(first->run_mach_count, 3);
    EXPECT_NE(first->cm_step_flags & cmStep::ACTIVE_IN_JOB, 0u);
    EXPECT_EQ(first->flags() & Step::FLAG_DEPENDENT_STEP, 0u);
    EXPECT_NE(second->flags() & Step::FLAG_DEPENDENT_STEP, 0u);
    EXPECT_TRUE(logged("Step node1.1.1 has dependency"));
}

TEST_F(cmStepTest, ATaskGeometryStepOrdersItsNodesByDecreasingInitiatorCount) {
    startWith("");
    cmJob* job = newJob(1, 1);
    cmStep* step = stepOf(job, 0);
    step->nodes().list.traverse([](Node* node) { node->getFirstTask()->numTasks(2); });
    for (int tasks : {5, 5, 1}) {
        auto* node = new Node;
        auto* task = new Task;
        task->numTasks(tasks);
        node->addTask(task);
        step->addNode(node);
    }
    step->taskGeometry("{(0,1) (2,3,4,5,6) (7,8,9,10,11) (12)}");
    step->initialize();
    EXPECT_EQ(step->task_ordering, (std::vector<int>{1, 2, 0, 3}));
}

// Initialisation gives the job tree's lock back before it waits for the job
// lock: a thread that holds the job lock can still reach the job tree.
TEST_F(cmStepTest, InitialisationNeverWaitsForTheJobLockWhileHoldingTheJobTree) {
    startWith("");
    cmJob* job = newJob(1, 1);
    cmStep* step = stepOf(job, 0);
    lockNamedWrite(&job->jobLock(), "cmJob for job node1.1", __func__, __LINE__);
    std::thread initialising([step] { step->initialize(); });
    ASSERT_TRUE(eventually([job] { return job->jobLock().waitingWriters() == 1; }));
    std::atomic<bool> reached{false};
    std::thread other([this, &reached] {
        LOCK_TRACE(lockNamedWrite, &daemon->jobpath.lock, "jobpath");
        LOCK_TRACE(unlockNamed, &daemon->jobpath.lock, "jobpath");
        reached = true;
    });
    const bool tree_free = eventually([&reached] { return reached.load(); });
    unlockNamed(&job->jobLock(), "cmJob for job node1.1", __func__, __LINE__);
    initialising.join();
    other.join();
    EXPECT_TRUE(tree_free);
    EXPECT_EQ(job->steps_total, 1);
}

TEST_F(cmStepTest, WallClockSumsSaturateAtTheEndOfTimeAndKeepNegativeTerms) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    step->expected_end_time = cmStep::END_OF_TIME - 47;
    step->adj_expected_end_time(100);
    EXPECT_EQ(step->expected_end_time, cmStep::END_OF_TIME);
    // A field below zero plus a small extension: the sum, not end of time.
    step->soft_limit_end_time = -10;
    step->adj_soft_limit_end_time(5);
    EXPECT_EQ(step->soft_limit_end_time, -5);
    step->expected_end_time = 1000;
    step->adj_expected_end_time(-400);
    EXPECT_EQ(step->expected_end_time, 600);

    step->stepVars().wallClockLimit.set(3600, 3000);
    EXPECT_EQ(step->expectedWallClockRemaining(), 3605);
    EXPECT_EQ(step->expectedEndTime(cmStep::END_OF_TIME - 10), cmStep::END_OF_TIME);
    EXPECT_EQ(step->expectedEndTime(1000), 4605);
    // Preempted past its expected end: the end lies before now, not at the
    // end of time.
    step->insertState(Step::STATE_PREEMPTED);
    step->expected_end_time = 1000;
    step->preemptionTime(2000);
    EXPECT_EQ(step->expectedWallClockRemaining(), -995);
    EXPECT_EQ(step->expectedEndTime(3000), 2005);

    step->updateWallClockUsed();
    EXPECT_EQ(step->wallClockUsed(), 3600 - (1000 - 2000));
    step->insertState(Step::STATE_IDLE);
    step->updateWallClockUsed();
    EXPECT_EQ(step->wallClockUsed(), 0);
}

// A running step has used its hard limit less the time left until its end
// time; the end time was set on the daemon's clock, and the time left is
// measured on it too.
TEST_F(cmStepTest, ARunningStepsWallClockUsedIsMeasuredOnTheDaemonsClock) {
    startWith("");
    test_support::InstalledClock clock;
    cmStep* step = newStep("h.1.0", Step::STATE_RUNNING);
    step->stepVars().wallClockLimit.set(3600, 3000);
    const struct { int seconds_to_end, used; } rows[] = {{600, 3000}, {3600, 0}, {-100, 3700}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds_to_end);
        step->expected_end_time = static_cast<int>(clock.seconds()) + row.seconds_to_end;
        step->updateWallClockUsed();
        EXPECT_EQ(step->wallClockUsed(), row.used);
    }
}

TEST_F(cmStepTest, MigrationStatesAreStoredAsRunningAndOnlyWaitingStepsAreSchedulable) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    for (Step::state_code s : {Step::STATE_MIGRATE_PENDING, Step::STATE_MIGRATE_RUNNING, Step::STATE_MIGRATE_PAUSED,
                               Step::STATE_MIGRATE_TERMINATING}) {
        step->insertState(s);
        EXPECT_EQ(step->state(), Step::STATE_RUNNING) << Step::stateName(s);
        EXPECT_FALSE(step->isSchedulable());
    }
    step->insertState(Step::STATE_IDLE);
    EXPECT_TRUE(step->isSchedulable());
    step->_waitingOnIdleQueue = true;
    EXPECT_FALSE(step->isSchedulable());
    step->_waitingOnIdleQueue = false;
    step->insertState(Step::STATE_PREEMPTED);
    EXPECT_TRUE(step->isSchedulable());
}

TEST_F(cmStepTest, ADependentStepWithoutADependencyCannotBeEvaluated) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    EXPECT_EQ(step->dependencyCanBeEvaluated(), 1);
    step->setFlag(Step::FLAG_DEPENDENT_STEP);
    EXPECT_EQ(step->dependencyCanBeEvaluated(), 0);
}

// Each row: the step's idle form (node count and task geometry) and its run
// form, and what transformStep must leave.
struct TransformRow {
    const char* what;
    bool keep;  // an idle form was kept before the run reshaped the step
    int idle_nodes;
    const char* idle_geometry;
    int run_nodes;
    const char* run_geometry;
    bool reset;       // the maps are dropped and the change logged
    int freed;        // leading step_vector entries freed
};

TEST_F(cmStepTest, ReturningToIdleDropsTheMachineMapsOnlyWhenTheNodesChanged) {
    startWith("");
    const TransformRow rows[] = {
        {"no kept form, no geometry", false, 2, "", 2, "", false, 0},
        {"same nodes, no geometry", true, 2, "", 2, "", false, 0},
        {"same nodes, geometry kept", true, 1, "{(0,1)}", 1, "{(0,1)}", false, 0},
        {"nodes added for the run", true, 1, "", 3, "", true, 3},
        {"geometry step expanded for the run", true, 1, "{(0) (1)}", 2, "{(0) (1)}", true, 1},
        {"geometry given for the run", true, 2, "", 2, "{(0) (1)}", true, 2},
    };
    int number = 0;
    for (const TransformRow& r : rows) {
        SCOPED_TRACE(r.what);
        sink.clear();
        string id;
        id.sprintf("h.%d.0", ++number);
        cmStep* step = newStep(id.data());
        auto addNodes = [step](int n) {
            for (int i = 0; i < n; i++) {
                auto* node = new Node;
                node->instances(1, 1);
                step->addNode(node);
            }
        };
        addNodes(r.idle_nodes);
        step->taskGeometry(r.idle_geometry);
        if (r.keep) {
            ASSERT_EQ(step->keepIdleForm(), 1);
        }
        addNodes(r.run_nodes - r.idle_nodes);
        step->taskGeometry(r.run_geometry);
        for (int i = 0; i < r.run_nodes; i++) step->step_vector.push_back(new BitVector(8));
        step->map_create_time = 7;
        step->max_nodes = r.run_nodes;

        step->transformStep();
        EXPECT_EQ(step->nodes().list.size(), r.keep ? r.idle_nodes : r.run_nodes);
        EXPECT_EQ(logged("node count modified when step returned to IDLE"), r.reset);
        EXPECT_EQ(step->map_create_time, r.reset ? 0 : 7);
        EXPECT_EQ(step->max_nodes, r.reset ? 0 : r.run_nodes);
        ASSERT_EQ(step->step_vector.size(), static_cast<size_t>(r.run_nodes));
        for (int i = 0; i < r.run_nodes; i++) EXPECT_EQ(step->step_vector[i] == nullptr, i < r.freed) << i;
    }
}

// The run-machine slots of an initialised step (one per machine its node
// may use, twice as many each time a write goes past them) are kept only
// once a machine is put in one: each row's writes
// (machine -1 empties every slot), then what every slot reads and how many
// slots the step has; the first slot falls back to the first run machine.
TEST_F(cmStepTest, RunMachineSlotsReadEmptyUntilWrittenAndKeepEveryWrite) {
    startWith("machine m0 {\n}\nmachine m1 {\n}\nmachine m2 {\n}\n");
    std::vector<cmMachine*> machines;
    for (const char* name : {"m0", "m1", "m2"}) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        ASSERT_NE(m, nullptr) << name;
        machines.push_back(m);
    }
    constexpr int kEmpty = -1;
    struct SlotWrite {
        int slot;
        int machine;  // kEmpty: clearRunMachines()
    };
    const struct {
        const char* what;
        int instances;
        int first_run_machine;  // kEmpty for none
        std::vector<SlotWrite> writes;
        int slots;
        std::vector<int> reads;  // machine per slot, kEmpty for none
    } rows[] = {
        {"never written", 3, kEmpty, {}, 3, {kEmpty, kEmpty, kEmpty}},
        {"never written, first run machine", 3, 2, {}, 3, {2, kEmpty, kEmpty}},
        {"first slot written", 3, kEmpty, {{0, 1}}, 3, {1, kEmpty, kEmpty}},
        {"last slot written", 3, kEmpty, {{2, 2}}, 3, {kEmpty, kEmpty, 2}},
        {"written, then grown past the slots", 2, kEmpty, {{1, 1}, {3, 0}}, 4, {kEmpty, 1, kEmpty, 0}},
        {"first write past the slots", 2, kEmpty, {{4, 2}}, 5, {kEmpty, kEmpty, kEmpty, kEmpty, 2}},
        // A placement on more machines than the node names writes one slot
        // after another: the slots double, keep what was written, and the
        // ones made ahead read empty.
        {"written slot after slot past the slots",
         1,
         kEmpty,
         {{0, 0}, {1, 1}, {2, 2}, {4, 0}},
         8,
         {0, 1, 2, kEmpty, 0, kEmpty, kEmpty, kEmpty}},
        {"written, then emptied", 3, 0, {{0, 1}, {1, 2}, {0, kEmpty}}, 3, {0, kEmpty, kEmpty}},
        {"emptied before a write, then written", 2, kEmpty, {{0, kEmpty}, {1, 0}}, 2, {kEmpty, 0}},
    };
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        cmStep* step = stepOf(newJob(++number, 1, true, row.instances), 0);
        step->initialize();
        step->first_run_mach = row.first_run_machine == kEmpty ? nullptr : machines[row.first_run_machine];
        for (const SlotWrite& w : row.writes) {
            if (w.machine == kEmpty)
                step->clearRunMachines();
            else
                step->setRunMachine(w.slot, machines[w.machine]);
        }
        EXPECT_EQ(step->run_mach_count, row.slots);
        for (size_t i = 0; i < row.reads.size(); ++i) {
            cmMachine* expected = row.reads[i] == kEmpty ? nullptr : machines[row.reads[i]];
            EXPECT_EQ(step->runMachine(static_cast<int>(i)), expected) << "slot " << i;
        }
        EXPECT_EQ(step->runMachine(row.slots), nullptr) << "past the slots";
        step->clearRunMachines();
        step->first_run_mach = nullptr;
    }
    for (cmMachine* m : machines) m->rel_ref(nullptr);
}

TEST_F(cmStepTest, TheOldestDaemonVersionIsLoweredToThatOfTheStepsMachines) {
    startWith("");
    const struct {
        const char* name;
        int version;  // -1: not heard from yet
    } machines[] = {{"m1", 229}, {"m2", 226}, {"m3", -1}, {"m4", 240}};
    for (const auto& m : machines) {
        Machine* machine = Machine::get_machine(m.name);
        ASSERT_NE(machine, nullptr) << m.name;
        machine->setLastKnownVersion(m.version);
        machine->rel_ref("test");
    }
    cmStep* step = newStep("h.1.0");
    for (int n = 0; n < 2; n++) {
        auto* node = new Node;
        node->instances(1, 3);
        step->addNode(node);
    }
    UiLink<Node>* link = nullptr;
    Node* first = step->cmGetFirstNode(link);
    Node* second = step->cmGetNextNode(link);
    first->addMachine("m1");
    first->addMachine("m3");
    second->addMachine("m2");
    second->addMachine("m1");
    second->addMachine("unknown");
    step->refreshMachineList();
    // Each known machine once, holding a reference.
    ASSERT_EQ(step->machineList().size(), 3u);
    const int before = CV_UNVERSIONED_PEER_VERSION;
    EXPECT_EQ(step->oldestDaemonVersion(), before);

    step->updateOldestCVVersion();
    EXPECT_EQ(step->oldestDaemonVersion(), 226);
    EXPECT_TRUE(logged("on the machine (m2) assigned to Step is 226."));
    EXPECT_FALSE(logged("(m3)"));
    // A version only ever goes down.
    sink.clear();
    first->addMachine("m4");
    step->refreshMachineList();
    step->updateOldestCVVersion();
    EXPECT_EQ(step->oldestDaemonVersion(), 226);
    EXPECT_FALSE(logged("The Oldest CV version of Step"));
}

// An order that is only queued and withdrawn, never sent.
class QueuedOnlyOrder : public OutboundTransAction {
public:
    QueuedOnlyOrder() : OutboundTransAction(JobStartCmd, CvStreamSocket) {}
    void do_command() override {}
};

int referencesOf(OutboundTransAction* t) {
    const int n = t->get_ref("probe");
    t->rel_ref("probe");
    return n - 1;
}

// A step's orders on their way, queued from several threads at once, are
// all listed, each holding one reference; withdrawn in any order, from one
// thread or several, each leaves the list and gives its reference back,
// the list emptying (and giving its room back) only with the last.
TEST_F(cmStepTest, OrdersQueuedAndWithdrawnFromSeveralThreadsBalanceTheirReferences) {
    startWith("");
    constexpr int kThreads = 8;
    constexpr int kOrdersEach = 25;
    const struct {
        const char* name;
        bool withdraw_from_every_thread;
    } rounds[] = {{"withdrawn by eight threads, interleaved", true}, {"withdrawn by one thread", false}};
    int number = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        cmStep* step = stepOf(newJob(++number, 1), 0);
        // The test's own reference on each order; its release frees it.
        std::vector<OutboundTransAction*> orders;
        for (int i = 0; i < kThreads * kOrdersEach; ++i) {
            orders.push_back(new QueuedOnlyOrder);
            orders.back()->get_ref("test");
        }
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < kOrdersEach; ++i) step->enqueued(orders[static_cast<size_t>(t * kOrdersEach + i)]);
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(step->activeTransActionCount(), kThreads * kOrdersEach);
        for (OutboundTransAction* order : orders) EXPECT_EQ(referencesOf(order), 2);

        threads.clear();
        const int withdrawers = round.withdraw_from_every_thread ? kThreads : 1;
        for (int t = 0; t < withdrawers; ++t)
            threads.emplace_back([&, t] {
                for (size_t i = static_cast<size_t>(t); i < orders.size(); i += static_cast<size_t>(withdrawers))
                    step->dequeued(orders[i]);
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(step->activeTransActionCount(), 0);
        for (OutboundTransAction* order : orders) EXPECT_EQ(referencesOf(order), 1);
        // The emptied list takes the next order as before.
        step->enqueued(orders[0]);
        EXPECT_EQ(step->activeTransActionCount(), 1);
        step->dequeued(orders[0]);
        EXPECT_EQ(step->activeTransActionCount(), 0);
        for (OutboundTransAction* order : orders) order->rel_ref("test");
    }
}

}  // namespace
