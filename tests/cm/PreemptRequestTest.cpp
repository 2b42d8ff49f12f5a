// The preempt and resume request through the central manager's own
// listener, sent by child processes running as an administrator (root) or
// the steps' owner (nobody); the steps' schedd is a recording peer kit.
#include <gtest/gtest.h>

#include "config/ClassRules.h"
#include "job/CvPreemptParms.h"
#include "job/StepVars.h"
#include "JobControlFixture.h"
#include "support/PlainXdr.h"

namespace {

struct Selection {
    std::string step_id;
    std::vector<std::string> users, hosts, jobs, steps;
};

// What a preemption left in the step.
struct Record {
    std::string preemptor, preempting, messages;
    int pmpt_state = -1, pmpt_event = -1;
};

class PreemptFixture : public job_control::JobControlFixture {
protected:
    virtual const char* kind() = 0;
    std::string extraConfig() override {
        return std::string("ADMINISTRATOR_LIST = root\nSCHEDULER_TYPE = ") + kind() + "\n";
    }
    void SetUp() override {
        JobControlFixture::SetUp();
        if (orders) orders->onCode(JobPreemptCmd, PeerReply::acknowledge(1));
    }
    int preempt(const char* user, int type, int method, const Selection& s) {
        CvPreemptParms p;
        p.type = type;
        p.method = method;
        p.step_id = s.step_id.c_str();
        for (auto& w : s.users) p.user_list.insert(string(w.c_str()));
        for (auto& w : s.hosts) p.host_list.insert(string(w.c_str()));
        for (auto& w : s.jobs) p.job_list.insert(string(w.c_str()));
        for (auto& w : s.steps) p.step_list.insert(string(w.c_str()));
        return ask(user, JobPreemptCmd, p);
    }
    cmStep* running(int job) { return owned(job, Step::STATE_RUNNING); }
    static std::string id(int job) { return "node1." + std::to_string(job) + ".0"; }
    Record record(cmStep* step) {
        step->lockRead();
        const cmStep::PreemptionAndHold& p = step->preemptionAndHold();
        Record r{p.preemptor.data(), step->preemptingStepId().data(), "", p.pmpt_state, p.pmpt_event};
        string said;
        step->getMessages(said);
        r.messages = said.data();
        step->unlock();
        return r;
    }
    size_t ordersOf(unsigned int code) {
        size_t n = 0;
        for (auto& t : orders->received()) n += t->code == code ? 1 : 0;
        return n;
    }
    // The step ids of the preempt orders received so far.
    std::vector<std::string> preemptedIds() {
        std::vector<std::string> ids;
        for (auto& t : orders->received()) {
            if (t->code != JobPreemptCmd) continue;
            plain_xdr::Reader r(t->payload.bytes);
            std::string preempted;
            if (r.text(preempted)) ids.push_back(preempted);
        }
        return ids;
    }
    bool suspendedEventually(cmStep* step) {
        return eventually([&] { return realState(step) == Step::STATE_PREEMPT_PENDING; });
    }
    bool systemPreempted(cmStep* step) {
        daemon->lockQueues("test");
        const bool on = daemon->systemPreempted(step);
        daemon->unlockQueues("test");
        return on;
    }
};

class PreemptRequestTest : public PreemptFixture {
protected:
    const char* kind() override { return "BACKFILL"; }
};

class PreemptRequestHoldAndDeferTest : public PreemptFixture {
protected:
    const char* kind() override { return "HOLD_AND_DEFER"; }
};

// Which steps a request selects: a single step id overrides every list, and
// a host list selects alone even when jobs are named too. Each suspended
// step records the user's preemption.
TEST_F(PreemptRequestTest, SelectionAndTheUsersPreemptionRecord) {
    cmStep* first = running(1);
    cmStep* second = running(2);
    ASSERT_EQ(preempt("root", PREEMPT_STEP, CV_PREEMPT_SUSPEND,
                      {id(1), {"nobody"}, {here_name}, {"node1.2"}, {id(2)}}),
              0);
    ASSERT_TRUE(suspendedEventually(first)) << where(first);
    ASSERT_NE(orders->waitFor(JobPreemptCmd, test_support::scaledMs(10000)), nullptr);
    EXPECT_EQ(realState(second), Step::STATE_RUNNING);
    EXPECT_EQ(preemptedIds(), std::vector<std::string>{id(1)});
    const Record r = record(first);
    EXPECT_EQ(r.preemptor, "user");
    EXPECT_EQ(r.preempting, "user root");
    EXPECT_EQ(r.pmpt_state, cmStep::PMPT_RUNNING);
    EXPECT_EQ(r.pmpt_event, cmStep::PMPT_PREEMPTED);

    // The hosts of every step's schedd with one job named: both running
    // steps of the host are suspended, also the one of another job.
    cmStep* third = running(3);
    ASSERT_EQ(preempt("root", SYSTEM_PREEMPT_STEP, CV_PREEMPT_SUSPEND, {"", {}, {here_name}, {"node1.2"}, {}}), 0);
    ASSERT_TRUE(suspendedEventually(second)) << where(second);
    ASSERT_TRUE(suspendedEventually(third)) << where(third);
    EXPECT_TRUE(eventually([&] { return preemptedIds().size() == 3; }));
    EXPECT_EQ(record(third).preempting, "Corvane");
    EXPECT_EQ(record(third).preemptor, "user");
}

// Only an administrator may preempt; a resume of a step that is not
// preempted is refused for that step alone.
TEST_F(PreemptRequestTest, RefusalsLeaveTheStepsAsTheyWere) {
    cmStep* step = running(1);
    EXPECT_EQ(preempt("nobody", PREEMPT_STEP, CV_PREEMPT_SUSPEND, {id(1), {}, {}, {}, {}}), -1);
    served("Corvane administrator must issue PREEMPT command");
    EXPECT_EQ(preempt("root", RESUME_STEP, CV_PREEMPT_SUSPEND, {id(1), {}, {}, {}, {}}), 0);
    served("Step node1.1.0 found not preempted by Resume command.");
    EXPECT_EQ(preempt("root", PREEMPT_STEP, CV_PREEMPT_SUSPEND, {}), 0);
    served("Unknown preempt command type.");
    // A step that cannot be suspended, under the backfill scheduler.
    cmStep* fixed = running(2);
    fixed->lock();
    fixed->_is_suspendable = false;
    fixed->unlock();
    EXPECT_EQ(preempt("root", PREEMPT_STEP, CV_PREEMPT_SUSPEND, {id(2), {}, {}, {}, {}}), 0);
    served("Step node1.2.0 is not suspendable (running on non-pelto machine?), the step will not be preempted.");
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
    EXPECT_EQ(realState(fixed), Step::STATE_RUNNING);
    EXPECT_EQ(record(step).preemptor, "");
    EXPECT_EQ(ordersOf(JobPreemptCmd), 0u);
}

// A step the system preempted is taken over by the user's preemption: it
// moves to the user-preempted queue without a new suspension, where the
// scheduler leaves it, until the user's resume gives it back.
TEST_F(PreemptRequestTest, TakingOverASystemPreemptionAndResumingIt) {
    cmStep* step = owned(1, Step::STATE_PREEMPTED);
    ASSERT_TRUE(in(step, "systempreempted")) << where(step);
    ASSERT_EQ(preempt("root", PREEMPT_STEP, CV_PREEMPT_SUSPEND, {id(1), {}, {}, {}, {}}), 0);
    ASSERT_TRUE(eventually([&] { return in(step, "userpreempted"); })) << where(step);
    EXPECT_FALSE(systemPreempted(step));
    EXPECT_EQ(realState(step), Step::STATE_PREEMPTED);
    const Record r = record(step);
    EXPECT_EQ(r.preemptor, "user");
    EXPECT_EQ(r.preempting, "user root");
    EXPECT_EQ(r.pmpt_state, cmStep::PMPT_PREEMPTED_STATE);
    EXPECT_EQ(r.pmpt_event, cmStep::PMPT_PREEMPTED);

    ASSERT_EQ(preempt("root", RESUME_STEP, CV_PREEMPT_SUSPEND, {"", {}, {}, {"node1.1"}, {}}), 0);
    ASSERT_TRUE(eventually([&] { return systemPreempted(step); })) << where(step);
    EXPECT_FALSE(in(step, "userpreempted"));
    EXPECT_EQ(record(step).pmpt_event, cmStep::PMPT_RESUMED);
    EXPECT_EQ(ordersOf(JobPreemptCmd), 0u);
}

// A vacate of an interactive and a batch step removes the interactive one,
// with the reason in its messages, and vacates the batch one.
TEST_F(PreemptRequestTest, AVacateRemovesAnInteractiveStepOnly) {
    cmStep* interactive = running(1);
    interactive->lock();
    interactive->step_type = cmStep::INTERACTIVE;
    interactive->unlock();
    cmStep* batch = running(2);
    ASSERT_EQ(preempt("root", PREEMPT_STEP, CV_PREEMPT_VACATE, {"", {"nobody"}, {}, {}, {}}), 0);
    ASSERT_TRUE(eventually([&] { return realState(interactive) == Step::STATE_REMOVE_PENDING; }))
        << where(interactive);
    ASSERT_TRUE(eventually([&] { return realState(batch) == Step::STATE_VACATE_PENDING; })) << where(batch);
    EXPECT_NE(record(interactive).messages.find("Interactive step node1.1.0 can not be preempted by a vacate method, "
                                                "the step will be removed."),
              std::string::npos);
    EXPECT_EQ(record(batch).messages.find("Interactive"), std::string::npos);
    EXPECT_EQ(record(batch).preemptor, "user");
    EXPECT_TRUE(eventually([&] { return ordersOf(JobTerminateCmd) == 2; }));
}

// Under the hold-and-defer scheduler a step marked non-preemptable that
// cannot be suspended is suspended all the same.
TEST_F(PreemptRequestHoldAndDeferTest, TheSchedulersOwnTestsAreNotMade) {
    cmStep* step = running(1);
    step->lock();
    step->setPreemptable(false);
    step->_is_suspendable = false;
    step->unlock();
    ASSERT_EQ(preempt("root", PREEMPT_STEP, CV_PREEMPT_SUSPEND, {id(1), {}, {}, {}, {}}), 0);
    EXPECT_TRUE(suspendedEventually(step)) << where(step);
    EXPECT_NE(orders->waitFor(JobPreemptCmd, test_support::scaledMs(10000)), nullptr);
    EXPECT_FALSE(logged("will not be preempted"));

    // A data-staging and a scale-across step pass the checks and are left
    // as they are when they are processed.
    cmStep* staging = running(2);
    cmStep* across = running(3);
    staging->lock();
    staging->stepVars().setFlag(STEPVARS_FLAG_STAGE_IN_STEP, true);
    staging->unlock();
    across->lock();
    across->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);
    across->unlock();
    ASSERT_EQ(preempt("root", PREEMPT_STEP, CV_PREEMPT_SUSPEND, {"", {}, {}, {"node1.2", "node1.3"}, {}}), 0);
    served("Preemption is not supported for data stage step node1.2.0.");
    served("Preemption is not supported for scale-across step node1.3.0.");
    EXPECT_EQ(realState(staging), Step::STATE_RUNNING);
    EXPECT_EQ(realState(across), Step::STATE_RUNNING);
    EXPECT_EQ(record(staging).preemptor, "");
}

}  // namespace
