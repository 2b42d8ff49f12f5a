#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/thread/RASRecord.h"
#include "JobsFixture.h"
#include "StepTrees.h"
#include "machines/cmMachine.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "sdo/Element.h"
#include "thread/RASModule.h"

namespace {

// Jobs of node1's schedd merged as the negotiator thread merges them.
class StepArrivalTest : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        // A job whose steps all ended waits an hour before the inactive
        // queue's timer ends it, so no timer works on the steps the test
        // holds while it runs or tears down.
        startWith(scheduler() + "CM_REMOVE_COMPLETED = 3600\nmachine node1 {\n}\nmachine node2 {\n}\n");
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine("node1"));
        ASSERT_NE(schedd, nullptr);
        schedd->setFlag(cmMachine::SCHEDD_UP, true);
        schedd->schedd_state = 0;
    }
    void TearDown() override {
        // The orders sent to the schedd (a step that cannot run is told)
        // are delivered on the queues' threads, which log into the
        // fixture's capture: they end first.
        shutdown_machine_queues();
        for (cmStep* step : steps) {
            string key = step->id();
            daemon->global_steppath.dequeue(&key);
            schedd->schedd_steppath.dequeue(step);
            step->lock();
            if (step->isQueued()) daemon->dequeue_step(step);
            step->unlock();
            // held and deferred steps are not counted as queued, and the
            // hold list outlives the daemon object
            step_trees::take_out_of_every_tree(*daemon, step, {schedd});
        }
        JobsFixture::TearDown();
        schedd->rel_ref(nullptr);
        if (node2) node2->rel_ref(nullptr);
    }

    virtual std::string scheduler() { return "SCHEDULER_TYPE = HOLD_AND_DEFER\n"; }

    // A job as a schedd sends it: not in the job tree, its steps in `states`.
    cmJob* received(int number, std::vector<Step::state_code> states) {
        cmJob* job = newJob(number, static_cast<int>(states.size()), false);
        for (size_t i = 0; i < states.size(); ++i) {
            cmStep* step = stepOf(job, static_cast<int>(i));
            step->insertState(states[i]);
            step->get_ref(nullptr);
            steps.push_back(step);
        }
        return job;
    }
    void merge(std::vector<cmJob*> list) {
        Vector<cmJob*> jobs(0, 5);
        for (cmJob* j : list) jobs.insert(j);
        daemon->lockQueues("test");
        daemon->process_received_steps(&jobs);
        daemon->unlockQueues("test");
    }
    cmStep* known(const char* id) {
        string key = id;
        cmStep* step = daemon->global_steppath.find_r(&key);
        if (step) step->rel_ref(nullptr);
        return step;
    }
    static bool in(AuxClassRec::StepTree& tree, cmStep* step) {
        AuxClassRec::StepTree::Cursor_t cursor(0, 5);
        cmStep* found = tree.do_find(cursor, step);
        if (found) found->rel_ref(nullptr);
        return found == step;
    }

    // The step runs (or starts) on node2.
    void placeOnNode2(cmStep* step) {
        if (!node2) node2 = dynamic_cast<cmMachine*>(Machine::get_machine("node2"));
        UiLink<Node>* link = nullptr;
        step->cmGetFirstNode(link)->addMachine(node2->name);
        step->first_run_mach = node2;
        step->num_nodes = 1;
    }

    cmMachine* schedd = nullptr;
    cmMachine* node2 = nullptr;
};

