#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BookingFixture.h"
#include "FixtureReservations.h"
#include "booking/PreemptResourcesTracker.h"
#include "scheduling/Hard.h"
#include "scheduling/TopDog.h"

namespace {

using Tracker = PreemptResourcesTracker;
// The category of the floating-resource lines.
constexpr uint64_t kFloatingLines = 0x400000000ULL;

class TrackerRequirementsTest : public StepBookingTest {
protected:
    // Every requirement the collection touches, as one row.
    std::vector<long> requirements(int machines) {
        std::vector<long> r;
        for (auto* a : {&user->steps_running, &user->cur_total_tasks, &group->steps_running, &group->cur_total_tasks,
                        &uclass->steps_running, &uclass->cur_total_tasks, &cls->steps_running,
                        &cls->cur_total_tasks})
            r.push_back(a->getAmountRequirement());
        r.push_back(static_cast<long>(CvConfig::this_cluster->getResource("licence", 0)->amount().getAmountRequirement()));
        for (int i = 0; i < machines; ++i) {
            cmMachine* m = machine(i);
            for (auto* a : {&m->steps_running, &m->tasks_running, &m->dstg_tasks_running, &m->exclusive_use})
                r.push_back(a->getAmountRequirement());
            r.push_back(m->get_runclass(cls)->_count.getAmountRequirement());
            r.push_back(static_cast<long>(
                m->resources().resourceList().getResource("scratch", 0)->amount().getAmountRequirement()));
        }
        return r;
    }
};

// The share a step adds to the collected requirements comes out again
// whole: every requirement is back at 0, except the run-class count of a
// data-staging class whose step does not stage data, which the share never
// raised and the decrease lowers all the same.
TEST_F(TrackerRequirementsTest, AStepsShareComesBackOut) {
    struct Case {
        const char* what;
        bool not_shared;
        bool dstg_class;
        int runclass;  // machine 0's run-class requirement afterwards
    };
    const Case cases[] = {
        {"shared", false, false, 0},
        {"not shared", true, false, 0},
        {"a data-staging class, a plain step", false, true, -2},
    };
    start("HOLD_AND_DEFER", 3);
    printer.setFlags(D_RESERVATION | kFloatingLines);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "rq." + std::to_string(++n) + ".0";
        cmStep* step = runningStep(id.c_str(), 3);
        step->firstNode()->getFirstTask()->numTasks(2);
        if (c.not_shared) step->nodeUsage(Step::NOT_SHARED);
        cls->data_stage = c.dstg_class;
        Tracker::initializeRequirementsOnResources(step, Tracker::TERMINATE, false);
        Tracker::increaseRequirementsOnResourcesBy(step, Tracker::TERMINATE, false);
        const std::vector<long> collected = requirements(3);
        EXPECT_EQ(machine(0)->exclusive_use.getAmountRequirement(), c.not_shared ? 1 : 0);
        EXPECT_EQ((c.dstg_class ? machine(0)->dstg_tasks_running : machine(0)->tasks_running).getAmountRequirement(),
                  2);
        sink.clear();
        Tracker::decreaseRequirementsOnResourcesBy(step, Tracker::TERMINATE);
        std::vector<long> expected(collected.size(), 0);
        EXPECT_EQ(machine(0)->get_runclass(cls)->_count.getAmountRequirement(), c.runclass);
        std::vector<long> left = requirements(3);
        for (int i = 0; i < 3; ++i) left[9 + 6 * i + 4] = 0;  // the run-class entries, checked above
        EXPECT_EQ(left, expected);
        EXPECT_TRUE(logged("PreemptResourcesTracker::StepResourcesFRAmount: calling decreaseRequirementsOnResources "
                           "for licence resources_need=2"))
            << sink.text();
        EXPECT_TRUE(logged("PreemptResourcesTracker::StepResourcesFRAmount: Step_Resource resource name = licence value=2"));
    }
    cls->data_stage = false;
}

