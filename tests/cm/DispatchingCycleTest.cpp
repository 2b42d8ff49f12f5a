// Whole backfill cycles on small clusters: the phases and their time limit,
// the cycle's number, and backfill around a top dog on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "HoldAndDeferFixture.h"
#include "PeerKit.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/TopDog.h"
#include "support/Bounds.h"
#include "support/Eventually.h"
#include "thread/LockTrace.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "thread/WorkItem.h"

namespace {

// A capture that moves the manual clock on when a given line is written:
// the cycle's time limit then passes at that point of the cycle.
class ClockJumpSink : public CaptureSink {
public:
    void write(uint64_t mask, const char* text) override {
        CaptureSink::write(mask, text);
        std::unique_lock<std::mutex> hold(armed);
        if (!at.empty() && std::strstr(text, at.c_str())) {
            at.clear();
            ManualClock* moved = clock;
            const int64_t by = jump_ms;
            std::function<void()> next = then;
            hold.unlock();
            if (moved) moved->advance(by);
            if (next) next();
        }
    }
    // Lines come from the daemon's threads too: the jump is armed under
    // `armed`.
    void arm(ManualClock* by_clock, const char* line, int64_t ms, std::function<void()> and_then = {}) {
        std::lock_guard<std::mutex> hold(armed);
        clock = by_clock;
        at = line;
        jump_ms = ms;
        then = std::move(and_then);
    }
    std::mutex armed;
    ManualClock* clock = nullptr;
    std::string at;
    int64_t jump_ms = 0;
    // What else happens at that line (on the cycle's thread).
    std::function<void()> then;
};

// Machines "m0".."m3" of one initiator each on the server path, a recording
// schedd that acknowledges every start, and whole cycles run as the
// negotiator loop runs them.
class DispatchingCycleTest : public HoldAndDeferFixture {
protected:
    DispatchingCycleTest() { scheduler_kind = "BACKFILL"; }
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        printer.setSink(&log);
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        ASSERT_NE(hard, nullptr);
        for (const char* name : {"m0", "m1", "m2", "m3"}) addMachine({name, "S:1:0 C:batch:1:0:0"});
        ASSERT_EQ(kit.listenUnix(dir + "/schedd"), 0);
        for (AllCommands code : {JobStartCmd, JobResumeCmd, JobNotRunCmd}) kit.onCode(code, PeerReply::acknowledge(1));
        shutdown_machine_queues();
        MachineQueue* q = machine_queue(schedd, MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string((dir + "/schedd").c_str()));
        q->setRetryDelay(1);
    }
    void TearDown() override {
        // The cycle's records of the top dogs go with the fixture's steps.
        for (int i = 0; i < daemon->top_dogs_from_last_dispatching_cycle.size(); ++i)
            delete daemon->top_dogs_from_last_dispatching_cycle[i];
        daemon->top_dogs_from_last_dispatching_cycle.clear();
        daemon->persistent_top_dogs.clear();
        for (cmStep* s : steps) {
            Hard::keepPlacementForStart(s, nullptr);
            daemon->wallclockhardqueue.dequeue(s);
            daemon->wallclocksoftqueue.dequeue(s);
        }
        for (cmStep* s : steps) awaitReleased(s);
        while (daemon->assign_cpu_usages_list.size() > 0) {
            daemon->assign_cpu_usages_list.back()->rel_ref("test");
            daemon->assign_cpu_usages_list.pop_back();
        }
        HoldAndDeferFixture::TearDown();
        printer.setSink(&sink);
    }

    void cycle() { hard->do_dispatching(); }

    // The start order reached the schedd and its answer was applied.
    bool started(cmStep* s) {
        for (int i = 0; i < test_support::scaledMs(10000); ++i) {
            const Step::state_code state = stateOf(s);
            if (state == Step::STATE_STARTING) return true;
            usleep(1000);
        }
        return false;
    }
    void runs(cmStep* s) {
        ASSERT_TRUE(started(s)) << s->id().data() << " " << Step::stateName(stateOf(s));
        changeState(s, Step::STATE_RUNNING);
    }
    void completes(cmStep* s) {
        changeState(s, Step::STATE_COMPLETED);
        awaitReleased(s);
    }
    std::string messages(cmStep* s) {
        string out;
        s->getMessages(out);
        return out.data();
    }
    void advanceSeconds(int seconds) { clock.advance(static_cast<int64_t>(seconds) * 1000); }
    long nowSeconds() { return clock.now().tv_sec; }

