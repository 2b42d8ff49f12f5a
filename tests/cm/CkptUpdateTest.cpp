#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>

#include "ListeningDaemonFixture.h"
#include "job/CkptUpdateData.h"
#include "job/StepVars.h"
#include "sdo/TimeDelayQueue.h"

namespace {

// The checkpoint notices a schedd forwards, through the central manager's
// real listener under the backfill scheduler: the checkpoint's time does
// not count against the step's wall-clock limits.
class CkptUpdateTest : public ListeningDaemonFixture {
protected:
    std::string extraConfig() override { return "SCHEDULER_TYPE = BACKFILL\n"; }

    cmStep* fileTimedStep(int number) {
        cmStep* step = fileStep(number, Step::STATE_RUNNING);
        step->stepVars().wallClockLimit.hard(3600);
        step->stepVars().wallClockLimit.soft(3000);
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
    bool onQueuesKeepingIt(cmStep* step) {
        const bool on = onWallClockQueues(step);
        if (on) {
            daemon->wallclockhardqueue.enqueue(step);
            daemon->wallclocksoftqueue.enqueue(step);
        }
        return on;
    }
    // Sends the notice and waits for the line it leaves.
    void notify(int event, int number, time_t start, time_t end, const char* line, PeerKit* from = nullptr) {
        auto* d = new CkptUpdateData;
        d->event = event;
        d->stepId = id(number).c_str();
        d->ckptStartTime = start;
        d->ckptEndTime = end;
        const PeerSendResult sent = notice(CkptUpdateCmd, {peer_element(d)}, from);
        ASSERT_TRUE(sent.sent) << sent.error;
        EXPECT_TRUE(loggedEventually(line)) << line << "\n" << sink.text();
    }
    // The step's expected end and soft-limit end, read as the daemon writes
    // them: under the step's lock.
    static std::pair<long, long> endsOf(cmStep* step) {
        step->lock();
        const std::pair<long, long> ends{step->expected_end_time, step->soft_limit_end_time};
        step->unlock();
        return ends;
    }
    static void setScheddOf(cmStep* step, cmMachine* schedd) {
        step->lock();
        step->cm_machine = schedd;
        step->unlock();
    }
    static std::string id(int number) { return "node1." + std::to_string(number) + ".0"; }

    static constexpr int kEnd = 1900000000;
    static constexpr int kSoftEnd = 1899999000;
};

// The start takes the step off the wall-clock queues; the end moves the
// end times by the checkpoint's length and puts it back. An end stamped
// before its start, or without a start, moves nothing but still puts the
// step back.
TEST_F(CkptUpdateTest, TheCheckpointsTimeDoesNotCountAgainstTheLimits) {
    const struct {
        const char* name;
        time_t start, end;
        int moved;
    } cases[] = {
        {"a checkpoint of 90 s", 1800000000, 1800000090, 90},
        {"an end stamped before its start", 1800000090, 1800000000, 0},
        {"an end without a start stamp", 0, 1800000090, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* step = fileTimedStep(++n);
        notify(CkptUpdateData::CKPT_START, n, c.start, 0,
               ("the checkpoint of step " + id(n) + " started").c_str());
        EXPECT_FALSE(onQueuesKeepingIt(step));
        EXPECT_EQ(endsOf(step).first, kEnd);
        notify(CkptUpdateData::CKPT_STATUS, n, c.start, c.end,
               ("the checkpoint of step " + id(n) + " ended").c_str());
        EXPECT_EQ(endsOf(step).first - kEnd, c.moved);
        EXPECT_EQ(endsOf(step).second - kSoftEnd, c.moved);
        EXPECT_TRUE(onWallClockQueues(step));
    }
}

// The end of a checkpoint can overtake its start on the way (the start
// comes through the startd, the end from the master): the late start is
// that checkpoint's and leaves the limits running; the next checkpoint's
// start stops them again.
TEST_F(CkptUpdateTest, AStartThatComesAfterItsOwnEndLeavesTheLimitsRunning) {
    cmStep* step = fileTimedStep(7);
    notify(CkptUpdateData::CKPT_STATUS, 7, 1800000000, 1800000090,
           ("the checkpoint of step " + id(7) + " ended").c_str());
    notify(CkptUpdateData::CKPT_START, 7, 1800000000, 0,
           ("the start of the checkpoint of step " + id(7) + " came after its end").c_str());
    EXPECT_TRUE(onQueuesKeepingIt(step));
    notify(CkptUpdateData::CKPT_START, 7, 1800000500, 0, ("the checkpoint of step " + id(7) + " started").c_str());
    EXPECT_FALSE(onWallClockQueues(step));
}

// A notice for an unknown step, or from a machine that is not the step's
// schedd, changes nothing.
TEST_F(CkptUpdateTest, ANoticeForAnUnknownStepOrFromAnotherMachineChangesNothing) {
    notify(CkptUpdateData::CKPT_START, 99, 1800000000, 0, "Step node1.99.0 not found by CkptUpdate command.");
    cmStep* step = fileTimedStep(1);
    // The daemon reads the step's schedd under the step's lock.
    setScheddOf(step, node2);
    notify(CkptUpdateData::CKPT_START, 1, 1800000000, 0, "CkptUpdate report on step node1.1.0 refused: ");
    EXPECT_TRUE(onQueuesKeepingIt(step));
    notify(CkptUpdateData::CKPT_STATUS, 1, 1800000000, 1800000090, "CkptUpdate report on step node1.1.0 refused: ");
    EXPECT_EQ(endsOf(step).first, kEnd);
    setScheddOf(step, here);
}

}  // namespace
