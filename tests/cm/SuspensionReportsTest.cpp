#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/thread/RASRecord.h"
#include "ListeningDaemonFixture.h"
#include "job/StepVars.h"
#include "sdo/TimeDelayQueue.h"
#include "support/InstalledClock.h"
#include "thread/RASModule.h"

namespace {

// The schedd's reports that a step is suspended or runs again, through the
// daemon's real listener, under the configured scheduler kind.
class SuspensionReportsTest : public ListeningDaemonFixture {
protected:
    std::string extraConfig() override { return "SCHEDULER_TYPE = HOLD_AND_DEFER\n"; }
    // A step in `state`, on the wall-clock queues as a running step with
    // limits is, with its end times.
    cmStep* fileTimedStep(int number, Step::state_code state) {
        cmStep* step = fileStep(number, state);
        step->lock();
        step->expected_end_time = kEnd;
        step->soft_limit_end_time = kSoftEnd;
        step->unlock();
        daemon->wallclockhardqueue.enqueue(step);
        daemon->wallclocksoftqueue.enqueue(step);
        return step;
    }
    // Takes the step off both wall-clock queues; whether it was on them.
    bool onWallClockQueues(cmStep* step) {
        const int hard = daemon->wallclockhardqueue.dequeue(step);
        const int soft = daemon->wallclocksoftqueue.dequeue(step);
        EXPECT_EQ(hard, soft);
        return hard != 0;
    }
    // The step into `state` as the preempt and resume orders move it: off
    // the queues of its state and into those of the new one.
    void moveTo(cmStep* step, Step::state_code state, long suspended_at) {
        daemon->lockQueues("test");
        step->lock();
        daemon->dequeue_step(step);
        step->state(state);
        step->preemptionTime(suspended_at);
        step->expected_end_time = kEnd;
        step->soft_limit_end_time = kSoftEnd;
        daemon->enqueue_step(step);
        step->unlock();
        daemon->unlockQueues("test");
    }
    static std::string id(int number) { return "node1." + std::to_string(number) + ".0"; }

    static constexpr int kEnd = 1900000000;
    static constexpr int kSoftEnd = 1899999000;
};

class SuspensionReportsBackfillTest : public SuspensionReportsTest {
protected:
    std::string extraConfig() override { return "SCHEDULER_TYPE = BACKFILL\n"; }
};

// Under hold-and-defer only the state changes: no suspension time, the
// wall-clock queues and end times stay.
TEST_F(SuspensionReportsTest, APreemptAndAResumeChangeOnlyTheState) {
    cmStep* step = fileTimedStep(1, Step::STATE_PREEMPT_PENDING);
    EXPECT_EQ(reportTaken(JobPreemptedCmd, {raw(id(1))}), 1);
    EXPECT_EQ(shownState(step), Step::STATE_PREEMPTED);
    EXPECT_EQ(realState(step), Step::STATE_PREEMPT_PENDING);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_PREEMPTED);
    EXPECT_EQ(step->preemptionTime(), 0);
    EXPECT_TRUE(logged("Step node1.1.0 state changed to preempted")) << sink.text();

    moveTo(step, Step::STATE_RESUME_PENDING, time(nullptr) - 120);
    EXPECT_EQ(reportTaken(JobResumedCmd, {raw(id(1))}), 1);
    EXPECT_EQ(shownState(step), Step::STATE_RUNNING);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
    EXPECT_EQ(step->expected_end_time, kEnd);
    EXPECT_EQ(step->soft_limit_end_time, kSoftEnd);
    EXPECT_TRUE(onWallClockQueues(step));
}