    Hard* hard = nullptr;
    ClockJumpSink log;
    PeerKit kit{CV_XactSchedd};
};

TEST_F(DispatchingCycleTest, aCycleWithoutLimitRunsEveryPhase) {
    log.clear();
    cycle();
    const std::string enter = "CV: Enter Hard::do_dispatching(). NOW = " + std::to_string(nowSeconds()) + ". Cycle 0 Start.";
    EXPECT_TRUE(log.contains(enter.c_str())) << log.text();
    EXPECT_TRUE(log.contains("CV: Resource inventory completed"));
    EXPECT_TRUE(log.contains("BF PR: total preempted job steps = 0"));
    EXPECT_TRUE(log.contains("Calling do_dispatching for globalwaitpath."));
    EXPECT_TRUE(log.contains("Cycle 0 End."));
    EXPECT_FALSE(log.contains("NEGOTIATOR_CYCLE_TIME_LIMIT is set to"));
    EXPECT_FALSE(log.contains("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT"));
    EXPECT_FALSE(log.contains("migrating steps"));
    EXPECT_FALSE(log.contains("reconsidering preempted steps"));
    EXPECT_EQ(daemon->cycle, 1);
    EXPECT_GT(daemon->total_neg_loop_time, 0.0);
}

// The cycle decides a step on its machine map, built in the cycle: a step
// whose REQUIREMENTS no machine meets is not tried and waits with the
// map's reasons; a machine that meets them, added later, makes the next
// cycle build the map again and start the step there.
TEST_F(DispatchingCycleTest, aStepWaitsOnItsMachineMapUntilAMachineThatMeetsItsRequirementsComes) {
    StepSpec spec{"req.1"};
    spec.requirements = "(Machine == \"m4\")";
    cmStep* s = addStep(spec);
    s->stepVars().wallClockLimit.set(600, 600);
    log.clear();
    cycle();
    EXPECT_EQ(stateOf(s), Step::STATE_IDLE);
    EXPECT_EQ(s->machine_usable, 0);
    EXPECT_FALSE(log.contains("Attempting fabric number")) << log.text();
    const std::string why = messages(s);
    EXPECT_NE(why.find("4 machines cannot be used: REQUIREMENTS not met.\nNo machine can be used to run this job "
                       "step.\n"),
              std::string::npos)
        << why;

    addMachine({"m4", "S:1:0 C:batch:1:0:0"});
    advanceSeconds(10);
    cycle();
    runs(s);
    EXPECT_EQ(s->machine_usable, 1);
    s->lockRead();
    EXPECT_EQ(placement(s), "req.1 Running machines=m4");
    s->unlock();
    completes(s);
}

// The limit passes during the set-up: each phase that examines steps is
// skipped with its own line, while post-processing and the interactive
// pass still run.
TEST_F(DispatchingCycleTest, aLimitPassingDuringSetUpSkipsEachPhaseThatExaminesSteps) {
    writeConfig("SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_CYCLE_TIME_LIMIT = 2\n");
    daemon->init_params();
    cmStep* waits = waiting("w.1", 1, 300);
    cmStep* preempted = waiting("p.1", 1, 300);
    cmStep* migrating = waiting("g.1", 1, 300);
    cmStep* immediate = waiting("i.1", 1, 300);
    // Filed as the preemption and the migration would file them.
    daemon->globalwaitpath.dequeue(preempted);
    daemon->systempreemptedpath.enqueue(preempted);
    daemon->globalwaitpath.dequeue(migrating);
    daemon->migrating_step_path.enqueue(migrating);
    immediate->get_ref("void cm::check_new_steps(UiList<string>*)");
    daemon->immediate_steps_list.insert(immediate);
    log.arm(&clock, "CV: Resource inventory completed", 5000);
    log.clear();
    cycle();
    EXPECT_TRUE(log.contains("NEGOTIATOR_CYCLE_TIME_LIMIT is set to 2 seconds")) << log.text();
    for (const char* queue : {"migrating steps", "preempted steps", "global wait"}) {
        const std::string line = std::string("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 2, ending this dispatching cycle "
                                             "without examining steps in the ") +
                                 queue + " queue.";
        EXPECT_EQ(log.count(line.c_str()), 1) << queue;
    }
    EXPECT_FALSE(log.contains("BF PR: do_dispatching considering"));
    EXPECT_FALSE(log.contains("Calling do_dispatching for globalwaitpath."));
    EXPECT_TRUE(log.contains("TD: cm::thecm->countOfTopDogs() = 0."));
    EXPECT_TRUE(log.contains("Sent JobNotRunCommand to schedd on sch for immediate step i.1"));
    EXPECT_TRUE(log.contains("Cycle 0 End."));
    EXPECT_EQ(stateOf(waits), Step::STATE_IDLE);
    daemon->systempreemptedpath.dequeue(preempted);
    daemon->globalwaitpath.enqueue(preempted);
    daemon->migrating_step_path.dequeue(migrating);
    daemon->globalwaitpath.enqueue(migrating);
}