TEST_F(StepArrivalTest, EveryStepOfNewJobsIsIdleInTheIdleQueueAndItsUserGroupAndClassQueues) {
    cmJob* a = received(1, {Step::STATE_IDLE, Step::STATE_IDLE, Step::STATE_IDLE});
    cmJob* b = received(2, {Step::STATE_IDLE, Step::STATE_IDLE, Step::STATE_IDLE});
    merge({a, b});
    EXPECT_TRUE(inJobTree(a));
    EXPECT_TRUE(inJobTree(b));
    for (const char* id : {"node1.1.0", "node1.1.1", "node1.1.2", "node1.2.0", "node1.2.1", "node1.2.2"}) {
        SCOPED_TRACE(id);
        cmStep* step = known(id);
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->state(), Step::STATE_IDLE);
        EXPECT_TRUE(step->isQueued());
        EXPECT_EQ(step->cm_machine, schedd);
        EXPECT_TRUE(in(step->class_rec->waittree, step));
        EXPECT_TRUE(in(step->uclass_rec->steptree, step));
        EXPECT_TRUE(in(step->gclass_rec->steptree, step));
        cmStep* in_schedd = schedd->schedd_steppath.find(step);
        EXPECT_EQ(in_schedd, step);
        if (in_schedd) in_schedd->rel_ref(nullptr);
    }
    EXPECT_EQ(daemon->inbound_updated_queue.load(), 1);
}

// A step takes its job's step type: an interactive job's steps are
// interactive ones for the scheduler and the requests.
TEST_F(StepArrivalTest, EachStepTakesItsJobsStepType) {
    cmJob* batch = received(1, {Step::STATE_IDLE});
    cmJob* interactive = received(2, {Step::STATE_IDLE, Step::STATE_IDLE});
    interactive->stepType(Job::INTERACTIVE);
    merge({batch, interactive});
    EXPECT_FALSE(known("node1.1.0")->interactive());
    EXPECT_TRUE(known("node1.2.0")->interactive());
    EXPECT_TRUE(known("node1.2.1")->interactive());
}

TEST_F(StepArrivalTest, AJobOfAScheddMarkedDownIsDropped) {
    schedd->setFlag(cmMachine::SCHEDD_UP, false);
    cmJob* job = received(3, {Step::STATE_IDLE});
    merge({job});
    EXPECT_FALSE(inJobTree(job));
    EXPECT_EQ(known("node1.3.0"), nullptr);
    EXPECT_TRUE(logged("Schedd on node1 has been marked down.  Job node1.3 will be deleted."));
}

// A step id already queued without its job comes from the peer, not from
// this daemon: the job is refused and the daemon goes on.
TEST_F(StepArrivalTest, AJobWhoseStepIsAlreadyQueuedWithoutItsJobIsRefused) {
    cmStep* stray = newStep("node1.4.0");
    string key = stray->id();
    daemon->global_steppath.enqueue(stray, &key);
    cmJob* job = received(4, {Step::STATE_IDLE, Step::STATE_IDLE});
    merge({job});
    EXPECT_FALSE(inJobTree(job));
    EXPECT_EQ(known("node1.4.1"), nullptr);
    EXPECT_TRUE(logged("Job node1.4 refused: its step node1.4.0 is already in the step queue without its job."));
    daemon->global_steppath.dequeue(&key);
}