// Under backfill the preempted step leaves the wall-clock queues with the
// time it was suspended; resumed, its end times move by the time it spent
// suspended, and it is back on the queues.
TEST_F(SuspensionReportsBackfillTest, AResumeMovesTheEndTimesByTheTimeSuspended) {
    cmStep* step = fileTimedStep(1, Step::STATE_PREEMPT_PENDING);
    const long before = time(nullptr);
    EXPECT_EQ(reportTaken(JobPreemptedCmd, {raw(id(1))}), 1);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_PREEMPTED);
    EXPECT_GE(step->preemptionTime(), before);
    EXPECT_LE(step->preemptionTime(), time(nullptr));
    EXPECT_FALSE(onWallClockQueues(step));

    // The resume counts the seconds from the suspension to its own reading
    // of the clock: on a loaded machine a second or more may pass between
    // the suspension's stamp and that reading, and each one counts.
    const struct {
        const char* name;
        long suspended_since;   // seconds before now
        int moved_at_least;
        bool counts_the_wait;
    } cases[] = {
        {"suspended 120 s ago", 120, 120, true},
        {"suspended after now: nothing to count", -60, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long stamped_at = time(nullptr);
        moveTo(step, Step::STATE_RESUME_PENDING, stamped_at - c.suspended_since);
        step->stepVars().wallClockLimit.hard(3600);
        step->stepVars().wallClockLimit.soft(3000);
        EXPECT_EQ(reportTaken(JobResumedCmd, {raw(id(1))}), 1);
        cycle();
        const long waited = time(nullptr) - stamped_at;
        EXPECT_EQ(realState(step), Step::STATE_RUNNING);
        EXPECT_GE(step->expected_end_time - kEnd, c.moved_at_least);
        EXPECT_LE(step->expected_end_time - kEnd, c.moved_at_least + (c.counts_the_wait ? waited : 0));
        EXPECT_EQ(step->soft_limit_end_time - kSoftEnd, step->expected_end_time - kEnd);
        EXPECT_TRUE(onWallClockQueues(step));
    }
}

// On the daemon's clock, set ten minutes before the step's soft end (both
// ends still ahead, so neither limit's queue acts on the step meanwhile):
// the suspension is stamped on it, so the time left is what that clock
// says remains to the hard end, and the resume moves the end times by the
// time that clock says passed.
TEST_F(SuspensionReportsBackfillTest, TheSuspensionIsTimedOnTheClockTheEndTimesWereSetBy) {
    test_support::InstalledClock clock(kSoftEnd - 600);
    cmStep* step = fileTimedStep(3, Step::STATE_PREEMPT_PENDING);
    EXPECT_EQ(reportTaken(JobPreemptedCmd, {raw(id(3))}), 1);
    cycle();
    ASSERT_EQ(realState(step), Step::STATE_PREEMPTED);
    EXPECT_EQ(step->preemptionTime(), clock.seconds());
    EXPECT_EQ(step->expectedWallClockRemaining(), kEnd - kSoftEnd + 600 + step->totalFudge());

    clock.advanceSeconds(120);
    moveTo(step, Step::STATE_RESUME_PENDING, step->preemptionTime());
    step->stepVars().wallClockLimit.hard(3600);
    step->stepVars().wallClockLimit.soft(3000);
    EXPECT_EQ(reportTaken(JobResumedCmd, {raw(id(3))}), 1);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
    EXPECT_EQ(step->expected_end_time - kEnd, 120);
    EXPECT_EQ(step->soft_limit_end_time - kSoftEnd, 120);
    EXPECT_TRUE(onWallClockQueues(step));
}

// Under backfill a step counted in by the tracker gives its machine back
// when its schedd reports it suspended, takes it again when it reports it
// running, and its end gives back what it holds then, once.
TEST_F(SuspensionReportsBackfillTest, ASuspendedStepGivesItsMachineBackUntilItRunsAgain) {
    cmStep* step = fileTimedStep(2, Step::STATE_PREEMPT_PENDING);
    const int tasks_before = node2->tasks_running.getReal();
    const int user_tasks_before = user->cur_total_tasks.getReal();
    step->lock();
    step->increment_count();
    step->unlock();
    ASSERT_TRUE(step->cm_step_flags & cmStep::TRACKER_BOOKED);
    const int tasks_booked = node2->tasks_running.getReal();
    ASSERT_GT(tasks_booked, tasks_before);

    EXPECT_EQ(reportTaken(JobPreemptedCmd, {raw(id(2))}), 1);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_PREEMPTED);
    EXPECT_TRUE(step->resources_preempted);
    EXPECT_EQ(node2->tasks_running.getReal(), tasks_before);
    EXPECT_EQ(user->cur_total_tasks.getReal(), user_tasks_before);

    moveTo(step, Step::STATE_RESUME_PENDING, time(nullptr) - 10);
    EXPECT_EQ(reportTaken(JobResumedCmd, {raw(id(2))}), 1);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
    EXPECT_FALSE(step->resources_preempted);
    EXPECT_EQ(node2->tasks_running.getReal(), tasks_booked);
    EXPECT_GT(user->cur_total_tasks.getReal(), user_tasks_before);

    step->lock();
    step->decrement_count();
    step->unlock();
    EXPECT_TRUE(eventually([&] { return step->releases_pending.load() == 0; }));
    EXPECT_EQ(node2->tasks_running.getReal(), tasks_before);
    EXPECT_EQ(user->cur_total_tasks.getReal(), user_tasks_before);
}

