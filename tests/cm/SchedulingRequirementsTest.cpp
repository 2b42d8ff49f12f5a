/*
 * Runs the scheduler's requirement check on steps in a two-machine cluster and compares its
 * verdict, and for some cases a trace line. A table row first builds its state in the fixture, by
 * raising usage counters or setting fields on the step, and hands back the step to check. The
 * helper then locks the step's machines, prepares its requirements for a preempt method, runs the
 * check and unlocks. The second test uses the same helper for a preempted step whose preemptor
 * differs in state and expected end. Both tests rebuild the fixture by hand before each row, so
 * counters raised for one row don't reach the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HoldAndDeferFixture.h"
#include "booking/PreemptResourcesTracker.h"
#include "job/CvNetworkUsage.h"
#include "scheduling/Hard.h"
#include "steps/cmJob.h"
#include "util/BitVector.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;

// The requirement test over a small cluster: a step with its machines
// assigned (as a preempted step keeps them), counters set per case.
class SchedulingRequirementsTest : public HoldAndDeferFixture {
public:
    using HoldAndDeferFixture::addMachine;
    using HoldAndDeferFixture::addStep;
    using HoldAndDeferFixture::clock;
    using HoldAndDeferFixture::daemon;
    using HoldAndDeferFixture::machines;
    using HoldAndDeferFixture::sink;
    using HoldAndDeferFixture::user;

    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        hard = std::make_unique<Hard>();
        hard->set_number_bits(64);
        printer.setFlags(D_ALWAYS | D_SCHED | D_CM);
        virtual_spaces().initialize();
        // Virtual space 0 starts at the fixture clock's time, so the check and the expected end
        // times in the rows count from the same moment.
        virtual_spaces().setTimeAtVirtualSpace(0, clock.now().tv_sec);
        for (int i = 0; i < 2; ++i) addMachine({"m" + std::to_string(i), "S:2:0 C:batch:2:0:0", "", false, 4});
        for (cmMachine* m : machines) m->setFlag(cmMachine::ON_SERVERPATH, true);
        classRecord("batch")->num_init_avail.setReal(4);
    }
    void TearDown() override {
        // A case stores the job in its step without taking a second reference, so the steps drop
        // their pointers before the fixture releases the one it holds.
        for (cmStep* s : steps) s->cm_job = nullptr;
        if (job) job->rel_ref("test");
        // Teardown runs several times within one test, so the pointer must be null afterwards or
        // the next run would release the same job again.
        job = nullptr;
        virtual_spaces().initialize();
        hard.reset();
        HoldAndDeferFixture::TearDown();
    }

    // A step of `tasks` tasks on m0, its requirements prepared for `method`.
    cmStep* stepOnM0(int tasks = 1, long scratch = 0) {
        cmStep* s = addStep({"s1", "batch", 1, 1, tasks, true, false, "", "", scratch});
        s->stepVars().wallClockLimit.hard(3600);
        // The step gets its machine directly, without a scheduling pass, so the check finds an
        // assignment already in place.
        s->firstNode()->addMachine(string("m0"));
        return s;
    }
    // Locking and preparing come before the check, and the verdict is kept in a local so that the
    // machines are unlocked before it is returned. `preempted` picks the entry point that takes a
    // third argument, which the preemptor test needs.
    bool test(cmStep* s, Tracker::JobPreemptMethod_t method, bool preempted = false) {
        Tracker::lockMachinesOf(s, nullptr, false);
        Tracker::initializeRequirementsOnResources(s, method, false);
        // Cleared after the preparation, so a trace line found later was written by the check
        // itself.
        sink.clear();
        const bool fits = preempted ? hard->do_test_schedule_with_requirements(s, method, true)
                                    : hard->test_schedule_with_requirements(s, method);
        Tracker::unlockMachinesOf(s);
        return fits;
    }
    // A usage of a network none of the machines is on.
    static void unservedUsage(cmStep* s) {
        auto* net = new CvNetworkUsage;
        // The reference is taken for the step's usage list, which keeps the raw pointer after this
        // function returns.
        net->get_ref(nullptr);
        net->setNetworkType(ETHERNET_NETWORK);
        net->setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        net->setSubsystem(CvNetworkUsage::IP);
        s->runningForWrite().network_usages.push_back(net);
    }

    // The usage a parallel step without adapter requirements is given when
    // it is placed: the default network, which no adapter of the fixture's
    // machines is named for.
    static void defaultNetworkUsage(cmStep* s) {
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkType(DEFAULT_NETWORK);
        net->setSubsystem(CvNetworkUsage::IP);
        net->setProtocols(string("mpi"));
        net->setNumberOfWindows(0);
        net->setInstances(1);
        s->runningForWrite().network_usages.push_back(net);
    }

    std::unique_ptr<Hard> hard;
    cmJob* job = nullptr;
};

// One row of the table. `build` runs on a freshly set up fixture and returns the step to check; an
// empty `line` means that only the verdict is compared.
struct RequirementCase {
    const char* name;
    std::function<cmStep*(SchedulingRequirementsTest&)> build;
    Tracker::JobPreemptMethod_t method;
    bool fits;
    // A line of the trace, or empty.
    std::string line;
};

// The builders are lambdas outside the class, so they can reach only what the test class makes
// public, including the fixture members it re-exports.
std::vector<RequirementCase> requirementCases() {
    using T = SchedulingRequirementsTest;
    return {
        {"a free machine", [](T& t) { return t.stepOnM0(); }, Tracker::TERMINATE, true,
         "PMPT LOG: test_schedule_with_requirements(s1) - There is solution."},
        {"the machine's tasks overbooked",
         [](T& t) {
             // Two tasks already fill m0's maximum of 2, so the one task the step needs would make
             // 3.
             t.machines[0]->tasks_running.increaseReal(2, 0);
             return t.stepOnM0();
         },
         Tracker::TERMINATE, false,
         "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked (mach=m0 step needs 1 "
         "req=0 virt=2 max=2)"},
        {"a user limit of -1 passes whatever is running",
         [](T& t) {
             t.user->max_steps_running = -1;
             t.user->steps_running.increaseReal(50, 0);
             return t.stepOnM0();
         },
         Tracker::TERMINATE, true, ""},
        {"a user limit reached",
         [](T& t) {
             // One running step meets the limit of 1 while m0's counters stay untouched, so the
             // refusal comes from the user's count.
             t.user->max_steps_running = 1;
             t.user->steps_running.increaseReal(1, 0);
             return t.stepOnM0();
         },
         Tracker::TERMINATE, false,
         "PMPT LOG: test_schedule_with_requirements() - UserRec::steps_running overbooked (step needs 1 req=0 "
         "virt=1 max=1)"},
        {"a step without machines checks none",
         [](T& t) {
             // Both machines are full, yet the step passes, because it was never given a machine
             // whose counter could be compared.
             for (cmMachine* m : t.machines) m->tasks_running.increaseReal(2, 0);
             return t.addStep({"s1", "batch", 1, 1, 1, true});
         },
         Tracker::TERMINATE, true, "PMPT LOG: test_schedule_with_requirements(): step s1 used to run 0 tasks."},
        {"a coscheduled step whose job lists no coscheduled step",
         [](T& t) {
             // The same load refuses a plain step on m0 in the earlier case; here the coscheduling
             // flag and the job lead to a pass.
             t.machines[0]->tasks_running.increaseReal(2, 0);
             cmStep* s = t.stepOnM0();
             t.job = new cmJob;
             t.job->get_ref("test");
             s->cm_job = t.job;
             s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
             return s;
         },
         Tracker::TERMINATE, true, ""},
        {"suspend leaves an overbooked persistent resource untested",
         [](T& t) {
             // The load and the step's scratch request of 2 are the same as in the next case, so
             // only the preempt method separates a pass from a refusal.
             t.machines[0]->resources().resourceList().getResource(string("scratch"), 0)->amount().increaseReal(4, 0);
             return t.stepOnM0(1, 2);
         },
         Tracker::SUSPEND, true, ""},
        {"terminate tests the overbooked persistent resource",
         [](T& t) {
             t.machines[0]->resources().resourceList().getResource(string("scratch"), 0)->amount().increaseReal(4, 0);
             return t.stepOnM0(1, 2);
         },
         Tracker::TERMINATE, false, "PMPT LOG: test_schedule_with_requirements() - mach->cvres overbooked"},
        {"held adapters pass",
         [](T& t) {
             cmStep* s = t.stepOnM0();
             T::unservedUsage(s);
             // This flag is the only difference from the next case, where the same usage is
             // refused.
             s->holds_adapter_resources = true;
             return s;
         },
         Tracker::TERMINATE, true, ""},
        {"adapters not held are tested",
         [](T& t) {
             cmStep* s = t.stepOnM0();
             T::unservedUsage(s);
             return s;
         },
         Tracker::TERMINATE, false,
         "PMPT LOG: test_schedule_with_requirements() - ethernet/multilink network overbooked"},
        // A suspended parallel step resumes on machines that list no
        // adapter of the default network, as it was placed there.
        {"the default network on a machine without its adapter",
         [](T& t) {
             cmStep* s = t.stepOnM0();
             T::defaultNetworkUsage(s);
             return s;
         },
         Tracker::SUSPEND, true, "PMPT LOG: test_schedule_with_requirements(s1) - There is solution."},
    };
}

TEST_F(SchedulingRequirementsTest, EachCasePassesOrFailsAtItsCheck) {
    for (const RequirementCase& c : requirementCases()) {
        SCOPED_TRACE(c.name);
        // The test framework has already set up the fixture once, so each round first tears that
        // down; the last setup is matched by the framework's own teardown.
        TearDown();
        SetUp();
        cmStep* s = c.build(*this);
        EXPECT_EQ(test(s, c.method), c.fits);
        if (!c.line.empty()) {
            EXPECT_TRUE(sink.contains(c.line.c_str())) << c.line;
        }
    }
}

// A preempted step waits for its running preemptor: at the preemptor's
// expected end plus its fudge plus 5 seconds it may resume, a second
// before it may not; a preemptor that has ended holds nothing back.
TEST_F(SchedulingRequirementsTest, APreemptedStepWaitsUntilItsPreemptorsEndPlusFudgeAndFiveSeconds) {
    // Read once, before the fixture is rebuilt for each row, so the rows that turn on a single
    // second need the clock to show the same time after a rebuild.
    const long now = clock.now().tv_sec;
    struct Row {
        const char* name;
        long preemptor_end;
        Step::state_code preemptor_state;
        bool fits;
    };
    // With a fudge of 10, an end at now - 15 gives now - 15 + 10 + 5 = now, which fits, while now
    // - 14 gives now + 1, which doesn't. The last two rows share the end now + 100, so there the
    // preemptor's state alone decides.
    const Row rows[] = {
        {"ends with the fudge and 5 s exactly now", now - 15, Step::STATE_RUNNING, true},
        {"ends a second later", now - 14, Step::STATE_RUNNING, false},
        {"pending preemptor", now + 100, Step::STATE_PENDING, false},
        {"preemptor completed", now + 100, Step::STATE_COMPLETED, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        cmStep* preemptor = addStep({"p1"});
        preemptor->state(r.preemptor_state);
        preemptor->expected_end_time = static_cast<int>(r.preemptor_end);
        preemptor->_persistent_top_dog_fudge = 10;
        cmStep* s = stepOnM0();
        s->state(Step::STATE_PREEMPTED);
        // The link is by step id, so it must match the name the preemptor was added under.
        s->preemptingStepId(string("p1"));
        EXPECT_EQ(test(s, Tracker::SUSPEND, true), r.fits);
    }
}

}  // namespace