TEST_F(DispatchingCycleTest, theCycleAfterTheLargestNumberIsZero) {
    daemon->cycle = 2147483647;
    log.clear();
    cycle();
    EXPECT_TRUE(log.contains("Cycle 2147483647 Start.")) << log.text();
    EXPECT_TRUE(log.contains("Cycle 2147483647 End."));
    EXPECT_EQ(daemon->cycle, 0);
    cycle();
    EXPECT_TRUE(log.contains("Cycle 0 End."));
    EXPECT_EQ(daemon->cycle, 1);
}

// The limit passes while a step is decided: that decision completes and
// the walk ends before the next step.
TEST_F(DispatchingCycleTest, aLimitPassingDuringADecisionEndsTheWalkAfterIt) {
    writeConfig("SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_CYCLE_TIME_LIMIT = 2\n");
    daemon->init_params();
    cmStep* first = waiting("w.1", 1, 300);
    cmStep* second = waiting("w.2", 1, 300);
    log.arm(&clock, "BF PR: do_dispatching considering w.1", 5000);
    log.clear();
    cycle();
    runs(first);
    EXPECT_EQ(stateOf(second), Step::STATE_IDLE);
    EXPECT_FALSE(log.contains("BF PR: do_dispatching considering w.2")) << log.text();
    EXPECT_EQ(log.count("ending this dispatching cycle without examining steps in the  queue."), 1) << log.text();
    // The walked step is back in the wait queue, the untaken one stayed.
    EXPECT_EQ(daemon->secondary_globalwaitpath.count(), 0);
    EXPECT_EQ(daemon->globalwaitpath.first(), second);
    advanceSeconds(300);
    completes(first);
}

// A step of higher priority that arrives while the walk decides another is
// the next one it takes.
TEST_F(DispatchingCycleTest, aHigherPriorityArrivalDuringTheWalkIsTakenNext) {
    cmStep* old_one = waiting("w.1", 1, 300);
    cmStep* older_low = waiting("w.2", 1, 300);
    cmStep* arrival = waiting("n.1", 1, 300);
    daemon->globalwaitpath.dequeue(arrival);
    arrival->queueSysprio(100);
    log.arm(nullptr, "BF PR: do_dispatching considering w.1", 0, [&] { daemon->globalwaitpath.enqueue(arrival); });
    log.clear();
    cycle();
    const std::string text = log.text();
    const size_t first = text.find("considering w.1");
    const size_t next = text.find("considering n.1");
    const size_t last = text.find("considering w.2");
    ASSERT_NE(next, std::string::npos) << text;
    EXPECT_LT(first, next);
    EXPECT_LT(next, last);
    for (cmStep* s : {old_one, arrival, older_low}) runs(s);
    advanceSeconds(300);
    for (cmStep* s : {old_one, arrival, older_low}) completes(s);
}

