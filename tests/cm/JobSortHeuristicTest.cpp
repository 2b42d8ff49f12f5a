/*
 * Builds a preemptor and a list of running candidates, and checks which sorters JobSortHeuristic
 * chooses for them and the order it puts the candidates in. The sorters follow from the limits on
 * the user and group records, from floating resources and from the shape of the preemptor, so a
 * test sets these before it makes a heuristic. The sort works in place on the fixture's container
 * list, and with several sorters the seed decides how their orders are mixed. The last two tests
 * need no daemon records and call boundedSort directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "RecordsFixture.h"
#include "config/CvCluster.h"
#include "config/CvResource.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "scheduling/JobSortHeuristic.h"
#include "steps/cmJob.h"
#include "scheduling/ResourceUpdatingContainer.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;

// The order of a preemptor's candidates. The preemptor is of class "hi",
// which preempts "lo" by ENOUGH and "la" by ALL.
class JobSortHeuristicTest : public RecordsFixture {
protected:
    // The configuration comes first because step() looks its class up by name among the classes it
    // defines.
    void SetUp() override {
        RecordsFixture::SetUp();
        startWith("FLOATING_RESOURCES = licence(10)\n"
                  "class hi {\n PREEMPT_CLASS = lo:ENOUGH:VACATE la:ALL:VACATE\n}\n"
                  "class lo {\n}\nclass la {\n}\n");
        virtual_spaces().initialize();
        virtual_spaces().setTimeAtVirtualSpace(0, 1000);
        preemptor = step("p.1.0", "hi", 1, 1);
    }
    void TearDown() override {
        // The containers wrap steps of the base fixture, so they are deleted before its TearDown
        // runs.
        for (ResourceUpdatingContainer* c : containers) delete c;
        containers.clear();
        // Only a coscheduled test has a job. The preemptor's pointer is cleared before the
        // reference is given up, so it cannot point to a job that is gone.
        if (job) {
            preemptor->cm_job = nullptr;
            job->rel_ref("test");
        }
        // The virtual spaces are shared beyond this fixture, so the time set in SetUp is wiped for
        // whatever test runs next.
        virtual_spaces().initialize();
        RecordsFixture::TearDown();
    }

    // A step of `cls_name` with one node of `initiators` tasks per machine
    // on `machines` machines.
    cmStep* step(const std::string& id, const char* cls_name, int initiators, int machines) {
        // The task count is per machine: 3 initiators on 2 machines give one node with two
        // instances, machines m0 and m1, and a task of 3. Names start at m0 for each step, so
        // steps built here share machines.
        cmStep* s = newStep(id.c_str(), Step::STATE_RUNNING);
        s->class_rec = ClassRec::get(daemon->classpath, cls_name);
        auto* node = new Node;
        node->instances(machines, machines);
        auto* task = new Task;
        task->numTasks(initiators);
        node->addTask(task);
        for (int m = 0; m < machines; ++m) node->addMachine(("m" + std::to_string(m)).c_str());
        s->addNode(node);
        return s;
    }
    // Returns the step and not its container, so that a test can still change its group or
    // preemption counts before the sort reads them.
    cmStep* candidate(const std::string& id, const char* cls_name = "lo", int initiators = 1, int machines = 1) {
        cmStep* s = step(id, cls_name, initiators, machines);
        containers.push_back(new ResourceUpdatingCMStepContainer(s, 2000, 1000, Tracker::TERMINATE));
        return s;
    }
    // A coscheduled preemptor, alone in its job.
    void coschedulePreemptor() {
        // The reference taken here is the one TearDown gives back. Job and step are linked from
        // both ends, as the step has its own pointer to the job.
        job = new cmJob;
        job->get_ref("test");
        job->id("p.1");
        preemptor->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
        job->addStep(preemptor);
        preemptor->cm_job = job;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (ResourceUpdatingContainer* c : containers) out.push_back(c->name());
        return out;
    }
    // The heuristic gets the address of the fixture's list and reorders it, so names() afterwards
    // reads the result. A second call starts from the order the first one left.
    std::vector<std::string> sorted(unsigned seed = 1) {
        JobSortHeuristic h(preemptor, &containers, seed);
        h.sort();
        return names();
    }
    // No sort is run here: the choice of sorters and its log lines are there without one.
    std::vector<std::string> sorters() {
        JobSortHeuristic h(preemptor, &containers, 1);
        return h.sorterNames();
    }

    cmStep* preemptor = nullptr;
    // Owned by the fixture through plain pointers; whoever clears the list must delete the entries
    // first.
    std::vector<ResourceUpdatingContainer*> containers;
    cmJob* job = nullptr;
};

// The names include the need, so this list fits only a preemptor that asks for one machine.
const std::vector<std::string> kGeneral = {"ALL_ENOUGH_Sorter req=1", "NumberNodes_Sorter req_nodes=1"};

// Puts the limit sorters in front, which is the order the heuristic keeps them in.
std::vector<std::string> with_general(std::vector<std::string> first) {
    first.insert(first.end(), kGeneral.begin(), kGeneral.end());
    return first;
}

// Which sorters the preemptor's limits add, in their order.
TEST_F(JobSortHeuristicTest, EachExceededLimitAddsItsSorterBeforeTheGeneralOnes) {
    // A limit counts as exceeded when one more start would pass it: 2 running of 3 is within, 2 of
    // 2 is not. The step sorters then ask for 1, even with 4 running against 3. Tasks ask for the
    // real shortfall: 8 + 4 - 10 = 2, while 6 + 4 just reaches 10 and adds nothing.
    const struct {
        const char* what;
        int user_max_steps, user_running;
        int group_max_steps, group_running;
        int user_max_tasks, user_tasks;
        std::vector<std::string> expected;
        const char* line;
    } cases[] = {
        {"within every limit", -1, 5, -1, 5, -1, 0, kGeneral, "BF PR: JSH - no global constraints found"},
        {"a limit of -1 is none", -1, 0, -1, 0, -1, 100, kGeneral, "BF PR: JSH - no global constraints found"},
        {"a limit of 0 with 0 running", 0, 0, -1, 0, -1, 0, with_general({"UserRec_stepsRunning_Sorter req=1"}),
         "BF PR: JSH - too many user_rec->steps_running"},
        {"user and group at their limits",
         2,
         2,
         3,
         4,
         -1,
         0,
         with_general({"UserRec_stepsRunning_Sorter req=1", "GroupRec_stepsRunning_Sorter req=1"}),
         "BF PR: JSH - too many group_rec->steps_running"},
        {"below the user's limit", 3, 2, -1, 0, -1, 0, kGeneral, "BF PR: JSH - no global constraints found"},
        {"tasks: need 2", -1, 0, -1, 0, 10, 8, with_general({"UserRec_tasksRunning_Sorter req_inits=2"}),
         "BF PR: JSH - too many user_rec->cur_total_tasks (need 2 more)"},
        {"tasks: exactly at the limit after the start", -1, 0, -1, 0, 10, 6, kGeneral,
         "BF PR: JSH - no global constraints found"},
    };
    // Two candidates are the least for which sorters are chosen at all.
    candidate("c.1.0");
    candidate("c.2.0");
    // The preemptor needs 4 initiators on one machine.
    preemptor->firstNode()->getFirstTask()->numTasks(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes all six values, since the records keep what the case before has set.
        user->max_steps_running = c.user_max_steps;
        user->steps_running.setReal(c.user_running);
        group->max_steps_running = c.group_max_steps;
        group->steps_running.setReal(c.group_running);
        user->max_total_tasks = c.user_max_tasks;
        user->cur_total_tasks.setReal(c.user_tasks);
        sink.clear();
        EXPECT_EQ(sorters(), c.expected);
        EXPECT_TRUE(logged(c.line)) << sink.text();
        EXPECT_TRUE(logged("BF PR: JSH - Need in total 4 initiators")) << sink.text();
    }
}

// Coscheduling removes the NumberNodes sorter as well, and the line with the total need is not
// logged.
TEST_F(JobSortHeuristicTest, ACoscheduledPreemptorHasTheOneSorter) {
    candidate("c.1.0");
    candidate("c.2.0");
    coschedulePreemptor();
    EXPECT_EQ(sorters(), std::vector<std::string>{"ALL_ENOUGH_Sorter req=1"});
    EXPECT_FALSE(logged("Need in total")) << sink.text();
}

TEST_F(JobSortHeuristicTest, FewerThanTwoCandidatesAreLeftAlone) {
    // The passes build on each other: the list is empty in the first and gets its only candidate
    // in the second, so its size equals n both times.
    for (int n : {0, 1}) {
        SCOPED_TRACE(n);
        if (n) candidate("c.1.0");
        sink.clear();
        EXPECT_TRUE(sorters().empty());
        sorted();
        EXPECT_EQ(names().size(), static_cast<size_t>(n));
        EXPECT_FALSE(logged("JSH")) << sink.text();
    }
}

// With the user's max_total_tasks 10, cur_total_tasks 8 and a preemptor
// of 4 initiators, 2 more are needed: among the user's candidates those
// with at least 2 come first, the smallest first, then the others, the
// largest first; ties by step id.
TEST_F(JobSortHeuristicTest, TheTaskSorterPutsWhatCoversTheNeedFirstSmallestFirst) {
    user->max_total_tasks = 10;
    user->cur_total_tasks.setReal(8);
    preemptor->firstNode()->getFirstTask()->numTasks(4);
    candidate("c.1.0", "lo", 1);
    candidate("c.2.0", "lo", 3);
    candidate("c.3.0", "lo", 2);
    candidate("c.4.0", "lo", 5);
    candidate("c.5.0", "lo", 1);
    // sorterOrder gives the order of one sorter by itself, so the seed has no part in the result.
    // Index 0 is the limit sorter because the general ones come after it.
    JobSortHeuristic h(preemptor, &containers, 7);
    ASSERT_EQ(h.sorterNames(), with_general({"UserRec_tasksRunning_Sorter req_inits=2"}));
    // The sizes 2, 3 and 5 cover the need of 2 and go upwards; the two candidates of size 1 are
    // left and tie, so c.1.0 precedes c.5.0.
    EXPECT_EQ(h.sorterOrder(0), (std::vector<std::string>{"c.3.0", "c.2.0", "c.4.0", "c.1.0", "c.5.0"}));
    EXPECT_TRUE(logged("BF PR: JSH - too many user_rec->cur_total_tasks (need 2 more)")) << sink.text();
}

// The group sorter puts the candidates of the preemptor's group first.
TEST_F(JobSortHeuristicTest, TheGroupSorterPutsThePreemptorsGroupFirst) {
    // With a limit of 0 the group is at its limit even when none of its steps run, which brings in
    // the group sorter.
    group->max_steps_running = 0;
    GroupRec* elsewhere = cm::do_get_group("other");
    candidate("c.1.0")->group_rec = elsewhere;
    candidate("c.2.0");
    candidate("c.3.0")->group_rec = elsewhere;
    candidate("c.4.0");
    JobSortHeuristic h(preemptor, &containers, 7);
    ASSERT_EQ(h.sorterNames(), with_general({"GroupRec_stepsRunning_Sorter req=1"}));
    // Inside each half the candidates are equal to this sorter and fall back to id order.
    EXPECT_EQ(h.sorterOrder(0), (std::vector<std::string>{"c.2.0", "c.4.0", "c.1.0", "c.3.0"}));
}

// Every sorter's own order, through a heuristic whose generator always
// draws that sorter: the weight rule, the partitions and the tie-break.
TEST_F(JobSortHeuristicTest, OneSorterGivesItsOwnOrder) {
    // Coscheduled: the ALL_ENOUGH sorter alone. "la" candidates (ALL) first,
    // each group by preemptions, then last preemption, then id.
    coschedulePreemptor();
    cmStep* a = candidate("c.5.0", "lo");
    cmStep* b = candidate("c.4.0", "la");
    candidate("c.3.0", "lo");
    cmStep* d = candidate("c.2.0", "la");
    candidate("c.1.0", "lo");
    a->preemptionAndHoldForWrite().preempts = 0;
    b->preemptionAndHoldForWrite().preempts = 1;
    d->preemptionAndHoldForWrite().preempts = 1;
    b->preemptStartTime(50);
    d->preemptStartTime(60);
    // Both "la" steps have 1 preemption, so the earlier last preemption decides: 50 for c.4.0
    // comes before 60 for c.2.0. The "lo" steps tie throughout and go by id, although c.5.0 was
    // added first.
    EXPECT_EQ(sorted(1), (std::vector<std::string>{"c.4.0", "c.2.0", "c.1.0", "c.3.0", "c.5.0"}));
    EXPECT_TRUE(logged("BF PR: JSH - sorting 5 steps for each of 1 resource(s)")) << sink.text();
    EXPECT_TRUE(logged("BF PR: JSH [0] = c.4.0")) << sink.text();
    EXPECT_TRUE(logged("BF PR: JSH - StepSorter = ALL_ENOUGH_Sorter req=1")) << sink.text();
}

TEST_F(JobSortHeuristicTest, EqualCandidatesAreOrderedByStepId) {
    for (const char* id : {"c.3.0", "c.1.0", "c.2.0"}) candidate(id);
    // Both general sorters see equal candidates and give the same id order, so no way of mixing
    // them can change the result, whatever the seed.
    for (unsigned seed : {1u, 9u, 12345u}) EXPECT_EQ(sorted(seed), (std::vector<std::string>{"c.1.0", "c.2.0", "c.3.0"}));
}

// The node sorter: machines occupied against the machines asked for.
TEST_F(JobSortHeuristicTest, TheNodeSorterPrefersTheSmallestCandidateThatCoversTheNeed) {
    // The need becomes 3 machines, which c.3.0 meets exactly and c.2.0 exceeds by one.
    preemptor->firstNode()->instances(3, 3);
    candidate("c.1.0", "lo", 1, 1);
    candidate("c.2.0", "lo", 1, 4);
    candidate("c.3.0", "lo", 1, 3);
    candidate("c.4.0", "lo", 1, 2);
    // Both general sorters: ALL_ENOUGH sees all equal (tie-break: id order),
    // NumberNodes prefers 3, 4, then 2, 1. Any interleave of the two starts
    // with c.1.0 or c.3.0; a repeated seed repeats the order.
    const std::vector<std::string> first = sorted(42);
    EXPECT_TRUE(first[0] == "c.1.0" || first[0] == "c.3.0") << first[0];
    // The first sort has reordered the list, so the candidates are built again in the original
    // order; the same seed can only be compared on the same input.
    for (ResourceUpdatingContainer* c : containers) delete c;
    containers.clear();
    candidate("c.1.0", "lo", 1, 1);
    candidate("c.2.0", "lo", 1, 4);
    candidate("c.3.0", "lo", 1, 3);
    candidate("c.4.0", "lo", 1, 2);
    EXPECT_EQ(sorted(42), first);
}

TEST_F(JobSortHeuristicTest, AFloatingResourceTheClusterDoesNotDefineAddsNoSorter) {
    // The configuration defines only "licence", so there is no amount to measure this request of 3
    // against.
    preemptor->firstNode()->getFirstTask()->addResourceReq("nosuch", 3)->setFloatingResource(true);
    candidate("c.1.0");
    candidate("c.2.0");
    EXPECT_EQ(sorters(), kGeneral);
}

TEST_F(JobSortHeuristicTest, AFloatingResourceShortfallAddsItsSorter) {
    // 10 licences, 8 in use; the preemptor needs 2 x 3 = 6.
    CvConfig::this_cluster->getResource("licence", 0)->amount().setReal(8);
    preemptor->firstNode()->getFirstTask()->numTasks(2);
    preemptor->firstNode()->getFirstTask()->addResourceReq("licence", 3)->setFloatingResource(true);
    candidate("c.1.0");
    candidate("c.2.0");
    // Of 10 licences 8 are used and 2 are free; the need of 6 lacks 4, and that is the figure the
    // sorter asks the candidates for.
    EXPECT_EQ(sorters(), with_general({"CvResource_floating_Sorter name=licence req=4"})) << sink.text();
    EXPECT_TRUE(logged("BF PR: JSH - too many CvResource(licence) used (need 6, but 2 is available)")) << sink.text();
}

// A comparison that answers at random is no strict weak order: the sort
// stays within the sequence (checked under the address sanitizer) and
// keeps every element.
TEST(BoundedSortTest, AnyComparisonKeepsTheSequenceWhole) {
    // The fixed seed makes a failing sequence of answers come back on the next run.
    std::mt19937 random(3);
    for (size_t n : {0u, 1u, 2u, 3u, 17u, 64u, 1000u}) {
        SCOPED_TRACE(n);
        std::vector<std::unique_ptr<StepPosition>> owned;
        std::vector<StepPosition*> items;
        for (size_t i = 0; i < n; ++i) {
            // Only the index matters here, so the positions carry no step. The owning vector keeps
            // its order while the plain pointers in items are sorted.
            owned.push_back(std::make_unique<StepPosition>(nullptr, static_cast<int>(i)));
            items.push_back(owned.back().get());
        }
        boundedSort(items, [&](StepPosition*, StepPosition*) { return random() % 2 == 0; });
        std::vector<int> positions;
        for (StepPosition* sp : items) positions.push_back(sp->position);
        std::sort(positions.begin(), positions.end());
        // Once sorted, the positions must be exactly 0 to n - 1; an element lost or present twice
        // would leave a gap here.
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(positions[i], static_cast<int>(i));
        // Always true: also no strict weak order.
        boundedSort(items, [](StepPosition*, StepPosition*) { return true; });
        EXPECT_EQ(items.size(), n);
    }
}

TEST(BoundedSortTest, AStrictWeakOrderIsSortedStably) {
    std::vector<std::unique_ptr<StepPosition>> owned;
    std::vector<StepPosition*> items;
    const int keys[] = {3, 1, 2, 1, 3, 0, 2};
    for (int i = 0; i < 7; ++i) {
        owned.push_back(std::make_unique<StepPosition>(nullptr, i));
        items.push_back(owned.back().get());
    }
    boundedSort(items, [&](StepPosition* a, StepPosition* b) { return keys[a->position] < keys[b->position]; });
    std::vector<int> order;
    for (StepPosition* sp : items) order.push_back(sp->position);
    // Key 0 is at position 5, key 1 at 1 and 3, key 2 at 2 and 6, key 3 at 0 and 4. Equal keys
    // keep their input order, which is what makes the sort stable.
    EXPECT_EQ(order, (std::vector<int>{5, 1, 3, 2, 6, 0, 4}));
}

}  // namespace
