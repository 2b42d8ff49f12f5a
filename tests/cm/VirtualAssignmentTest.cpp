#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BookingFixture.h"
#include "booking/PreemptResourcesTracker.h"
#include "config/CvMCluster.h"
#include "qzr/QzBlock.h"
#include "scheduling/CompleteUsageWorkItem.h"
#include "scheduling/Hard.h"
#include "scheduling/SchedStructs.h"
#include "steps/cmJob.h"
#include "thread/LockTrace.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "thread/WorkItem.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;

// Placements written by hand on the booking fixture's machines "bk0"..,
// under the backfill scheduler.
class VirtualAssignmentTest : public StepBookingTest {
protected:
    void SetUp() override {
        StepBookingTest::SetUp();
        start("BACKFILL", 2);
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setNumberVirtualSpaces(4);
        for (int v = 0; v < 4; v++) vs.setTimeAtVirtualSpace(v, 1000 + 60 * v);
        vs.setCurrentVirtualSpace(1);
        vs.setLastInterferingVirtualSpace(2);
    }
    void TearDown() override {
        for (cmStep* s : steps) Hard::keepPlacementForStart(s, nullptr);
        for (Accumulator* a : placements) a->rel_ref("test");
        StepBookingTest::TearDown();
    }

    // An idle step of `nodes` nodes with no machines yet, one task each.
    cmStep* idleStep(const char* id, int nodes) {
        cmStep* step = newStep(id, Step::STATE_IDLE);
        for (int n = 0; n < nodes; ++n) {
            auto* node = new Node;
            auto* task = new Task;
            task->addResourceReq("scratch", 5);
            node->addTask(task);
            step->addNode(node);
        }
        return step;
    }

    // A placement with one run list per entry of `per_node`: the machine
    // numbers, each with `tasks` tasks and, with `cpus`, CPU 1 as its usage.
    // With `chained` the placement is to follow another in a chain, which
    // owns it.
    Accumulator* placement(const std::vector<std::vector<int>>& per_node, int tasks, bool cpus, bool chained = false) {
        auto* acc = new Accumulator(static_cast<int>(per_node.size()));
        if (!chained) {
            acc->get_ref("test");
            placements.push_back(acc);
        }
        for (size_t n = 0; n < per_node.size(); ++n)
            for (int i : per_node[n]) {
                auto* ma = new Machine_Allocation;
                ma->cm_machine = machine(i);
                ma->num_tasks = tasks;
                if (cpus) {
                    auto* cpu = new CpuUsage;
                    cpu->cpuBArray += 1;
                    std::vector<CpuUsage*> one{cpu};
                    // Made with no reference: the allocation's is the only one.
                    ma->addUsages(one.begin(), one.end(), 1, 0);
                }
                ma->get_ref("test");
                acc->run_list[n].insert_last(ma);
            }
        return acc;
    }

    // As the dispatching cycle holds a step while it places it.
    void assign(cmStep* step, Accumulator* acc) {
        lockStepReadToPromote(&step->stepLock(), step->id().data(), "test", __LINE__);
        hard->virtual_assign_step(step, acc);
        unlockStep(&step->stepLock(), step->id().data(), "test", __LINE__);
    }
    void unassign(cmStep* step) {
        lockStepWrite(&step->stepLock(), step->id().data(), "test", __LINE__);
        hard->virtual_unassign_step(step);
        unlockStep(&step->stepLock(), step->id().data(), "test", __LINE__);
    }

    // Every real amount and the virtual tasks, steps and scratch of each
    // machine in every space.
    std::vector<long> amounts(int machines) {
        std::vector<long> all = counters(machines).values;
        for (int i = 0; i < machines; ++i) {
            cmMachine* m = machine(i);
            for (int v = 0; v < 4; v++) {
                all.push_back(m->tasks_running.getVirtual(v));
                all.push_back(m->steps_running.getVirtual(v));
                all.push_back(static_cast<long>(
                    m->resources().resourceList().getResource("scratch", 0)->amount().getVirtual(v)));
            }
        }
        return all;
    }

    void onServerPath(int machines) {
        for (int i = 0; i < machines; ++i) {
            cmMachine* m = machine(i);
            m->max_starters = 4;
            m->get_runclass(cls)->max_count = 4;
            m->setFlag(cmMachine::ON_SERVERPATH, true);
        }
    }

