#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ThreadQueues.h"
#include "daemon/cm.h"
#include "config/MachineQueue.h"
#include "config/ConfigKeywords.h"
#include "lib/thread/TimerTestSupport.h"
#include "lib/thread/RASRecord.h"
#include "support/LogCapture.h"
#include "thread/Thread.h"
#include "thread/RASModule.h"

namespace {

// Timed queues of the daemon's kinds on a manual clock; the startd queue of
// the run machine refuses everything, so each limit order shows as a
// refusal line with its command code. The tests' queues are their own, so
// that their timer threads have ended before the daemon (and the process's
// configuration lock those threads give back) goes.
class ThreadQueuesTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_ALWAYS | D_CM | D_SCHED);
        Clock::install(&clock);
        CvConfig::clear_configuration();
        daemon = new cm;
        node = new cmMachine;
        node->get_ref("test");
        node->name = "node1";
        machine_queue(node, MachineQueue::STARTD_QUEUE)->shutdown();
        threads_before = Thread::runningThreads();
    }
    void TearDown() override {
        for (int i = 0; i < 5000 && Thread::runningThreads() > threads_before; ++i) usleep(1000);
        delete daemon;
        for (cmStep* s : steps) s->rel_ref("test");
        shutdown_machine_queues();
        node->rel_ref("test");
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        Clock::install(nullptr);
        LogCaptureTest::TearDown();
    }

    cmStep* step(const char* id, Step::state_code state = Step::STATE_RUNNING) {
        auto* s = new cmStep;
        s->get_ref("test");
        s->id(id);
        s->state(state);
        s->first_run_mach = node;
        steps.push_back(s);
        return s;
    }
    int now() { return static_cast<int>(clock.now().tv_sec); }
    // Lines containing `fragment`, in order, as the text after it.
    std::vector<std::string> logged(const char* fragment) {
        std::vector<std::string> found;
        for (const std::string& line : sink.lines())
            if (line.find(fragment) != std::string::npos) found.push_back(line.substr(line.find(fragment)));
        return found;
    }
    // Waits until the queue's timer thread has logged `n` lines with
    // `fragment` (bounded, so that a fault fails instead of hanging).
    void awaitLogged(const char* fragment, int n) {
        for (int i = 0; i < 5000 && sink.count(fragment) < n; ++i) usleep(1000);
        ASSERT_GE(sink.count(fragment), n) << fragment;
    }

    ManualClock clock;
    cm* daemon = nullptr;
    cmMachine* node = nullptr;
    std::vector<cmStep*> steps;
    int threads_before = 0;
};

TEST_F(ThreadQueuesTest, WallClockQueuesSendTheLimitOrderInEndTimeThenStepIdOrder) {
    cmStep* b = step("s.b");
    cmStep* a = step("s.a");
    cmStep* later = step("s.0");
    a->expected_end_time = b->expected_end_time = now() + 10;
    later->expected_end_time = now() + 20;
    a->soft_limit_end_time = now() + 5;
    WallClockHardQueue hard;
    WallClockSoftQueue soft;
    for (cmStep* s : {b, later, a}) hard.enqueue(s);
    soft.enqueue(a);
    EXPECT_EQ(a->display_ref(), 3);   // the test's and one per queue

    clock.advance(5000);
    awaitLogged("StepLimitCmd (90)", 1);
    EXPECT_TRUE(a->soft_wall_clock_limit_expired);
    clock.advance(15000);
    awaitLogged("StepLimitCmd (90)", 4);
    hard.wait_till_inactive();
    const std::vector<std::string> removed = logged("::process: Step ");
    EXPECT_EQ(removed, (std::vector<std::string>{"::process: Step s.a removed from the queue",
                                                 "::process: Step s.a removed from the queue",
                                                 "::process: Step s.b removed from the queue",
                                                 "::process: Step s.0 removed from the queue"}));
    EXPECT_EQ(sink.count("StepLimitCmd (90) to startd on node1 dropped"), 4);
    EXPECT_EQ(sink.count("requests NEGOTIATOR CYCLE"), 0);
    EXPECT_EQ(a->display_ref(), 1);
}

