#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/VirtualSpaces.h"
#include "thread/ThreadPool.h"
#include "config/CvMcm.h"
#include "job/Node.h"
#include "job/Task.h"
#include "BookingFixture.h"
#include "machines/cmCpuManager.h"
#include "machines/cmMachine.h"
#include "machines/cmMcmManager.h"

namespace {

class StepCpuUsagesTest : public StepBookingTest {
protected:
    // A line of four spaces whose last interfering one is 2: a booking that
    // took the line's value would also change spaces 0 to 2.
    static void line() {
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setNumberVirtualSpaces(4);
        for (int v = 0; v < 4; v++) vs.setTimeAtVirtualSpace(v, 1000 + 60 * v);
        vs.setCurrentVirtualSpace(1);
        vs.setLastInterferingVirtualSpace(2);
    }

    // Machine "big<i>": 64 CPUs in two modules of 32 and 32 cores of two.
    cmMachine* bigMachine(int i) {
        const std::string name = "big" + std::to_string(i);
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
        EXPECT_NE(m, nullptr);
        m->rel_ref(nullptr);
        if (m->getCpuManager() && dynamic_cast<cmCpuManager*>(m->getCpuManager())->cpus().ones() == 64) return m;
        std::string layout = "C:0-63 M:0-31: M:32-63:";
        for (int c = 0; c < 64; c += 2) layout += " P:" + std::to_string(c) + "-" + std::to_string(c + 1);
        string why;
        bool changed = false;
        m->setFlag(cmMachine::STARTD_REPORTED, true);
        EXPECT_TRUE(m->resources().decodeProcessors(layout.c_str(), changed, why)) << why.data();
        return m;
    }

    // A step of `nodes` nodes, each on `per_node` of `machines` (taken in
    // turn), one task per node of `tasks` instances asking for `cpus`
    // ConsumableCpus each, with no CPUs chosen yet.
    cmStep* cpuStep(const char* id, const std::vector<cmMachine*>& machines, int nodes, int per_node, int tasks,
                    int cpus, Step::state_code state = Step::STATE_RUNNING) {
        cmStep* step = newStep(id, state);
        size_t next = 0;
        for (int n = 0; n < nodes; ++n) {
            auto* node = new Node;
            auto* task = new Task;
            task->numTasks(tasks);
            if (cpus > 0) task->addResourceReq("ConsumableCpus", cpus);
            node->addTask(task);
            for (int k = 0; k < per_node; ++k) node->addMachine(machines[next++ % machines.size()]->name);
            step->addNode(node);
        }
        return step;
    }