// A new job is filed only when every step can be: a held or deferred step
// is filed from IDLE by its hold flags and start date, and a job with a
// state no queue files, or one step id given twice, is refused whole
// before it enters the job tree.
TEST_F(StepArrivalTest, ANewJobIsFiledOnlyWhenEveryStepCanBe) {
    const struct {
        const char* name;
        std::vector<Step::state_code> states;
        std::function<void(cmJob*)> prepare;
        std::vector<Step::state_code> filed;  // empty: the job is refused
        const char* refusal;
    } cases[] = {
        {"held with a hold flag",
         {Step::STATE_HOLD},
         [](cmJob* job) { stepOf(job, 0)->setFlag(Step::FLAG_USER_HOLD); },
         {Step::STATE_HOLD},
         nullptr},
        {"held without a hold flag", {Step::STATE_HOLD}, [](cmJob*) {}, {Step::STATE_IDLE}, nullptr},
        {"deferred to a later date",
         {Step::STATE_DEFERRED},
         [](cmJob* job) { stepOf(job, 0)->stepVars().start_date = time(nullptr) + 3600; },
         {Step::STATE_DEFERRED},
         nullptr},
        {"deferred to a date gone by", {Step::STATE_DEFERRED}, [](cmJob*) {}, {Step::STATE_IDLE}, nullptr},
        {"rejected",
         {Step::STATE_IDLE, Step::STATE_REJECTED},
         [](cmJob*) {},
         {},
         "its step node1.24.1 arrived in state Rejected, which no queue files"},
        {"vacated",
         {Step::STATE_VACATED},
         [](cmJob*) {},
         {},
         "its step node1.25.0 arrived in state Vacated, which no queue files"},
        {"submission error",
         {Step::STATE_SUBMISSION_ERR},
         [](cmJob*) {},
         {},
         "its step node1.26.0 arrived in state Submission Error, which no queue files"},
        {"one step id twice",
         {Step::STATE_IDLE, Step::STATE_IDLE},
         [](cmJob* job) { stepOf(job, 1)->id(stepOf(job, 0)->id()); },
         {},
         "its step id node1.27.0 is given twice"},
    };
    int number = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmJob* job = received(number, c.states);
        c.prepare(job);
        merge({job});
        EXPECT_EQ(inJobTree(job), !c.filed.empty());
        for (size_t i = 0; i < c.filed.size(); ++i) {
            std::string id = "node1." + std::to_string(number) + "." + std::to_string(i);
            cmStep* step = known(id.c_str());
            ASSERT_NE(step, nullptr) << id;
            EXPECT_EQ(step->state(), c.filed[i]) << id;
        }
        if (c.refusal) {
            EXPECT_EQ(known(stepOf(job, 0)->id().data()), nullptr);
            EXPECT_TRUE(logged("Job node1." + std::to_string(number) + " refused: " + c.refusal + "."));
        }
        ++number;
    }
}

// A job sent again is a duplicate: the received copy goes, and each known
// step takes, ignores or reports the schedd's state by its own.
TEST_F(StepArrivalTest, AJobSentAgainReconcilesEachKnownStepWithTheScheddsState) {
    const struct {
        Step::state_code known, schedd, after;
        bool mismatch;
    } cases[] = {
        {Step::STATE_IDLE, Step::STATE_RUNNING, Step::STATE_IDLE, true},
        {Step::STATE_PENDING, Step::STATE_IDLE, Step::STATE_PENDING, false},
        {Step::STATE_PENDING, Step::STATE_RUNNING, Step::STATE_RUNNING, false},
        {Step::STATE_STARTING, Step::STATE_IDLE, Step::STATE_STARTING, true},
        {Step::STATE_STARTING, Step::STATE_PENDING, Step::STATE_STARTING, false},
        {Step::STATE_RUNNING, Step::STATE_STARTING, Step::STATE_RUNNING, true},
        {Step::STATE_RUNNING, Step::STATE_COMPLETE_PENDING, Step::STATE_RUNNING, false},
        {Step::STATE_HOLD, Step::STATE_IDLE, Step::STATE_HOLD, false},
        {Step::STATE_HOLD, Step::STATE_RUNNING, Step::STATE_HOLD, true},
        // states no queue files are never adopted
        {Step::STATE_PENDING, Step::STATE_HOLD, Step::STATE_PENDING, true},
        {Step::STATE_STARTING, Step::STATE_VACATED, Step::STATE_STARTING, true},
        {Step::STATE_RUNNING, Step::STATE_REJECTED, Step::STATE_RUNNING, true},
        {Step::STATE_RUNNING, Step::STATE_DEFERRED, Step::STATE_RUNNING, true},
        {Step::STATE_RUNNING, Step::STATE_SUBMISSION_ERR, Step::STATE_RUNNING, true},
    };
    std::vector<Step::state_code> first(std::size(cases), Step::STATE_IDLE);
    merge({received(5, first)});
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string id = "node1.5." + std::to_string(i);
        cmStep* step = known(id.c_str());
        ASSERT_NE(step, nullptr);
        daemon->lockQueues("test");
        step->lock();
        daemon->dequeue_step(step);
        // a held step is filed from IDLE with its hold flag
        step->insertState(cases[i].known == Step::STATE_HOLD ? Step::STATE_IDLE : cases[i].known);
        if (cases[i].known == Step::STATE_HOLD) step->setFlag(Step::FLAG_USER_HOLD);
        if (cases[i].known != Step::STATE_IDLE && cases[i].known != Step::STATE_HOLD) placeOnNode2(step);
        daemon->enqueue_step(step);
        step->unlock();
        daemon->unlockQueues("test");
    }
    std::vector<Step::state_code> resent;
    for (const auto& c : cases) resent.push_back(c.schedd);
    cmJob* again = received(5, resent);
    again->jobDuplicate();   // as reading it found it in the job tree
    merge({again});
    EXPECT_FALSE(inJobTree(again));
    EXPECT_TRUE(logged("Deleting duplicate job node1.5 and its job steps"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string id = "node1.5." + std::to_string(i);
        SCOPED_TRACE(id);
        cmStep* step = known(id.c_str());
        ASSERT_NE(step, nullptr);
        EXPECT_NE(step, stepOf(again, static_cast<int>(i)));
        EXPECT_EQ(step->state(), cases[i].after);
        const std::string line = "status (" + std::to_string(cases[i].known) + ") for step " + id +
                                 " differs from Schedd status";
        EXPECT_EQ(logged(line), cases[i].mismatch);
    }
}