TEST_F(ThreadQueuesTest, AnExpiredRejectionRescansOnlyAnIdleStep) {
    daemon->MaxCMInterval = 60;
    RejectQueue rejectqueue;
    rejectqueue.update_delay_time(30);
    cmStep* idle = step("s.idle", Step::STATE_IDLE);
    cmStep* running = step("s.run");
    cmMachine* other = new cmMachine;
    other->get_ref("test");
    other->name = "node2";
    // A record of the same step that is not due: the expiring one is taken
    // off the step's list by pointer, this one stays.
    auto* pending = new RejectedStepMach(idle, other);
    pending->get_ref("test");
    idle->rejectList.insert_last(pending);
    auto* r1 = new RejectedStepMach(idle, node);
    auto* r2 = new RejectedStepMach(running, node);
    idle->rejectList.insert_last(r1);
    running->rejectList.insert_last(r2);
    rejectqueue.enqueue(r1);
    rejectqueue.enqueue(r2);
    EXPECT_EQ(idle->display_ref(), 3);   // each record holds the step
    // A class scanned while the rejection stood passes over every step
    // stamped before its scan.
    const double scanned = daemon->get_based_time();
    clock.advance(30000);
    awaitLogged("Removing rejected_step_mach", 2);
    rejectqueue.wait_till_inactive();
    EXPECT_EQ(sink.count("Removing rejected_step_mach from rejectqueue for Step"), 2);
    EXPECT_EQ(sink.count("RejectQueue::process requests NEGOTIATOR CYCLE"), 1);
    EXPECT_NE(idle->step_stamp, 0.0);
    EXPECT_GE(idle->step_stamp, scanned) << "the rescanned step would be passed over by that class";
    EXPECT_EQ(running->step_stamp, 0.0);
    EXPECT_EQ(daemon->cm_event.wait(), 1);
    EXPECT_EQ(running->rejectList.size(), 0);   // a step in any state leaves its list
    ASSERT_EQ(idle->rejectList.size(), 1);
    EXPECT_EQ(idle->rejectList.first(), pending);
    EXPECT_EQ(idle->display_ref(), 2);   // the expired records are gone
    EXPECT_EQ(running->display_ref(), 1);
    idle->rejectList.destroy();
    pending->rel_ref("test");
    EXPECT_EQ(idle->display_ref(), 1);
    other->rel_ref("test");
}

// A step past its hard limit is reported to the RAS file as removed by a
// system event, when job-life records are on and the step is traced; the
// soft limit and an untraced step write none.
TEST_F(ThreadQueuesTest, AHardLimitWritesTheJobLifeRecordOfATracedStep) {
    char pattern[] = "/tmp/cmrasXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    auto* ras = new RASModule((dir + "/CM.RAS").c_str(), rastest::kQueueForEveryRecord, 1000, "", "", "w");
    ras->processTraceFlags("JL");
    RASModule::setDefRASModule(ras);
    cmStep* traced = step("s.traced");
    cmStep* quiet = step("s.quiet");
    traced->setTrace(1);
    traced->expected_end_time = quiet->expected_end_time = now() + 10;
    traced->soft_limit_end_time = now() + 10;
    WallClockHardQueue hard;
    WallClockSoftQueue soft;
    hard.enqueue(traced);
    hard.enqueue(quiet);
    soft.enqueue(traced);
    clock.advance(10000);
    awaitLogged("StepLimitCmd (90)", 3);
    hard.wait_till_inactive();
    soft.wait_till_inactive();
    RASModule::setDefRASModule(nullptr);   // writes what is queued

    std::ifstream in(dir + "/CM.RAS");
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<std::string> records = rastest::splitRecords(text.str());
    ASSERT_EQ(records.size(), 1u) << text.str();
    const std::vector<std::string> f = rastest::splitFields(records[0]);
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f[0], "INFO");
    EXPECT_EQ(f[5], std::string("Corv_negotiator on ") + official_hostname().data());
    EXPECT_EQ(f[6], "State of step s.traced changed, driven by a system event.");
    EXPECT_EQ(f[7], "Step s.traced state changed Idle(old)->Running(cur)->Remove Pending(new).");
    EXPECT_EQ(f[8],
              ">:The scheduler requested that the step be removed.>:Reason:>>:Step exceeded the hard wall clock "
              "limit.");
    EXPECT_EQ(f[10], "s.traced");
    std::system(("rm -rf " + dir).c_str());
}