    static cmCpuManager* cpus(cmMachine* m) { return dynamic_cast<cmCpuManager*>(m->getCpuManager()); }
    // The real task count of each module of the machine.
    static std::vector<int> moduleTasks(cmMachine* m) {
        std::vector<int> tasks;
        McmManager::iterator it{};
        for (CvMcm* mcm = m->getMcmManager()->getFirstMCM(it); mcm; mcm = m->getMcmManager()->getNextMCM(it))
            tasks.push_back(mcm->tasks().getReal());
        return tasks;
    }
    // Every CPU and module amount of the machine in every space, real first.
    static std::vector<std::string> planned(cmMachine* m) {
        std::vector<std::string> values{cpus(m)->realUsed().output_vector().data()};
        for (int v = 0; v < 4; v++) values.emplace_back(cpus(m)->virtualUsed(v).output_vector().data());
        McmManager::iterator it{};
        for (CvMcm* mcm = m->getMcmManager()->getFirstMCM(it); mcm; mcm = m->getMcmManager()->getNextMCM(it))
            for (int v = 0; v < 4; v++) values.push_back(std::to_string(mcm->tasks().getVirtual(v)));
        return values;
    }
};

struct StateCase {
    Step::state_code state;
    bool gets_cpus;
};

class StepCpuUsagesStateTest : public StepCpuUsagesTest, public ::testing::WithParamInterface<StateCase> {};

// Only a step that holds its machines gets CPUs. What it gets is booked in
// the real amounts alone: no space of the time line changes, and the line's
// last interfering space is the same before, during and after the call.
TEST_P(StepCpuUsagesStateTest, OnlyAStepThatHoldsItsMachinesGetsCpusBookedInTheRealAmountsAlone) {
    const StateCase& c = GetParam();
    start("HOLD_AND_DEFER", 4);
    line();
    cmMachine* m = bigMachine(0);
    const std::vector<std::string> spaces_before = planned(m);
    cmStep* step = cpuStep("cu.1.0", {m}, 1, 1, 2, 4, c.state);

    step->lock();
    const int items = step->assignCpuUsages(false);
    step->unlock();

    EXPECT_EQ(virtual_spaces().getLastInterferingVirtualSpace(), 2);
    EXPECT_EQ(virtual_spaces().getCurrentVirtualSpace(), 1);
    EXPECT_EQ(items, c.gets_cpus ? 1 : 0);
    NodeMachineUsage* usage = step->firstNode()->machineUsage(m);
    ASSERT_NE(usage, nullptr);
    if (!c.gets_cpus) {
        EXPECT_TRUE(usage->affinityUsages().empty());
        EXPECT_EQ(cpus(m)->realUsed().ones(), 0);
        EXPECT_EQ(moduleTasks(m), (std::vector<int>{0, 0}));
        EXPECT_TRUE(step->booking().machine_bookings.empty());
        return;
    }
    // Two tasks of four CPUs: the lowest eight, both in the first module.
    ASSERT_EQ(usage->affinityUsages().size(), 2u);
    EXPECT_EQ(usage->affinityUsages()[0]->cpuBArray.ones(), 4);
    ASSERT_NE(usage->machineCpuUsage(), nullptr);
    EXPECT_EQ(cpus(m)->realUsed().ones(), 8);
    for (int cpu = 0; cpu < 8; ++cpu) EXPECT_TRUE(cpus(m)->realUsed().test(cpu)) << cpu;
    EXPECT_EQ(moduleTasks(m), (std::vector<int>{2, 0}));
    std::vector<std::string> spaces_after = planned(m);
    spaces_after[0] = spaces_before[0];
    EXPECT_EQ(spaces_after, spaces_before) << "a space of the time line changed";
}

INSTANTIATE_TEST_SUITE_P(States, StepCpuUsagesStateTest,
                         ::testing::Values(StateCase{Step::STATE_IDLE, false}, StateCase{Step::STATE_PREEMPTED, false},
                                           StateCase{Step::STATE_RUNNING, true}, StateCase{Step::STATE_PENDING, true},
                                           StateCase{Step::STATE_STARTING, true},
                                           StateCase{Step::STATE_RESUME_PENDING, true}),
                         [](const auto& info) {
                             std::string name = Step::stateName(info.param.state);
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

struct SplitCase {
    const char* what;
    int nodes;
    int per_node;
    int threads;
    int minimum;
    int items;
};

class StepCpuUsagesSplitTest : public StepCpuUsagesTest, public ::testing::WithParamInterface<SplitCase> {};

// The machines are cut per node by the pool's size; no item spans two
// nodes, and every machine of every node gets its CPUs.
TEST_P(StepCpuUsagesSplitTest, MachinesAreCutPerNodeAndEveryMachineGetsItsCpus) {
    const SplitCase& c = GetParam();
    start("HOLD_AND_DEFER", c.threads);
    daemon->min_machines_per_thread = c.minimum;
    std::vector<cmMachine*> machines;
    for (int i = 0; i < c.nodes * c.per_node; ++i) machines.push_back(bigMachine(i));
    cmStep* step = cpuStep("cu.2.0", machines, c.nodes, c.per_node, 1, 2);

    step->lock();
    EXPECT_EQ(step->assignCpuUsages(false), c.items);
    step->unlock();

    for (cmMachine* m : machines) EXPECT_EQ(cpus(m)->realUsed().ones(), 2) << m->name.data();
}

INSTANTIATE_TEST_SUITE_P(Splits, StepCpuUsagesSplitTest,
                         ::testing::Values(SplitCase{"no machines", 1, 0, 4, 1, 0},
                                           SplitCase{"two nodes of three, chunk two", 2, 3, 4, 1, 4},
                                           SplitCase{"ten machines, four threads", 1, 10, 4, 1, 4},
                                           SplitCase{"seven machines, minimum five", 1, 7, 2, 5, 2},
                                           SplitCase{"three machines, eight threads", 1, 3, 8, 1, 3}),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// A machine whose startd has not reported gets no CPUs; the step's other
// machines do.
TEST_F(StepCpuUsagesTest, AMachineWhoseStartdHasNotReportedGetsNoCpus) {
    start("HOLD_AND_DEFER", 2);
    cmMachine* silent = bigMachine(0);
    cmMachine* reported = bigMachine(1);
    silent->setFlag(cmMachine::STARTD_REPORTED, false);
    cmStep* step = cpuStep("cu.3.0", {silent, reported}, 1, 2, 1, 3);

    step->lock();
    step->assignCpuUsages(false);
    step->unlock();

    EXPECT_EQ(cpus(silent)->realUsed().ones(), 0);
    EXPECT_TRUE(step->firstNode()->machineUsage(silent)->affinityUsages().empty());
    EXPECT_EQ(cpus(reported)->realUsed().ones(), 3);
}

// Usages that already hold CPUs are booked as they are.
TEST_F(StepCpuUsagesTest, UsagesThatAlreadyHoldCpusAreBookedAsTheyAre) {
    start("HOLD_AND_DEFER", 1);
    cmMachine* m = bigMachine(0);
    cmStep* step = cpuStep("cu.4.0", {m}, 1, 1, 1, 1);
    auto* chosen = new CpuUsage;
    chosen->cpuBArray += 40;
    step->firstNode()->machineUsage(m)->assignAffinityUsages({chosen});

    step->lock();
    step->assignCpuUsages(false);
    step->unlock();

    EXPECT_EQ(cpus(m)->realUsed().ones(), 1);
    EXPECT_TRUE(cpus(m)->realUsed().test(40));
    EXPECT_EQ(moduleTasks(m), (std::vector<int>{0, 1}));
}

// The pass at the end of a dispatching cycle drains the list the job-start
// collection fills: every step on it gets its CPUs as its state allows and
// the list's reference on it is given back.
TEST_F(StepCpuUsagesTest, TheCyclesPassGivesEveryQueuedStepItsCpusAndItsReferenceBack) {
    start("HOLD_AND_DEFER", 2);
    cmMachine* m = bigMachine(0);
    cmStep* running = cpuStep("cu.7.0", {m}, 1, 1, 1, 3);
    cmStep* idle = cpuStep("cu.8.0", {m}, 1, 1, 1, 5, Step::STATE_IDLE);
    const int running_refs = running->display_ref();
    const int idle_refs = idle->display_ref();
    for (cmStep* step : {running, idle}) {
        step->get_ref("test producer");
        daemon->assign_cpu_usages_list.push_back(step);
    }

    daemon->assign_cpu_usages();

    EXPECT_TRUE(daemon->assign_cpu_usages_list.empty());
    EXPECT_EQ(cpus(m)->realUsed().ones(), 3);
    EXPECT_EQ(running->firstNode()->machineUsage(m)->affinityUsages().size(), 1u);
    EXPECT_TRUE(idle->firstNode()->machineUsage(m)->affinityUsages().empty());
    EXPECT_EQ(running->display_ref(), running_refs);
    EXPECT_EQ(idle->display_ref(), idle_refs);
    // An empty list is a pass that does nothing.
    daemon->assign_cpu_usages();
    EXPECT_EQ(cpus(m)->realUsed().ones(), 3);
    // The CPUs are the step's booking, which its release gives back.
    release(running);
    EXPECT_EQ(cpus(m)->realUsed().ones(), 0);
    EXPECT_EQ(moduleTasks(m), (std::vector<int>{0, 0}));
}

class StepCpuUsagesReleaseTest : public StepCpuUsagesTest, public ::testing::WithParamInterface<int> {};

// A step that does not share its machine gets CPUs on a 64-CPU machine
// beside a shared step that keeps its own; the release gives back exactly
// the not-shared step's CPUs and module counts, also while the shared
// step's CPUs are assigned on the same machines at the same time.
TEST_P(StepCpuUsagesReleaseTest, TheReleaseGivesBackTheCpusTheAssignmentBooked) {
    start("HOLD_AND_DEFER", GetParam());
    line();
    std::vector<cmMachine*> machines{bigMachine(0), bigMachine(1)};
    cmStep* shared = cpuStep("cu.5.0", machines, 1, 2, 1, 2);
    cmStep* exclusive = cpuStep("cu.6.0", machines, 1, 2, 3, 8);
    exclusive->nodeUsage(Step::NOT_SHARED);
    const std::vector<std::string> spaces_before = planned(machines[0]);

    exclusive->increment_count();
    exclusive->lock();
    exclusive->assignCpuUsages(false);
    exclusive->unlock();
    for (cmMachine* m : machines) {
        EXPECT_EQ(cpus(m)->realUsed().ones(), 24) << m->name.data();
        EXPECT_EQ(moduleTasks(m), (std::vector<int>{3, 0}));
        EXPECT_EQ(m->exclusive_use.getReal(), 1);
    }

    std::thread other([&] {
        shared->lock();
        shared->assignCpuUsages(false);
        shared->unlock();
    });
    release(exclusive);
    other.join();

    for (cmMachine* m : machines) {
        EXPECT_EQ(cpus(m)->realUsed().ones(), 2) << m->name.data();
        EXPECT_EQ(moduleTasks(m)[0] + moduleTasks(m)[1], 1) << m->name.data();
        EXPECT_EQ(m->exclusive_use.getReal(), 0);
    }
    // Nothing planned moved: the assignments and the release changed the
    // real amounts alone.
    std::vector<std::string> spaces_after = planned(machines[0]);
    spaces_after[0] = spaces_before[0];
    EXPECT_EQ(spaces_after, spaces_before);
}

INSTANTIATE_TEST_SUITE_P(Pools, StepCpuUsagesReleaseTest, ::testing::Values(1, 4));

}  // namespace
