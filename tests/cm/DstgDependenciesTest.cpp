#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "config/MachineQueue.h"
#include "RecordsFixture.h"
#include "StepTrees.h"
#include "scheduling/SchedWindow.h"
#include "steps/DstgSchedHelper.h"

namespace {

using Trees = std::set<std::string>;

const Trees kQueuedIdle = {"global", "schedd@node1", "class_wait", "globalwait", "user_queued", "group_queued"};
const Trees kNotQueued = {"global", "schedd@node1", "class_notqueued", "user_notqueued", "group_notqueued"};
const Trees kEnded = {"global", "schedd@node1", "completed", "user_notqueued", "group_notqueued"};

enum Kind { INBOUND, APPLICATION, OUTBOUND, ORDINARY };

struct StepShape {
    Kind kind;
    // The step ids it waits for; "@" stands for the job's id ("@.0" is the
    // job's first step).
    const char* dependency;
    // Whether the step variables mark the step as depending on staging.
    bool flagged = true;
};

// Staging jobs of ann in batch arriving from the schedd on node1, filed
// by the queues as step arrival files them. The jobs are built from the
// step variables a staging job carries: the staging flags and the
// dependency text.
class DstgDependenciesTest : public RecordsFixture {
protected:
    void start(const std::string& text = "") {
        startWith("CM_REMOVE_COMPLETED = 3600\nmachine node1 {\n}\n" + text);
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine("node1"));
        ASSERT_NE(m, nullptr);
        // The schedd queue refuses the orders (the removal orders are not
        // what is under test).
        machine_queue(m, MachineQueue::SCHEDD_QUEUE)->shutdown();
        machines.push_back(m);
    }
    void TearDown() override {
        for (cmStep* step : steps) {
            step_trees::take_out_of_every_tree(*daemon, step, machines);
            step->cm_job = nullptr;
        }
        for (cmJob* job : jobs) {
            daemon->inactivequeue.dequeue(job);
            job->rel_ref("test");
        }
        jobs.clear();
        shutdown_machine_queues();
        RecordsFixture::TearDown();
        for (cmMachine* m : machines) m->rel_ref(nullptr);
        machines.clear();
    }

    // A job "h.<n>" whose steps h.<n>.0, h.<n>.1 ... arrive in order.
    std::vector<cmStep*> stagingJob(const std::vector<StepShape>& shape) {
        auto* j = new cmJob;
        j->get_ref("test");
        const std::string id = "h." + std::to_string(jobs.size() + 1);
        j->id(id.c_str());
        j->credential().uname(string("ann"));
        jobs.push_back(j);
        std::vector<cmStep*> out;
        for (const StepShape& s : shape) out.push_back(arrive(j, s));
        return out;
    }

    // `before` changes the step before it is filed.
    cmStep* arrive(cmJob* j, const StepShape& shape, const std::function<void(cmStep*)>& before = nullptr) {
        cmStep* step = newStep("unnumbered");
        j->addStep(step);
        step->cm_job = j;
        j->job_new();
        step->cm_machine = machines[0];
        step->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        machines[0]->schedd_steppath.enqueue(step);
        StepVars& vars = step->stepVars();
        if (shape.kind == INBOUND) vars.setFlag(STEPVARS_FLAG_STAGE_IN_STEP, true);
        if (shape.kind == OUTBOUND) vars.setFlag(STEPVARS_FLAG_STAGE_OUT_STEP, true);
        if (shape.dependency) {
            vars.setFlag(STEPVARS_FLAG_DSTG_DEPENDENT, shape.flagged);
            std::string text;
            for (const char* c = shape.dependency; *c; ++c)
                text += *c == '@' ? std::string(j->id().data()) : std::string(1, *c);
            vars.setDstgDependency(text.c_str());
        }
        if (before) before(step);
        daemon->add_to_user(step);
        daemon->enqueue_step(step);
        return step;
    }

    // The three steps of a staging job: inbound, application, outbound.
    std::vector<cmStep*> threeSteps() {
        const std::vector<cmStep*> job = stagingJob({{INBOUND, nullptr}, {APPLICATION, "@.0"}, {OUTBOUND, "@.1"}});
        in_id = job[0]->id().data();
        app_id = job[1]->id().data();
        return job;
    }