// The first step of a coscheduled set the walk reaches is decided for the
// whole set; its partners, reached later, are passed over without a
// decision.
TEST_F(DispatchingCycleTest, theFirstStepOfACoscheduledSetIsDecidedForTheSet) {
    auto* job = new cmJob;
    job->get_ref("test");
    job->id("j");
    std::vector<cmStep*> set;
    for (int k = 0; k < 3; ++k) {
        StepSpec spec{"j." + std::to_string(k)};
        spec.job = job;
        cmStep* step = addStep(spec);
        step->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
        step->stepVars().wallClockLimit.set(300, 300);
        set.push_back(step);
    }
    job->job_new();
    log.clear();
    cycle();
    EXPECT_EQ(log.count("BF PR: do_dispatching considering j.0"), 1) << log.text();
    EXPECT_FALSE(log.contains("BF PR: do_dispatching considering j.1"));
    EXPECT_FALSE(log.contains("BF PR: do_dispatching considering j.2"));
    for (cmStep* step : set) EXPECT_TRUE(step->secondary_coschedule_step || step == set[0]) << step->id().data();
    // The set starts together, one machine each.
    for (cmStep* step : set) runs(step);
    advanceSeconds(300);
    for (cmStep* step : set) completes(step);
    for (cmStep* step : set) step->cm_job = nullptr;
    job->rel_ref("test");
}

// Within one cycle the availability space follows what the cycle does: the
// step started first holds its machines in the space until its expected
// end, so the big step waiting for them is a top dog at that end; that top
// dog holds every machine from then on, so the second big step's start is
// the first one's end.
TEST_F(DispatchingCycleTest, theCyclesStartsAndTopDogsHoldTheirResourcesForTheLaterTopDogs) {
    daemon->max_top_dogs = 2;
    cmStep* first = waiting("a.1", 2, 600);
    cmStep* big = waiting("b.1", 4, 600);
    cmStep* bigger = waiting("c.1", 4, 900);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(kit.waitFor(JobEligibleCmd, test_support::scaledMs(10000)), nullptr) << "notice " << i;
    const long now = nowSeconds();
    log.clear();
    cycle();
    ASSERT_TRUE(started(first)) << log.text();
    const long first_end = static_cast<long>(first->expectedEndTime(now));
    EXPECT_EQ(big->isTopDogInLastDispatchingCycle(), 1) << messages(big) << log.text();
    EXPECT_EQ(static_cast<long>(big->estimatedStartTime()), first_end) << log.text();
    EXPECT_EQ(bigger->isTopDogInLastDispatchingCycle(), 1) << messages(bigger) << log.text();
    EXPECT_EQ(static_cast<long>(bigger->estimatedStartTime()),
              static_cast<long>(big->expectedEndTime(static_cast<long>(big->estimatedStartTime()))))
        << log.text();
    EXPECT_EQ(stateOf(big), Step::STATE_IDLE);
    EXPECT_EQ(stateOf(bigger), Step::STATE_IDLE);
    runs(first);
    completes(first);
}

// A not-shared step of one task takes a whole machine however many starters
// it has: each start takes its machine out of the idle ones, so once every
// machine is taken each later step stops at the idle count instead of
// walking the taken machines and being refused by each. So on new machines
// and on machines whose earlier not-shared steps ran and ended before the
// cycle (each round's started steps end before the next round's cycle).
TEST_F(DispatchingCycleTest, notSharedStepsOfOneTaskEmptyTheIdleCountOnMachinesOfOneAndOfFifteenStarters) {
    for (const char* name : {"w0", "w1", "w2", "w3"}) addMachine({name, "S:15:0 C:batch:15:0:0"});
    const size_t in_cluster = machines.size();
    const std::string counted =
        "# of idle machines available (R, V0): (" + std::to_string(in_cluster) + ", " + std::to_string(in_cluster) + ")";
    for (const char* round : {"new machines", "after a round of ended steps"}) {
        SCOPED_TRACE(round);
        std::vector<cmStep*> queued;
        for (size_t i = 0; i < in_cluster + 4; ++i) {
            // Two digits: the queue takes equal steps in the order of their names.
            const std::string id = std::string(round[0] == 'n' ? "n" : "a") + (i < 10 ? ".0" : ".") + std::to_string(i);
            cmStep* s = waiting(id.c_str(), 1, 600);
            s->nodeUsage(Step::NOT_SHARED);
            queued.push_back(s);
        }
        for (size_t i = 0; i < queued.size(); ++i)
            ASSERT_NE(kit.waitFor(JobEligibleCmd, test_support::scaledMs(10000)), nullptr) << "notice " << i;
        log.clear();
        cycle();
        EXPECT_TRUE(log.contains(counted.c_str())) << log.text();
        for (size_t i = 0; i < in_cluster; ++i) ASSERT_TRUE(started(queued[i])) << i << log.text();
        for (size_t i = in_cluster; i < queued.size(); ++i) {
            SCOPED_TRACE(queued[i]->id().data());
            const std::string why = messages(queued[i]);
            EXPECT_EQ(stateOf(queued[i]), Step::STATE_IDLE);
            EXPECT_NE(why.find("\"node_usage = not_shared\", available = 0, needed = 1"), std::string::npos) << why;
            EXPECT_EQ(why.find("is being used exclusively by another step"), std::string::npos) << why;
        }
        for (size_t i = 0; i < in_cluster; ++i) {
            runs(queued[i]);
            completes(queued[i]);
        }
        // The waiting ones leave the queues: the next round queues its own.
        daemon->lockQueues("test");
        for (size_t i = in_cluster; i < queued.size(); ++i)
            step_trees::take_out_of_every_tree(*daemon, queued[i], machines);
        daemon->unlockQueues("test");
    }
}