    static int affinityCount(cmStep* step, int node_index, cmMachine* m) {
        UiLink<Node>* link = nullptr;
        Node* node = step->cmGetFirstNode(link);
        for (int k = 0; k < node_index && node; ++k) node = step->cmGetNextNode(link);
        NodeMachineUsage* u = node ? node->machineUsage(m->name) : nullptr;
        return u ? static_cast<int>(u->affinityUsages().size()) : -1;
    }
    static int usageCount(cmStep* step, int node_index, cmMachine* m) {
        UiLink<Node>* link = nullptr;
        Node* node = step->cmGetFirstNode(link);
        for (int k = 0; k < node_index && node; ++k) node = step->cmGetNextNode(link);
        NodeMachineUsage* u = node ? node->machineUsage(m->name) : nullptr;
        return u ? u->count() : -1;
    }

    // The references held on a usage now.
    static int references(CpuUsage* u) {
        const int held = u->get_ref() - 1;
        u->rel_ref();
        return held;
    }
    // The references on the CPU usage of each allocation of the placement,
    // in node and run-list order.
    static std::vector<int> cpuReferences(Accumulator* acc) {
        std::vector<int> held;
        for (UiList<Machine_Allocation>& list : acc->run_list)
            for (Machine_Allocation* ma : list)
                for (CpuUsage* u : ma->cpuUsages()) held.push_back(references(u));
        return held;
    }

    Hard* hard = nullptr;
    std::vector<Accumulator*> placements;
};

struct AssignCase {
    const char* what;
    std::vector<std::vector<int>> per_node;  // machine numbers of each node's run list
    int tasks;
    Step::node_usage usage;
    Step::parallel_mode mode;
    int networks;  // network usages the step gets
};

class VirtualAssignmentCaseTest : public VirtualAssignmentTest, public ::testing::WithParamInterface<AssignCase> {
protected:
    void assignAndUnassign(const AssignCase& c, cmStep* step, Accumulator* acc, const std::vector<long>& before);
};

// The placement lands in the step (run machines in node and run-list order,
// each node's usages with their task counts and, unless the step uses its
// machines alone, CPU usages, the network usages), every machine lock and
// the step's promotable hold are as the caller left them, and nothing is
// booked; the unassignment takes it all out and still nothing changed. The
// cycle assigns and unassigns a step many times: a second round writes the
// same again into the nodes' kept tables.
TEST_P(VirtualAssignmentCaseTest, AssignThenUnassignWritesThePlacementAndBooksNothing) {
    const AssignCase& c = GetParam();
    cmStep* step = idleStep("va.1.0", static_cast<int>(c.per_node.size()));
    step->nodeUsage(c.usage);
    step->mode(c.mode);
    Accumulator* acc = placement(c.per_node, c.tasks, true);
    onServerPath(3);
    const std::vector<long> before = amounts(3);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        assignAndUnassign(c, step, acc, before);
    }
}

void VirtualAssignmentCaseTest::assignAndUnassign(const AssignCase& c, cmStep* step, Accumulator* acc,
                                                  const std::vector<long>& before) {
    assign(step, acc);
    const bool cpus = c.usage == Step::SHARED;
    int slot = 0;
    for (size_t n = 0; n < c.per_node.size(); ++n)
        for (int i : c.per_node[n]) {
            EXPECT_EQ(step->runMachine(slot++), machine(i)) << "slot " << slot - 1;
            EXPECT_EQ(usageCount(step, static_cast<int>(n), machine(i)), c.tasks);
            EXPECT_EQ(affinityCount(step, static_cast<int>(n), machine(i)), cpus ? 1 : 0);
        }
    EXPECT_EQ(step->num_nodes, slot);
    EXPECT_EQ(step->first_run_mach, machine(c.per_node[0][0]));
    EXPECT_EQ(static_cast<int>(step->networkUsages().size()), c.networks);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(machine(i)->machine_lock()->value(), 1) << "bk" << i;
        // A mark left behind would hide the machine from the next booking.
        EXPECT_FALSE(machine(i)->markedRequirementsOnResources()) << "bk" << i;
    }
    EXPECT_EQ(step->stepLock().value(), 1);
    EXPECT_EQ(amounts(3), before);
    EXPECT_TRUE(logged("BF PR: virtual_assign_single_step(va.1.0)")) << sink.text();
    EXPECT_EQ(virtual_spaces().getLastInterferingVirtualSpace(), 2);
    // Each CPU usage is held by its allocation and, where the step takes
    // CPUs, by the usage record it was written into.
    size_t allocations = 0;
    for (const std::vector<int>& machines : c.per_node) allocations += machines.size();
    EXPECT_EQ(cpuReferences(acc), std::vector<int>(allocations, cpus ? 2 : 1));

    unassign(step);
    // The records give their CPU usages back: the allocations' are left.
    EXPECT_EQ(cpuReferences(acc), std::vector<int>(allocations, 1));
    EXPECT_EQ(step->num_nodes, 0);
    EXPECT_EQ(step->runMachine(0), nullptr);
    EXPECT_FALSE(step->hasMachineAssigned());
    EXPECT_TRUE(step->networkUsages().empty());
    EXPECT_EQ(amounts(3), before);
}