    void change(cmStep* step, Step::state_code state) {
        daemon->dequeue_step(step);
        step->state(state);
        daemon->enqueue_step(step);
    }

    // The step is told to have ended in `state`, as the ended-step handling
    // tells it, whether or not the queues file that state.
    void reportEnd(cmStep* step, Step::state_code state) {
        const Step::state_code before = static_cast<Step::state_code>(step->state());
        step->state(state);
        daemon->lockQueues("test");
        step->lock();
        EXPECT_EQ(DstgSchedHelper::theInstance().checkDstgDependentSteps(step), 1);
        step->unlock();
        daemon->unlockQueues("test");
        step->state(before);
    }

    Trees trees(cmStep* step) { return step_trees::holding(*daemon, step, machines); }

    static std::string dependency(cmStep* step) { return step->stepVars().dstgDependency().data(); }

    int filings(cmStep* step) { return sink.count(("add_to_user: " + std::string(step->id().data()) + " ").c_str()); }

    std::vector<cmMachine*> machines;
    std::vector<cmJob*> jobs;
    std::string in_id, app_id;
};

#define EXPECT_TREES(step, expected) \
    EXPECT_EQ(step_trees::show(trees(step)), step_trees::show(expected)) << (step)->id().data()

// The tests that run under both staging times.
class DstgDependenciesTimeTest : public DstgDependenciesTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DstgDependenciesTest::SetUp();
        start(GetParam() ? "DSTG_TIME = AT_SUBMIT\n" : "");
    }
    bool atSubmit() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(StagingTimes, DstgDependenciesTimeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AtSubmit" : "JustInTime");
                         });

// Where each step of a staging job is filed on arrival: just in time the
// application step (number 1) is queued and the data-staging scheduling
// holds it back, while a later dependent step and the outbound step wait;
// at submit every step with something left to wait for waits.
TEST_P(DstgDependenciesTimeTest, ArrivalFilesEachStepByItsDependencyAndTheStagingTime) {
    const struct {
        const char* what;
        std::vector<StepShape> shape;
        std::vector<bool> queued_just_in_time, queued_at_submit;
    } cases[] = {
        {"inbound, application, outbound", {{INBOUND, nullptr}, {APPLICATION, "@.0"}, {OUTBOUND, "@.1"}},
         {true, true, false}, {true, false, false}},
        {"a second dependent step", {{INBOUND, nullptr}, {APPLICATION, "@.0"}, {APPLICATION, "@.0"}},
         {true, true, false}, {true, false, false}},
        {"texts of white space", {{INBOUND, nullptr}, {APPLICATION, " \t "}, {OUTBOUND, "  "}},
         {true, true, true}, {true, true, true}},
        // An outbound step waits on its text alone; another step needs the flag.
        {"texts without the flag", {{INBOUND, nullptr}, {ORDINARY, "@.0", false}, {OUTBOUND, "@.1", false}},
         {true, true, false}, {true, true, false}},
        {"no staging at all", {{ORDINARY, nullptr}, {ORDINARY, nullptr}}, {true, true}, {true, true}},
        // A dependency marks an inbound step as it does any other.
        {"an inbound step that names another", {{ORDINARY, nullptr}, {INBOUND, "@.0"}}, {true, true}, {true, false}},
    };
    int queued = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<cmStep*> job = stagingJob(c.shape);
        const std::vector<bool>& expected = atSubmit() ? c.queued_at_submit : c.queued_just_in_time;
        for (size_t i = 0; i < job.size(); ++i) {
            EXPECT_TREES(job[i], expected[i] ? kQueuedIdle : kNotQueued);
            EXPECT_EQ(job[i]->state(), expected[i] ? Step::STATE_IDLE : Step::STATE_NOTQUEUED);
            if (expected[i]) ++queued;
        }
    }
    EXPECT_EQ(user->steps_queued, queued);
    EXPECT_EQ(user->dependent_steps_queued, 0);
}

