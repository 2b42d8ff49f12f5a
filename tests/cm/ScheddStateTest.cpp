#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "thread/Clock.h"
#include "fwork/ElementRecord.h"
#include "config/MachineQueue.h"
#include "config/CvMachine.h"
#include "job/Node.h"
#include "JobsFixture.h"
#include "PeerKit.h"
#include "inbound/ScheddInfoLocalTransaction.h"
#include "machines/cmMachine.h"
#include "support/Bounds.h"

namespace {

// node1's schedd is a peer kit on a Unix socket; the daemon's real schedd
// queue delivers the resynchronisation orders to it.
class ScheddStateTest : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        startWith("SCHEDULER_TYPE = HOLD_AND_DEFER\nmachine node1 {\n}\nmachine node2 {\n}\n");
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine("node1"));
        ASSERT_NE(schedd, nullptr);
    }
    void TearDown() override {
        shutdown_machine_queues();
        for (cmStep* step : steps) {
            string key = step->id();
            daemon->global_steppath.dequeue(&key);
            schedd->schedd_steppath.dequeue(step);
            step->lock();
            if (step->isQueued()) daemon->dequeue_step(step);
            // a step filed while its schedd was down waits in its class's
            // not-queued tree
            if (step->class_rec) step->class_rec->notqueuedtree.do_dequeue(step);
            step->unlock();
        }
        JobsFixture::TearDown();
        schedd->rel_ref(nullptr);
    }

    void scheddQueueTo(const std::string& path, int timeout_ms = 2000) {
        MachineQueue* q = machine_queue(schedd, MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string(path.c_str()));
        q->setRetryDelay(1);
        q->setTimeout(timeout_ms);
    }
    std::string socketPath(const char* name) { return dir + "/" + name; }

    // A schedd that answers every resynchronisation order: an empty job
    // list, the reservation exchange of its version, acknowledgements.
    void answerOrders(PeerKit& kit, bool full_reservation_sync) {
        kit.onCode(SendAllJobsCmd, PeerReply::withRecords({{peer_int(0)}}));
        kit.onCode(RemoteSendAllJobsCmd, PeerReply::withRecords({{peer_int(0)}}));
        kit.onCode(EnableNegotiatorQueue, PeerReply::acknowledge(1));
        kit.onCode(RemoteEnableNegotiatorQueue, PeerReply::acknowledge(1));
        // The kit cannot read the central manager's part of the full
        // reservation exchange; unanswered, the order is tried again after
        // the others.
        kit.onCode(SendAllReservationsCmd, full_reservation_sync ? PeerReply::none() : PeerReply::acknowledge(1));
    }
    void reset(int command) {
        daemon->lockQueues("test");
        lockMachineWrite(schedd->machine_lock(), "node1", "test", __LINE__);
        schedd->schedd_reset(command);
        unlockMachine(schedd->machine_lock(), "node1", "test", __LINE__);
        daemon->unlockQueues("test");
    }
    void down() {
        daemon->lockQueues("test");
        lockMachineWrite(schedd->machine_lock(), "node1", "test", __LINE__);
        schedd->schedd_down();
        unlockMachine(schedd->machine_lock(), "node1", "test", __LINE__);
        daemon->unlockQueues("test");
    }
    // Idle steps of node1 in their queues; `shape` changes the steps before
    // they are filed.
    cmJob* queuedJob(int number, int count, const std::function<void(cmJob*)>& shape = nullptr) {
        schedd->setFlag(cmMachine::SCHEDD_UP, true);
        cmJob* job = newJob(number, count, false);
        if (shape) shape(job);
        for (int i = 0; i < count; ++i) {
            stepOf(job, i)->get_ref(nullptr);
            steps.push_back(stepOf(job, i));
        }
        Vector<cmJob*> list(0, 5);
        list.insert(job);
        daemon->lockQueues("test");
        daemon->process_received_steps(&list);
        daemon->unlockQueues("test");
        return job;
    }
    // The schedd's copy of `count` steps of job `number`, from step number
    // `first` on, sent back.
    static PeerElement scheddCopy(int number, int count, int first = 0) {
        auto* job = new cmJob;
        string id;
        id.sprintf("node1.%d", number);
        job->id(id);
        job->number(number);
        job->scheddHost("node1");
        job->credential().uname("ann");
        for (int i = 0; i < count; ++i) {
            auto* step = new cmStep;
            step->stepVars().group = "grp";
            step->stepVars().jobClass = "batch";
            step->addNode(new Node);
            job->addStep(step);
            if (i == 0 && first > 0) {
                step->number(first);
                string step_id;
                step_id.sprintf("%s.%d", id.data(), first);
                step->id(step_id);
            }
        }
        return peer_element(job);
    }
    // Read under the machine lock: the delivery threads change the flags
    // under it.
    bool flagged(unsigned int flag) {
        lockMachineRead(schedd->machine_lock(), "node1", "test", __LINE__);
        const bool on = schedd->flagIsSet(flag);
        unlockMachine(schedd->machine_lock(), "node1", "test", __LINE__);
        return on;
    }
    static Step::state_code stateOf(cmStep* step) {
        step->lockRead();
        const Step::state_code s = step->state();
        step->unlock();
        return s;
    }
    bool loggedEventually(const char* text) {
        return eventually([&] { return sink.contains(text); });
    }
    // node1's schedd record, with `state` unless it is negative (a record
    // without one), through the local schedd-information transaction; its
    // status.
    int sendRecord(int state) {
        CvMachine m;
        m.init("node1");
        if (state >= 0) m.insert(CV_VarMachineScheddState, Element::allocate_int(state));
        const std::vector<unsigned char> bytes = element_record(m);
        auto* copy = static_cast<char*>(std::malloc(bytes.size()));
        std::memcpy(copy, bytes.data(), bytes.size());
        ScheddInfoLocalTransaction local(schedd, datum{copy, static_cast<int>(bytes.size())});
        local.do_command();
        return local.getStatus();
    }
    int scheddState() {
        lockMachineRead(schedd->machine_lock(), "node1", "test", __LINE__);
        const int state = schedd->schedd_state;
        unlockMachine(schedd->machine_lock(), "node1", "test", __LINE__);
        return state;
    }
    static std::vector<unsigned> codesOf(const PeerKit& kit) {
        std::vector<unsigned> codes;
        for (const auto& t : kit.received()) codes.push_back(t->route & 0xffffffu);
        return codes;
    }

    cmMachine* schedd = nullptr;
};

