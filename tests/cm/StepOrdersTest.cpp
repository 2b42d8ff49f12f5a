/*
 * Sends the daemon's orders about steps through its real machine queues to peer kits on Unix
 * sockets, and checks the payloads received, the step's state and the log. A test typically points
 * a queue at a socket path, files a step with pendingStep, queues an order and waits for the peer
 * to receive it. Delivery runs on other threads, so outcomes are polled up to a deadline and
 * contested state is read under the step lock. Limit reports go the other way and are run directly
 * on the test's thread. The queues must be shut down before the steps are unfiled.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "outbound/JobStartCommand.h"
#include "PeerKit.h"
#include "RecordsFixture.h"
#include "inbound/StepLimitInboundTransaction.h"
#include "outbound/StepLimitOutboundTransaction.h"
#include "outbound/StepOrders.h"
#include "machines/cmMachine.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "job/CvMoveJobParms.h"
#include "job/Node.h"
#include "support/Bounds.h"
#include "support/PlainXdr.h"

namespace {

using XdrReader = plain_xdr::Reader;

// The schedd on node1 (and a second one on node2) are peer kits on Unix
// sockets; the daemon's real schedd queues deliver to them.
class StepOrdersTest : public RecordsFixture {
protected:
    void SetUp() override {
        RecordsFixture::SetUp();
        // The configuration has to be written before init_params, which loads it; the assertion
        // after that stops the set-up if the load failed.
        writeConfig("machine node1 {\n}\nmachine node2 {\n}\n", "D_CM D_SCHED D_MULTICLUSTER");
        daemon->init_params();
        ASSERT_TRUE(CvConfig::configuration_loaded());
        user = cm::do_get_user("ann");
        group = cm::do_get_group("grp");
        cls = daemon->classpath.do_get(const_cast<char*>("batch"));
        uclass = user->get_uclass(cls);
        gclass = group->get_gclass(cls);
        // The order fixes the indexes used throughout: machines[0] is node1, the schedd of the
        // steps, and machines[1] is node2, where they are placed. TearDown gives back one
        // reference for each entry.
        for (const char* name : {"node1", "node2"}) {
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            ASSERT_NE(m, nullptr);
            // With the schedd marked down, an undeliverable start order would be given up at once
            // instead of being retried.
            m->setFlag(cmMachine::SCHEDD_UP, true);
            machines.push_back(m);
        }
    }
    void TearDown() override {
        // The queues stop first, so no delivery thread is still working on a step while it is
        // taken out of the paths and queues below.
        shutdown_machine_queues();
        for (cmStep* step : steps) {
            string key = step->id();
            daemon->global_steppath.dequeue(&key);
            machines[0]->schedd_steppath.dequeue(step);
            // Whether the step is queued is tested and acted on under one hold of the step lock,
            // so the answer cannot change in between.
            step->lock();
            if (step->isQueued()) daemon->dequeue_step(step);
            step->unlock();
            cm::dequeue_completed(step);   // the completed queue outlives the daemon object
        }
        RecordsFixture::TearDown();
        // The machine references go last, after the base fixture has let go of what it holds.
        for (cmMachine* m : machines) m->rel_ref(nullptr);
    }

    // The schedd queue of machine i delivers to `path`, retrying at once.
    MachineQueue* scheddQueue(int i, const std::string& path, int timeout_ms = 2000) {
        MachineQueue* q = machine_queue(machines[static_cast<size_t>(i)], MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string(path.c_str()));
        q->setRetryDelay(1);
        // This bounds the wait for an answer. Tests whose peer stays silent pass a shorter time,
        // so that the delivery fails soon.
        q->setTimeout(timeout_ms);
        return q;
    }
    std::string socketPath(const char* name) { return dir + "/" + name; }

    // A placed step of node1's schedd, PENDING in its queues.
    cmStep* pendingStep(const char* id) {
        // Built as IDLE and moved to PENDING further down, which is why a later termination logs
        // Idle as the old state and Pending as the current one.
        cmStep* step = newStep(id, Step::STATE_IDLE);
        step->cm_machine = machines[0];
        step->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        machines[0]->schedd_steppath.enqueue(step);
        // placed on node2
        auto* node = new Node;
        node->addMachine(machines[1]->name);
        step->addNode(node);
        // The limit report test depends on this: only reports from node2, the first run machine,
        // are accepted for the step.
        step->first_run_mach = machines[1];
        step->num_nodes = 1;
        // The Queues lock is taken before the step lock, here and wherever this file holds both.
        // Taking them in the other order could deadlock against a thread that follows this one.
        daemon->lockQueues("test");
        daemon->add_to_user(step);
        step->lock();
        // The state is set before enqueue_step, so that the step is filed as a pending one.
        step->state(Step::STATE_PENDING);
        daemon->enqueue_step(step);
        step->unlock();
        daemon->unlockQueues("test");
        return step;
    }
    void start(cmStep* step, AllCommands code = JobStartCmd) {
        // queueSchedd answers 1 when it has taken the order, and the order is not deleted here. A
        // failing assertion leaves only this helper, and the calling test goes on.
        ASSERT_EQ(step->cm_machine->queueSchedd(new JobStartCommand(code, step)), 1);
    }
    // Polls once a millisecond for at most 30 seconds. The condition is tested before the clock,
    // so one that already holds returns without sleeping. The steady clock keeps the limit
    // independent of changes to the system time.
    static bool eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Read under the step lock: the delivery threads change the step under
    // it, and a reader that saw the change sees what came with it.
    static Step::state_code stateOf(cmStep* step) {
        step->lockRead();
        const Step::state_code s = step->state();
        step->unlock();
        return s;
    }
    bool stateBecomes(cmStep* step, Step::state_code s) {
        return eventually([&] { return stateOf(step) == s; });
    }
    // The messages come from the delivery threads, so a single look right after queueing could be
    // too early.
    bool loggedEventually(const char* text) {
        return eventually([&] { return sink.contains(text); });
    }

    std::vector<cmMachine*> machines;
};

TEST_F(StepOrdersTest, AStartOrderAnsweredOneCarriesTheStepUnderItsRouteWordAndMakesItStarting) {
    PeerKit schedd(CV_XactSchedd);
    ASSERT_EQ(schedd.listenUnix(socketPath("schedd1")), 0);
    // An answer of 1 accepts the order; the failure test below uses 0 as a refusal.
    schedd.onCode(JobStartCmd, PeerReply::acknowledge(1));
    scheddQueue(0, socketPath("schedd1"));
    cmStep* step = pendingStep("node1.1.0");
    start(step);

    auto order = schedd.waitFor(JobStartCmd, test_support::scaledMs(10000));
    ASSERT_NE(order, nullptr);
    // The route word holds the transaction code in its low 24 bits, the daemon in the next four
    // and the version in the top four. Version 3 and daemon 2 therefore give a top byte of 0x32.
    EXPECT_EQ(order->route & 0xffffffu, static_cast<unsigned>(JobStartCmd));
    EXPECT_EQ(order->route >> 28, 3u);
    EXPECT_EQ((order->route >> 24) & 0xfu, 2u);
    XdrReader reader(order->payload.bytes);
    std::string id;
    ASSERT_TRUE(reader.text(id));
    EXPECT_EQ(id, "node1.1.0");
    // The rest is the step record, routed for the start order's route word.
    std::vector<char> record = reader.rest();
    ASSERT_FALSE(record.empty());
    // The decoder reads XDR records, so the bytes cut out of the payload need a record mark of
    // their own: four bytes, high byte first, with the top bit marking the last fragment and the
    // rest giving the length. A record of 300 bytes gets 0x8000012C, written as 80 00 01 2C.
    std::vector<char> framed(4);
    const unsigned mark = 0x80000000u | static_cast<unsigned>(record.size());
    for (int i = 0; i < 4; ++i) framed[static_cast<size_t>(i)] = static_cast<char>(mark >> (24 - 8 * i));
    framed.insert(framed.end(), record.begin(), record.end());
    CvStream in(framed.data(), framed.size());
    // This is the same word as the one checked above. Decoding has to run under the word the
    // record was encoded for, since the word governs which fields are routed.
    in.set_route_flag(0x32000000u | JobStartCmd);
    // Starts as null because route_decode creates the object; discard_new_element disposes of it
    // afterwards.
    Element* decoded = nullptr;
    ASSERT_EQ(Element::route_decode(in, decoded), 1);
    auto* as_step = dynamic_cast<Step*>(decoded);
    ASSERT_NE(as_step, nullptr);
    EXPECT_STREQ(as_step->id().data(), "node1.1.0");
    discard_new_element(decoded);

    // The peer has the order before the daemon has handled the answer, so the state change has to
    // be waited for.
    EXPECT_TRUE(stateBecomes(step, Step::STATE_STARTING));
}

// Every way a start order fails ends the same: the step back to IDLE,
// requeued, its dispatch time cleared.
TEST_F(StepOrdersTest, AStartOrderThatFailsIsGivenUpAndTheStepGoesBackToIdle) {
    // Without a listener each connection fails. A schedd marked down then ends the start at once,
    // one marked up gets six attempts. The distributed row is marked down too but still gets its
    // six attempts, so the distribute flag outranks the down mark.
    const struct {
        const char* name;
        bool listening;
        bool schedd_up;
        bool distributed;
        const char* log;
        int deliveries;   // the schedd received this many orders
    } cases[] = {
        {"refused with 0", true, true, false, "refused by the schedd on node1; the start is given up", 1},
        {"schedd down", false, false, false, "because schedd is down.  Job Start will not be retried.", 0},
        {"connection closed while up", false, true, false, "for step s.2.0, 6 times, Giving up.", 0},
        {"distributed", false, false, true, "for step s.3.0, 6 times, Giving up.", 0},
    };
    // Row numbers go into the step ids, and two expected log texts name s.2.0 and s.3.0. Moving a
    // row means changing its text as well.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerKit schedd(CV_XactSchedd);
        // Each row has its own path, so a row without a listener cannot reach the socket of an
        // earlier one.
        const std::string path = socketPath(("s" + std::to_string(n)).c_str());
        if (c.listening) {
            ASSERT_EQ(schedd.listenUnix(path), 0);
            schedd.onCode(JobStartCmd, PeerReply::acknowledge(0));
        }
        scheddQueue(0, path);
        machines[0]->setFlag(cmMachine::SCHEDD_UP, c.schedd_up);
        const std::string id = "s." + std::to_string(n++) + ".0";
        cmStep* step = pendingStep(id.c_str());
        // A time other than zero is set first, so that the later check for 0 proves it was
        // cleared.
        step->dispatched(1700000000);
        // The flag must be on the step before the order is queued, as delivery may begin at once.
        if (c.distributed) step->stepVars().setFlag(STEPVARS_FLAG_DISTRIBUTE, true);
        start(step);
        ASSERT_TRUE(loggedEventually(c.log)) << sink.text();
        EXPECT_TRUE(stateBecomes(step, Step::STATE_IDLE));
        EXPECT_TRUE(eventually([&] { return sink.contains("requests NEGOTIATOR CYCLE"); }));
        EXPECT_TRUE(step->isQueued());
        EXPECT_EQ(step->dispatchTime(), 0);
        // Only start orders are counted, because the peer records whatever else reaches it as
        // well.
        int starts = 0;
        for (const auto& t : schedd.received()) starts += t->code == JobStartCmd ? 1 : 0;
        EXPECT_EQ(starts, c.deliveries);
        if (c.distributed) {
            // Six attempts are the first one and five retries, so the count ends at 5.
            EXPECT_TRUE(sink.contains("Retry count = 5."));
            EXPECT_FALSE(sink.contains("Retry count = 6."));
        }
        // The order lets go of the step after the state has changed, so this is waited for
        // separately.
        EXPECT_TRUE(eventually([&] { return step->activeTransActionCount() == 0; }));
        // Stops the delivery threads before the row's peer kit goes out of scope. The next row
        // configures the queue again through scheddQueue.
        shutdown_machine_queues();
    }
}

// The flags order carries the hold times from peer version 160, and the
// system-hold start from 161.
TEST_F(StepOrdersTest, TheFlagsOrderCarriesWhatThePeersVersionReads) {
    // The rows sit on the version limits: 161 still carries all three times, 160 drops the
    // system-hold start, and 159 carries none.
    const struct {
        int version;
        size_t ints_after_flags;
    } cases[] = {{231, 3}, {161, 3}, {160, 2}, {159, 0}};   // a machine's known version only goes down
    PeerKit schedd(CV_XactSchedd);
    ASSERT_EQ(schedd.listenUnix(socketPath("flags")), 0);
    schedd.onCode(JobFlagsCmd, PeerReply::acknowledge(1));
    scheddQueue(0, socketPath("flags"));
    cmStep* step = pendingStep("f.1.0");
    step->flags(Step::FLAG_USER_HOLD | Step::FLAG_USER_MAXQUEUED | Step::FLAG_SCHEDD_DOWN);
    step->userHoldTime(40);
    step->preemptionAndHoldForWrite().user_hold_start = 1700000100;
    step->preemptionAndHoldForWrite().system_hold_start = 1700000200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Set before the order is queued, so that the payload is encoded for this version.
        machines[0]->setLastKnownVersion(c.version);
        ASSERT_EQ(machines[0]->queueSchedd(new JobFlagsCommand(step)), 1);
        auto order = schedd.waitFor(JobFlagsCmd, test_support::scaledMs(10000));
        ASSERT_NE(order, nullptr);
        XdrReader r(order->payload.bytes);
        std::string id;
        int flags = 0;
        ASSERT_TRUE(r.text(id));
        ASSERT_TRUE(r.integer(flags));
        EXPECT_EQ(id, "f.1.0");
        EXPECT_EQ(flags, static_cast<int>(Step::FLAG_USER_HOLD));   // the limit and schedd-down flags stay here
        // Reads integers until the payload ends, so a surplus field fails the size check just as a
        // missing one does.
        std::vector<int> times;
        int v = 0;
        while (r.integer(v)) times.push_back(v);
        ASSERT_EQ(times.size(), c.ints_after_flags);
        // The times come in a fixed order and older versions cut the end off: version 160 is
        // compared with 40 and 1700000100 only.
        const int expected[] = {40, 1700000100, 1700000200};
        for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], expected[i]);
    }
}

// Each order's payload in stream order.
TEST_F(StepOrdersTest, EachStepOrderReachesTheScheddWithItsPayload) {
    PeerKit schedd(CV_XactSchedd);
    ASSERT_EQ(schedd.listenUnix(socketPath("orders")), 0);
    for (AllCommands code : {JobPrioCmd, JobTerminateCmd, JobNotRunCmd, JobPreemptCmd, JobResumeCmd, JobBindCmd,
                             MoveJobCmd})
        schedd.onCode(code, PeerReply::acknowledge(1));
    scheddQueue(0, socketPath("orders"));
    cmStep* step = pendingStep("o.1.0");
    // These values differ from each other and must be set before the orders are built, so each
    // field in a payload can be traced to its source.
    step->prio(77);
    step->eligible(1700000300);
    step->setMessages("not today");

    auto* preempt = new PreemptJobOutboundTransaction;
    preempt->preempt_stepid = "o.1.0";
    preempt->preempting_step_stepid = "o.2.0";
    preempt->adapter_preemptable = 1;
    auto* resume = new ResumeJobOutboundTransaction;
    resume->resume_stepid = "o.1.0";
    auto* bind = new JobBindOutboundTransaction;
    bind->stepid = "o.1.0";
    bind->reservation_id = "r.1";
    bind->method = 4;
    // With no steps listed, this move carries only the job id and the cluster name and has no step
    // to change.
    std::vector<cmStep*> none;
    auto* parms = new CvMoveJobParms;
    parms->job_id = "o.1";
    parms->cluster_name = "node2";

    // The bind, move and preempt orders carry version 3 and daemon 2 in
    // their route word, as the start order does; the others what the
    // library gives.
    const unsigned int library = make_route_flag(0, static_cast<unsigned int>(CV_XactCM), 0) >> 24;
    // The orders are created together with the table and queued one at a time below. The expected
    // texts and integers stand in payload order, texts first; the user hold termination, for
    // example, reads as o.1.0, ann and then 2.
    const struct {
        OutboundTransAction* order;
        AllCommands code;
        std::vector<std::string> texts;
        std::vector<int> ints;   // after the texts
        unsigned int route_top;  // version and daemon
    } cases[] = {
        {new JobPrioCommand(step), JobPrioCmd, {"o.1.0"}, {77}, library},
        {new JobTerminateCommand(step, string("ann"), TERMINATE_BY_USER_HOLD), JobTerminateCmd, {"o.1.0", "ann"}, {2},
         library},
        {new JobEligibleCommand(step), JobEligibleCmd, {"o.1.0"}, {1700000300}, library},
        {new JobNotRunCommand(step), JobNotRunCmd, {"o.1.0", "not today"}, {}, library},
        {preempt, JobPreemptCmd, {"o.1.0", "o.2.0"}, {1}, 0x32},
        {resume, JobResumeCmd, {"o.1.0"}, {}, library},
        {bind, JobBindCmd, {"o.1.0", "r.1"}, {4}, 0x32},
        {new MoveJobOutboundTransaction(parms, machines[0], none), MoveJobCmd, {"o.1", "node2"}, {}, 0x32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(transaction_name(c.code));
        ASSERT_EQ(machines[0]->queueSchedd(c.order), 1);
        // Each order is received before the next is queued, so a failure belongs to the row named
        // in the trace.
        auto got = schedd.waitFor(c.code, 10000);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->route >> 24, c.route_top);
        XdrReader r(got->payload.bytes);
        for (const std::string& t : c.texts) {
            std::string s;
            ASSERT_TRUE(r.text(s));
            EXPECT_EQ(s, t);
        }
        for (int i : c.ints) {
            int v = 0;
            ASSERT_TRUE(r.integer(v));
            EXPECT_EQ(v, i);
        }
        // Nothing may be left over, so a field added to an order fails here until its row lists
        // it.
        EXPECT_EQ(r.left(), 0u);
    }
    // The user hold termination is logged as a vacate, with the name of the user who asked for it.
    EXPECT_TRUE(loggedEventually("Sent JOB_VACATE (133) for o.1.0 by ann"));
}

// A move that cannot be delivered is tried four times, then its steps lose
// the move-job hold and are queued again as idle steps.
TEST_F(StepOrdersTest, AMoveOrderFailingFourTimesIsDequeuedAndItsStepsRequeuedUnheld) {
    // Nothing listens on this path, so each attempt fails to connect.
    scheddQueue(0, socketPath("nobody"));
    // Made with newStep rather than pendingStep, as the step must be neither placed nor pending
    // when the move begins.
    cmStep* step = newStep("m.1.0", Step::STATE_IDLE);
    step->cm_machine = machines[0];
    step->setFlag(Step::FLAG_MOVE_JOB_HOLD);
    daemon->lockQueues("test");
    daemon->add_to_user(step);
    step->lock();
    daemon->enqueue_step(step);
    step->unlock();
    daemon->unlockQueues("test");
    // The step was created IDLE; filing it with the move hold set is what turned it to HOLD.
    ASSERT_EQ(step->state(), Step::STATE_HOLD) << sink.text();
    // The order gets the list of steps it must release if the move is given up.
    std::vector<cmStep*> moved{step};
    auto* parms = new CvMoveJobParms;
    parms->job_id = "m.1";
    parms->cluster_name = "node2";
    ASSERT_EQ(machines[0]->queueSchedd(new MoveJobOutboundTransaction(parms, machines[0], moved)), 1);
    ASSERT_TRUE(loggedEventually("Job m.1 cannot be moved, cannot connect to the schedd on node1."));
    EXPECT_TRUE(logged("2512-021 Cannot connect to Corv_schedd on host node1."));
    // Four attempts give three retry messages, since the last one ends in giving up instead.
    EXPECT_EQ(sink.count("Failed to send MoveJobCmd to Schedd on node1, will retry."), 3);
    ASSERT_TRUE(eventually([&] { return stateOf(step) == Step::STATE_IDLE; }));
    daemon->lockQueues("test");   // the give-up is done once it let the Queues lock go
    daemon->unlockQueues("test");
    EXPECT_EQ(step->flags() & Step::FLAG_MOVE_JOB_HOLD, 0u);
    EXPECT_TRUE(step->isQueued());
    EXPECT_EQ(step->state(), Step::STATE_IDLE);
}

// Removal purges what is still on its way, once; each termination logs its
// state change and queues one terminate order.
TEST_F(StepOrdersTest, TerminationPurgesTheStepsOrdersAndQueuesATerminateOrderEachTime) {
    PeerKit schedd(CV_XactSchedd);
    ASSERT_EQ(schedd.listenUnix(socketPath("term")), 0);
    schedd.onCode(JobTerminateCmd, PeerReply::acknowledge(1));
    schedd.onCode(JobFlagsCmd, PeerReply::acknowledge(1));
    schedd.onCode(JobPrioCmd, PeerReply::acknowledge(1));
    // The head of the queue is a notice the schedd never answers: the
    // step's orders wait behind it until the step is terminated.
    scheddQueue(0, socketPath("term"), 1000);
    cmStep* other = pendingStep("t.2.0");
    ASSERT_EQ(machines[0]->queueSchedd(new JobNotRunCommand(other)), 1);
    // Once the peer has the notice, the queue is busy with it, so the two orders queued next are
    // certain to be waiting when the step is terminated.
    ASSERT_NE(schedd.waitFor(JobNotRunCmd, test_support::scaledMs(10000)), nullptr);
    cmStep* step = pendingStep("t.1.0");
    ASSERT_EQ(machines[0]->queueSchedd(new JobFlagsCommand(step)), 1);
    ASSERT_EQ(machines[0]->queueSchedd(new JobPrioCommand(step)), 1);
    ASSERT_EQ(step->activeTransActionCount(), 2);

    daemon->lockQueues("test");
    step->lock();
    // terminate is called with the Queues lock and the step lock both held, taken in that order.
    step->terminate(string("ann"), TERMINATE_BY_REMOVE);
    step->unlock();
    daemon->unlockQueues("test");
    EXPECT_EQ(step->state(), Step::STATE_REMOVE_PENDING);
    EXPECT_EQ(sink.count("Step t.1.0 purging 2 transactions before terminating."), 1);
    EXPECT_EQ(sink.count("withdrawn before delivery"), 2);
    EXPECT_EQ(sink.count("t.1.0: state change Idle(old)->Pending(cur)->Remove Pending(new)"), 1);

    // Already REMOVE_PENDING: refiled without a state change, a new order all
    // the same; only the first terminate order was left to purge.
    daemon->lockQueues("test");
    step->lock();
    step->terminate(string("Corvane"), TERMINATE_BY_REMOVE);
    step->unlock();
    daemon->unlockQueues("test");
    // The flags and priority orders are already gone, so the earlier terminate order is the only
    // one left to withdraw.
    EXPECT_EQ(sink.count("Step t.1.0 purging 1 transactions before terminating."), 1);
    EXPECT_EQ(sink.count("->Remove Pending(new)"), 1);
    // The wait is long because the terminate order stands behind the unanswered notice, which has
    // to use up its time-out of 1000 ms first.
    ASSERT_NE(schedd.waitFor(JobTerminateCmd, test_support::scaledMs(20000)), nullptr);
    EXPECT_TRUE(eventually([&] { return step->activeTransActionCount() == 0; }));
    // The step has no active orders left by now, so a purged order that had escaped would already
    // be here; a short look is enough.
    EXPECT_EQ(schedd.waitFor(JobFlagsCmd, 10), nullptr);
    EXPECT_EQ(schedd.waitFor(JobPrioCmd, 10), nullptr);
}

TEST_F(StepOrdersTest, TheVacateKindsSetTheirHoldsAndTheEligibleNoticeGoesOnce) {
    // The two hold kinds each set their own flag, while a plain vacate and a signal set neither.
    // All four lead to VACATE_PENDING, unlike a removal.
    const struct {
        int type;
        unsigned int flag;
    } cases[] = {{TERMINATE_BY_VACATE, 0}, {TERMINATE_BY_USER_HOLD, Step::FLAG_USER_HOLD},
                 {TERMINATE_BY_SYSTEM_HOLD, Step::FLAG_SYSTEM_HOLD}, {TERMINATE_BY_SIGNAL, 0}};
    PeerKit schedd(CV_XactSchedd);
    ASSERT_EQ(schedd.listenUnix(socketPath("vac")), 0);
    schedd.onCode(JobTerminateCmd, PeerReply::acknowledge(1));
    scheddQueue(0, socketPath("vac"));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Each row needs a new step, because the state and the hold flag from a termination stay
        // on the step.
        const std::string id = "v." + std::to_string(n++) + ".0";
        cmStep* step = pendingStep(id.c_str());
        daemon->lockQueues("test");
        step->lock();
        step->terminate(string("ann"), c.type);
        step->unlock();
        daemon->unlockQueues("test");
        EXPECT_EQ(step->state(), Step::STATE_VACATE_PENDING);
        // Other flags are masked out, so the check also proves that the hold not asked for stayed
        // clear.
        EXPECT_EQ(step->flags() & (Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD), c.flag);
        auto got = schedd.waitFor(JobTerminateCmd, test_support::scaledMs(10000));
        ASSERT_NE(got, nullptr);
        XdrReader r(got->payload.bytes);
        std::string s;
        int type = -1;
        ASSERT_TRUE(r.text(s));
        EXPECT_EQ(s, id);
        // This text is the user name; it is read only to reach the limit of the texts, where the
        // type follows.
        ASSERT_TRUE(r.text(s));
        ASSERT_TRUE(r.integer(type));
        EXPECT_EQ(type, c.type);
    }
    // The eligible notice of a step entering the global wait goes once.
    schedd.onCode(JobEligibleCmd, PeerReply::none());
    cmStep* waiting = newStep("e.1.0", Step::STATE_IDLE);
    // The notice is sent through the step's schedd machine, so this has to be set before the step
    // enters the wait.
    waiting->cm_machine = machines[0];
    daemon->enqueue_globalwait(waiting);
    ASSERT_NE(schedd.waitFor(JobEligibleCmd, test_support::scaledMs(10000)), nullptr);
    // A second notice would show up within these 200 ms; no arrival is the expected result.
    EXPECT_EQ(schedd.waitFor(JobEligibleCmd, 200), nullptr);
    daemon->dequeue_globalwait(waiting);
}

// A step without a schedd machine is filed as terminating all the same, and
// no order is made for it: none is left holding the step. (The second
// removal refiles the step where it is, so its queues keep their hold.)
TEST_F(StepOrdersTest, AStepWithoutAScheddMachineIsTerminatedWithoutAnOrderHoldingIt) {
    cmStep* step = pendingStep("n.1.0");
    step->cm_machine = nullptr;
    // get_ref returns the count including the probe's own reference, so one is taken off: a step
    // held 4 times gives 5 and yields 4. Comparing two such counts shows whether an order still
    // holds the step.
    auto references = [step] {
        const int n = step->get_ref("probe");
        step->rel_ref("probe");
        return n - 1;
    };
    auto remove = [&] {
        daemon->lockQueues("test");
        step->lock();
        step->terminate(string("ann"), TERMINATE_BY_REMOVE);
        step->unlock();
        daemon->unlockQueues("test");
    };
    remove();
    EXPECT_EQ(step->state(), Step::STATE_REMOVE_PENDING);
    // Measured after the first removal, because that one moves the step between queues and may
    // change the count by itself.
    const int filed = references();
    remove();
    EXPECT_EQ(step->state(), Step::STATE_REMOVE_PENDING);
    EXPECT_EQ(sink.count("Step n.1.0: the terminate order could not be queued for its schedd."), 2);
    EXPECT_EQ(references(), filed);
    EXPECT_EQ(step->activeTransActionCount(), 0);
}

TEST_F(StepOrdersTest, AWallClockLimitOrderReachesTheStartdWithTheStepAndTheLimitType) {
    PeerKit startd(CV_XactStartd);
    ASSERT_EQ(startd.listenUnix(socketPath("startd")), 0);
    startd.onCode(StepLimitCmd, PeerReply::acknowledge(1));
    // The startd queue of node2 is separate from its schedd queue and needs its own target.
    MachineQueue* q = machine_queue(machines[1], MachineQueue::STARTD_QUEUE);
    q->setTarget({"127.0.0.1"}, 1, string(socketPath("startd").c_str()));
    for (int type : {StepLimitOutboundTransaction::HARD_LIMIT, StepLimitOutboundTransaction::SOFT_LIMIT}) {
        SCOPED_TRACE(type);
        // No step w.1.0 is created: the order is built from the id and the limit type alone.
        ASSERT_EQ(machines[1]->queueStartd(new StepLimitOutboundTransaction(string("w.1.0"), type)), 1);
        auto got = startd.waitFor(StepLimitCmd, test_support::scaledMs(10000));
        ASSERT_NE(got, nullptr);
        XdrReader r(got->payload.bytes);
        std::string id;
        int t = 0;
        ASSERT_TRUE(r.text(id));
        ASSERT_TRUE(r.integer(t));
        EXPECT_EQ(id, "w.1.0");
        EXPECT_EQ(t, type);
    }
}

// A schedd that accepts and never answers holds only its own queue's
// delivery thread, for the queue's time-out; the other schedd's orders flow.
TEST_F(StepOrdersTest, AStalledScheddHoldsOnlyItsOwnQueueForTheTimeOut) {
    PeerKit stalled(CV_XactSchedd, 60000);
    ASSERT_EQ(stalled.listenUnix(socketPath("stalled")), 0);
    PeerKit healthy(CV_XactSchedd);
    ASSERT_EQ(healthy.listenUnix(socketPath("healthy")), 0);
    healthy.onCode(JobPrioCmd, PeerReply::acknowledge(1));
    scheddQueue(0, socketPath("stalled"), 500);
    scheddQueue(1, socketPath("healthy"));
    cmStep* held = pendingStep("x.1.0");
    start(held);
    // Waits until the stalled peer holds the order, so that node1's queue is really blocked before
    // the other one is tried.
    ASSERT_NE(stalled.waitFor(JobStartCmd, test_support::scaledMs(10000)), nullptr);
    cmStep* other = pendingStep("x.2.0");
    for (int i = 0; i < 3; ++i) {
        // The step belongs to node1, but the order is put straight on node2's queue; the queue
        // decides where it goes, not the step.
        ASSERT_EQ(machines[1]->queueSchedd(new JobPrioCommand(other)), 1);
        ASSERT_NE(healthy.waitFor(JobPrioCmd, test_support::scaledMs(10000)), nullptr) << i;
    }
    // The stalled delivery fails at the time-out and is retried.
    EXPECT_TRUE(loggedEventually("Error receiving JobStartCmd ack from node1"));
    // A time-out is not a refusal: with retries still to come the step stays PENDING instead of
    // going back to IDLE.
    EXPECT_EQ(stateOf(held), Step::STATE_PENDING);
}

}  // namespace

namespace {

// A limit report as it arrives: the step id and the limit type, in one
// record.
std::vector<char> limitReport(const std::string& id, int type) {
    // The id is routed before the type, the order in which the report is read back. endofrecord
    // closes the record, so it must come before the bytes are copied out.
    CvStream s(XDR_ENCODE);
    string text(id.c_str());
    EXPECT_TRUE(s.route(text) && s.route(type) && s.endofrecord(TRUE));
    return std::vector<char>(s.memory_data(), s.memory_data() + s.memory_size());
}

// Only the startd of the step's first run machine (node2) may report on it:
// its report sends the limit order back there, a soft one marks the limit
// expired; the same report from node1 changes nothing.
TEST_F(StepOrdersTest, ALimitReportIsTakenOnlyFromTheStartdOfTheStepsFirstRunMachine) {
    PeerKit startd(CV_XactStartd);
    ASSERT_EQ(startd.listenUnix(socketPath("startd2")), 0);
    startd.onCode(StepLimitCmd, PeerReply::acknowledge(1));
    MachineQueue* q = machine_queue(machines[1], MachineQueue::STARTD_QUEUE);
    q->setTarget({"127.0.0.1"}, 1, string(socketPath("startd2").c_str()));
    cmStep* step = pendingStep("l.1.0");
    // Type 2 is the hard limit and 3 the soft one. The refused row uses the soft type, so a
    // wrongly accepted report would also show in the expired mark.
    const struct {
        int sender;
        int type;
        bool taken;
        bool soft_expired;
    } cases[] = {{0, 3, false, false}, {1, 2, true, false}, {1, 3, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sender) + "/" + std::to_string(c.type));
        // The rows share one step, so the mark is cleared to keep an earlier row from deciding
        // this one.
        step->soft_wall_clock_limit_expired = false;
        std::vector<char> bytes = limitReport("l.1.0", c.type);
        CvStream in(bytes.data(), bytes.size());
        StepLimitInboundTransaction report(in, machines[static_cast<size_t>(c.sender)]);
        // Runs on this thread, so the mark can be checked directly afterwards; only the order sent
        // back has to be waited for.
        report.do_command();
        EXPECT_EQ(step->soft_wall_clock_limit_expired, c.soft_expired);
        // A refused report has to sit out the whole wait to show that nothing comes, so its wait
        // is kept short.
        auto order = startd.waitFor(StepLimitCmd, c.taken ? 10000 : 200);
        ASSERT_EQ(order != nullptr, c.taken);
        if (!order) continue;
        XdrReader r(order->payload.bytes);
        std::string id;
        int t = 0;
        ASSERT_TRUE(r.text(id));
        ASSERT_TRUE(r.integer(t));
        EXPECT_EQ(id, "l.1.0");
        EXPECT_EQ(t, c.type);
    }
    EXPECT_EQ(sink.count("StepLimit: report on step l.1.0 from node1 refused"), 1);
    // A report on an unknown step is answered 0 and does nothing else.
    std::vector<char> bytes = limitReport("l.9.0", 2);
    CvStream in(bytes.data(), bytes.size());
    // Sent from node2, the machine whose report was accepted above, so only the unknown id can be
    // the cause of the failure.
    StepLimitInboundTransaction report(in, machines[1]);
    report.do_command();
    EXPECT_TRUE(sink.contains("Step l.9.0 not found by StepLimit command."));
    EXPECT_EQ(startd.waitFor(StepLimitCmd, 200), nullptr);
}

}  // namespace

namespace {

// The scale-across kinds of the start order add their cluster data before
// the step record and never change the step's state.
TEST_F(StepOrdersTest, TheScaleAcrossStartOrdersCarryTheirClusterData) {
    PeerKit schedd(CV_XactSchedd);
    ASSERT_EQ(schedd.listenUnix(socketPath("sa")), 0);
    schedd.onCode(LocalResourcesTx, PeerReply::acknowledge(1));
    schedd.onCode(ScaleAcrossDispatchTx, PeerReply::acknowledge(1));
    scheddQueue(0, socketPath("sa"));

    cmStep* local = pendingStep("sa.1.0");
    // This time is expected in the payload as the integer after the cluster text.
    local->dispatchTime(1700000400);
    ASSERT_EQ(machines[0]->queueSchedd(new JobStartCommand(LocalResourcesTx, local)), 1);
    auto got = schedd.waitFor(LocalResourcesTx, test_support::scaledMs(10000));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->route >> 28, 3u);
    XdrReader r(got->payload.bytes);
    std::string text;
    int when = 0;
    ASSERT_TRUE(r.text(text));
    EXPECT_EQ(text, "sa.1.0");
    ASSERT_TRUE(r.text(text));
    EXPECT_EQ(text, "");   // no multicluster record here
    ASSERT_TRUE(r.integer(when));
    EXPECT_EQ(when, 1700000400);
    EXPECT_TRUE(loggedEventually("Unable to find local cluster information to send with transaction"));

    cmStep* main_step = pendingStep("sa.2.0");
    // The names are added before the order is queued, because a delivery thread may encode it from
    // then on.
    auto* order = new JobStartCommand(ScaleAcrossDispatchTx, main_step);
    order->addClusterName(string("east"));
    order->addClusterName(string("west"));
    ASSERT_EQ(machines[0]->queueSchedd(order), 1);
    got = schedd.waitFor(ScaleAcrossDispatchTx, test_support::scaledMs(10000));
    ASSERT_NE(got, nullptr);
    XdrReader names(got->payload.bytes);
    int count = 0;
    ASSERT_TRUE(names.text(text));
    EXPECT_EQ(text, "sa.2.0");
    ASSERT_TRUE(names.integer(count));
    EXPECT_EQ(count, 2);
    // the names follow in the library's vector form
    const std::string rest(got->payload.bytes.begin(), got->payload.bytes.end());
    // find gives the largest possible value for a missing text, so a missing east fails this
    // comparison. A missing west would pass it, which is why the next line checks for west by
    // itself.
    EXPECT_LT(rest.find("east"), rest.find("west"));
    EXPECT_NE(rest.find("west"), std::string::npos);
    // Once the order has let go of the step its answer has been handled, so a state change made by
    // it would be visible below.
    EXPECT_TRUE(eventually([&] { return main_step->activeTransActionCount() == 0; }));
    EXPECT_EQ(stateOf(local), Step::STATE_PENDING);
    // Answered with 1 like an ordinary start order, which would have made the step STARTING.
    EXPECT_EQ(stateOf(main_step), Step::STATE_PENDING);
}

}  // namespace