// A step that runs in a reservation with floating resources collects its
// floating requirement there: a task requirement for a resource the
// reservation holds raises the reservation's alone (the cluster's of the
// same name is skipped, and logged); the step's own requirement is looked
// up in the reservation only. The decrease takes out what the increase
// put in, and the migration form collects none of it.
TEST_F(TrackerRequirementsTest, AReservationsFloatingResourcesTakeTheStepsRequirement) {
    struct Case {
        const char* holds;
        bool migration;
        long reservation;  // requirement of the reservation's resource
        long cluster;      // requirement of the cluster's licence
        bool skip_logged;
    };
    // Three machines of one licence each and the step's own 2.
    const Case cases[] = {
        {"licence", false, 5, 0, true},
        {"tape", false, 0, 3, false},
        {"licence", true, 0, 0, false},
    };
    start("HOLD_AND_DEFER", 2);
    printer.setFlags(D_RESERVATION | kFloatingLines);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.holds) + (c.migration ? " for a migration" : ""));
        auto* reservation = new WindowReservation("rq.res", 1000, 3600);
        reservation->get_ref("test");
        CvResource* held = reservation->floatingResources().addResource(c.holds, 10);
        cmStep* step = runningStep(("rq.r" + std::to_string(++n) + ".0").c_str(), 3);
        reservation->get_ref("test");
        step->bound_reservation = reservation;
        CvResource* licence = CvConfig::this_cluster->getResource("licence", 0);
        sink.clear();
        Tracker::initializeRequirementsOnResources(step, Tracker::TERMINATE, false);
        if (c.migration) {
            held->increaseRequirementsOnResources(7);
            licence->increaseRequirementsOnResources(7);
            Tracker::initializeRequirementsOnResources(step, Tracker::TERMINATE, true);
            EXPECT_EQ(static_cast<long>(held->amount().getAmountRequirement()), 7) << "a migration keeps it";
            EXPECT_EQ(static_cast<long>(licence->amount().getAmountRequirement()), 7) << "a migration keeps it";
            held->initializeRequirementsOnResources();
            licence->initializeRequirementsOnResources();
        }
        Tracker::increaseRequirementsOnResourcesBy(step, Tracker::TERMINATE, c.migration);
        const long own = c.migration && std::string(c.holds) == "licence" ? 2 : 0;
        EXPECT_EQ(static_cast<long>(held->amount().getAmountRequirement()), c.reservation + own);
        EXPECT_EQ(static_cast<long>(licence->amount().getAmountRequirement()), c.cluster);
        EXPECT_EQ(logged("Cluster object with resource licence already in reservation.  Skip ...."), c.skip_logged)
            << sink.text();
        if (!c.migration) {
            Tracker::decreaseRequirementsOnResourcesBy(step, Tracker::TERMINATE);
            EXPECT_EQ(static_cast<long>(held->amount().getAmountRequirement()), 0);
            EXPECT_EQ(static_cast<long>(licence->amount().getAmountRequirement()), 0);
        }
        step->bound_reservation = nullptr;
        reservation->rel_ref("test");
        reservation->rel_ref("test");
    }
}

// A step's top dog counts one placed instance of it under every method:
// the collection resets the top dog's requirement and raises it by one,
// and taking the step's share back out leaves it (the share of a preempted
// step never held the placement of a step still waiting).
TEST_F(TrackerRequirementsTest, ATopDogCountsOneInstanceThatTheShareDoesNotTakeBack) {
    start("BACKFILL", 2);
    auto* hard = dynamic_cast<Hard*>(daemon->the_scheduler);
    ASSERT_NE(hard, nullptr);
    cmStep* step = runningStep("rq.td.0", 2, Step::STATE_IDLE);
    // Registered as the top-dog search registers it.
    auto top_dog = std::make_unique<TopDog>(step);
    top_dog->recordUsage(*hard);
    ResourceAmount<int>& instances = top_dog->instances;
    for (Tracker::JobPreemptMethod_t method :
         {Tracker::SUSPEND, Tracker::TERMINATE, Tracker::ASSIGN_STEP, Tracker::ASSIGN_SUSPENDED_STEP}) {
        SCOPED_TRACE(Tracker::toString(method));
        instances.increaseRequirement(3);  // left by another collection
        Tracker::initializeRequirementsOnResources(step, method, false);
        EXPECT_EQ(instances.getAmountRequirement(), 0);
        Tracker::increaseRequirementsOnResourcesBy(step, method, false);
        EXPECT_EQ(instances.getAmountRequirement(), 1);
        Tracker::decreaseRequirementsOnResourcesBy(step, method);
        EXPECT_EQ(instances.getAmountRequirement(), 1);
    }
    top_dog->removeUsage(*hard);
}

// The schedd machine of a step loses the step's share of its scheduled
// steps whatever the method; a method that counts no steps added none.
TEST_F(TrackerRequirementsTest, TheScheddMachineLosesOneScheduledStep) {
    start("HOLD_AND_DEFER", 1);
    cmStep* step = runningStep("rq.9.0", 1);
    step->cm_machine = machine(5);
    struct Case {
        Tracker::JobPreemptMethod_t method;
        int after;
    };
    const Case cases[] = {{Tracker::TERMINATE, 0}, {Tracker::ASSIGN_STEP, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Tracker::toString(c.method));
        Tracker::initializeRequirementsOnResources(step, c.method, false);
        Tracker::increaseRequirementsOnResourcesBy(step, c.method, false);
        Tracker::decreaseRequirementsOnResourcesBy(step, c.method);
        EXPECT_EQ(machine(5)->steps_scheduled.getAmountRequirement(), c.after);
        EXPECT_EQ(user->steps_running.getAmountRequirement(), Tracker::stepsAmount(c.method) - 1);
    }
    step->cm_machine = nullptr;
}