// A step whose text names a step that has already ended finds it gone at
// its filing; the ids of steps still to end stay.
TEST_F(DstgDependenciesTest, FilingTakesTheIdsOfEndedStepsOutOfTheText) {
    start("DSTG_TIME = AT_SUBMIT\n");
    const std::vector<cmStep*> job = stagingJob({{INBOUND, nullptr}, {ORDINARY, nullptr}, {ORDINARY, nullptr}});
    change(job[1], Step::STATE_CANCELED);
    auto* j = jobs.back();
    cmStep* waits = arrive(j, {OUTBOUND, "h.1.1 h.1.2"});
    EXPECT_TRUE(logged("DSTG: removing h.1.1 from dstg dependencies of h.1.3"));
    EXPECT_FALSE(logged("DSTG: removing h.1.2 from dstg dependencies of h.1.3"));
    EXPECT_EQ(dependency(waits), " h.1.2");
    EXPECT_TREES(waits, kNotQueued);
    change(job[2], Step::STATE_COMPLETED);
    EXPECT_EQ(dependency(waits), " ");
    EXPECT_TREES(waits, kQueuedIdle);
}

// An inbound step that completes frees the application step, which is
// queued again once; the outbound step waits for the application's end
// and is queued when the application completes.
TEST_P(DstgDependenciesTimeTest, EachEndFreesTheNextStepOfTheJob) {
    const std::vector<cmStep*> job = threeSteps();
    change(job[0], Step::STATE_COMPLETED);
    EXPECT_EQ(dependency(job[1]), "");
    EXPECT_TREES(job[1], kQueuedIdle);
    EXPECT_TRUE(job[1]->isQueued());
    EXPECT_EQ(filings(job[1]), 2) << "filed at arrival and once again";
    EXPECT_EQ(dependency(job[2]), "h.1.1");
    EXPECT_TREES(job[2], kNotQueued);

    change(job[1], Step::STATE_COMPLETED);
    EXPECT_TRUE(logged("DSTG: h.1.1 state is Completed. Removing dependency of outbound step"));
    EXPECT_EQ(dependency(job[2]), "");
    EXPECT_TREES(job[2], kQueuedIdle);
    EXPECT_EQ(job[2]->state(), Step::STATE_IDLE);
    EXPECT_EQ(filings(job[2]), 2);
    EXPECT_EQ(user->steps_queued, 1);
}

// A text that names two steps is emptied only when both have ended, and
// the step is queued again once, when the second one ends.
TEST_F(DstgDependenciesTest, ATextNamingTwoStepsIsEmptiedWhenBothEndedAndRequeuedOnce) {
    start();
    const std::vector<cmStep*> job = stagingJob(
        {{INBOUND, nullptr}, {APPLICATION, "h.1.0"}, {ORDINARY, nullptr}, {OUTBOUND, "h.1.1 h.1.2"}});
    cmStep* out = job[3];
    change(job[2], Step::STATE_COMPLETED);
    EXPECT_EQ(dependency(out), "h.1.1 ");
    EXPECT_TREES(out, kNotQueued);
    EXPECT_EQ(filings(out), 1);
    change(job[1], Step::STATE_REMOVED);
    EXPECT_EQ(dependency(out), " ");
    EXPECT_TREES(out, kQueuedIdle);
    EXPECT_EQ(filings(out), 2);
}

// An id is taken out only where it stands whole: the end of h.1.1 leaves
// a text naming h.1.10 as it was.
TEST_F(DstgDependenciesTest, AnIdThatStartsALongerIdIsNotTakenOutOfIt) {
    start();
    std::vector<StepShape> shape(11, StepShape{ORDINARY, nullptr});
    shape[0] = {INBOUND, nullptr};
    shape.push_back({OUTBOUND, "h.1.10"});
    const std::vector<cmStep*> job = stagingJob(shape);
    cmStep* out = job.back();
    change(job[1], Step::STATE_COMPLETED);
    EXPECT_EQ(dependency(out), "h.1.10");
    EXPECT_TREES(out, kNotQueued);
    change(job[10], Step::STATE_COMPLETED);
    EXPECT_EQ(dependency(out), "");
    EXPECT_TREES(out, kQueuedIdle);
}

