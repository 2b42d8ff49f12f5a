// The hold and cancel requests through the central manager's own listener,
// each sent by a child process running as the user it names: the owner of
// the steps (nobody), another user (corvother) and an administrator (root,
// of ADMINISTRATOR_LIST). The step's schedd is a recording peer kit.
#include <gtest/gtest.h>

#include "JobControlFixture.h"
#include "steps/ScanSteps.h"

namespace {

using job_control::kNoReply;
using JobControlTest = job_control::JobControlFixture;

// Logged for each step a hold request changed.
constexpr const char* kChanged = "Queues after hold";
constexpr unsigned int U = Step::FLAG_USER_HOLD;
constexpr unsigned int S = Step::FLAG_SYSTEM_HOLD;
constexpr unsigned int M = Step::FLAG_MOVE_JOB_HOLD;

// Who may place and release which hold: one step per case, starting with the
// flags given; the reply, the flags afterwards and the log line.
TEST_F(JobControlTest, HoldAndReleaseByOwnerOtherUserAndAdministrator) {
    struct Case {
        const char* what;
        unsigned int before;
        const char* user;
        int type;
        int cmd_flag;
        int reply;
        unsigned int after;
        const char* line;
    };
    const Case cases[] = {
        {"owner holds", 0, "nobody", CV_HOLD_USER, 0, 0, U, kChanged},
        {"owner releases", U, "nobody", CV_HOLD_RELEASE, 0, 0, 0, kChanged},
        {"another user holds", 0, "corvother", CV_HOLD_USER, 0, -1, 0, "User corvother cannot hold or release step node1.3.0"},
        {"another user releases", U, "corvother", CV_HOLD_RELEASE, 0, -1, U,
         "User corvother cannot hold or release step node1.4.0"},
        {"owner's system hold", 0, "nobody", CV_HOLD_SYSTEM, 0, -1, 0, "User nobody cannot place steps in system hold"},
        {"administrator's system hold", 0, "root", CV_HOLD_SYSTEM, 0, 0, S, kChanged},
        {"owner releases a system hold", S, "nobody", CV_HOLD_RELEASE, 0, 0, S,
         "User nobody cannot release step node1.7.0 from system hold"},
        {"administrator releases both: the system hold goes", U | S | M, "root", CV_HOLD_RELEASE, 0, 0, U,
         kChanged},
        {"a second release: the user hold goes", U, "root", CV_HOLD_RELEASE, 0, 0, 0, kChanged},
        {"already on user hold", U, "nobody", CV_HOLD_USER, 0, 0, U, "Step node1.10.0 already on user hold"},
        {"not on hold", 0, "nobody", CV_HOLD_RELEASE, 0, 0, 0, "Step node1.11.0 not on hold"},
        {"a user's move-job exemption counts for nothing", M, "corvother", CV_HOLD_REL_MOVE_JOB, 2, -1, M,
         "User corvother cannot hold or release step node1.12.0"},
        {"move-job release without the exemption", M, "root", CV_HOLD_REL_MOVE_JOB, 0, 0, M,
         kChanged},
        {"a daemon's move-job release", M, "root", CV_HOLD_REL_MOVE_JOB, 2, 0, 0, kChanged},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = owned(++job);
        if (c.before) {
            daemon->lockQueues("test");
            step->lock();
            daemon->dequeue_step(step);
            step->setFlag(c.before);
            if (c.before & U) step->preemptionAndHoldForWrite().user_hold_start = time(nullptr) - 100;
            daemon->enqueue_step(step);
            step->unlock();
            daemon->unlockQueues("test");
        }
        const std::string id = step->id().data();
        sink.clear();
        EXPECT_EQ(hold(c.user, c.type, {id}, c.cmd_flag), c.reply);
        served(c.line);
        EXPECT_EQ(flags(step), c.after) << where(step);
        if (c.line == kChanged) {
            auto order = orders->waitFor(JobFlagsCmd, test_support::scaledMs(10000));
            EXPECT_NE(order, nullptr);
        }
        if (c.after == 0) {
            EXPECT_TRUE(in(step, "class_wait")) << where(step);
        } else {
            EXPECT_TRUE(in(step, "hold")) << where(step);
        }
        if (c.before == U && c.after == 0) {
            EXPECT_GE(step->userHoldTime(), 100);
        }
    }
}

// A released step runs again: it is a candidate of its class queue, counted
// in its user's queued steps.
TEST_F(JobControlTest, AReleasedStepIsACandidateAgain) {
    cmStep* step = owned(1);
    ASSERT_EQ(hold("nobody", CV_HOLD_USER, {"node1.1.0"}), 0);
    served(kChanged);
    sink.clear();
    EXPECT_TRUE(in(step, "hold")) << where(step);
    EXPECT_FALSE(in(step, "class_wait")) << where(step);
    ASSERT_EQ(hold("nobody", CV_HOLD_RELEASE, {"node1.1.0"}), 0);
    EXPECT_TRUE(eventually([&] { return in(step, "class_wait"); })) << where(step);
    EXPECT_FALSE(in(step, "hold")) << where(step);
    EXPECT_TRUE(step->isQueued());
}

// A hold by hosts alone holds the requester's own steps there and skips
// the others'; naming the other user's steps refuses the whole request.
TEST_F(JobControlTest, AHostSelectionSkipsOtherUsersStepsAUserSelectionRefuses) {
    cmStep* mine = owned(1);
    cmStep* theirs = owned(2, Step::STATE_IDLE, "corvother");
    CvHoldParms by_host;
    by_host.type = CV_HOLD_USER;
    by_host.host_list.insert(string(here_name.c_str()));
    EXPECT_EQ(ask("nobody", HoldCmd, by_host), 0);
    served(kChanged);
    EXPECT_TRUE(loggedEventually("User nobody cannot hold or release step node1.2.0"));
    EXPECT_TRUE(eventually([&] { return flags(mine) == U; }));
    EXPECT_EQ(flags(theirs), 0u);
    sink.clear();
    EXPECT_EQ(hold("nobody", CV_HOLD_USER, {}, 0, {"corvother"}), -1);
    served("User nobody cannot hold or release step node1.2.0");
    EXPECT_EQ(flags(theirs), 0u);
}

// Users and hosts together: the users' steps whose job's schedd host is
// listed.
TEST_F(JobControlTest, AHostListNarrowsAUserSelectionToTheJobsScheddHost) {
    cmStep* step = owned(1);
    sink.clear();
    for (const char* host : {"elsewhere", "node1"}) {
        SCOPED_TRACE(host);
        CvHoldParms p;
        p.type = CV_HOLD_USER;
        p.user_list.insert(string("nobody"));
        p.host_list.insert(string(host));
        EXPECT_EQ(ask("nobody", HoldCmd, p), 0);
        if (std::string(host) == "node1") served(kChanged);
    }
    EXPECT_EQ(flags(step), U);
    EXPECT_EQ(sink.count(kChanged), 1);
}

TEST_F(JobControlTest, ARunningStepHeldKeepsRunning) {
    cmStep* step = owned(1, Step::STATE_RUNNING);
    EXPECT_EQ(hold("nobody", CV_HOLD_USER, {"node1.1.0"}), 0);
    served("Step node1.1.0 will be held when next idle");
    EXPECT_TRUE(eventually([&] { return flags(step) == U; }));
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
    EXPECT_NE(orders->waitFor(JobFlagsCmd, test_support::scaledMs(10000)), nullptr);
}

// Requests the central manager does not answer: an unknown hold type, a
// request in another user's name, a request that names nothing.
TEST_F(JobControlTest, RequestsLeftWithoutReply) {
    cmStep* step = owned(1);
    EXPECT_EQ(hold("nobody", 4, {"node1.1.0"}), kNoReply);
    served("Unknown hold command type");
    CvHoldParms claimed;
    claimed.setName("root");
    claimed.type = CV_HOLD_SYSTEM;
    claimed.step_list.insert(string("node1.1.0"));
    EXPECT_EQ(ask("nobody", HoldCmd, claimed), kNoReply);
    served("Error found processing Hold command");
    EXPECT_EQ(cancel("corvother", {"node1.1.0"}, "nobody"), kNoReply);
    served("Error found processing Remove command.");
    EXPECT_EQ(cancel("nobody", {}), kNoReply);
    served("Unknown remove command type.");
    EXPECT_EQ(flags(step), 0u);
    EXPECT_EQ(realState(step), Step::STATE_IDLE);
}

// The cancel's reply and effect: the owner's and an administrator's steps
// go to REMOVE_PENDING with a terminate order to their schedd; any step of
// another user refuses the whole request.
TEST_F(JobControlTest, CancelByOwnerOtherUserAndAdministrator) {
    struct Case {
        const char* what;
        const char* user;
        std::vector<const char*> owners;   // one step each, job numbers in order
        std::vector<Step::state_code> states;
        int reply;
        std::vector<bool> removed;
        const char* line;
    };
    const Case cases[] = {
        {"owner, idle step", "nobody", {"nobody"}, {Step::STATE_IDLE}, 0, {true}, "Removed step"},
        {"owner, running step", "nobody", {"nobody"}, {Step::STATE_RUNNING}, 0, {true}, "Removed step"},
        {"another user", "corvother", {"nobody"}, {Step::STATE_IDLE}, -1, {false}, "User corvother cannot remove step"},
        {"another user's step before his own", "corvother", {"nobody", "corvother"},
         {Step::STATE_IDLE, Step::STATE_IDLE}, -1, {false, false}, "User corvother cannot remove step"},
        {"his own step before another user's", "corvother", {"corvother", "nobody"},
         {Step::STATE_IDLE, Step::STATE_IDLE}, -1, {false, false}, "User corvother cannot remove step"},
        {"administrator", "root", {"nobody", "corvother"}, {Step::STATE_IDLE, Step::STATE_RUNNING}, 0, {true, true},
         "Removed step"},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        std::vector<cmStep*> steps;
        std::vector<std::string> ids;
        for (size_t i = 0; i < c.owners.size(); ++i) {
            steps.push_back(owned(++job, c.states[i], c.owners[i]));
            ids.push_back(steps.back()->id().data());
        }
        EXPECT_EQ(cancel(c.user, ids), c.reply);
        served(c.line);
        for (size_t i = 0; i < steps.size(); ++i) {
            if (c.removed[i]) {
                EXPECT_TRUE(eventually([&] { return realState(steps[i]) == Step::STATE_REMOVE_PENDING; }));
                auto order = orders->waitFor(JobTerminateCmd, test_support::scaledMs(10000));
                ASSERT_NE(order, nullptr);
            } else {
                EXPECT_EQ(realState(steps[i]), c.states[i]);
            }
        }
    }
    EXPECT_EQ(orders->waitFor(JobTerminateCmd, 300), nullptr);
}

TEST_F(JobControlTest, CancellingAStepThatDoesNotExistIsAnswered0) {
    EXPECT_EQ(cancel("nobody", {"node1.99.0"}), 0);
    served("Step node1.99.0 does not exist");
}

// Under the external scheduler, which decides where interactive steps run,
// a cancel of an idle interactive step makes that step NOTRUN and tells
// its schedd; a batch step or an interactive one already running is removed
// as under any scheduler.
class ExternalSchedulerCancelTest : public job_control::JobControlFixture {
protected:
    std::string extraConfig() override { return "ADMINISTRATOR_LIST = root\nSCHEDULER_TYPE = API\n"; }
    void SetUp() override {
        job_control::JobControlFixture::SetUp();
        if (orders) orders->onCode(JobNotRunCmd, PeerReply::acknowledge(1));
    }
    cmStep* interactive(int job, Step::state_code state) {
        cmStep* step = owned(job, state);
        step->lock();
        step->step_type = cmStep::INTERACTIVE;
        step->unlock();
        return step;
    }
    std::string messagesOf(cmStep* step) {
        string text;
        step->getMessages(text);
        return text.data();
    }
    int cancelWith(const char* user, std::vector<std::string> steps, const char* text) {
        CvCancelParms p;
        for (auto& s : steps) p.step_list.insert(string(s.c_str()));
        p.messages = text;
        return ask(user, RemoveCmd, p);
    }
    static constexpr const char* kSent = "that was not scheduled by the external scheduler.";
};

TEST_F(ExternalSchedulerCancelTest, AnIdleInteractiveStepBecomesNotRunAloneWithTheCancelText) {
    cmStep* waiting = interactive(1, Step::STATE_IDLE);
    cmStep* other = owned(2, Step::STATE_IDLE);
    EXPECT_EQ(cancel("nobody", {waiting->id().data(), other->id().data()}), 0);
    served("Got Remove command from external Scheduler.");
    served(kSent);
    EXPECT_TRUE(eventually([&] { return realState(waiting) == Step::STATE_NOTRUN; }));
    EXPECT_NE(messagesOf(waiting).find("The job step was canceled by the external scheduler at: "), std::string::npos)
        << messagesOf(waiting);
    EXPECT_NE(orders->waitFor(JobNotRunCmd, test_support::scaledMs(10000)), nullptr);
    // Only the first selected step is handled.
    EXPECT_EQ(realState(other), Step::STATE_IDLE);
    EXPECT_EQ(orders->waitFor(JobTerminateCmd, 300), nullptr);
}

TEST_F(ExternalSchedulerCancelTest, TheRequestsOwnTextIsKeptInsteadOfTheCatalogs) {
    cmStep* waiting = interactive(1, Step::STATE_IDLE);
    EXPECT_EQ(cancelWith("nobody", {waiting->id().data()}, "withdrawn by the portal\n"), 0);
    served("API step messages = withdrawn by the portal");
    EXPECT_TRUE(eventually([&] { return realState(waiting) == Step::STATE_NOTRUN; }));
    EXPECT_EQ(messagesOf(waiting), "withdrawn by the portal\n");
}

TEST_F(ExternalSchedulerCancelTest, ABatchStepOrARunningInteractiveStepIsRemovedAsUsual) {
    const struct {
        const char* what;
        bool interactive_step;
        Step::state_code state;
    } cases[] = {
        {"an idle batch step", false, Step::STATE_IDLE},
        {"a running interactive step", true, Step::STATE_RUNNING},
    };
    int job = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        cmStep* step = c.interactive_step ? interactive(++job, c.state) : owned(++job, c.state);
        EXPECT_EQ(cancel("nobody", {step->id().data()}), 0);
        served("Removed step");
        EXPECT_TRUE(eventually([&] { return realState(step) == Step::STATE_REMOVE_PENDING; }));
        EXPECT_NE(orders->waitFor(JobTerminateCmd, test_support::scaledMs(10000)), nullptr);
        EXPECT_FALSE(sink.contains(kSent));
    }
}

// The removal of a reservation's steps takes the same turn for an idle
// interactive first step: the cancel text is added to its messages, the
// step becomes NOTRUN and the others of the list are left as they are.
TEST_F(ExternalSchedulerCancelTest, ARemovedReservationsIdleInteractiveStepBecomesNotRun) {
    cmStep* waiting = interactive(1, Step::STATE_IDLE);
    cmStep* other = owned(2, Step::STATE_IDLE);
    waiting->setMessages("earlier\n");
    Vector<cmStep*> list;
    for (cmStep* s : {waiting, other}) {
        s->get_ref("test");
        list.insert(s);
    }
    ScanSteps removal;
    removal.remove_step(&list);
    EXPECT_TRUE(sink.contains("Got Remove command from external Scheduler."));
    EXPECT_EQ(realState(waiting), Step::STATE_NOTRUN);
    EXPECT_EQ(messagesOf(waiting).rfind("earlier\nThe job step was canceled by the external scheduler at: ", 0), 0u)
        << messagesOf(waiting);
    EXPECT_EQ(realState(other), Step::STATE_IDLE);
    EXPECT_NE(orders->waitFor(JobNotRunCmd, test_support::scaledMs(10000)), nullptr);
}

}  // namespace