// The orders a schedd gets when it comes up depend on its version and on
// the kind of reset.
TEST_F(ScheddStateTest, AScheddThatComesUpGetsTheOrdersOfItsVersion) {
    const struct {
        int version;
        int command;
        std::vector<unsigned> codes;
    } cases[] = {
        {140, ScheddResetCmd, {SendAllReservationsCmd, SendAllJobsCmd, EnableNegotiatorQueue}},
        {133, ScheddResetCmd, {SendAllReservationsCmd, SendAllJobsCmd, EnableNegotiatorQueue}},
        {132, ScheddResetCmd, {SendAllJobsCmd, EnableNegotiatorQueue, SendAllReservationsCmd}},
        {100, ScheddResetCmd, {SendAllJobsCmd, EnableNegotiatorQueue, SendAllReservationsCmd}},
        {90, ScheddResetCmd, {SendAllJobsCmd, EnableNegotiatorQueue, SendAllReservationsCmd}},
        {80, ScheddResetCmd, {SendAllJobsCmd, EnableNegotiatorQueue}},
        {80, RemoteScheddResetCmd, {RemoteSendAllJobsCmd, RemoteEnableNegotiatorQueue}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.command));
        // versions are only ever lowered: the cases go down
        schedd->setLastKnownVersion(c.version);
        ASSERT_EQ(schedd->getLastKnownVersion(), c.version);
        PeerKit kit(CV_XactSchedd);
        const std::string path = socketPath(("schedd" + std::to_string(n++)).c_str());
        ASSERT_EQ(kit.listenUnix(path), 0);
        answerOrders(kit, c.version >= 133);
        scheddQueueTo(path, 300);
        sink.clear();
        reset(c.command);
        ASSERT_NE(kit.waitFor(c.codes.back(), 10000), nullptr);
        EXPECT_TRUE(loggedEventually("Schedd on machine node1 is up")) << n;
        std::vector<unsigned> codes = codesOf(kit);
        codes.resize(std::min(codes.size(), c.codes.size()));
        EXPECT_EQ(codes, c.codes);
        for (const auto& t : kit.received()) {
            const bool carries_cluster_name = t->code == RemoteSendAllJobsCmd;
            EXPECT_EQ(t->payload.bytes.empty(), !carries_cluster_name) << t->code;
            // The reservation-data order is one of the schedd orders with
            // version 3 and daemon 2 in the route word.
            if (t->code == SendAllReservationsCmd) {
                EXPECT_EQ(t->route >> 24, 0x32u);
            }
        }
        if (c.version < 90) {
            EXPECT_TRUE(logged("SendAllReservations will not be sent to backlevel Schedd on node1."));
        }
        ASSERT_TRUE(eventually([&] { return !flagged(cmMachine::SENDALL_ACTIVE); }));
        shutdown_machine_queues();
        schedd->setFlag(cmMachine::SCHEDD_UP, false);
    }
}