INSTANTIATE_TEST_SUITE_P(
    Placements, VirtualAssignmentCaseTest,
    ::testing::Values(
        AssignCase{"serial_one_machine", {{0}}, 1, Step::SHARED, Step::SERIAL, 0},
        AssignCase{"parallel_three_machines", {{0, 1, 2}}, 2, Step::SHARED, Step::PARALLEL, 1},
        AssignCase{"not_shared_gets_task_counts_and_no_cpus", {{0, 1}}, 3, Step::NOT_SHARED, Step::PARALLEL, 1},
        AssignCase{"slice_not_shared_gets_no_cpus", {{1}}, 1, Step::SLICE_NOT_SHARED, Step::SERIAL, 0},
        // Both nodes name bk0: its lock is taken once (twice would wait for ever).
        AssignCase{"two_nodes_share_a_machine", {{0, 1}, {0}}, 1, Step::SHARED, Step::PARALLEL, 1},
        // Every machine is named by two of the three nodes, each time in
        // another place of the run list.
        AssignCase{"three_nodes_share_every_machine", {{2, 0}, {0, 1}, {1, 2}}, 1, Step::SHARED, Step::PARALLEL, 1}),
    [](const ::testing::TestParamInfo<AssignCase>& info) { return std::string(info.param.what); });

// Assigned, booked by the tracker on the time line, given back and
// unassigned: every real and virtual amount is where it started, and the
// booking between is the tracker's alone.
TEST_F(VirtualAssignmentTest, TheTrackerBooksTheAssignedPlacementAndGivesItBack) {
    cmStep* step = idleStep("va.2.0", 1);
    step->mode(Step::PARALLEL);
    Accumulator* acc = placement({{0, 1}}, 1, true);
    onServerPath(2);
    const std::vector<long> before = amounts(2);
    assign(step, acc);
    Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::ASSIGN_STEP);
    EXPECT_EQ(machine(0)->tasks_running.getVirtual(1), 1);
    EXPECT_EQ(machine(1)->tasks_running.getVirtual(2), 1);
    EXPECT_EQ(machine(0)->tasks_running.getReal(), 0);
    Tracker::increaseVirtualResourcesWithLockingBy(step, Tracker::ASSIGN_STEP);
    unassign(step);
    EXPECT_EQ(amounts(2), before);
}

// A Quazel step whose placement names no block keeps its machines and logs
// the integrity error; one with a block says once that block assignment is
// not in this build. Unassigning a step that was never assigned leaves it
// without machines or networks.
TEST_F(VirtualAssignmentTest, QuazelPlacementsAndAStepNeverAssigned) {
    cmStep* step = idleStep("va.3.0", 1);
    step->mode(Step::QUAZEL);
    assign(step, placement({{0}}, 1, false));
    EXPECT_TRUE(logged("QZ: ERROR in")) << sink.text();
    EXPECT_TRUE(logged("Accumulator object for Quazel step va.3.0 does not contain a pointer to block. Data integrity "
                       "error."));
    EXPECT_EQ(step->runMachine(0), machine(0));
    EXPECT_FALSE(step->holds_quazel_resources);

    QzBlock block(string("R00-M0"));
    cmStep* blocked = idleStep("va.3.1", 1);
    blocked->mode(Step::QUAZEL);
    Accumulator* with_block = placement({{1}}, 1, false);
    with_block->qz_block = &block;
    assign(blocked, with_block);
    assign(blocked, with_block);
    EXPECT_EQ(sink.count("Quazel block assignment: not available in this build."), 1) << sink.text();
    EXPECT_EQ(blocked->runMachine(0), machine(1));

    cmStep* never = idleStep("va.3.2", 1);
    unassign(never);
    EXPECT_EQ(never->num_nodes, 0);
    EXPECT_FALSE(never->hasMachineAssigned());
    EXPECT_TRUE(never->networkUsages().empty());
}