// A big step waits for a running one and gets its start as a top dog; a
// small step that ends before it backfills a free machine, one that would
// delay it does not.
class BackfillTest : public DispatchingCycleTest {
protected:
    void SetUp() override {
        DispatchingCycleTest::SetUp();
        running = waiting("r.1", 2, 600);
        cycle();
        runs(running);
        running_end = nowSeconds() + running->expectedWallClockRemaining();
        big = waiting("big.1", 4, 600);
        short_one = waiting("s300.1", 1, 300);
        long_one = waiting("s900.1", 1, 900);
        // Each step entering the global wait tells its schedd. The kit's
        // reads wait on the test's clock, so the notices must be in before
        // a test moves the clock: else a read cut short drops the schedd's
        // connection and the start orders behind it wait for the next move.
        for (int i = 0; i < 3; ++i)
            ASSERT_NE(kit.waitFor(JobEligibleCmd, test_support::scaledMs(10000)), nullptr) << "notice " << i;
    }
    cmStep* running = nullptr;
    cmStep* big = nullptr;
    cmStep* short_one = nullptr;
    cmStep* long_one = nullptr;
    long running_end = 0;
};

TEST_F(BackfillTest, aShortStepRunsAroundTheTopDogAndALongOneWaits) {
    advanceSeconds(10);
    log.clear();
    cycle();
    // The big step's start is the running step's end.
    EXPECT_EQ(big->isTopDogInLastDispatchingCycle(), 1) << messages(big) << log.text();
    EXPECT_EQ(static_cast<long>(big->estimatedStartTime()), running_end) << log.text();
    EXPECT_NE(messages(big).find("This step is a top-dog."), std::string::npos) << messages(big);
    runs(short_one);
    EXPECT_EQ(stateOf(long_one), Step::STATE_IDLE);
    // It would hold a machine past the top dog's start.
    const std::string why = messages(long_one);
    EXPECT_NE(why.find("Not enough resources to start now."), std::string::npos) << why;
    EXPECT_NE(why.find("Not enough resources for this step to be backfilled."), std::string::npos) << why;
    EXPECT_NE(why.find("This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached."),
              std::string::npos)
        << why;

    // Every 10 s a cycle: the short step ends, then the running one; the
    // big step starts at the running step's end, the long one after it.
    bool short_done = false;
    bool running_done = false;
    for (int t = 20; t <= 600 + 30 && stateOf(big) == Step::STATE_IDLE; t += 10) {
        advanceSeconds(10);
        if (!short_done && nowSeconds() >= running_end - 600 + 300) {
            completes(short_one);
            short_done = true;
        }
        if (!running_done && nowSeconds() >= running_end) {
            completes(running);
            running_done = true;
        }
        cycle();
        EXPECT_EQ(stateOf(long_one), Step::STATE_IDLE) << "at " << t << " s";
    }
    runs(big);
    EXPECT_GE(nowSeconds(), running_end);
    EXPECT_LE(nowSeconds(), running_end + 10);
    advanceSeconds(600);
    completes(big);
    cycle();
    runs(long_one);
    advanceSeconds(900);
    completes(long_one);
}

