#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/thread/RASRecord.h"
#include "RecordingScheddFixture.h"
#include "support/Bounds.h"
#include "support/PlainXdr.h"
#include "job/StepVars.h"
#include "thread/RASModule.h"

namespace {

// Preempting a step, a user's resume of it, and whether a preempted step
// may start again, under each scheduler kind.
class StepPreemptTest : public RecordingScheddFixture, public ::testing::WithParamInterface<const char*> {
protected:
    const char* kind() override { return GetParam(); }
};

// A running step is suspended: one order 95 with the step's id, its
// preempting id and its adapter flag, in that order, in the route word of
// the schedd orders; the step waits PREEMPT_PENDING with RUNNING kept. Its
// machines come back at once, except under backfill, where they come back
// when the schedd reports the step suspended.
TEST_P(StepPreemptTest, ARunningStepIsOrderedSuspendedAndGivesItsMachinesBackByKind) {
    cmStep* step = fileStep(1, Step::STATE_RUNNING);
    const int tasks_before = node2->tasks_running.getReal();
    const int user_tasks_before = user->cur_total_tasks.getReal();
    book(step);
    const int tasks_booked = node2->tasks_running.getReal();
    ASSERT_GT(tasks_booked, tasks_before);
    step->isAdapterPreemptable(true);
    const long before = time(nullptr);
    preemptNohold(step, "node1.7.0");

    EXPECT_EQ(realState(step), Step::STATE_PREEMPT_PENDING);
    EXPECT_EQ(step->lastState(), Step::STATE_RUNNING);
    EXPECT_EQ(step->last_status, Step::STATE_RUNNING);
    EXPECT_EQ(step->preemptionAndHold().preempts, 1);
    EXPECT_GE(step->preemptStartTime(), before);
    EXPECT_EQ(step->mplID(), -1);
    EXPECT_TRUE(daemon->queuesChanged());
    EXPECT_EQ(sink.count("CV: Step node1.1.0: state change"), 2) << sink.text();   // filed RUNNING, then preempted
    EXPECT_TRUE(logged("->Running(cur)->Preempt Pending(new)")) << sink.text();

    PreemptOrder order;
    ASSERT_TRUE(nextPreemptOrder(order));
    EXPECT_EQ(order.route_top, 0x32u);
    EXPECT_EQ(order.preempted, id(1));
    EXPECT_EQ(order.preempting, "node1.7.0");
    EXPECT_EQ(order.adapters, 1);
    EXPECT_EQ(recorder->waitFor(JobPreemptCmd, 50), nullptr);   // one order

    // The user's tasks: the other kinds keep them in the records while the
    // step is preempted; the backfill kind gives them back with its machines.
    const int user_tasks_booked = user_tasks_before + 1;
    if (backfill()) {
        EXPECT_EQ(node2->tasks_running.getReal(), tasks_booked);
        EXPECT_FALSE(step->resources_preempted);
    } else {
        EXPECT_TRUE(step->resources_preempted);
        EXPECT_EQ(node2->tasks_running.getReal(), tasks_before);
    }
    EXPECT_EQ(user->cur_total_tasks.getReal(), user_tasks_booked);

    // The schedd's report makes it PREEMPTED; the backfill kind gives back
    // now, and nothing is given back twice.
    EXPECT_EQ(reportTaken(JobPreemptedCmd, {raw(id(1))}), 1);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_PREEMPTED);
    EXPECT_TRUE(releasesDone(step));
    EXPECT_EQ(node2->tasks_running.getReal(), tasks_before);
    EXPECT_EQ(user->cur_total_tasks.getReal(), backfill() ? user_tasks_before : user_tasks_booked);

    // The end gives nothing back twice either.
    step->lock();
    step->decrement_count();
    step->unlock();
    EXPECT_TRUE(releasesDone(step));
    EXPECT_EQ(node2->tasks_running.getReal(), tasks_before);
    EXPECT_EQ(user->cur_total_tasks.getReal(), user_tasks_before);
}

// Each preemption is counted and stamps its start; the last one's time is
// kept.
TEST_P(StepPreemptTest, APreemptionIsCountedAndTheLastStartKept) {
    cmStep* step = fileStep(1, Step::STATE_RUNNING);
    for (int i = 0; i < 3; ++i) {
        step->lock();
        step->preemptionAndHoldForWrite().preempt_start_time = 0;
        step->preempt();
        step->unlock();
    }
    EXPECT_EQ(step->preemptionAndHold().preempts, 3);
    EXPECT_GE(step->preemptStartTime(), time(nullptr) - 5);
    for (int i = 0; i < 3; ++i) EXPECT_NE(recorder->waitFor(JobPreemptCmd, test_support::scaledMs(10000)), nullptr);
    // preempt alone leaves the state and the queues to its caller
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
}