// A staging job whose inbound step the schedd no longer knows: the resend's
// answer leaves it out, so it is terminated, and the application step that
// waited for its input is removed (its schedd gets the order); the outbound
// step waits for the application's own end.
TEST_F(ScheddStateTest, AStagingJobsInboundStepLeftOutOfTheResendTakesItsApplicationStepAlong) {
    schedd->setLastKnownVersion(140);
    PeerKit kit(CV_XactSchedd);
    ASSERT_EQ(kit.listenUnix(socketPath("schedd")), 0);
    answerOrders(kit, true);
    kit.onCode(SendAllJobsCmd, PeerReply::withRecords({{scheddCopy(7, 2, 1), peer_int(0)}}));
    kit.onCode(JobTerminateCmd, PeerReply::acknowledge(1));
    scheddQueueTo(socketPath("schedd"));
    cmJob* job = queuedJob(7, 3, [](cmJob* j) {
        stepOf(j, 0)->stepVars().setFlag(STEPVARS_FLAG_STAGE_IN_STEP, true);
        for (int i = 1; i < 3; ++i) {
            StepVars& vars = stepOf(j, i)->stepVars();
            vars.setFlag(STEPVARS_FLAG_DSTG_DEPENDENT, true);
            vars.setDstgDependency(stepOf(j, i - 1)->id());
        }
        stepOf(j, 2)->stepVars().setFlag(STEPVARS_FLAG_STAGE_OUT_STEP, true);
    });
    ASSERT_EQ(stateOf(stepOf(job, 1)), Step::STATE_IDLE);
    ASSERT_EQ(stateOf(stepOf(job, 2)), Step::STATE_NOTQUEUED);
    reset(ScheddResetCmd);
    ASSERT_NE(kit.waitFor(EnableNegotiatorQueue, test_support::scaledMs(10000)), nullptr);
    ASSERT_TRUE(eventually([&] { return !flagged(cmMachine::SENDALL_ACTIVE); }));
    EXPECT_EQ(stateOf(stepOf(job, 0)), Step::STATE_TERMINATED);
    EXPECT_EQ(stateOf(stepOf(job, 1)), Step::STATE_REMOVE_PENDING);
    EXPECT_NE(kit.waitFor(JobTerminateCmd, test_support::scaledMs(10000)), nullptr);
    EXPECT_EQ(stateOf(stepOf(job, 2)), Step::STATE_NOTQUEUED);
}