// The daemon stops its timed queues before its members go. The reject
// queue's action is made to wait for Queues, which the test holds, when the
// daemon is deleted on another thread: the deletion waits for the action,
// which then still finds Queues and cm_event. The reject queue's stop sets
// its period to 0, which tells the test that the deletion has reached it.
TEST_F(ThreadQueuesTest, DeletingTheDaemonWaitsForARunningTimedQueueActionBeforeItsMembersGo) {
    daemon->MaxCMInterval = 60;
    daemon->rejectqueue.update_delay_time(30);
    daemon->rejectqueue.update_interval(3600000);
    cmStep* idle = step("s.idle", Step::STATE_IDLE);
    daemon->rejectqueue.enqueue(new RejectedStepMach(idle, node));
    daemon->lockQueues("test");
    clock.advance(30000);
    for (int i = 0; i < 5000 && daemon->Queues.waitingWriters() == 0; ++i) usleep(1000);
    ASSERT_GT(daemon->Queues.waitingWriters(), 0) << "the reject queue's action never asked for Queues";
    std::thread deleting([this] { delete daemon; });
    for (int i = 0; i < 5000 && daemon->rejectqueue.interval() != 0; ++i) usleep(1000);
    if (daemon->rejectqueue.interval() != 0) {
        ADD_FAILURE() << "the deletion took the daemon's members down under the running action";
        std::fflush(stdout);
        std::abort();   // the deletion waits in a destroyed member for the action that waits for Queues
    }
    daemon->unlockQueues("test");
    deleting.join();
    daemon = nullptr;
    EXPECT_EQ(sink.count("RejectQueue::process requests NEGOTIATOR CYCLE"), 1);
    EXPECT_EQ(idle->display_ref(), 1);   // the record is gone
}

// The inactive queue's termination of a job's steps is in StepQueuesTest,
// where the steps are filed as the daemon files them.

}  // namespace

namespace {

// An inactive queue whose processing of the first job it gets lasts
// `seconds` of the manual clock.
class SlowInactiveQueue : public InactiveQueue {
public:
    SlowInactiveQueue(ManualClock& clock, int seconds) : clock_(clock), seconds_(seconds) {}
    ~SlowInactiveQueue() override { stop(); }
    int process(Context* ctx) override {
        const int rc = InactiveQueue::process(ctx);
        clock_.advance(seconds_ * 1000LL);
        seconds_ = 0;
        return rc;
    }

private:
    ManualClock& clock_;
    int seconds_;
};

// The second job falls due while the first is processed: the queue arms for
// it from the time it chose the due jobs by, not for a day.
TEST_F(ThreadQueuesTest, AJobThatFallsDueWhileTheInactiveQueueWorksLeavesWithoutWaitingADay) {
    SlowInactiveQueue queue(clock, 8);
    queue.update_delay_time(10);
    cmJob* jobs[2];
    for (int i = 0; i < 2; ++i) {
        jobs[i] = new cmJob;
        jobs[i]->get_ref("test");
        jobs[i]->id(i == 0 ? "h.1" : "h.2");
    }
    queue.enqueue(jobs[0]);   // due at +10
    clock.advance(5000);
    queue.enqueue(jobs[1]);   // due at +15
    clock.advance(5000);      // the first is processed until +18
    awaitLogged("Terminating job h.1", 1);
    queue.wait_till_inactive();
    EXPECT_EQ(sink.count("Terminating job h.2"), 0);
    clock.advance(5000);
    awaitLogged("Terminating job h.2", 1);
    queue.wait_till_inactive();
    for (cmJob* job : jobs) {
        EXPECT_EQ(job->display_ref(), 1) << job->id().data();   // the queue's reference is gone
        job->rel_ref("test");
    }
}

}  // namespace