// A dependent step that ended meanwhile is not queued again: a canceled
// one stays where its end put it; one being removed or preempted loses the
// id and stays.
TEST_F(DstgDependenciesTest, AnEndedDependentIsNotRequeued) {
    start("DSTG_TIME = AT_SUBMIT\n");
    std::vector<cmStep*> job = threeSteps();
    change(job[2], Step::STATE_CANCELED);
    const int filed = filings(job[2]);
    change(job[0], Step::STATE_COMPLETED);
    change(job[1], Step::STATE_COMPLETED);
    EXPECT_EQ(job[2]->state(), Step::STATE_CANCELED);
    EXPECT_TREES(job[2], kEnded);
    EXPECT_EQ(filings(job[2]), filed);

    // Being removed: the id goes, the step stays where the removal put it.
    job = threeSteps();
    change(job[1], Step::STATE_REMOVE_PENDING);
    const int removing = filings(job[1]);
    change(job[0], Step::STATE_COMPLETED);
    EXPECT_EQ(dependency(job[1]), "");
    EXPECT_EQ(job[1]->state(), Step::STATE_REMOVE_PENDING);
    EXPECT_EQ(filings(job[1]), removing);

    job = threeSteps();
    job[2]->state(Step::STATE_PREEMPTED);
    reportEnd(job[1], Step::STATE_COMPLETED);
    EXPECT_EQ(dependency(job[2]), "");
    EXPECT_EQ(job[2]->state(), Step::STATE_PREEMPTED);
    EXPECT_EQ(filings(job[2]), 1);
    job[2]->state(Step::STATE_NOTQUEUED);
}

// An inbound step that fails removes the steps that name it, in the job
// owner's name; the outbound step, which names the application step, is
// left to the application step's own end.
TEST_F(DstgDependenciesTest, AFailedInboundStepRemovesTheApplicationStepAndTheOutboundWaitsForItsEnd) {
    start("DSTG_TIME = AT_SUBMIT\n");
    const Step::state_code failed[] = {Step::STATE_CANCELED, Step::STATE_PREEMPTED, Step::STATE_REJECTED,
                                       Step::STATE_TERMINATED, Step::STATE_NOTRUN, Step::STATE_REMOVED};
    for (Step::state_code state : failed) {
        SCOPED_TRACE(Step::stateName(state));
        const std::vector<cmStep*> job = threeSteps();
        reportEnd(job[0], state);
        EXPECT_EQ(job[1]->state(), Step::STATE_REMOVE_PENDING);
        EXPECT_TRUE(logged(("Step " + app_id + " enqueued REMOVE_PENDING").c_str()));
        EXPECT_EQ(job[2]->state(), Step::STATE_NOTQUEUED);
        EXPECT_EQ(dependency(job[2]), app_id);
    }

    // Through the queues: the removal's own end then frees the outbound step.
    const std::vector<cmStep*> job = threeSteps();
    change(job[0], Step::STATE_REMOVED);
    EXPECT_EQ(job[1]->state(), Step::STATE_REMOVE_PENDING);
    EXPECT_TREES(job[1], kEnded) << "a step being removed waits in the completed queue";
    EXPECT_TREES(job[2], kNotQueued);
    change(job[1], Step::STATE_REMOVED);
    EXPECT_TREES(job[1], kEnded);
    EXPECT_EQ(dependency(job[2]), "");
    EXPECT_TREES(job[2], kQueuedIdle);
}

// A dependent step that has already ended or is being removed is not
// removed again when its inbound step fails.
TEST_F(DstgDependenciesTest, AFailedInboundStepLeavesADependentThatAlreadyEndedAlone) {
    start("DSTG_TIME = AT_SUBMIT\n");
    const std::vector<cmStep*> job = threeSteps();
    change(job[1], Step::STATE_CANCELED);
    const int filed = filings(job[1]);
    change(job[0], Step::STATE_REMOVED);
    EXPECT_EQ(job[1]->state(), Step::STATE_CANCELED);
    EXPECT_TREES(job[1], kEnded);
    EXPECT_EQ(filings(job[1]), filed);
}

