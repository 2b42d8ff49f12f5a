/*
 * Exercises the life of a data-staging window, from its entry in the process-wide list, through an
 * allocation with its own virtual space and machine bookings, to the moment all of that is given
 * back. Most cases build a window with listed() and an allocation with booked(), or let the helper
 * or the top-dog search place it, then compare reference counts, list indexes and the number of
 * spaces. The helper and the virtual spaces are shared by the whole process, so state left by one
 * case would reach the next if TearDown did not clear it. Times are offsets from one now, which is
 * also the time of V0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BusyUntil.h"
#include "HoldAndDeferFixture.h"
#include "scheduling/AllocationSpaceIndex.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/Hard.h"
#include "scheduling/SchedStructs.h"
#include "scheduling/SchedWindow.h"
#include "scheduling/TopDog.h"
#include "steps/DstgSchedHelper.h"
#include "steps/cmJob.h"
#include "util/VirtualSpaces.h"

namespace {

// Two free machines of two starters under the backfill scheduler, a time
// line whose space 0 is now, and the process's window list, emptied after
// each case.
class DstgSchedWindowsTest : public HoldAndDeferFixture {
protected:
    // The scheduler kind is set before the base SetUp runs, because the cast right after it needs
    // a Hard in the daemon. The time is read once, so that every offset in a case is measured from
    // the same second as V0.
    void SetUp() override {
        scheduler_kind = "BACKFILL";
        HoldAndDeferFixture::SetUp();
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
        now = clock.now().tv_sec;
        // Staging steps run on the data-staging starters.
        for (int i = 0; i < 2; ++i) addMachine({"m" + std::to_string(i), "S:2:0 C:batch:2:0:0"})->dstg_max_starters = 2;
        // The class and idle-machine counters are set by hand to agree with the machines just
        // added: 2 nodes, 2 x 2 = 4 initiators, 2 idle machines. A change to the machines above
        // has to be repeated here.
        ClassRec* cls = classRecord("batch");
        cls->num_node_avail.setReal(2);
        cls->num_init_avail.setReal(4);
        hard->idleMachines().setReal(2);
        // After this there is exactly one space, V0 at now. The counts in the cases include it, so
        // three placed windows give four spaces.
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, now);
    }
    // The windows go first, while the steps, machines and spaces that their allocations refer to
    // still exist. The steps then drop their job pointers before the jobs lose the fixture's
    // reference, so no step is left pointing at a job that has ended.
    void TearDown() override {
        helper.removeAllSchedWindows();
        daemon->resource_allocation_list.clear();
        for (cmStep* s : steps) s->cm_job = nullptr;
        for (cmJob* j : jobs) j->rel_ref("test");
        vs.initialize();
        HoldAndDeferFixture::TearDown();
    }

    // A job of steps in order; each row gives a step's flags, its
    // dependency text and the task's data-staging node kind.
    struct StepRow {
        int flags;
        const char* dependency;
        int dstg_node = Task::DSTG_ANY;
        // When set, the step's first task becomes the master task; otherwise its parallel type is
        // left alone.
        bool master = false;
    };
    // Builds one step for each row, with ids made of the job's name and the row's number, so job
    // "k" starts with "k.0". The order of the rows matters, since the staging rules go by a step's
    // number in its job.
    std::vector<cmStep*> job(const std::string& name, const std::vector<StepRow>& rows) {
        auto* j = new cmJob;
        // The fixture's own reference keeps the job alive for the whole case; TearDown gives it
        // back through the jobs vector.
        j->get_ref("test");
        j->id(name.c_str());
        jobs.push_back(j);
        std::vector<cmStep*> made;
        for (size_t i = 0; i < rows.size(); ++i) {
            StepSpec spec;
            spec.id = name + "." + std::to_string(i);
            spec.job = j;
            cmStep* s = addStep(spec);
            s->stepVars().setFlag(rows[i].flags, true);
            s->stepVars().setDstgDependency(rows[i].dependency);
            UiLink<Node>* link = nullptr;
            Task* t = s->cmGetFirstNode(link)->getFirstTask();
            t->dstgNode(rows[i].dstg_node);
            if (rows[i].master) t->parallelType(Task::PARALLEL_TYPE_MASTER);
            s->stepVars().wallClockLimit.hard(600);
            made.push_back(s);
        }
        return made;
    }
    cmStep* plainStep(const std::string& name) { return job(name, {{0, ""}})[0]; }

    // A listed window for the step starting at `start`.
    SchedWindow* listed(cmStep* s, time_t start) {
        auto* w = new SchedWindow(s, start);
        // EXPECT is used because ASSERT cannot return from a function that gives a value. A
        // refused window therefore marks the case as failed but is still handed back.
        EXPECT_TRUE(helper.insertSchedWindowInList(w, s));
        return w;
    }
    // An allocation of the window booked at a new space at `at`.
    SchedWindowAllocation* booked(SchedWindow* w, time_t at) {
        auto* a = new SchedWindowAllocation(w);
        // The space is set before recordUsage, so that the allocation is booked with its space
        // already known. A number below 1 would mean V0 or no space, and the helper does not find
        // such an allocation as the step's.
        a->virtual_space = hard->addVirtualSpace(at);
        EXPECT_GE(a->virtual_space, 1);
        a->recordUsage();
        return a;
    }
    // This list's find gives 0 for an absent entry, unlike findSchedWindowInList, which counts
    // from 0 and gives -1 for an absent step.
    bool inAllocationList(ResourceAllocation* a) { return daemon->resource_allocation_list.find(a) != 0; }
    // The machine's entries that are `a`.
    long entriesOf(int m, SchedWindowAllocation* a) {
        const auto& list = machines[static_cast<size_t>(m)]->sched_window_allocations;
        // A count and not a yes or no, so that an allocation booked twice on one machine shows up
        // as 2.
        return std::count(list.begin(), list.end(), a);
    }
    // Runs the computation with the server path read-locked, as the top-dog search case also does.
    // The result is kept in rc so that the lock is released before returning, whether or not the
    // window could be placed.
    int computeUnderServerPath(SchedWindowAllocation* a) {
        LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
        const int rc = a->computeNewStartTime();
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        return rc;
    }

    DstgSchedHelper& helper = DstgSchedHelper::theInstance();
    VirtualSpaces& vs = virtual_spaces();
    Hard* hard = nullptr;
    time_t now = 0;
    std::vector<cmJob*> jobs;
};

constexpr int kIn = STEPVARS_FLAG_STAGE_IN_STEP;
constexpr int kOut = STEPVARS_FLAG_STAGE_OUT_STEP;
constexpr int kDep = STEPVARS_FLAG_DSTG_DEPENDENT;

// The job's staging steps, asked from every step of the job: the answers
// are the same whichever step asks.
TEST_F(DstgSchedWindowsTest, TheJobsStagingStepsAreFoundByOneRule) {
    struct Case {
        const char* what;
        std::vector<StepRow> rows;
        int in, app, out;  // step numbers, -1 for none
    };
    // Taken together the rows fix the rule. The inbound step counts only as number 0, and the
    // application step only as number 1, where it needs both the flag and a dependency text and
    // must not be outbound. In the last row step 2 has the inbound flag but is not number 0, so
    // the inbound answer is -1 while step 1 is still the application.
    const Case cases[] = {
        {"inbound, application, outbound", {{kIn, ""}, {kDep, "j.0"}, {kOut | kDep, "j.1"}}, 0, 1, 2},
        {"no outbound step", {{kIn, ""}, {kDep, "j.0"}}, 0, 1, -1},
        {"a first step that does not stage in", {{0, ""}, {kDep, "j.0"}, {kOut, ""}}, -1, 1, 2},
        {"the dependent step is number 2", {{kIn, ""}, {0, ""}, {kDep, "j.0"}}, 0, -1, -1},
        {"the dependent flag with an empty dependency", {{kIn, ""}, {kDep, ""}}, 0, -1, -1},
        {"a dependency without the flag", {{kIn, ""}, {0, "j.0"}}, 0, -1, -1},
        {"an outbound step right after the inbound one", {{kIn, ""}, {kOut | kDep, "j.0"}}, 0, -1, 1},
        {"an inbound step later in the job", {{0, ""}, {kDep, "j.0"}, {kIn, ""}}, -1, 1, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The jobs are named j0, j1 and so on while the rows say "j.0", so the dependency text
        // names no step of the job. The expected answers rest on the text being empty or not, not
        // on what it names.
        std::vector<cmStep*> s = job("j" + std::to_string(n++), c.rows);
        auto number = [](cmStep* found) { return found ? found->number() : -1; };
        for (cmStep* asking : s) {
            EXPECT_EQ(number(DstgSchedHelper::getDstgInStep(asking)), c.in);
            EXPECT_EQ(number(DstgSchedHelper::getDstgAppStep(asking)), c.app);
            EXPECT_EQ(number(DstgSchedHelper::getDstgOutStep(asking)), c.out);
        }
        // Step numbers start at 0, so where the table has -1 for the application, every step must
        // answer no.
        for (cmStep* each : s) EXPECT_EQ(DstgSchedHelper::isDstgAppStep(each), each->number() == c.app);
    }
    // Made without addStep, so it has no job and is not among the fixture's steps; the case
    // deletes it itself.
    cmStep* orphan = new cmStep;
    EXPECT_EQ(DstgSchedHelper::getDstgInStep(orphan), nullptr) << "a step without a job";
    EXPECT_EQ(DstgSchedHelper::getDstgAppStep(nullptr), nullptr);
    delete orphan;
}

// The node starts with one ordinary task of kind DSTG_ALL, which decides for want of a master. The
// master task is added second and with a different kind, so the changed answer shows that the type
// of the task counts before its position. A null step gives DSTG_ANY.
TEST_F(DstgSchedWindowsTest, TheNodeKindIsTheMasterTasksOrElseTheFirstTasks) {
    cmStep* first = job("k", {{kIn, "", Task::DSTG_ALL}})[0];
    EXPECT_EQ(DstgSchedHelper::dstgNodeOf(first), Task::DSTG_ALL);
    UiLink<Node>* link = nullptr;
    Node* node = first->cmGetFirstNode(link);
    auto* master = new Task;
    master->parallelType(Task::PARALLEL_TYPE_MASTER);
    master->dstgNode(Task::DSTG_MASTER);
    node->addTask(master);
    EXPECT_EQ(DstgSchedHelper::dstgNodeOf(first), Task::DSTG_MASTER);
    EXPECT_EQ(DstgSchedHelper::dstgNodeOf(nullptr), Task::DSTG_ANY);
}

// The window's references: one on its step while assigned, one on its
// placement; none left once the window goes.
TEST_F(DstgSchedWindowsTest, AWindowHoldsItsStepAndPlacementAndGivesThemBack) {
    cmStep* s = plainStep("r");
    cmStep* other = plainStep("o");
    // Counts are compared with this starting value, because the step already has references of its
    // own before the window takes one.
    const int step_refs = s->display_ref();
    auto* acc = new Accumulator(1);
    // The case keeps a reference on each placement, so that its count can still be read after the
    // window has let go of it. A placement held by both therefore shows 2, and 1 once the window
    // drops it.
    acc->get_ref("test");
    auto* acc2 = new Accumulator(1);
    acc2->get_ref("test");

    auto* w = new SchedWindow(s, now + 100);
    // This window is never listed, so the case's reference is the only one and giving it back
    // below ends the window.
    w->get_ref("test");
    EXPECT_EQ(s->display_ref(), step_refs + 1);
    EXPECT_EQ(s->schedWindow(), w);
    EXPECT_STREQ(w->name().data(), s->id().data());
    EXPECT_EQ(w->startTime(), now + 100);
    EXPECT_EQ(w->endTime(), now + 100 + s->expectedWallClockRemaining());
    EXPECT_EQ(w->createdAt(), now);
    EXPECT_EQ(w->consideredAt(), now);

    sink.clear();
    // A second step is refused with 0 and an error line while the first stays assigned. Neither
    // step's link to the window changes, so the window cannot be moved to another step without
    // unassignStep first.
    EXPECT_EQ(w->assignStep(other), 0);
    EXPECT_TRUE(logged("ERROR: Step (" + std::string(other->id().data()) + ") being assigned to SchedWindow (" +
                       s->id().data() + "). Step(" + s->id().data() + ") was already assigned to this window.\n"))
        << sink.text();
    EXPECT_EQ(w->stepInWindow(), s);
    EXPECT_EQ(other->schedWindow(), nullptr);

    w->accumulator(acc);
    EXPECT_EQ(acc->display_ref(), 2);
    w->accumulator(acc);
    EXPECT_EQ(acc->display_ref(), 2) << "the same placement again takes no second reference";
    w->accumulator(acc2);
    EXPECT_EQ(acc->display_ref(), 1);
    EXPECT_EQ(acc2->display_ref(), 2);

    // The first call gives the step's reference back and returns 1. The second finds no step and
    // returns 0, so a repeated call does not release the reference twice.
    EXPECT_EQ(w->unassignStep(), 1);
    EXPECT_EQ(w->unassignStep(), 0);
    EXPECT_STREQ(w->name().data(), "No Name");
    EXPECT_EQ(s->schedWindow(), nullptr);
    EXPECT_EQ(s->display_ref(), step_refs);
    // The step is assigned again so that the window still holds one when it ends, which lets the
    // checks below see its end release both the step and the placement.
    EXPECT_EQ(w->assignStep(s), 1);
    EXPECT_EQ(s->display_ref(), step_refs + 1);

    w->rel_ref("test");
    EXPECT_EQ(s->display_ref(), step_refs) << "the window's end gives its step back";
    EXPECT_EQ(s->schedWindow(), nullptr);
    EXPECT_EQ(acc2->display_ref(), 1) << "and its placement";
    acc->rel_ref("test");
    acc2->rel_ref("test");
}

TEST_F(DstgSchedWindowsTest, AStepHasOneListedWindow) {
    cmStep* s = plainStep("one");
    SchedWindow* w = listed(s, now + 50);
    EXPECT_EQ(w->refCount(), 1) << "the list's reference";
    // This window is made without a step, and the refusal comes from the step passed beside it,
    // which already has a listed window. Its count stays at the case's own 1, so whoever offers a
    // refused window still has to release it.
    auto* second = new SchedWindow();
    second->get_ref("test");
    EXPECT_FALSE(helper.insertSchedWindowInList(second, s));
    EXPECT_EQ(second->refCount(), 1) << "a refused window is not counted by the list";
    second->rel_ref("test");
    EXPECT_EQ(helper.countOfSchedWindows(), 1);
    EXPECT_EQ(helper.findSchedWindowInList(s), 0);
    EXPECT_EQ(helper.findSchedWindowInList(plainStep("none")), -1);
    EXPECT_FALSE(helper.removeSchedWindowInList(plainStep("absent")));
}

// Only windows that start strictly inside the search interval get a space,
// and a step that has an allocation after V0 gets no second one.
TEST_F(DstgSchedWindowsTest, WindowsStrictlyInsideTheIntervalGetASpace) {
    struct Case {
        const char* what;
        time_t start;  // after now
        bool placed;
    };
    // The interval runs from now + 100 to now + 900 and both ends are left out. With times in
    // whole seconds, 101 is the first start that gets a space and 899 the last.
    const Case cases[] = {
        {"at the interval's start", 100, false},
        {"just inside the start", 101, true},
        {"in the middle", 500, true},
        {"just inside the end", 899, true},
        {"at the interval's end", 900, false},
        {"after the interval", 1200, false},
    };
    std::vector<cmStep*> s;
    for (const Case& c : cases) s.push_back(plainStep(std::string("b") + std::to_string(c.start)));
    for (size_t i = 0; i < s.size(); ++i) listed(s[i], now + cases[i].start);
    helper.insertSchedWindowVirtualSpaces(nullptr, now + 100, now + 900);
    for (size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        SchedWindowAllocation* a = helper.findSchedWindowAllocationInResourceList(s[i]);
        // Stops the case when presence and expectation differ, so the checks after it read an
        // allocation only where one is meant to exist.
        ASSERT_EQ(a != nullptr, cases[i].placed);
        if (!a) continue;
        EXPECT_EQ(vs.getTimeAtVirtualSpace(a->getVirtualSpace()), now + cases[i].start);
        EXPECT_TRUE(inAllocationList(a));
        EXPECT_EQ(a->getStartTime(), now + cases[i].start);
        EXPECT_EQ(a->expectedEndTime(), now + cases[i].start + s[i]->expectedWallClockRemaining());
    }
    const int spaces = vs.getNumberVirtualSpaces();
    // V0 and one space for each of the three placed windows. The second search leaves the count at
    // 4, because each of those steps already has an allocation after V0.
    EXPECT_EQ(spaces, 4);
    helper.insertSchedWindowVirtualSpaces(nullptr, now + 100, now + 900);
    EXPECT_EQ(vs.getNumberVirtualSpaces(), spaces) << "a second search books nothing twice";
    EXPECT_EQ(daemon->resource_allocation_list.size(), 3);
}

// An allocation counts as the step's only from a space after V0.
TEST_F(DstgSchedWindowsTest, AnAllocationInV0OrWithoutASpaceIsNotFound) {
    struct Case {
        const char* what;
        int space;
        bool found;
    };
    const Case cases[] = {{"no space", -1, false}, {"V0", 0, false}, {"V1", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = plainStep(std::string("f") + c.what);
        SchedWindow* w = listed(s, now + 300);
        auto* a = new SchedWindowAllocation(w);
        // The usage is recorded while there is no space, and the space number is then written in
        // by hand. V1 does not exist here, so only the number can decide whether the allocation is
        // found.
        a->recordUsage();
        a->virtual_space = c.space;
        EXPECT_EQ(helper.findSchedWindowAllocationInResourceList(s) == a, c.found);
        // Not a space of its own to give back.
        a->virtual_space = -1;
        helper.removeSchedWindowForStep(s);
        EXPECT_FALSE(inAllocationList(a)) << "the window's allocations go with it, found or not";
    }
}

// Taking a window from the middle moves the last one into its place; the
// others' windows and allocations stay as they were.
TEST_F(DstgSchedWindowsTest, RemovingAWindowFromTheMiddleKeepsTheOthers) {
    std::vector<cmStep*> s;
    std::vector<SchedWindowAllocation*> a;
    for (int i = 0; i < 4; ++i) {
        s.push_back(plainStep("mid" + std::to_string(i)));
        UiLink<Node>* link = nullptr;
        // The node needs its machine before booked() runs, since the booking goes to the machines
        // of the step's node. Even steps are on m0 and odd ones on m1, so m1 carries steps 1 and
        // 3, and removing one must leave the other.
        s[i]->cmGetFirstNode(link)->addMachine(machines[static_cast<size_t>(i % 2)]->name);
        a.push_back(booked(listed(s[i], now + 100 * (i + 1)), now + 100 * (i + 1)));
    }
    EXPECT_EQ(entriesOf(1, a[1]), 1);
    const int step_refs = s[1]->display_ref();
    sink.clear();
    helper.removeSchedWindowForStep(s[1]);
    EXPECT_TRUE(logged("DSTG: Removing schedwindow for " + std::string(s[1]->id().data()) + "\n")) << sink.text();
    EXPECT_EQ(s[1]->display_ref(), step_refs - 1) << "the window's reference on its step is given back";
    EXPECT_EQ(s[1]->schedWindow(), nullptr);
    EXPECT_EQ(helper.countOfSchedWindows(), 3);
    EXPECT_EQ(helper.findSchedWindowInList(s[0]), 0);
    // The list goes from 0, 1, 2, 3 to 0, 3, 2. An index kept from before a removal may therefore
    // mean another window, and has to be looked up again by step.
    EXPECT_EQ(helper.findSchedWindowInList(s[3]), 1) << "the last window took the freed index";
    EXPECT_EQ(helper.findSchedWindowInList(s[2]), 2);
    EXPECT_EQ(helper.findSchedWindowInList(s[1]), -1);
    EXPECT_EQ(entriesOf(1, a[1]), 0) << "the allocation's bookings are undone";
    EXPECT_EQ(daemon->resource_allocation_list.size(), 3);
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 4) << "its space is given back";
    for (int i : {0, 2, 3}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(helper.findSchedWindowAllocationInResourceList(s[i]), a[i]);
        EXPECT_EQ(a[i]->stepInWindow(), s[i]);
        EXPECT_EQ(a[i]->getSchedWindow(), s[i]->schedWindow());
        // Giving back the space at now + 200 renumbers the later ones: the space at now + 300 goes
        // from V3 to V2 and the one at now + 400 from V4 to V3. An allocation that kept its old
        // number would read the wrong time.
        EXPECT_EQ(vs.getTimeAtVirtualSpace(a[i]->getVirtualSpace()), now + 100 * (i + 1))
            << "each allocation follows its space's new number";
        EXPECT_EQ(entriesOf(i % 2, a[i]), 1);
    }
    // The one moved into the middle can itself be removed.
    helper.removeSchedWindowForStep(s[3]);
    EXPECT_EQ(helper.findSchedWindowInList(s[2]), 1);
    EXPECT_EQ(entriesOf(1, a[3]), 0);
    EXPECT_EQ(entriesOf(0, a[2]), 1);
}

// Windows booked and removed while a top-dog search holds the allocation
// index open keep it describing the list.
TEST_F(DstgSchedWindowsTest, WindowsJoiningAndLeavingKeepTheOpenIndex) {
    // The index stays open for the life of this object, so the bookings and the removal below all
    // happen while it is in use.
    const AllocationSpaceIndex::Scope indexed(hard->allocationSpaceIndex());
    ASSERT_TRUE(hard->allocationSpaceIndex().isOpen());
    std::vector<cmStep*> s;
    std::vector<SchedWindowAllocation*> a;
    for (int i = 0; i < 3; ++i) {
        s.push_back(plainStep("ix" + std::to_string(i)));
        a.push_back(booked(listed(s[i], now + 100 * (i + 1)), now + 100 * (i + 1)));
    }
    // The earliest window is taken out, so both remaining spaces move down by one and the index
    // has to follow the new numbers as well as lose an entry.
    helper.removeSchedWindowForStep(s[0]);
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 3) << "its space is given back";
    for (int i : {1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(vs.getTimeAtVirtualSpace(a[i]->virtual_space), now + 100 * (i + 1));
        EXPECT_FALSE(hard->isEmptyVirtualSpace(a[i]->virtual_space));
    }
    EXPECT_TRUE(hard->allocationSpaceIndex().isOpen()) << "a window joined or left behind its back";
}

TEST_F(DstgSchedWindowsTest, RemovingEveryWindowEmptiesTheListAndGivesEverythingBack) {
    sink.clear();
    EXPECT_EQ(helper.removeAllSchedWindows(), 0);
    EXPECT_EQ(sink.text().find("DSTG:"), std::string::npos) << "an empty list logs nothing";

    cmStep* s0 = plainStep("all0");
    cmStep* s1 = plainStep("all1");
    const int refs0 = s0->display_ref();
    SchedWindow* w0 = listed(s0, now + 100);
    listed(s1, now + 200);
    // Only the first window gets an allocation, so the removal is tried on a window with bookings
    // and on one without.
    booked(w0, now + 100);
    // The expected line is put together before the removal, while the window is still listed. It
    // shows the list index, then the window's address, the step's id, the start and the end.
    std::ostringstream line;
    line << "DSTG: Removing SW[0]: (" << static_cast<void*>(w0) << ";" << s0->id().data() << ";" << now + 100 << ";"
         << now + 100 + s0->expectedWallClockRemaining() << ")\n";
    sink.clear();
    EXPECT_EQ(helper.removeAllSchedWindows(), 0);
    EXPECT_TRUE(logged(line.str())) << sink.text();
    EXPECT_TRUE(logged("DSTG: Removing SW[1]: ("));
    EXPECT_EQ(helper.countOfSchedWindows(), 0);
    EXPECT_EQ(daemon->resource_allocation_list.size(), 0) << "no allocation is left pointing at a window";
    EXPECT_EQ(vs.getNumberVirtualSpaces(), 1);
    EXPECT_EQ(s0->display_ref(), refs0);
    EXPECT_EQ(s0->schedWindow(), nullptr);
}

// The step is scheduled at its window's start on the window's own space; a
// space that fell to V0's time or earlier goes to the window's start first.
TEST_F(DstgSchedWindowsTest, TheWindowsStepIsScheduledAtTheWindowsSpace) {
    struct Case {
        const char* what;
        time_t window_start;  // after now
        int space_at;         // -1: no space yet, else a space added at now + space_at
        bool placed;
        const char* line;
    };
    // In the second row the space is added at V0's own time, so it has to move 300 seconds on
    // before the step is scheduled. In the last row the window starts 50 seconds before V0, so no
    // space can be made, the result is 0 and the window gets no placement.
    const Case cases[] = {
        {"a new space at the window's start", 300, -1, true, "DSTG: Calling addVirtualSpace "},
        {"a space at V0's time moves to the window's start", 300, 0, true,
         "Start time=%V; current time=%N; Moving virtual space to new time\n"},
        {"a space after V0 stays", 300, 300, true, " will be scheduled in V1 at %W\n"},
        {"a window before V0 gets no space", -50, -1, false, "DSTG: addVirtualSpace could not create a virtual space at "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The spaces start afresh for each row, so a new one is V1 again, which the third row's
        // log line names.
        vs.initialize();
        vs.setTimeAtVirtualSpace(0, now);
        cmStep* s = plainStep("c" + std::to_string(n++));
        SchedWindow* w = listed(s, now + c.window_start);
        auto* a = new SchedWindowAllocation(w);
        if (c.space_at >= 0) a->virtual_space = hard->addVirtualSpace(now + c.space_at);
        // Puts the row's times into its log line. Each marker is two characters long, which is why
        // two are replaced, and the digits put in hold no marker, so the search comes to an end.
        auto fill = [&](std::string text) {
            auto put = [&text](const char* key, time_t value) {
                for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 2, std::to_string(value));
            };
            put("%V", now + c.space_at);
            put("%N", now);
            put("%W", now + c.window_start);
            return text;
        };
        sink.clear();
        ASSERT_EQ(computeUnderServerPath(a), c.placed ? 1 : 0) << sink.text();
        EXPECT_TRUE(logged(fill(c.line))) << sink.text();
        EXPECT_EQ(vs.getCurrentVirtualSpace(), 0) << "the current and last spaces are given back";
        EXPECT_EQ(vs.getLastInterferingVirtualSpace(), 0);
        if (c.placed) {
            EXPECT_EQ(vs.getTimeAtVirtualSpace(a->getVirtualSpace()), now + c.window_start);
            ASSERT_NE(w->accumulator(), nullptr);
            EXPECT_EQ(w->accumulator()->display_ref(), 1) << "the window's reference only";
            EXPECT_TRUE(logged("DSTG: Scheduled step " + std::string(s->id().data()) + " at " +
                               std::to_string(now + c.window_start) + " in V"));
        } else {
            EXPECT_EQ(w->accumulator(), nullptr);
        }
        delete a;
        EXPECT_EQ(vs.getNumberVirtualSpaces(), 1) << "deleting the allocation gives its space back";
    }
}

// A staging step whose master task asks for the application's master or
// all of its machines names the placement's machines in its host list,
// unless it names its machines already (then the placement is made on
// them, and naming them again would double them at every plan).
TEST_F(DstgSchedWindowsTest, AStagingStepOfMasterOrAllKindTakesThePlacementsMachines) {
    struct Case {
        int kind;
        const char* named;  // the host list before the plan, "" for none
        std::vector<std::string> after;
    };
    // Each step has one node, so both the master and the all kind add a single machine, m0. The
    // last row names m1 beforehand and must keep exactly that one entry: neither m0 added nor m1
    // repeated.
    const Case cases[] = {
        {Task::DSTG_ANY, "", {}},
        {Task::DSTG_MASTER, "", {"m0"}},
        {Task::DSTG_ALL, "", {"m0"}},
        {Task::DSTG_MASTER, "m1", {"m1"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.named);
        cmStep* s = job("h" + std::to_string(n++), {{kIn, "", c.kind}})[0];
        if (*c.named) {
            s->host_list.push_back(c.named);
            UiLink<Node>* link = nullptr;
            // Ties the node to entry 0 of the host list, the machine just named.
            s->cmGetFirstNode(link)->hostListIndex(0);
        }
        auto* a = new SchedWindowAllocation(listed(s, now + 200));
        ASSERT_EQ(computeUnderServerPath(a), 1) << sink.text();
        std::vector<std::string> after;
        for (const string& h : s->host_list) after.push_back(h.data());
        EXPECT_EQ(after, c.after);
        // Gives the allocation's space back before the next row is planned; the window itself
        // stays listed until TearDown.
        delete a;
    }
}

// One booking has to appear in three places: on each of the node's machines, in the daemon's
// allocation list and as a container in the availability space. Deleting the allocation has to
// clear all three, even when its window no longer has a step.
TEST_F(DstgSchedWindowsTest, ABookedAllocationIsOnItsMachinesTheListAndTheAvailabilitySpace) {
    cmStep* s = plainStep("book");
    UiLink<Node>* link = nullptr;
    Node* node = s->cmGetFirstNode(link);
    node->addMachine(machines[0]->name);
    node->addMachine(machines[1]->name);
    auto space = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard);
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // The availability space is initialized with the preempt collection's semaphore held, and the
    // semaphore is released before the scheduler starts to use the space.
    collection->locksem();
    space->initialize();
    collection->unlocksem();
    // The scheduler is given the space before the booking, so that the allocation's container is
    // entered in it.
    hard->useAvailabilitySpace(space.get());
    SchedWindow* w = listed(s, now + 400);
    SchedWindowAllocation* a = booked(w, now + 400);
    EXPECT_EQ(entriesOf(0, a), 1);
    EXPECT_EQ(entriesOf(1, a), 1);
    EXPECT_TRUE(inAllocationList(a));
    const int at = space->findSchedWindowAllocationContainer(a);
    ASSERT_GE(at, 0);
    EXPECT_EQ(space->getResourceUpdatingContainer(at)->getExpectedEndTime(), a->expectedEndTime());
    EXPECT_TRUE(space->getResourceUpdatingContainer(at)->isResourceUpdatingOn());
    // The window lets go of its step before the allocation goes: the
    // machines it was booked on are cleared all the same.
    w->unassignStep();
    delete a;
    EXPECT_EQ(space->findSchedWindowAllocationContainer(a), -1);
    EXPECT_TRUE(machines[0]->sched_window_allocations.empty());
    EXPECT_TRUE(machines[1]->sched_window_allocations.empty());
    EXPECT_EQ(daemon->resource_allocation_list.size(), 0);
    EXPECT_EQ(helper.findSchedWindowAllocationInResourceList(s), nullptr);
    // The scheduler lets go of the space before it is reset and then destroyed at the end of the
    // case, so no dangling pointer stays behind for TearDown.
    hard->useAvailabilitySpace(nullptr);
    space->reset();
}

// The top-dog search of a step that cannot start now first gives the
// windows that start inside its interval their spaces, booked where the
// search sees them.
TEST_F(DstgSchedWindowsTest, ATopDogSearchGivesTheWindowsInsideItsIntervalTheirSpaces) {
    // Two running tasks fill both starters of each machine, so the waiting step cannot start now
    // and a later start has to be searched for.
    for (cmMachine* m : machines) m->tasks_running.increaseReal(2, 0);
    auto space = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard);
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    collection->locksem();
    space->initialize();
    collection->unlocksem();
    // The machines become free at now + 500 and now + 800. The window at now + 300 lies before
    // either of them, within the stretch the search looks at, while the one at now + 1000000 lies
    // far beyond it.
    space->addResourceContainer(new BusyUntil(machines[0], 2, now + 500));
    space->addResourceContainer(new BusyUntil(machines[1], 2, now + 800));
    hard->useAvailabilitySpace(space.get());
    cmStep* inside = plainStep("inside");
    cmStep* beyond = plainStep("beyond");
    listed(inside, now + 300);
    listed(beyond, now + 1000000);
    cmStep* waiting = plainStep("waiting");

    sink.clear();
    LOCK_TRACE(lockNamedRead, &daemon->serverpath.lock, "serverpath");
    // The search is called with the server path read-locked and the step locked for a possible
    // promotion. The locks are released in the reverse order.
    waiting->lockReadToPromote();
    hard->compute_top_dog_start_time(waiting);
    waiting->unlock();
    LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");

    SchedWindowAllocation* a = helper.findSchedWindowAllocationInResourceList(inside);
    ASSERT_NE(a, nullptr) << sink.text();
    EXPECT_EQ(vs.getTimeAtVirtualSpace(a->getVirtualSpace()), now + 300);
    EXPECT_GE(space->findSchedWindowAllocationContainer(a), 0) << "the search's space holds the window";
    EXPECT_EQ(helper.findSchedWindowAllocationInResourceList(beyond), nullptr) << "past the search's interval";

    // The top dogs are gathered first, so that the walk over the allocation list is finished
    // before removing their usage and deleting them can change it.
    std::vector<TopDog*> top_dogs;
    for (int i = 0; i < daemon->resource_allocation_list.size(); ++i)
        if (auto* td = dynamic_cast<TopDog*>(daemon->resource_allocation_list[i])) top_dogs.push_back(td);
    for (TopDog* td : top_dogs) {
        td->removeUsage(*hard);
        delete td;
    }
    // The windows are removed while the scheduler still uses the availability space, so that their
    // containers can be taken out of it; only then is the space detached and reset.
    helper.removeAllSchedWindows();
    hard->useAvailabilitySpace(nullptr);
    space->reset();
}

}  // namespace