// The job-life record of a preemption: only for a traced step; a user's
// preemption names the user (an empty name for a bare "user") and the user
// API command; a system one names the preemptor or "unknown", with the
// scheduling messages and the preemption log as data lines.
TEST_P(StepPreemptTest, TheJobLifeRecordNamesWhoSuspendedTheStep) {
    const std::string path = dir + "/CM.RAS";
    auto* ras = new RASModule(path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("JL");
    RASModule::setDefRASModule(ras);
    const struct {
        const char* name;
        const char* preemptor;   // cmStep::preemptor
        const char* preempting;  // preemptingStepId
        bool traced;
        const char* messages;
        const char* log;
        std::vector<std::string> lines;
    } cases[] = {
        {"untraced", "node1.9.0", "node1.9.0", false, "", "", {}},
        {"by a user", "user", "user bob", true, "", "",
         {"State of step node1.2.0 changed, driven by a user command.",
          ">:Step was requested to be suspended by user bob running a user API command."}},
        {"by a bare user", "user", "user", true, "", "",
         {">:Step was requested to be suspended by user  running a user API command."}},
        {"by a step", "node1.9.0", "node1.9.0", true, "held for\n%s%n", "P#06/14 09:05:07#node1.9.0#N/A#RN#\n",
         {"State of step node1.4.0 changed, driven by a system event.",
          "Step node1.4.0 state changed Idle(old)->Running(cur)->Preempt Pending(new).",
          ">:Step was requested to be suspended by step node1.9.0's system preemption rules.", ">:Reason:",
          ">>:held for>>:%s%n", ">:Preemption log:",
          // the record file escapes its field separator
          R"(>>:P\|06/14 09:05:07\|node1.9.0\|N/A\|RN\|>>:)"}},
        {"by nobody named", "N/A", "", true, "", "",
         {">:Step was requested to be suspended by unknown system preemption rules."}},
    };
    int n = 0;
    for (const auto& c : cases) {
        cmStep* step = fileStep(++n, Step::STATE_RUNNING);
        step->setTrace(c.traced ? 1 : 0);
        step->preemptionAndHoldForWrite().preemptor = c.preemptor;
        if (*c.messages) step->setMessages(string(c.messages));
        step->preemptionAndHoldForWrite().preemption_log = c.log;
        preemptNohold(step, c.preempting);
    }
    RASModule::setDefRASModule(nullptr);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    const std::string records = text.str();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& line : c.lines) EXPECT_NE(records.find(line), std::string::npos) << line << "\n" << records;
    }
    EXPECT_EQ(records.find("node1.1.0"), std::string::npos) << records;
}

// The user's resume of a step the user preempted: its preemption log gets
// the resumption, it is named unpreempted and moves to the system-preempted
// queue; a step the system preempted is only logged.
TEST_P(StepPreemptTest, AUserResumeMovesOnlyAUserPreemptedStep) {
    cmStep* by_user = fileStep(1, Step::STATE_RUNNING);
    cmStep* by_system = fileStep(2, Step::STATE_RUNNING);
    by_user->preemptionAndHoldForWrite().preemptor = "user";
    preemptNohold(by_user, "user ann");
    preemptNohold(by_system, "node1.9.0");
    ASSERT_EQ(daemon->userpreemptedpath.count(), 1);
    ASSERT_EQ(daemon->systempreemptedpath.count(), 1);
    const int user_queued = user->user_preempted_steps_queued;
    const int sys_queued = user->sys_preempted_steps_queued;
    daemon->queueChangesSeen();

    daemon->lockQueues("test");
    by_system->lock();
    by_system->preempt_unhold();
    by_system->unlock();
    by_user->lock();
    by_user->preempt_unhold();
    by_user->unlock();
    daemon->unlockQueues("test");

    EXPECT_TRUE(logged("step node1.2.0 not found in user preempted queue")) << sink.text();
    EXPECT_EQ(by_system->preemptionAndHold().preemption_log.length(), 0);
    EXPECT_EQ(std::string(by_system->preemptingStepId().data()), "node1.9.0");
    EXPECT_FALSE(logged("step node1.1.0 not found in user preempted queue"));
    EXPECT_EQ(std::string(by_user->preemptingStepId().data()), "user-initiated-unpreempted");
    const std::string log = by_user->preemptionAndHold().preemption_log.data();
    EXPECT_EQ(log.rfind("R#", 0), 0u) << log;
    EXPECT_NE(log.find("#user#N/A#PM#\n"), std::string::npos) << log;
    EXPECT_EQ(daemon->userpreemptedpath.count(), 0);
    EXPECT_EQ(daemon->systempreemptedpath.count(), 2);
    EXPECT_EQ(user->user_preempted_steps_queued, user_queued - 1);
    EXPECT_EQ(user->sys_preempted_steps_queued, sys_queued + 1);
    EXPECT_TRUE(daemon->queuesChanged());
    EXPECT_EQ(realState(by_user), Step::STATE_PREEMPT_PENDING);   // the state stays

    // Both leave the preempted queues the one way.
    daemon->lockQueues("test");
    for (cmStep* s : {by_user, by_system}) {
        s->lock();
        daemon->dequeue_step(s);
        s->state(Step::STATE_RUNNING);
        daemon->enqueue_step(s);
        s->unlock();
    }
    daemon->unlockQueues("test");
    EXPECT_EQ(daemon->systempreemptedpath.count(), 0);
}

