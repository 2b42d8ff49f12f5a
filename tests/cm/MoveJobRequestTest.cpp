// The move request through the central manager's own listener, sent by
// child processes running as an administrator (root) or the job's owner
// (nobody); the job's schedd is a recording peer kit.
#include <gtest/gtest.h>

#include "job/CvMoveJobParms.h"
#include "JobControlFixture.h"
#include "support/PlainXdr.h"

namespace {

using job_control::kNoReply;

class MoveJobRequestTest : public job_control::JobControlFixture {
protected:
    int move(const char* user, const std::string& job, std::string& text) {
        CvMoveJobParms p;
        p.job_id = job.c_str();
        p.cluster_name = "east";
        return askWithText(user, MoveJobCmd, p, text);
    }
    // A job of nobody's with one step per state, each filed in it; a step
    // whose state is STATE_HOLD is an idle step on user hold.
    cmJob* jobOf(int number, const std::vector<Step::state_code>& states, bool interactive = false) {
        cmJob* job = newJob(number, static_cast<int>(states.size()));
        job->credential().uname("nobody");
        if (interactive) job->stepType(Job::INTERACTIVE);
        for (size_t i = 0; i < states.size(); ++i) {
            const bool held = states[i] == Step::STATE_HOLD;
            cmStep* step = fileStepOf(job, static_cast<int>(i), held ? Step::STATE_IDLE : states[i]);
            // Under the step's lock, as the request reads it: the request
            // comes from another process, so nothing else orders the two.
            if (interactive) {
                step->lock();
                step->step_type = job->stepType();
                step->unlock();
            }
            if (held) holdIdle(step);
        }
        return job;
    }
    void holdIdle(cmStep* step) {
        daemon->lockQueues("test");
        step->lock();
        daemon->dequeue_step(step);
        step->setFlag(Step::FLAG_USER_HOLD);
        daemon->enqueue_step(step);
        step->unlock();
        daemon->unlockQueues("test");
    }
    static bool beingMoved(cmStep* step) {
        step->lockRead();
        const bool marked = (step->flags() & Step::FLAG_MOVE_JOB_HOLD) != 0;
        step->unlock();
        return marked;
    }
    // The step's queued bit, read under the Queues lock it changes under.
    bool queued(cmStep* step) {
        daemon->lockQueues("test");
        const bool q = step->isQueued();
        daemon->unlockQueues("test");
        return q;
    }
    size_t moveOrders() {
        size_t n = 0;
        for (auto& t : orders->received()) n += t->code == MoveJobCmd ? 1 : 0;
        return n;
    }
};

// Who may move which job, and what the reply, its text and the steps'
// marks are; only a move that is taken sends an order.
TEST_F(MoveJobRequestTest, MovesTakenAndRefused) {
    struct Case {
        const char* what;
        const char* user;
        std::vector<Step::state_code> states;  // empty: no such job
        int reply;
        std::string text;  // a fragment of the reply's text, %J the job id
        bool marked;
        bool interactive = false;
    };
    const Case cases[] = {
        {"the owner is no administrator",
         "nobody",
         {Step::STATE_IDLE},
         -1,
         "cvmovejob: 2512-025 Only the Corvane administrator is permitted to issue this command.",
         false},
        {"an idle and a running step",
         "root",
         {Step::STATE_IDLE, Step::STATE_RUNNING},
         -32,
         "cvmovejob: 2512-383 Cannot move job %J because step %J.1 is not in an idle state, current state is "
         "Running.",
         false},
        {"a held job", "root", {Step::STATE_HOLD}, 0, "", true},
        {"a job waiting outside the queues", "root", {Step::STATE_NOTQUEUED}, 0, "", true},
        {"two idle steps", "root", {Step::STATE_IDLE, Step::STATE_IDLE}, 0, "", true},
        {"no such job", "root", {}, -2, "cvmovejob: Job %J does not exist.", false},
        {"an interactive job",
         "root",
         {Step::STATE_IDLE},
         -1,
         "cvmovejob: 2512-385 Cannot move job %J because interactive jobs cannot be moved.",
         false,
         true},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++number;
        const std::string job_id = "node1." + std::to_string(number);
        cmJob* job = c.states.empty() ? nullptr : jobOf(number, c.states, c.interactive);
        const size_t orders_before = moveOrders();
        std::string text;
        EXPECT_EQ(move(c.user, job_id, text), c.reply);
        std::string want = c.text;
        for (size_t at; (at = want.find("%J")) != std::string::npos;) want.replace(at, 2, job_id);
        if (want.empty()) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_NE(text.find(want), std::string::npos) << text;
        }
        for (size_t i = 0; job && i < c.states.size(); ++i) {
            EXPECT_EQ(beingMoved(stepOf(job, i)), c.marked) << i;
        }
        if (c.reply != 0) {
            EXPECT_EQ(moveOrders(), orders_before);
            continue;
        }
        // One order, to the schedd of the job's first step, naming the job
        // and the cluster.
        auto order = orders->waitFor(MoveJobCmd, test_support::scaledMs(10000));
        ASSERT_NE(order, nullptr);
        plain_xdr::Reader r(order->payload.bytes);
        std::string id, cluster;
        ASSERT_TRUE(r.text(id) && r.text(cluster));
        EXPECT_EQ(id, job_id);
        EXPECT_EQ(cluster, "east");
        EXPECT_EQ(moveOrders(), orders_before + 1);
        EXPECT_TRUE(in(stepOf(job, 0), "hold")) << where(stepOf(job, 0));
    }
}

