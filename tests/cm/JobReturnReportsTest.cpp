/*
 * Sends vacate and rejection reports about one step at a time to the daemon under test and checks
 * what becomes of the step. A test files the step in a given state, passes the report through
 * reportTaken or reportDropped, and then runs cycle(). The report alone changes the state that
 * queries are shown; the real state, the hold and the reject records are checked after the cycle.
 * Orders that result go through the schedd machine queue to a listening peer, where a test waits
 * for them.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/MachineQueue.h"
#include "ListeningDaemonFixture.h"
#include "support/Bounds.h"

namespace {

using step_trees::holding;
using step_trees::show;

// The filed step and the reports about it carry the same dispatch time, so that a report speaks of
// the step's current dispatch.
constexpr int kDispatch = 1700000100;

// The step's schedd (this host) also listens, as a peer kit, for the
// orders the reports make.
class JobReturnReportsTest : public ListeningDaemonFixture {
protected:
    void SetUp() override {
        ListeningDaemonFixture::SetUp();
        // The peer has to listen before the queue is given its path, so that the first order finds
        // a socket to connect to.
        orders = std::make_unique<PeerKit>(CV_XactSchedd, kKitTimeoutMs);
        const std::string path = dir + "/schedd-orders";
        ASSERT_EQ(orders->listenUnix(path), 0);
        orders->onCode(JobFlagsCmd, PeerReply::acknowledge(1));
        MachineQueue* q = machine_queue(here, MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string(path.c_str()));
        q->setRetryDelay(1);
        q->setTimeout(2000);
    }
    void TearDown() override {
        // The queues stop first, while the peer they send to still exists; the base fixture goes
        // last because the daemon and the directory with the socket belong to it.
        shutdown_machine_queues();
        orders.reset();
        ListeningDaemonFixture::TearDown();
    }
    // Text for failure messages: which of the daemon's queues and of the two machines hold the
    // step.
    std::string where(cmStep* step) { return show(holding(*daemon, step, {here, node2})); }
    // The flag is copied under the step's read lock and returned after the unlock, so the caller
    // holds nothing.
    bool held(cmStep* step) {
        step->lockRead();
        const bool on = (step->flags() & Step::FLAG_USER_HOLD) != 0;
        step->unlock();
        return on;
    }
    // Takes the read lock for each count, since eventually() polls this while the daemon may be
    // dropping records.
    int rejections(cmStep* step) {
        step->lockRead();
        const int n = step->rejectList.size();
        step->unlock();
        return n;
    }
    std::unique_ptr<PeerKit> orders;
};

// The hold flag travels only above version 201. A hold-and-vacate leaves
// the step idle on user hold and tells its schedd once; queries see IDLE
// after the first phase already.
TEST_F(JobReturnReportsTest, AVacateAtEachProtocolVersionGivesItsStateAndOrders) {
    // The first case sends the flag as 1 and still expects no hold: at version 201 the value must
    // have no effect. The third sends the same value at version 231 and expects the hold.
    const struct {
        const char* name;
        int version;
        int flag;
        bool holds;
    } cases[] = {
        {"version 201, flag left unread", 201, 1, false},
        {"version 231, plain", 231, 0, false},
        {"version 231, hold and vacate", 231, 1, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case files a step under a new number, because the step of the case before is still
        // idle or on hold in the daemon.
        cmStep* step = fileStep(++n, Step::STATE_RUNNING, kDispatch);
        const std::string id = step->id().data();
        schedd_kit->setProtocolVersion(c.version);
        EXPECT_EQ(reportTaken(JobVacatedCmd, {raw(id), raw(kDispatch), raw(c.flag)}), 1);
        EXPECT_EQ(shownState(step), Step::STATE_IDLE);
        // The report has not moved the real state yet. The checks on hold, queues and dispatch
        // time therefore have to come after cycle().
        EXPECT_EQ(realState(step), Step::STATE_RUNNING);
        cycle();
        EXPECT_EQ(held(step), c.holds) << where(step);
        EXPECT_TRUE(holding(*daemon, step, {here, node2}).count(c.holds ? "hold" : "class_wait")) << where(step);
        EXPECT_FALSE(holding(*daemon, step, {here, node2}).count("running@node2")) << where(step);
        EXPECT_EQ(step->dispatchTime(), 0);
        // An expected order may take up to 10000 ms, but the wait ends when it arrives. Where none
        // may come the whole wait is spent, so it is kept to 300.
        auto order = orders->waitFor(JobFlagsCmd, c.holds ? 10000 : 300);
        EXPECT_EQ(order != nullptr, c.holds);
    }
    schedd_kit->setProtocolVersion(231);
}

// The hold-and-vacate mark stays: a later plain vacate holds the step again.
TEST_F(JobReturnReportsTest, APlainVacateAfterAHoldAndVacateHoldsTheStepAgain) {
    cmStep* step = fileStep(1, Step::STATE_RUNNING, kDispatch);
    // The mark is set by hand and the report carries flag 0, so the hold can come only from the
    // mark.
    step->runningForWrite().hold_and_vacate = 1;
    EXPECT_EQ(reportTaken(JobVacatedCmd, {raw("node1.1.0"), raw(kDispatch), raw(0)}), 1);
    cycle();
    EXPECT_TRUE(held(step));
    EXPECT_NE(orders->waitFor(JobFlagsCmd, test_support::scaledMs(10000)), nullptr);
}

// An idle step is in none of the states that the log line names, so the report must leave it as it
// was.
TEST_F(JobReturnReportsTest, AVacateForAnIdleOrdinaryStepIsDroppedWithTheStateLineOnly) {
    cmStep* step = fileStep(1, Step::STATE_IDLE);
    EXPECT_EQ(reportDropped(JobVacatedCmd, {raw("node1.1.0"), raw(0), raw(0)},
                            "found neither pending, starting, running, vacate pending"),
              1);
    EXPECT_FALSE(logged("Also, scale-across step"));
    EXPECT_EQ(shownState(step), Step::STATE_IDLE);
}

// A rejection makes one record, on the reject queue and the step, which the
// reject-defer interval drops again.
TEST_F(JobReturnReportsTest, ARejectionIsRememberedUntilTheRejectDeferIntervalDropsIt) {
    // A short interval lets the record expire while the test waits. For the same reason no count
    // of 1 is checked on the way.
    daemon->rejectqueue.update_delay_time(1);
    cmStep* step = fileStep(1, Step::STATE_PENDING, kDispatch);
    EXPECT_EQ(reportTaken(JobRejectedCmd, {raw("node1.1.0"), raw(kDispatch), raw("node2")}), 1);
    EXPECT_EQ(shownState(step), Step::STATE_IDLE);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_IDLE);
    EXPECT_EQ(step->running().pending_reject_mach_name.length(), 0);
    EXPECT_TRUE(eventually([&] { return rejections(step) == 0; }));
    EXPECT_TRUE(loggedEventually("Removing rejected_step_mach from rejectqueue for Step node1.1.0 rejected by machine node2"));
}

// The step goes back to idle in all three cases; what differs is whether a record is made and
// which machine it names.
TEST_F(JobReturnReportsTest, WhichMachineARejectionIsRecordedAgainst) {
    const struct {
        const char* name;
        const char* machine;
        bool api;
        int records;
        const char* line;
    } cases[] = {
        {"the step's machine", "node2", false, 1, nullptr},
        {"a machine the step was not given", "nodeX", false, 1,
         "Cannot find cm_machine for rejecting machine nodeX in list of assigned machines for step"},
        {"the external scheduler", "node2", true, 0, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged in an earlier case could satisfy the check below.
        sink.clear();
        daemon->disable_internal_scheduler = c.api ? 1 : 0;
        cmStep* step = fileStep(++n, Step::STATE_PENDING, kDispatch);
        EXPECT_EQ(reportTaken(JobRejectedCmd, {raw(step->id().data()), raw(kDispatch), raw(c.machine)}), 1);
        cycle();
        EXPECT_EQ(realState(step), Step::STATE_IDLE);
        EXPECT_EQ(rejections(step), c.records);
        if (c.records) {
            // This holds for nodeX too: the record is made against node2, the machine the step was
            // given, and the log names the stranger.
            EXPECT_EQ(step->rejectList.first()->cm_machine, node2);
        }
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << sink.text();
        }
    }
    daemon->disable_internal_scheduler = 0;
}

// A second rejection by the same machine while the first one's record is
// in force is logged and skipped.
TEST_F(JobReturnReportsTest, ARepeatedRejectionByOneMachineIsSkipped) {
    cmStep* step = fileStep(1, Step::STATE_PENDING, kDispatch);
    EXPECT_EQ(reportTaken(JobRejectedCmd, {raw("node1.1.0"), raw(kDispatch), raw("node2")}), 1);
    cycle();
    ASSERT_EQ(rejections(step), 1);
    // dispatched again, and rejected again by the same machine
    daemon->lockQueues("test");
    // The queues are locked before the step and released after it. The step is taken off its queue
    // before its state changes and put back when the new dispatch is complete.
    step->lock();
    daemon->dequeue_step(step);
    step->state(Step::STATE_PENDING);
    step->firstNode()->addMachine(node2->name);
    step->first_run_mach = node2;
    step->num_nodes = 1;
    step->dispatchTime(kDispatch);
    daemon->enqueue_step(step);
    step->unlock();
    daemon->unlockQueues("test");
    EXPECT_EQ(reportTaken(JobRejectedCmd, {raw("node1.1.0"), raw(kDispatch), raw("node2")}), 1);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_IDLE);
    // The second report still returns the step to idle but adds no record. The reject-defer
    // interval is not shortened here, so the first record is meant to be still in force.
    EXPECT_EQ(rejections(step), 1);
    EXPECT_TRUE(logged("Job node1.1.0 for machine node2 already in reject queue; the second rejection is skipped."));
}

}  // namespace