// The next occurrence of a recurring job ends the previous one only while
// that waits on the inactive queue; a known occurrence that no longer
// waits there (its queue stamp stays) is reconciled as a job sent again.
TEST_F(StepArrivalTest, ARecurringJobEndsOnlyAPreviousOccurrenceThatWaitsForRemoval) {
    const struct {
        const char* name;
        bool still_waiting;
        const char* logged;
    } cases[] = {
        {"waiting for removal", true, "Terminating job node1.30"},
        {"no longer waiting", false, "Deleting duplicate job node1.31 and its job steps"},
    };
    int number = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmJob* first = received(number, {Step::STATE_IDLE});
        stepOf(first, 0)->setRecurring(1);
        merge({first});
        ASSERT_TRUE(inJobTree(first));
        daemon->inactivequeue.enqueue(first);
        if (!c.still_waiting) daemon->inactivequeue.dequeue(first);
        ASSERT_NE(first->inactive_stamp, 0);

        cmJob* next = received(number, {Step::STATE_IDLE});
        stepOf(next, 0)->setRecurring(1);
        merge({next});
        EXPECT_TRUE(logged(c.logged)) << sink.text();
        const std::string id = "node1." + std::to_string(number) + ".0";
        EXPECT_EQ(known(id.c_str()), c.still_waiting ? stepOf(next, 0) : stepOf(first, 0));
        ++number;
    }
}

// A job whose steps all ended is terminated by the inactive queue; once the
// daemon lets its ended jobs go, the job no longer holds its steps, so the
// test's references are all that keep them, and the steps' all that keep
// the job (before, the job and its steps held each other for ever).
TEST_F(StepArrivalTest, ATerminatedJobAndItsStepsKeepNoHoldOnEachOther) {
    cmJob* job = received(40, {Step::STATE_COMPLETED, Step::STATE_COMPLETED});
    merge({job});
    ASSERT_TRUE(inJobTree(job));
    daemon->lockQueues("test");
    daemon->inactivequeue.process(job);
    daemon->unlockQueues("test");
    EXPECT_FALSE(inJobTree(job));
    EXPECT_TRUE(logged("Job node1.40 terminated"));
    daemon->let_ended_jobs_go();
    EXPECT_EQ(job->stepCount(), 0);
    EXPECT_EQ(job->display_ref(), 3);
    for (size_t i = steps.size() - 2; i < steps.size(); ++i) EXPECT_EQ(steps[i]->display_ref(), 1);
}