// A step of the schedd that the answer to the resend left out is
// terminated, its previous state kept.
TEST_F(ScheddStateTest, ASendAllAnswerTerminatesTheStepsItDidNotConfirm) {
    schedd->setLastKnownVersion(140);
    PeerKit kit(CV_XactSchedd);
    ASSERT_EQ(kit.listenUnix(socketPath("schedd")), 0);
    answerOrders(kit, true);
    kit.onCode(SendAllJobsCmd, PeerReply::withRecords({{scheddCopy(7, 2), peer_int(0)}}));
    // the orders the new steps cause go to the kit too
    scheddQueueTo(socketPath("schedd"));
    queuedJob(7, 3);
    reset(ScheddResetCmd);
    ASSERT_NE(kit.waitFor(EnableNegotiatorQueue, test_support::scaledMs(10000)), nullptr);
    ASSERT_TRUE(eventually([&] { return !flagged(cmMachine::SENDALL_ACTIVE); }));
    cmStep* left_out = stepOf(jobs[0], 2);
    EXPECT_EQ(stateOf(left_out), Step::STATE_TERMINATED);
    left_out->lockRead();
    EXPECT_EQ(left_out->lastState(), Step::STATE_IDLE);
    left_out->unlock();
    for (int i = 0; i < 2; ++i) {
        cmStep* kept = stepOf(jobs[0], i);
        EXPECT_EQ(stateOf(kept), Step::STATE_IDLE);
        kept->lockRead();
        EXPECT_EQ(kept->cm_step_flags & cmStep::VERIFY_MARK, 0u);
        kept->unlock();
    }
}

// A job in the answer to the resend that the daemon did not know enters
// the queues.
TEST_F(ScheddStateTest, ASendAllAnswerEntersAJobTheDaemonDidNotKnow) {
    schedd->setLastKnownVersion(140);
    PeerKit kit(CV_XactSchedd);
    ASSERT_EQ(kit.listenUnix(socketPath("schedd")), 0);
    answerOrders(kit, true);
    kit.onCode(SendAllJobsCmd, PeerReply::withRecords({{scheddCopy(8, 1), peer_int(0)}}));
    scheddQueueTo(socketPath("schedd"));
    schedd->setFlag(cmMachine::SCHEDD_UP, true);
    reset(ScheddResetCmd);
    ASSERT_NE(kit.waitFor(EnableNegotiatorQueue, test_support::scaledMs(10000)), nullptr);
    ASSERT_TRUE(eventually([&] { return !flagged(cmMachine::SENDALL_ACTIVE); }));
    string id = "node1.8.0";
    cmStep* arrived = daemon->global_steppath.find_r(&id);
    ASSERT_NE(arrived, nullptr);
    EXPECT_EQ(stateOf(arrived), Step::STATE_IDLE);
    steps.push_back(arrived);   // the look-up's reference
    string job_id = "node1.8";
    jobs.push_back(daemon->jobpath.find_r(&job_id));   // let go as the test's own
}

// A schedd that goes down while its jobs are being asked for is not asked
// again.
TEST_F(ScheddStateTest, AScheddThatGoesDownDuringTheResendIsNotAskedAgain) {
    schedd->setLastKnownVersion(100);
    PeerKit kit(CV_XactSchedd);
    ASSERT_EQ(kit.listenUnix(socketPath("schedd")), 0);
    kit.onCode(EnableNegotiatorQueue, PeerReply::acknowledge(1));
    kit.onCode(SendAllReservationsCmd, PeerReply::acknowledge(1));
    // the request is taken and never answered
    scheddQueueTo(socketPath("schedd"), 300);
    reset(ScheddResetCmd);
    ASSERT_NE(kit.waitFor(SendAllJobsCmd, test_support::scaledMs(10000)), nullptr);
    down();
    EXPECT_TRUE(loggedEventually("Not continuing SendAllJobs because schedd on node1 went down."));
    ASSERT_NE(kit.waitFor(SendAllReservationsCmd, test_support::scaledMs(10000)), nullptr);
    EXPECT_FALSE(logged("Resending SendAllJobs to node1"));
    EXPECT_FALSE(flagged(cmMachine::SENDALL_ACTIVE));
    int asked = 0;
    for (unsigned code : codesOf(kit)) asked += code == SendAllJobsCmd;
    EXPECT_EQ(asked, 1);
}