// A pool item that keeps the pool's one thread until it is let go: the
// machine releases handed over meanwhile wait behind it.
class GateItem : public WorkItem {
public:
    explicit GateItem(std::atomic<bool>& open) : open_(open) {}
    ResultItem* do_work() override {
        while (!open_.load()) std::this_thread::yield();
        return nullptr;
    }

private:
    std::atomic<bool>& open_;
};

// The running step ends early and its end is taken, but the pool has not
// given its machines back when the next cycle begins. The cycle must not
// count those machines as held by no one: the big step starts on them or
// keeps its top-dog start, and the long step does not take a free machine
// past that start. The step ends before the cycle, or while the cycle,
// past its wait for the releases, waits for the server path: then the
// release is handed over with the pool busy for the whole cycle.
struct EndedBeforeReleaseCase {
    const char* name;
    bool short_step_still_runs;   // else it ended before, released
    bool ends_after_the_wait;
};

class EndedBeforeReleaseTest : public BackfillTest, public ::testing::WithParamInterface<EndedBeforeReleaseCase> {
protected:
    // The step ends while the cycle waits for the server path, which the
    // test holds shared meanwhile.
    void cycleWithTheEndAfterTheWait() {
        Semaphore& path = daemon->serverpath.lock;
        LOCK_TRACE(lockNamedRead, &path, "serverpath");
        std::thread cycling([this] { cycle(); });
        const auto bound = std::chrono::duration_cast<std::chrono::seconds>(
            test_support::scaledBound(std::chrono::milliseconds(30000)));
        const bool cycle_waits = eventually([&path] { return path.waitingWriters() > 0; }, bound);
        if (cycle_waits) changeState(running, Step::STATE_COMPLETED);
        const int pending = running->releases_pending.load();
        LOCK_TRACE(unlockNamed, &path, "serverpath");
        cycling.join();
        ASSERT_TRUE(cycle_waits) << log.text();
        ASSERT_GT(pending, 0);
        // The cycle had nothing to wait for before its locks.
        EXPECT_EQ(log.text().find("machine release(s) of ended steps before the cycle"), std::string::npos);
    }
};