// The placements of a coscheduled job go to its steps in the job's order,
// one of the chain each; unassigning one takes the set's out.
TEST_F(VirtualAssignmentTest, ACoscheduledSetTakesOnePlacementOfTheChainPerStep) {
    auto* job = new cmJob;
    job->get_ref("test");
    job->id("co");
    std::vector<cmStep*> members;
    Accumulator* previous = nullptr;
    Accumulator* first = nullptr;
    for (int k = 0; k < 3; ++k) {
        cmStep* s = idleStep(("co.member." + std::to_string(k)).c_str(), 1);
        s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
        job->addStep(s);
        s->cm_job = job;
        members.push_back(s);
        Accumulator* acc = placement({{k}}, 1, false, k > 0);
        if (previous) previous->nextAccumulator(acc);
        else first = acc;
        previous = acc;
    }
    assign(members[1], first);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(members[k]->runMachine(0), machine(k)) << k;
        EXPECT_EQ(members[k]->stepLock().value(), 1) << k;
    }
    lockStepReadToPromote(&members[0]->stepLock(), "co.member.0", "test", __LINE__);
    hard->virtual_unassign_step(members[0]);
    // The caller holds its step for write on return.
    EXPECT_EQ(members[0]->stepLock().value(), 0);
    EXPECT_EQ(members[0]->stepLock().readerCount(), 0);
    unlockStep(&members[0]->stepLock(), "co.member.0", "test", __LINE__);
    for (cmStep* s : members) EXPECT_EQ(s->num_nodes, 0) << s->id().data();
    for (cmStep* s : members) s->cm_job = nullptr;
    job->rel_ref("test");
}

// Before a start: every machine of the step's nodes still on the server
// path; the first one that left it is named and ends the check.
TEST_F(VirtualAssignmentTest, AMachineThatLeftTheServerPathFailsTheCheck) {
    cmStep* step = idleStep("va.4.0", 1);
    onServerPath(3);
    assign(step, placement({{0, 1, 2}}, 1, false));
    EXPECT_TRUE(hard->verify_assigned_resources(step));
    machine(1)->setFlag(cmMachine::ON_SERVERPATH, false);
    machine(2)->setFlag(cmMachine::ON_SERVERPATH, false);
    sink.clear();
    EXPECT_FALSE(hard->verify_assigned_resources(step));
    EXPECT_TRUE(logged("BF PR: verify_assigned_resources: machine bk1 is not on server path")) << sink.text();
    EXPECT_FALSE(logged("machine bk2 is not on server path"));

    // The main cluster of a scale-across multicluster leaves the machines
    // to the clusters that run the step.
    ConfigErrors errors;
    ASSERT_TRUE(CvConfig::read_config_text("cluster east {\n LOCAL = true\n MAIN_SCALE_ACROSS_CLUSTER = true\n}\n",
                                           "sa", errors))
        << errors.text().data();
    ASSERT_TRUE(CvConfig::this_cluster->isScaleAcrossMain());
    EXPECT_TRUE(hard->verify_assigned_resources(step));
    CvMCluster::clearClusters();
}

struct CompletionCase {
    const char* what;
    bool kept;          // a placement is kept for the start
    bool cpus;          // its allocations hold CPU usages
    bool asks_affinity; // the step requires module affinity
    int expected;
    int looked_at;      // machines the items looked at (-1: one, or two when the items overlapped)
};

class CompletionTest : public VirtualAssignmentTest, public ::testing::WithParamInterface<CompletionCase> {};