// Down, a schedd's waiting steps leave the queues and every step is
// marked; back, a resent step is queued again.
TEST_F(ScheddStateTest, AScheddDownMarksItsStepsAndItsWaitingStepsWaitUntilItIsBack) {
    cmJob* job = queuedJob(9, 2);
    cmStep* waiting = stepOf(job, 0);
    cmStep* running = stepOf(job, 1);
    daemon->lockQueues("test");
    running->lock();
    daemon->dequeue_step(running);
    UiLink<Node>* link = nullptr;
    auto* node2 = dynamic_cast<cmMachine*>(Machine::get_machine("node2"));
    running->cmGetFirstNode(link)->addMachine(node2->name);
    running->first_run_mach = node2;
    running->num_nodes = 1;
    running->insertState(Step::STATE_RUNNING);
    daemon->enqueue_step(running);
    running->unlock();
    daemon->unlockQueues("test");

    down();
    EXPECT_TRUE(logged("Schedd on machine node1 is down"));
    EXPECT_FALSE(flagged(cmMachine::SCHEDD_UP));
    EXPECT_EQ(schedd->schedd_state, cmMachine::SCHEDD_STATE_DOWN);
    EXPECT_NE(waiting->flags() & Step::FLAG_SCHEDD_DOWN, 0u);
    EXPECT_NE(running->flags() & Step::FLAG_SCHEDD_DOWN, 0u);
    EXPECT_EQ(waiting->state(), Step::STATE_NOTQUEUED);
    EXPECT_TRUE(logged("Moving step node1.9.0 because schedd is down."));
    EXPECT_EQ(running->state(), Step::STATE_RUNNING);
    EXPECT_TRUE(logged("Schedd is down for step node1.9.1, but no need to requeue step."));

    daemon->lockQueues("test");
    PeerElement copy = scheddCopy(9, 1);
    daemon->update_step_queue(waiting, static_cast<cmStep*>(stepOf(static_cast<cmJob*>(copy.get()), 0)));
    daemon->unlockQueues("test");
    EXPECT_EQ(waiting->flags() & Step::FLAG_SCHEDD_DOWN, 0u);
    EXPECT_EQ(waiting->state(), Step::STATE_IDLE);
    EXPECT_TRUE(waiting->isQueued());
    node2->rel_ref(nullptr);
}

// A schedd silent past the machine update interval is marked down.
TEST_F(ScheddStateTest, AScheddSilentPastTheUpdateIntervalIsMarkedDown) {
    cmJob* job = queuedJob(10, 1);
    schedd->set_connected(1);
    schedd->time_stamp = static_cast<int>(Clock::current()->now().tv_sec) - 1000;
    daemon->monitor_machines(300);
    EXPECT_FALSE(flagged(cmMachine::SCHEDD_UP));
    EXPECT_NE(stepOf(job, 0)->flags() & Step::FLAG_SCHEDD_DOWN, 0u);
}