// A keep test resets, within the counters of the step it places, only what
// the steps raised since: every counter of the scope that the raised step
// touched is back at 0 (the cluster's floating resources with it); what it
// raised outside the scope, a machine or a record of its own, keeps its
// requirement; a machine of the scope it does not use is left alone.
TEST_F(TrackerRequirementsTest, AResetOfWhatAStepRaisedStaysWithinTheScope) {
    struct Case {
        const char* what;
        std::vector<int> machines;  // of the raised step; the scope's step runs on bk0 and bk1
        bool own_user;              // the raised step's user is not the scope's
        Tracker::JobPreemptMethod_t method;
    };
    const Case cases[] = {
        {"a step sharing bk1", {1, 2}, false, Tracker::TERMINATE},
        {"a step sharing bk1, suspended", {1, 2}, false, Tracker::SUSPEND},
        {"a step on bk2 alone", {2}, false, Tracker::TERMINATE},
        {"a step on the scope's machines", {0, 1}, false, Tracker::TERMINATE},
        {"a step of another user", {1}, true, Tracker::TERMINATE},
    };
    start("HOLD_AND_DEFER", 2);
    UserRec* bob = cm::do_get_user("bob");
    cmStep* placed = runningStep("sc.0.0", 2);
    cmStep* everywhere = runningStep("sc.all.0", 3);
    const Tracker::RequirementScope scope = Tracker::requirementScopeOf({placed});
    constexpr int kMarked = 7;  // on bk0, which no raised step below touches unless it runs there
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* raised = newStep(("sc." + std::to_string(++n) + ".0").c_str(), Step::STATE_RUNNING);
        if (c.own_user) raised->user_rec = bob;
        auto* node = new Node;
        auto* task = new Task;
        task->addResourceReq("scratch", 5);
        task->addResourceReq("licence", 1);
        node->addTask(task);
        for (int i : c.machines) node->addMachine(machine(i)->name);
        raised->addNode(node);
        raised->mutableStepResources().add("licence", 2);
        addEthernet(raised);

        Tracker::initializeRequirementsOnResources(everywhere, c.method, false);
        bob->steps_running.resetRequirement();
        Tracker::increaseRequirementsOnResourcesBy(raised, c.method, false);
        std::vector<long> expected = requirements(3);
        const bool on_bk0 = std::find(c.machines.begin(), c.machines.end(), 0) != c.machines.end();
        const bool on_bk2 = std::find(c.machines.begin(), c.machines.end(), 2) != c.machines.end();
        EXPECT_EQ(expected[9 + 2 * 6], on_bk2 ? 1 : 0) << "bk2's running steps as raised";
        EXPECT_EQ(bob->steps_running.getAmountRequirement(), c.own_user ? 1 : 0);
        if (!on_bk0) machine(0)->steps_running.increaseRequirement(kMarked);
        Tracker::resetRequirementsRaisedBy(raised, scope);

        // Within the scope: ann's records, the licence, bk0 and bk1; bk2
        // and bob's record keep what they had.
        for (size_t i = 0; i < 9 + 2 * 6; ++i) expected[i] = 0;
        if (!on_bk0) expected[9] = kMarked;
        EXPECT_EQ(requirements(3), expected);
        EXPECT_EQ(bob->steps_running.getAmountRequirement(), c.own_user ? 1 : 0) << "a record outside the scope";
        if (!on_bk0) machine(0)->steps_running.resetRequirement();
    }
}

// Two steps share machines when the second runs on a machine of the
// first; the marks the test leaves are all clear.
TEST_F(TrackerRequirementsTest, StepsThatShareAMachine) {
    start("HOLD_AND_DEFER", 1);
    cmStep* two = runningStep("sh.1.0", 2);    // bk0, bk1
    cmStep* one = runningStep("sh.2.0", 1);    // bk0
    cmStep* apart = newStep("sh.3.0");
    auto* node = new Node;
    node->addTask(new Task);
    node->addMachine(machine(5)->name);        // bk5
    apart->addNode(node);
    cmStep* none = newStep("sh.4.0");
    struct Case {
        cmStep* self;
        cmStep* other;
        bool shared;
    };
    const Case cases[] = {{two, one, true}, {one, two, true}, {two, apart, false},
                          {two, two, true}, {none, two, false}, {two, none, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.self->id().data()) + " with " + c.other->id().data());
        machine(0)->markRequirementsOnResources();  // a mark left over is cleared first
        EXPECT_EQ(c.self->sharesMachinesWithStep(c.other), c.shared);
        for (int i : {0, 1, 5}) EXPECT_FALSE(machine(i)->markedRequirementsOnResources()) << i;
    }
}

}  // namespace