// A report whose step is not in the state it needs is answered, refused by
// the second phase, and queries see the step's real state again; a
// data-staging step is not preempted.
TEST_F(SuspensionReportsTest, AReportThatDoesNotFitIsRefusedAndTheRealStateShowsAgain) {
    const struct {
        const char* name;
        Step::state_code state;
        unsigned int code;
        bool staging;
        const char* line;
    } cases[] = {
        {"preempted while running", Step::STATE_RUNNING, JobPreemptedCmd, false,
         "not found in preempt pending state by JobPreempted command."},
        {"resumed while running", Step::STATE_RUNNING, JobResumedCmd, false,
         "not found in resume pending state by JobResumed command."},
        {"resumed while preempt pending", Step::STATE_PREEMPT_PENDING, JobResumedCmd, false,
         "not found in resume pending state by JobResumed command."},
        {"a data-staging step", Step::STATE_PREEMPT_PENDING, JobPreemptedCmd, true,
         "cannot be preempted since it is data stage step."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* step = fileStep(++n, c.state);
        if (c.staging) step->stepVars().setFlag(STEPVARS_FLAG_STAGE_IN_STEP, true);
        EXPECT_EQ(reportTaken(c.code, {raw(id(n))}), 1);
        // the first phase shows the reported state at once
        EXPECT_EQ(shownState(step), c.code == JobPreemptedCmd ? Step::STATE_PREEMPTED : Step::STATE_RUNNING);
        cycle();
        EXPECT_EQ(realState(step), c.state);
        EXPECT_EQ(shownState(step), c.state);
        EXPECT_TRUE(logged(("Step " + id(n) + " " + c.line).c_str())) << sink.text();
    }
}

// A traced step's suspension leaves a job-life record, with the step's
// scheduling messages as its reason; an untraced one leaves none.
TEST_F(SuspensionReportsTest, ATracedStepsSuspensionWritesItsJobLifeRecord) {
    const std::string path = dir + "/CM.RAS";
    auto* ras = new RASModule(path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("JL");
    RASModule::setDefRASModule(ras);
    cmStep* traced = fileStep(1, Step::STATE_PREEMPT_PENDING);
    cmStep* untraced = fileStep(2, Step::STATE_PREEMPT_PENDING);
    traced->setTrace(1);
    traced->setMessages(string("preempted for\nnode1.9.0"));
    EXPECT_EQ(reportTaken(JobPreemptedCmd, {raw(id(1))}), 1);
    EXPECT_EQ(reportTaken(JobPreemptedCmd, {raw(id(2))}), 1);
    cycle();
    RASModule::setDefRASModule(nullptr);
    EXPECT_EQ(realState(untraced), Step::STATE_PREEMPTED);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    const std::string records = text.str();
    for (const char* line : {"State of step node1.1.0 changed, driven by a system event.",
                             "Step node1.1.0 state changed Idle(old)->Preempt Pending(cur)->Preempted(new).",
                             ">:The central manager received notification that the step has been suspended.",
                             ">:Reason:", ">>:preempted for>>:node1.9.0"})
        EXPECT_NE(records.find(line), std::string::npos) << line << "\n" << records;
    EXPECT_EQ(records.find("node1.2.0"), std::string::npos) << records;
}

// Reports for unknown steps, or from a machine that is not the step's
// schedd, are answered and only logged.
TEST_F(SuspensionReportsTest, AReportForAnUnknownStepOrFromAnotherMachineIsOnlyLogged) {
    EXPECT_EQ(reportDropped(JobPreemptedCmd, {raw(id(99))}, "Step node1.99.0 not found by JobPreempted command."), 1);
    EXPECT_EQ(reportDropped(JobResumedCmd, {raw(id(99))}, "Step node1.99.0 not found by JobResumed command."), 1);
    cmStep* step = fileStep(1, Step::STATE_PREEMPT_PENDING);
    step->cm_machine = node2;
    EXPECT_EQ(reportDropped(JobPreemptedCmd, {raw(id(1))}, "JobPreempted report on step node1.1.0 refused: "), 1);
    EXPECT_TRUE(logged("is not the schedd of step node1.1.0.")) << sink.text();
    EXPECT_EQ(pendingUpdates(), 0);
    EXPECT_EQ(shownState(step), Step::STATE_PREEMPT_PENDING);
    step->cm_machine = here;
}

}  // namespace