// A schedd's record brings it up when it names the sending machine; a
// record of another machine, or one that cannot be read, changes nothing.
TEST_F(ScheddStateTest, AScheddRecordMarksItsOwnScheddUp) {
    const struct {
        const char* name;
        const char* machine;   // null: bytes that are no record
        bool up;
        const char* log;
    } cases[] = {
        {"another machine", "node2", false, "SCHEDD update for \"node1\" refused: the record names machine node2."},
        {"unreadable", nullptr, false, "Cannot receive machine from schedd"},
        {"its own", "node1", true, "Schedd on machine node1 is up"},
    };
    schedd->setLastKnownVersion(80);
    PeerKit kit(CV_XactSchedd);
    ASSERT_EQ(kit.listenUnix(socketPath("schedd")), 0);
    answerOrders(kit, false);
    scheddQueueTo(socketPath("schedd"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = {0, 0, 0, 99, 1, 2, 3};
        if (c.machine) {
            CvMachine m;
            m.init(c.machine);
            bytes = element_record(m);
        }
        auto* copy = static_cast<char*>(std::malloc(bytes.size()));
        std::memcpy(copy, bytes.data(), bytes.size());
        ScheddInfoLocalTransaction local(schedd, datum{copy, static_cast<int>(bytes.size())});
        local.do_command();
        EXPECT_EQ(local.getStatus() != 0, c.up);
        EXPECT_EQ(flagged(cmMachine::SCHEDD_UP), c.up);
        EXPECT_EQ(flagged(cmMachine::CONNECTED), c.up);
        EXPECT_TRUE(logged(c.log));
    }
    EXPECT_NE(kit.waitFor(EnableNegotiatorQueue, test_support::scaledMs(10000)), nullptr);
}

// A drained schedd stays up: its record's state is kept for the status
// listings (1 drained, 2 draining) and its waiting steps stay queued; a
// first record that says drained brings the schedd up like any other. Any
// other state, or none, is an available schedd.
TEST_F(ScheddStateTest, ADrainedScheddStaysUpWithTheStateItReports) {
    schedd->setLastKnownVersion(80);
    PeerKit kit(CV_XactSchedd);
    ASSERT_EQ(kit.listenUnix(socketPath("schedd")), 0);
    answerOrders(kit, false);
    scheddQueueTo(socketPath("schedd"));
    ASSERT_NE(sendRecord(cmMachine::SCHEDD_STATE_DRAINED), 0);
    EXPECT_TRUE(logged("Schedd on machine node1 is up"));
    EXPECT_TRUE(flagged(cmMachine::SCHEDD_UP));
    EXPECT_EQ(scheddState(), cmMachine::SCHEDD_STATE_DRAINED);
    ASSERT_NE(kit.waitFor(EnableNegotiatorQueue, test_support::scaledMs(10000)), nullptr);

    cmJob* job = queuedJob(11, 1);
    cmStep* waiting = stepOf(job, 0);
    const struct {
        const char* name;
        int reported;  // negative: the record carries no state
        int kept;
    } cases[] = {
        {"draining", cmMachine::SCHEDD_STATE_DRAINING, cmMachine::SCHEDD_STATE_DRAINING},
        {"resumed", 0, 0},
        {"drained again", cmMachine::SCHEDD_STATE_DRAINED, cmMachine::SCHEDD_STATE_DRAINED},
        {"no state", -1, 0},
        {"down is no state a reporting schedd has", cmMachine::SCHEDD_STATE_DOWN, 0},
        {"unknown", 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(sendRecord(c.reported), 0);
        EXPECT_TRUE(flagged(cmMachine::SCHEDD_UP));
        EXPECT_TRUE(flagged(cmMachine::CONNECTED));
        EXPECT_EQ(scheddState(), c.kept);
        waiting->lockRead();
        EXPECT_EQ(waiting->flags() & Step::FLAG_SCHEDD_DOWN, 0u);
        EXPECT_TRUE(waiting->isQueued());
        EXPECT_EQ(waiting->state(), Step::STATE_IDLE);
        waiting->unlock();
    }
    EXPECT_FALSE(logged("Schedd on machine node1 is down"));
}

}  // namespace