// A job being moved is not moved again; a daemon's move-job release lets it
// be moved once more.
TEST_F(MoveJobRequestTest, ASecondMoveOfAJobBeingMovedIsRefused) {
    cmJob* job = jobOf(1, {Step::STATE_IDLE});
    std::string text;
    ASSERT_EQ(move("root", "node1.1", text), 0);
    ASSERT_NE(orders->waitFor(MoveJobCmd, test_support::scaledMs(10000)), nullptr);
    EXPECT_EQ(move("root", "node1.1", text), -32);
    EXPECT_NE(text.find("cvmovejob: 2512-388 Cannot move job node1.1 because the job is already in the process of "
                        "being moved."),
              std::string::npos)
        << text;
    EXPECT_EQ(orders->waitFor(MoveJobCmd, 300), nullptr);
    EXPECT_TRUE(beingMoved(stepOf(job, 0)));
}

// A move order the schedd never gets is given up: the job's waiting step
// loses the move-job hold and is a candidate of its class queue again.
TEST_F(MoveJobRequestTest, AMoveOrderGivenUpPutsTheWaitingStepBackInItsQueues) {
    // No schedd from the start, so no order is on its way to the kit when
    // the move is asked for.
    machine_queue(here, MachineQueue::SCHEDD_QUEUE)->setTarget({"127.0.0.1"}, 1, string((dir + "/no-schedd").c_str()));
    cmJob* job = jobOf(1, {Step::STATE_IDLE});
    cmStep* step = stepOf(job, 0);
    ASSERT_TRUE(queued(step));
    std::string text;
    ASSERT_EQ(move("root", "node1.1", text), 0);
    served("Job node1.1 cannot be moved, cannot connect to the schedd on");
    EXPECT_TRUE(eventually([&] { return !beingMoved(step) && in(step, "class_wait"); })) << where(step);
    EXPECT_TRUE(queued(step));
    EXPECT_EQ(realState(step), Step::STATE_IDLE);
}

// A container step of a flexible reservation is not movable; a request in
// another user's name gets no reply.
TEST_F(MoveJobRequestTest, ContainerStepsAndClaimedNames) {
    cmJob* job = newJob(1, 1);
    job->credential().uname("nobody");
    stepOf(job, 0)->setFlexibleReservationId(string("r.1"));
    fileStepOf(job, 0, Step::STATE_IDLE);
    std::string text;
    EXPECT_EQ(move("root", "node1.1", text), -1);
    EXPECT_NE(text.find("cvmovejob: 2512-391 Cannot move job node1.1 because step node1.1.0 is a flexible job step"),
              std::string::npos)
        << text;
    CvMoveJobParms claimed;
    claimed.setName("root");
    claimed.job_id = "node1.1";
    claimed.cluster_name = "east";
    EXPECT_EQ(askWithText("nobody", MoveJobCmd, claimed, text), kNoReply);
    served("Error found processing MoveJob command");
    EXPECT_FALSE(beingMoved(stepOf(job, 0)));
    EXPECT_EQ(moveOrders(), 0u);
}

}  // namespace