// States in which a step has not ended (or not failed, for an inbound
// step): every dependency stays as it was.
TEST_F(DstgDependenciesTest, AStepThatHasNotEndedChangesNoDependency) {
    start("DSTG_TIME = AT_SUBMIT\n");
    const struct {
        int step;
        Step::state_code state;
    } cases[] = {
        {1, Step::STATE_REJECTED}, {1, Step::STATE_VACATED}, {1, Step::STATE_VACATE_PENDING},
        {1, Step::STATE_REJECT_PENDING}, {1, Step::STATE_IDLE}, {1, Step::STATE_HOLD},
        {0, Step::STATE_RUNNING}, {0, Step::STATE_IDLE}, {0, Step::STATE_VACATED}, {0, Step::STATE_REMOVE_PENDING},
        // An outbound step frees nobody, whatever it names.
        {2, Step::STATE_COMPLETED}, {2, Step::STATE_REMOVED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.step) + " " + Step::stateName(c.state));
        const std::vector<cmStep*> job = threeSteps();
        job[1]->stepVars().setDstgDependency((in_id + " " + job[2]->id().data()).c_str());
        job[2]->stepVars().setDstgDependency((app_id + " " + in_id).c_str());
        const std::string app_text = dependency(job[1]), out_text = dependency(job[2]);
        sink.clear();
        reportEnd(job[c.step], c.state);
        EXPECT_EQ(dependency(job[1]), app_text);
        EXPECT_EQ(dependency(job[2]), out_text);
        EXPECT_EQ(job[1]->state(), Step::STATE_NOTQUEUED);
        EXPECT_EQ(job[2]->state(), Step::STATE_NOTQUEUED);
        EXPECT_FALSE(logged("Removing dependency of outbound step"));
    }
}

// A step the queues have not initialized, or no longer count in its job,
// keeps its text.
TEST_F(DstgDependenciesTest, AStepNotActiveInItsJobKeepsItsText) {
    start("DSTG_TIME = AT_SUBMIT\n");
    const std::vector<cmStep*> job = threeSteps();
    job[2]->cm_step_flags &= ~cmStep::ACTIVE_IN_JOB;
    daemon->lockQueues("test");
    EXPECT_EQ(DstgSchedHelper::theInstance().removeDstgDependency(job[2], job[1]), 0);
    daemon->unlockQueues("test");
    EXPECT_EQ(dependency(job[2]), app_id);
    EXPECT_TREES(job[2], kNotQueued);
    job[2]->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
}

// Under staging at submit a step counted on its user while it still waits
// is a broken invariant that ends the process.
TEST_F(DstgDependenciesTest, AQueuedStepWithAnUnresolvedDependencyAtSubmitIsFatal) {
    start("DSTG_TIME = AT_SUBMIT\n");
    const std::vector<cmStep*> job = threeSteps();
    job[1]->cm_step_flags |= cmStep::QUEUED_STEP;
    EXPECT_DEATH(DstgSchedHelper::theInstance().evaluateDstgDependency(job[1]),
                 "Unresolved dependent step h.1.1 was queued.");
    job[1]->cm_step_flags &= ~cmStep::QUEUED_STEP;
}

// A staging step that also has a job-step dependency is held back by its
// staging dependency first, uncounted; the end of the named step its
// job-step dependency reads neither uncounts it nor queues it, and once
// its staging dependency is gone its job-step dependency decides.
TEST_F(DstgDependenciesTest, AJobStepDependencyIsCountedOnlyOnceTheStagingDependencyIsGone) {
    start("DSTG_TIME = AT_SUBMIT\n");
    cmJob* j = new cmJob;
    j->get_ref("test");
    j->id("h.1");
    jobs.push_back(j);
    cmStep* in = arrive(j, {INBOUND, nullptr}, [](cmStep* s) { s->name("stagein"); });
    cmStep* app = arrive(j, {APPLICATION, "@.0"});
    cmStep* out = arrive(j, {OUTBOUND, "@.1"}, [](cmStep* s) {
        s->dependency("stagein == 0");
        s->setFlag(Step::FLAG_DEPENDENT_STEP);
    });
    EXPECT_TREES(out, kNotQueued);
    EXPECT_EQ(user->dependent_steps_queued, 0);

    in->rc(0);
    change(in, Step::STATE_COMPLETED);
    EXPECT_TREES(app, kQueuedIdle);
    EXPECT_TREES(out, kNotQueued);
    EXPECT_EQ(user->dependent_steps_queued, 0);
    EXPECT_EQ(group->dependent_steps_queued, 0);
    EXPECT_EQ(uclass->dependent_steps_queued, 0);
    EXPECT_EQ(user->steps_queued, 1) << "the application step alone";

    change(app, Step::STATE_COMPLETED);
    EXPECT_TRUE(logged("Step h.1.2 to be queued; dependency TRUE"));
    EXPECT_TREES(out, kQueuedIdle);
    EXPECT_EQ(user->dependent_steps_queued, 0);
    EXPECT_EQ(user->steps_queued, 1) << "the outbound step alone";
}