// A step that arrives ended (a schedd's copy of a terminated step) is
// terminated as it is filed; the job must stay in the job tree until the
// merge has filed its later steps, and leaves it only when every step ended.
TEST_F(StepArrivalTest, AStepTerminatedAsItIsFiledKeepsItsJobForTheLaterSteps) {
    struct Case {
        std::vector<Step::state_code> states;
        bool job_stays;
    };
    const Case cases[] = {
        {{Step::STATE_TERMINATED, Step::STATE_IDLE}, true},
        {{Step::STATE_TERMINATED, Step::STATE_TERMINATED, Step::STATE_IDLE}, true},
        {{Step::STATE_TERMINATED, Step::STATE_TERMINATED}, false},
    };
    int number = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(number);
        cmJob* job = received(number++, c.states);
        merge({job});
        EXPECT_EQ(inJobTree(job), c.job_stays);
        for (size_t i = 0; i < c.states.size(); ++i) {
            cmStep* step = stepOf(job, static_cast<int>(i));
            if (c.states[i] == Step::STATE_IDLE) {
                EXPECT_EQ(known(step->id().data()), step);
                EXPECT_EQ(step->cm_job, job);
                EXPECT_EQ(step->state(), Step::STATE_IDLE);
            }
        }
        daemon->let_ended_jobs_go();
    }
}

// A schedd speaks for its own jobs only: a job naming node1 read from
// node2 ends the reading, and nothing of it is kept.
TEST_F(StepArrivalTest, AJobIsReadOnlyFromItsOwnSchedd) {
    auto* node2 = dynamic_cast<cmMachine*>(Machine::get_machine("node2"));
    for (cmMachine* sender : {node2, schedd}) {
        SCOPED_TRACE(sender->name.data());
        cmJob* job = received(11, {Step::STATE_IDLE});
        CvStream out(XDR_ENCODE);
        Element* end = Element::allocate_int(0);
        ASSERT_TRUE(out.route(static_cast<Element&>(*job)) && out.route(*end) && out.endofrecord(TRUE));
        discard_new_element(end);
        CvStream in(out.memory_data(), out.memory_size());
        Vector<cmJob*> read(0, 5);
        const int result = daemon->receive_steps(in, &read, JobNewCmd, sender);
        EXPECT_EQ(result, sender == schedd ? 1 : 0);
        EXPECT_EQ(read.size(), sender == schedd ? 1 : 0);
        for (int i = 0; i < read.size(); ++i) read[i]->rel_ref(nullptr);
    }
    EXPECT_TRUE(logged("Job node1.11 from node2 refused: its schedd host is not the sending machine (node1)."));
    node2->rel_ref(nullptr);
}

class StepArrivalBackfillTest : public StepArrivalTest {
protected:
    std::string scheduler() override { return "SCHEDULER_TYPE = BACKFILL\n"; }
};

TEST_F(StepArrivalBackfillTest, ANewStepWithoutAHardWallClockLimitDoesNotRunAndItsScheddIsTold) {
    const std::string ras_path = dir + "/CM.RAS";
    auto* ras = new RASModule(ras_path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("JL");
    RASModule::setDefRASModule(ras);
    cmJob* job = received(6, {Step::STATE_IDLE});
    stepOf(job, 0)->setTrace(1);
    merge({job});
    RASModule::setDefRASModule(nullptr);
    std::stringstream ras_text;
    ras_text << std::ifstream(ras_path).rdbuf();
    const std::string records = ras_text.str();
    for (const char* line : {"State of step node1.6.0 changed, driven by a system event.",
                             "Step node1.6.0 state changed Idle(old)->Idle(cur)->Not Run(new).",
                             ">:Step cannot be scheduled.", ">:Reason:",
                             ">>:Corv_negotiator: 2544-851 Wall_clock_limit not specified, but is required when using "
                             "this scheduler.>>:"})
        EXPECT_NE(records.find(line), std::string::npos) << line << "\n" << records;
    EXPECT_TRUE(logged("Step node1.6.0 cannot be scheduled because of the following reasons: Wall_clock_limit not "
                       "specified, but is required when using Backfill scheduler."));
    EXPECT_TRUE(logged("Sent JobNotRunCommand to schedd on node1 for step node1.6.0 that cannot be scheduled."));
    EXPECT_TRUE(logged("node1.6.0: state change Idle(old)->Idle(cur)->Not Run(new)"));
    std::string messages;
    string text;
    messages = steps.back()->getMessages(text).data();
    EXPECT_NE(messages.find("2544-851 Wall_clock_limit not specified, but is required when using this scheduler."),
              std::string::npos)
        << messages;
}

}  // namespace