TEST_P(EndedBeforeReleaseTest, theCycleAfterAnEndSeesItsMachinesFreeAndKeepsTheTopDog) {
    const EndedBeforeReleaseCase& c = GetParam();
    advanceSeconds(10);
    cycle();
    ASSERT_EQ(big->isTopDogInLastDispatchingCycle(), 1) << messages(big) << log.text();
    runs(short_one);
    const long short_end = static_cast<long>(short_one->expectedEndTime(nowSeconds()));
    advanceSeconds(30);
    if (!c.short_step_still_runs) completes(short_one);

    daemon->cm_thread_pool = new ThreadPool(1);
    std::atomic<bool> open{false};
    UiList<WorkItem> gate;
    WorkItem* item = new GateItem(open);
    item->get_ref("test");
    gate.insert_last(item);
    auto* results = new ResultQueue;
    results->get_ref("test");
    daemon->cm_thread_pool->processWork(gate, results);
    log.clear();
    if (c.ends_after_the_wait) {
        // The pool stays busy until the cycle is over.
        cycleWithTheEndAfterTheWait();
    } else {
        changeState(running, Step::STATE_COMPLETED);
        EXPECT_GT(running->releases_pending.load(), 0);
        // A cycle that waits for the release lets the pool go on.
        log.arm(&clock, "machine release(s) of ended steps before the cycle", 0, [&open] { open.store(true); });
        cycle();
    }
    open.store(true);
    results->waitForResults(1);
    results->clear();
    results->rel_ref("test");
    item->rel_ref("test");
    gate.destroy();
    awaitReleased(running);
    delete daemon->cm_thread_pool;
    daemon->cm_thread_pool = nullptr;

    EXPECT_EQ(stateOf(long_one), Step::STATE_IDLE) << messages(long_one) << log.text();
    if (c.short_step_still_runs) {
        EXPECT_EQ(big->isTopDogInLastDispatchingCycle(), 1) << messages(big) << log.text();
        EXPECT_EQ(static_cast<long>(big->estimatedStartTime()), short_end) << log.text();
        EXPECT_EQ(stateOf(big), Step::STATE_IDLE);
        completes(short_one);
    } else {
        ASSERT_TRUE(started(big)) << messages(big) << log.text();
        runs(big);
        advanceSeconds(600);
        completes(big);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndedBeforeReleaseTest,
    ::testing::Values(EndedBeforeReleaseCase{"everything_else_ended", false, false},
                      EndedBeforeReleaseCase{"a_short_step_still_runs", true, false},
                      EndedBeforeReleaseCase{"everything_else_ended_and_the_end_after_the_wait", false, true},
                      EndedBeforeReleaseCase{"a_short_step_still_runs_and_the_end_after_the_wait", true, true}),
    [](const ::testing::TestParamInfo<EndedBeforeReleaseCase>& info) { return std::string(info.param.name); });

// What a query shows of a step: its copy's state, top-dog data and messages.
std::string shown(cmStep* s) {
    cmStep* copy = s->getStepForQuery();
    if (!copy) return std::string(s->id().data()) + ": no copy";
    string m;
    copy->getMessages(m);
    return std::string(s->id().data()) + " " + Step::stateName(copy->state()) + " td=" +
           std::to_string(copy->isTopDogInLastDispatchingCycle()) + " at=" + std::to_string(copy->estimatedStartTime()) +
           " considered=" + std::to_string(copy->consideredAt()) + "\n" + m.data();
}

// The cycle refreshes only the copies of the steps it changed; they are
// what a refresh of every step gives.
TEST_F(BackfillTest, theCyclesQueryCopiesAreThoseOfAFullRefresh) {
    writeConfig("SCHEDULER_TYPE = BACKFILL\nCOPY_STEP_FOR_QUERY = true\n");
    daemon->init_params();
    for (cmStep* s : {running, big, short_one, long_one}) s->copyStepForQuery(1);
    for (int round = 0; round < 2; ++round) {
        advanceSeconds(10);
        cycle();
        // A start order's answer changes its step after the cycle: the copies
        // are compared once it is in.
        for (cmStep* s : {running, big, short_one, long_one}) {
            if (stateOf(s) == Step::STATE_PENDING) {
                ASSERT_TRUE(started(s)) << s->id().data();
            }
        }
        std::vector<std::string> after_cycle;
        for (cmStep* s : {running, big, short_one, long_one}) after_cycle.push_back(shown(s));
        for (cmStep* s : {running, big, short_one, long_one}) s->copyStepForQuery(1);
        std::vector<std::string> full;
        for (cmStep* s : {running, big, short_one, long_one}) full.push_back(shown(s));
        EXPECT_EQ(after_cycle, full) << "cycle " << round;
    }
    EXPECT_NE(shown(big).find("This step is a top-dog."), std::string::npos) << shown(big);
    runs(short_one);
    advanceSeconds(900);
    completes(short_one);
    completes(running);
}

// The daemon's end deletes the last cycle's top dogs, which hold their
// steps: else each top dog and its step outlive the daemon.
TEST_F(BackfillTest, theDaemonsEndLetsGoOfTheLastCyclesTopDogsAndTheirSteps) {
    advanceSeconds(10);
    cycle();
    ASSERT_EQ(big->isTopDogInLastDispatchingCycle(), 1) << log.text();
    ASSERT_EQ(daemon->top_dogs_from_last_dispatching_cycle.size(), 1);
    const int held_with_top_dog = big->get_ref("test");
    daemon->dropTopDogs();
    EXPECT_EQ(daemon->top_dogs_from_last_dispatching_cycle.size(), 0);
    EXPECT_EQ(big->rel_ref("test"), held_with_top_dog - 2);
    runs(short_one);
    advanceSeconds(900);
    completes(short_one);
    completes(running);
}

TEST_F(BackfillTest, withoutTopDogsTheLongStepStartsAtOnce) {
    daemon->max_top_dogs = 0;
    advanceSeconds(10);
    cycle();
    EXPECT_EQ(big->isTopDogInLastDispatchingCycle(), 0);
    EXPECT_EQ(big->estimatedStartTime(), 0);
    EXPECT_NE(messages(big).find("This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached."),
              std::string::npos)
        << messages(big);
    runs(short_one);
    runs(long_one);
    advanceSeconds(900);
    completes(short_one);
    completes(long_one);
    completes(running);
}

}  // namespace