// A step that ends loses the staging window it still has; a step reported
// in a state in which it has not ended keeps it.
TEST_F(DstgDependenciesTest, AnEndedStepLosesItsStagingWindow) {
    start("DSTG_TIME = AT_SUBMIT\n");
    DstgSchedHelper& helper = DstgSchedHelper::theInstance();
    const struct {
        int step;
        Step::state_code state;
        bool kept;
    } cases[] = {
        {1, Step::STATE_COMPLETED, false}, {1, Step::STATE_REMOVED, false}, {0, Step::STATE_COMPLETED, false},
        {0, Step::STATE_CANCELED, false},  {1, Step::STATE_HOLD, true},     {1, Step::STATE_VACATED, true},
        {2, Step::STATE_COMPLETED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.step) + " " + Step::stateName(c.state));
        const std::vector<cmStep*> job = threeSteps();
        cmStep* step = job[c.step];
        ASSERT_TRUE(helper.insertSchedWindowInList(new SchedWindow(step, time(nullptr) + 600), step));
        ASSERT_EQ(helper.countOfSchedWindows(), 1);
        reportEnd(step, c.state);
        EXPECT_EQ(helper.countOfSchedWindows(), c.kept ? 1 : 0);
        EXPECT_EQ(step->schedWindow() != nullptr, c.kept);
        helper.removeSchedWindowForStep(step);
        EXPECT_EQ(helper.countOfSchedWindows(), 0);
    }
}

// A step the system terminates (its job gone inactive, its schedd no
// longer knowing it) leaves the queues through the terminated filing,
// which tells the staging dependencies as every other end does: an
// inbound step takes the application step with it, an application step
// frees the outbound step, and the step's window goes.
TEST_P(DstgDependenciesTimeTest, ATerminatedStepTakesItsDependentsAlongAsAFailedEndDoes) {
    DstgSchedHelper& helper = DstgSchedHelper::theInstance();
    const struct {
        int step;
        Step::state_code application, outbound;
        bool outbound_queued;
    } cases[] = {
        {0, Step::STATE_REMOVE_PENDING, Step::STATE_NOTQUEUED, false},
        {1, Step::STATE_TERMINATED, Step::STATE_IDLE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const std::vector<cmStep*> job = threeSteps();
        cmStep* ended = job[c.step];
        ASSERT_TRUE(helper.insertSchedWindowInList(new SchedWindow(ended, time(nullptr) + 600), ended));
        sink.clear();
        change(ended, Step::STATE_TERMINATED);
        ASSERT_TRUE(logged(("Step " + std::string(ended->id().data()) + " enqueued TERMINATED").c_str()));
        EXPECT_EQ(job[1]->state(), c.application);
        EXPECT_EQ(job[2]->state(), c.outbound);
        EXPECT_EQ(dependency(job[2]), c.outbound_queued ? "" : app_id);
        EXPECT_TREES(job[2], c.outbound_queued ? kQueuedIdle : kNotQueued);
        EXPECT_EQ(logged(("DSTG: " + app_id + " state is Terminated. Removing dependency of outbound step").c_str()),
                  c.step == 1);
        EXPECT_EQ(ended->schedWindow(), nullptr);
        EXPECT_EQ(helper.countOfSchedWindows(), 0);
    }
}

// The steps of a job that arrives are filed one after the other: an
// inbound step that arrives ended leaves a later step not filed yet alone
// (taking it out of queues it is not in would end the daemon).
TEST_F(DstgDependenciesTest, AFailedInboundStepLeavesAStepNotFiledYetAlone) {
    start("DSTG_TIME = AT_SUBMIT\n");
    for (Step::state_code state : {Step::STATE_REMOVED, Step::STATE_TERMINATED}) {
        SCOPED_TRACE(Step::stateName(state));
        const std::vector<cmStep*> job = stagingJob({{INBOUND, nullptr}});
        cmStep* later = newStep("unnumbered");
        jobs.back()->addStep(later);
        later->cm_job = jobs.back();
        later->stepVars().setFlag(STEPVARS_FLAG_DSTG_DEPENDENT, true);
        later->stepVars().setDstgDependency(job[0]->id());
        change(job[0], state);
        EXPECT_EQ(later->state(), Step::STATE_IDLE);
        EXPECT_TREES(later, Trees{});
    }
}

// A job that arrives whole (a schedd's resend after a restart of this
// daemon) is filed step by step: an application step whose inbound step
// arrived failed is removed once it is filed, as it would have been at
// that end; one whose inbound step completed is queued as usual.
TEST_P(DstgDependenciesTimeTest, AJobArrivingWithItsInboundStepFailedHasItsApplicationStepRemoved) {
    const struct {
        Step::state_code inbound;
        Step::state_code application;
    } cases[] = {
        {Step::STATE_REMOVED, Step::STATE_REMOVE_PENDING},
        {Step::STATE_TERMINATED, Step::STATE_REMOVE_PENDING},
        {Step::STATE_COMPLETED, Step::STATE_IDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Step::stateName(c.inbound));
        auto* j = new cmJob;
        j->get_ref("test");
        const std::string id = "h." + std::to_string(jobs.size() + 1);
        j->id(id.c_str());
        j->credential().uname(string("ann"));
        jobs.push_back(j);
        std::vector<cmStep*> job;
        for (int i = 0; i < 3; ++i) {
            cmStep* step = newStep("unnumbered", i == 0 ? c.inbound : Step::STATE_IDLE);
            j->addStep(step);
            step->cm_job = j;
            j->job_new();
            step->cm_machine = machines[0];
            StepVars& vars = step->stepVars();
            if (i == 0) vars.setFlag(STEPVARS_FLAG_STAGE_IN_STEP, true);
            if (i == 2) vars.setFlag(STEPVARS_FLAG_STAGE_OUT_STEP, true);
            if (i > 0) {
                vars.setFlag(STEPVARS_FLAG_DSTG_DEPENDENT, true);
                vars.setDstgDependency((id + "." + std::to_string(i - 1)).c_str());
            }
            job.push_back(step);
        }
        daemon->lockQueues("test");
        for (cmStep* step : job) {
            step->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
            string key = step->id();
            daemon->global_steppath.enqueue(step, &key);
            daemon->add_step_queue(step);
        }
        daemon->unlockQueues("test");
        EXPECT_EQ(job[1]->state(), c.application);
        EXPECT_EQ(job[2]->state(), Step::STATE_NOTQUEUED);
        EXPECT_EQ(dependency(job[2]), std::string(job[1]->id().data()));
    }
}

}  // namespace