// A preempted step waits while its preemptor runs and lists it; a
// preemptor that ended, is gone or no longer lists it does not hold it; a
// step that is not PREEMPTED is always startable. A coscheduled unit is
// startable only when each of its steps is.
TEST_P(StepPreemptTest, APreemptedStepWaitsOnlyForARunningPreemptorThatListsIt) {
    cmStep* preemptor = fileStep(9, Step::STATE_RUNNING);
    const struct {
        const char* name;
        Step::state_code step_state;
        const char* preempting;
        Step::state_code preemptor_state;
        bool listed;
        bool startable;
    } cases[] = {
        {"preemptor runs and lists it", Step::STATE_PREEMPTED, "node1.9.0", Step::STATE_RUNNING, true, false},
        {"preemptor completed", Step::STATE_PREEMPTED, "node1.9.0", Step::STATE_COMPLETED, true, true},
        {"preemptor removed", Step::STATE_PREEMPTED, "node1.9.0", Step::STATE_REMOVED, true, true},
        {"preemptor complete pending", Step::STATE_PREEMPTED, "node1.9.0", Step::STATE_COMPLETE_PENDING, true, true},
        {"preemptor no longer lists it", Step::STATE_PREEMPTED, "node1.9.0", Step::STATE_RUNNING, false, true},
        {"preemptor unknown", Step::STATE_PREEMPTED, "node1.77.0", Step::STATE_RUNNING, true, true},
        {"no preemptor named", Step::STATE_PREEMPTED, "", Step::STATE_RUNNING, true, true},
        {"not preempted", Step::STATE_RUNNING, "node1.9.0", Step::STATE_RUNNING, true, true},
    };
    cmStep* step = fileStep(1, Step::STATE_RUNNING);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        step->lock();
        step->insertState(c.step_state);
        step->preemptingStepId(string(c.preempting));
        step->unlock();
        preemptor->lock();
        preemptor->insertState(c.preemptor_state);
        preemptor->clearPreemptedStepIds();
        if (c.listed) preemptor->preemptedStepIdsForWrite().insert(string(id(1).c_str()));
        preemptor->unlock();
        step->lock();
        EXPECT_EQ(step->preemptedStepStartable(), c.startable);
        EXPECT_TRUE(step->coscheduleStepStartable());   // not coscheduled: its job lists none
        step->unlock();
        EXPECT_EQ(logged("BF PR: do_dispatching PREEMPTED step should wait it's preemptor complete/canceled, but "
                         "node1.1.0's preemptor in state Running"),
                  !c.startable);
    }
    preemptor->lock();
    preemptor->insertState(Step::STATE_RUNNING);
    preemptor->unlock();
    step->lock();
    step->insertState(Step::STATE_RUNNING);
    step->unlock();
}

// A coscheduled unit is startable only when each of its steps is.
TEST_P(StepPreemptTest, ACoscheduledUnitIsStartableOnlyWhenEachStepIs) {
    cmStep* preemptor = fileStep(9, Step::STATE_RUNNING);
    cmJob* job = newJob(3, 2);
    cmStep* first = fileStepOf(job, 0, Step::STATE_RUNNING);
    cmStep* second = fileStepOf(job, 1, Step::STATE_RUNNING);
    for (cmStep* s : {first, second}) s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
    preemptor->lock();
    preemptor->preemptedStepIdsForWrite().insert(second->id());
    preemptor->unlock();
    const struct {
        const char* name;
        Step::state_code first_state, second_state;
        bool startable;
    } cases[] = {
        {"both running", Step::STATE_RUNNING, Step::STATE_RUNNING, true},
        {"the second waits for its preemptor", Step::STATE_PREEMPTED, Step::STATE_PREEMPTED, false},
        {"only the first preempted", Step::STATE_PREEMPTED, Step::STATE_RUNNING, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [s, state] : {std::pair{first, c.first_state}, std::pair{second, c.second_state}}) {
            s->lock();
            s->insertState(state);
            s->preemptingStepId(string("node1.9.0"));
            s->unlock();
        }
        first->lock();
        EXPECT_EQ(first->coscheduleStepStartable(), c.startable);
        first->unlock();
    }
    for (cmStep* s : {first, second}) {
        s->lock();
        s->insertState(Step::STATE_RUNNING);
        s->unlock();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StepPreemptTest, ::testing::Values("HOLD_AND_DEFER", "BACKFILL", "API"));

}  // namespace
