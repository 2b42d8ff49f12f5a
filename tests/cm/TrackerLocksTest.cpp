#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "job/Node.h"
#include "job/Task.h"
#include "BookingFixture.h"
#include "booking/MachineChunks.h"
#include "booking/PreemptResourcesTracker.h"
#include "machines/cmMachine.h"

namespace {

using Tracker = PreemptResourcesTracker;

constexpr int kMachines = 6;

// A change to a step between one lock of its machines and the next.
struct LockCase {
    const char* change;
    // The step comes on bk0 and bk1 (and a usage of "bk5" when it names a
    // machine the table does not hold yet).
    bool names_absent_machine;
    std::function<void(cmStep*, std::function<cmMachine*(int)>)> apply;
    std::set<int> locked_after;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.change; }

bool same_nodes(const StepMachines& a, const StepMachines& b) {
    auto same_machine = [](const NodeMachine& x, const NodeMachine& y) {
        return x.machine == y.machine && x.usage == y.usage;
    };
    auto same_node = [&](const NodeWithMachines& x, const NodeWithMachines& y) {
        return x.node == y.node &&
               std::equal(x.machines.begin(), x.machines.end(), y.machines.begin(), y.machines.end(), same_machine);
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_node);
}

class TrackerLocksTest : public StepBookingTest, public ::testing::WithParamInterface<LockCase> {
protected:
    void SetUp() override {
        StepBookingTest::SetUp();
        start("HOLD_AND_DEFER", 1);
    }
    // The machines of bk0.. whose lock someone holds.
    std::set<int> held(int count) {
        std::set<int> locked;
        for (int i = 0; i < count; ++i)
            if (machine(i)->machine_lock()->value() == 0) locked.insert(i);
        return locked;
    }
    std::function<cmMachine*(int)> machines() {
        return [this](int i) { return machine(i); };
    }
};

// The machines locked for a step are those its nodes name now, however its
// machines were locked and given back before: a lock after the change finds
// what the change made, and the unlock gives all of it back.
TEST_P(TrackerLocksTest, TheLockFollowsTheStepsMachinesAsTheyAreNow) {
    const LockCase& c = GetParam();
    for (int i = 0; i < kMachines - 1; ++i) machine(i);
    cmStep* step = runningStep("lk.1", 2);
    if (c.names_absent_machine) {
        UiLink<Node>* link = nullptr;
        step->cmGetFirstNode(link)->addMachine(string("bk5"));
    }
    Tracker::lockMachinesOf(step, nullptr, false);
    EXPECT_EQ(held(kMachines - 1), (std::set<int>{0, 1})) << c.change;
    Tracker::unlockMachinesOf(step);
    ASSERT_TRUE(held(kMachines - 1).empty()) << c.change;

    c.apply(step, machines());
    Tracker::lockMachinesOf(step, nullptr, false);
    EXPECT_EQ(held(kMachines), c.locked_after) << c.change;
    // What the lock kept of the nodes is what finding them afresh gives.
    EXPECT_TRUE(same_nodes(known_step_machines(step).nodes, step_machines(step))) << c.change;
    Tracker::unlockMachinesOf(step);
    EXPECT_TRUE(held(kMachines).empty()) << c.change;
}

INSTANTIATE_TEST_SUITE_P(Changes, TrackerLocksTest,
                         ::testing::Values(LockCase{"Nothing", false, [](cmStep*, auto) {}, {0, 1}},
                                           LockCase{"AMachineGivenForAnother",
                                                    false,
                                                    [](cmStep* step, auto machine) {
                                                        UiLink<Node>* link = nullptr;
                                                        Node* node = step->cmGetFirstNode(link);
                                                        node->removeMachine(machine(1)->name);
                                                        node->addMachine(machine(2)->name);
                                                    },
                                                    {0, 2}},
                                           LockCase{"ANodeAddedSharingAMachine",
                                                    false,
                                                    [](cmStep* step, auto machine) {
                                                        auto* node = new Node;
                                                        node->addTask(new Task);
                                                        node->addMachine(machine(3)->name);
                                                        node->addMachine(machine(1)->name);
                                                        step->addNode(node);
                                                    },
                                                    {0, 1, 3}},
                                           LockCase{"TheMachineOfAUsageEnteringTheTable",
                                                    true,
                                                    [](cmStep*, auto machine) { machine(5); },
                                                    {0, 1, 5}},
                                           LockCase{"EveryMachineTakenOff",
                                                    false,
                                                    [](cmStep* step, auto) {
                                                        UiLink<Node>* link = nullptr;
                                                        step->cmGetFirstNode(link)->removeMachines();
                                                    },
                                                    {}}),
                         [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.change); });

// Two steps locked together and given back in either order: each unlock
// gives back its own step's machines and leaves the other's held.
class TrackerTwoStepLocksTest : public StepBookingTest {};

TEST_F(TrackerTwoStepLocksTest, EachUnlockGivesBackItsOwnStepsMachines) {
    start("HOLD_AND_DEFER", 1);
    cmStep* first = runningStep("lk.2.0", 2);
    cmStep* second = newStep("lk.2.1", Step::STATE_RUNNING);
    auto* node = new Node;
    node->addTask(new Task);
    node->addMachine(machine(2)->name);
    node->addMachine(machine(3)->name);
    second->addNode(node);
    auto is_held = [this](int i) { return machine(i)->machine_lock()->value() == 0; };

    Tracker::lockMachinesOf(first, nullptr, false);
    Tracker::lockMachinesOf(second, nullptr, false);
    Tracker::unlockMachinesOf(first);
    EXPECT_FALSE(is_held(0));
    EXPECT_FALSE(is_held(1));
    EXPECT_TRUE(is_held(2));
    EXPECT_TRUE(is_held(3));
    Tracker::unlockMachinesOf(second);
    EXPECT_FALSE(is_held(2));
    EXPECT_FALSE(is_held(3));

    // The first step's again, after the second's were the last found.
    Tracker::lockMachinesOf(first, nullptr, false);
    EXPECT_TRUE(is_held(0));
    EXPECT_TRUE(is_held(1));
    EXPECT_FALSE(is_held(2));
    Tracker::unlockMachinesOf(first);
    EXPECT_FALSE(is_held(0));
    EXPECT_FALSE(is_held(1));
}

}  // namespace