// Just in time the application step is queued while its inbound step is
// pending; a change to staging at submit files it on the not-queued side,
// so that a later filing of it (a priority change, a hold) finds no queued
// step still waiting, which ends the daemon. The outbound step stays where
// it was, and the inbound step's end frees the application step as usual.
TEST_F(DstgDependenciesTest, AChangeToStagingAtSubmitFilesAQueuedApplicationStepUnqueued) {
    // Without a cycle delay the daemon reconfigures on the signal itself.
    const std::string no_delay = "MAX_CM_CYCLE_DELAY = 0\n";
    const std::string config = "CM_REMOVE_COMPLETED = 3600\nmachine node1 {\n}\n" + no_delay;
    start(no_delay);
    const std::vector<cmStep*> job = threeSteps();
    ASSERT_TRUE(job[1]->isQueued());
    const int queued_before = user->steps_queued;
    writeConfig(config + "DSTG_TIME = AT_SUBMIT\n");
    daemon->handleSighup();
    ASSERT_TRUE(logged("Re reading config file\n"));
    EXPECT_TRUE(logged(("DSTG: " + app_id + " waits unqueued for " + in_id + " with staging at submit\n").c_str()));
    EXPECT_TREES(job[0], kQueuedIdle);
    EXPECT_TREES(job[1], kNotQueued);
    EXPECT_TREES(job[2], kNotQueued);
    EXPECT_FALSE(job[1]->isQueued());
    EXPECT_EQ(user->steps_queued, queued_before - 1);

    // A later filing of the application step keeps it waiting.
    daemon->lockQueues("test");
    job[1]->lock();
    daemon->dequeue_step(job[1]);
    job[1]->dequeue_usergroup_notqueued();
    daemon->add_to_user(job[1]);
    daemon->enqueue_step(job[1]);
    job[1]->unlock();
    daemon->unlockQueues("test");
    EXPECT_TREES(job[1], kNotQueued);

    change(job[0], Step::STATE_COMPLETED);
    EXPECT_TREES(job[1], kQueuedIdle);
    EXPECT_EQ(dependency(job[1]), "");
}