// The completion answers -1 without a kept placement and changes nothing,
// makes no item when nothing needs completing, and otherwise answers what
// the items found; the current and last interfering spaces and every
// machine lock are as they were afterwards.
TEST_P(CompletionTest, CompletesTheKeptPlacement) {
    const CompletionCase& c = GetParam();
    cmStep* step = idleStep("va.5.0", 1);
    if (c.asks_affinity) {
        step->rsetReqForWrite().rsetType = RSET_MCM_AFFINITY;
        step->rsetReqForWrite().mcmReq.memAffinity = MCM_MEM_REQ;
    }
    onServerPath(3);
    Accumulator* acc = placement({{0, 1, 2}}, 1, c.cpus);
    assign(step, acc);
    if (c.kept) Hard::keepPlacementForStart(step, acc);
    const std::vector<long> before = amounts(3);
    sink.clear();

    lockStepReadToPromote(&step->stepLock(), "va.5.0", "test", __LINE__);
    EXPECT_EQ(hard->completeUsageDataForJobStart(step), c.expected);
    unlockStep(&step->stepLock(), "va.5.0", "test", __LINE__);
    // A failing item stops the others before their next machine: another
    // item may have looked at one machine meanwhile.
    const int looked_at = sink.count("completeUsageDataForJobStart is looking at mach");
    if (c.looked_at >= 0) {
        EXPECT_EQ(looked_at, c.looked_at) << sink.text();
    } else {
        EXPECT_GE(looked_at, 1);
        EXPECT_LE(looked_at, 2);
    }
    EXPECT_EQ(virtual_spaces().getCurrentVirtualSpace(), 1);
    EXPECT_EQ(virtual_spaces().getLastInterferingVirtualSpace(), 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(machine(i)->machine_lock()->value(), 1) << "bk" << i;
    EXPECT_EQ(amounts(3), before);
}

// A pool item that waits until the test lets it go.
class HeldItem : public WorkItem {
public:
    explicit HeldItem(std::atomic<bool>& go) : go_(go) {}
    ResultItem* do_work() override {
        while (!go_.load()) std::this_thread::yield();
        return nullptr;
    }

private:
    std::atomic<bool>& go_;
};

// With every pool thread busy on other work, the completion still ends:
// the negotiator, which holds the machines' locks, runs its own items.
TEST_F(VirtualAssignmentTest, CompletionEndsWhileThePoolIsBusy) {
    cmStep* step = idleStep("va.6.0", 1);
    step->rsetReqForWrite().rsetType = RSET_MCM_AFFINITY;
    step->rsetReqForWrite().mcmReq.memAffinity = MCM_MEM_PREF;
    onServerPath(3);
    Accumulator* acc = placement({{0, 1, 2}}, 1, false);
    assign(step, acc);
    Hard::keepPlacementForStart(step, acc);

    std::atomic<bool> go{false};
    UiList<WorkItem> busy;
    for (int i = 0; i < 2; ++i) {
        WorkItem* item = new HeldItem(go);
        item->get_ref("test");
        busy.insert_last(item);
    }
    auto* results = new ResultQueue;
    results->get_ref("test");
    daemon->cm_thread_pool->processWork(busy, results);

    lockStepReadToPromote(&step->stepLock(), "va.6.0", "test", __LINE__);
    EXPECT_EQ(hard->completeUsageDataForJobStart(step), 0);
    unlockStep(&step->stepLock(), "va.6.0", "test", __LINE__);
    EXPECT_EQ(sink.count("completeUsageDataForJobStart is looking at mach"), 3);
    EXPECT_EQ(sink.count("AFNT : still returning success since affinity is requested as preference."), 3);

    go.store(true);
    results->waitForResults(2);
    results->clear();
    results->rel_ref("test");
    for (WorkItem* item : busy) item->rel_ref("test");
    busy.destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Starts, CompletionTest,
    ::testing::Values(CompletionCase{"no_kept_placement", false, false, true, -1, 0},
                      CompletionCase{"nothing_to_complete", true, true, true, 0, 0},
                      CompletionCase{"no_resource_sets_anywhere", true, false, false, 0, 0},
                      CompletionCase{"required_affinity_the_machines_cannot_give", true, false, true,
                                     CompleteUsageResultItem::NO_AFFINITY, -1}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.what); });

}  // namespace
