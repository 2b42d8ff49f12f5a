#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/NegotiatorLoop.h"
#include "scheduling/Scheduler.h"
#include "daemon/cm.h"
#include "config/CvConfig.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TextFiles.h"
#include "thread/Clock.h"

namespace {

// Records when each dispatching cycle starts (seconds of the manual clock)
// and lets each cycle last `cycle_seconds` of that clock. After
// `stop_after` cycles it asks the loop runner to stop.
class RecordingScheduler : public Scheduler {
public:
    RecordingScheduler(ManualClock& clock, int cycle_seconds) : clock_(clock), cycle_seconds_(cycle_seconds) {}

    int do_dispatching() override {
        {
            std::lock_guard<std::mutex> hold(mtx_);
            const timeval now = clock_.now();
            starts_.push_back(static_cast<int>(now.tv_sec));
            starts_ms_.push_back(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000);
            if (watched) reconfig_pending_at_start.push_back(watched->needsReconfig());
            if (static_cast<int>(starts_.size()) == stop_after) stop = true;
        }
        cnd_.notify_all();
        clock_.advance(cycle_seconds_ * 1000LL);
        if (during) during();
        return 0;
    }
    // Takes the daemon's new jobs, as a merge files them, when `new_jobs`
    // names the list.
    void processNewJobs(std::vector<cmJob*>*) override {
        ++new_job_merges;
        if (new_jobs) new_jobs->clear();
    }

    int cycles() {
        std::lock_guard<std::mutex> hold(mtx_);
        return static_cast<int>(starts_.size());
    }
    void awaitCycles(int n) {
        std::unique_lock<std::mutex> hold(mtx_);
        cnd_.wait(hold, [&] { return static_cast<int>(starts_.size()) >= n; });
    }
    std::vector<int> starts() {
        std::lock_guard<std::mutex> hold(mtx_);
        return starts_;
    }
    std::vector<int64_t> startsMs() {
        std::lock_guard<std::mutex> hold(mtx_);
        return starts_ms_;
    }

    int stop_after = -1;
    std::atomic<bool> stop{false};
    // When set: whether that daemon had a reconfiguration pending as each
    // cycle started.
    cm* watched = nullptr;
    std::vector<bool> reconfig_pending_at_start;
    std::atomic<int> new_job_merges{0};
    Vector<cmJob*>* new_jobs = nullptr;
    // Runs in the negotiator thread inside each cycle, after its work.
    std::function<void()> during;

private:
    ManualClock& clock_;
    int cycle_seconds_;
    std::mutex mtx_;
    std::condition_variable cnd_;
    std::vector<int> starts_;
    std::vector<int64_t> starts_ms_;
};

class NegotiatorLoopTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(printer.flags() | D_SCHED | D_REFCOUNT);
        CvConfig::clear_configuration();
        Clock::install(&clock);
        daemon = new cm;
        step = new cmStep;
        step->id("node1.3.0");
        step->get_ref("test");
        report_handed = false;
    }
    void TearDown() override {
        if (runner.joinable()) stopLoop();
        step->rel_ref("test");
        delete daemon;
        Clock::install(nullptr);
        LogCaptureTest::TearDown();
    }

    RecordingScheduler* useScheduler(int interval, int min_delay, int cycle_seconds) {
        daemon->MaxCMInterval = interval;
        daemon->MinCMInterval = min_delay;
        auto* s = new RecordingScheduler(clock, cycle_seconds);
        daemon->the_scheduler = s;
        scheduler = s;
        return s;
    }

    void startLoop() {
        runner = std::thread([this] {
            NegotiatorLoop loop(*daemon);
            do loop.runPass();
            while (!scheduler->stop);
        });
    }
    // Starts the loop and hands over the step's `report`: during the first
    // cycle, or `wait_ms` into the wait after it.
    void startLoopWithAReport(AllCommands report, bool during_the_cycle, long long wait_ms) {
        const auto hand_over = [this, report] {
            step->get_ref("report");
            daemon->pendingStatusUpdate(step, report);
            daemon->tapNegotiatorThread();
        };
        if (during_the_cycle)
            scheduler->during = [this, hand_over] {
                if (!report_handed.exchange(true)) hand_over();
            };
        startLoop();
        scheduler->awaitCycles(1);
        if (!during_the_cycle) {
            clock.awaitArmed(1);
            clock.advance(wait_ms);
            hand_over();
        }
    }
    // For a loop that waits on its pacing timer: a post with an immediate
    // step ends the pass at once.
    void stopLoop() {
        scheduler->stop = true;
        daemon->immediate_steps_list.insert(step);
        daemon->cm_event.post(1);
        runner.join();
    }
    // Moves the clock on one second at a time while the loop waits on its
    // timer, until `n` cycles have started.
    void tickUntilCycles(int n) {
        while (scheduler->cycles() < n) {
            clock.awaitArmed(1);
            clock.advance(1000);
        }
    }
    int references() {
        const int n = step->get_ref("probe");
        step->rel_ref("probe");
        return n - 1;
    }
    void awaitReferences(int n) {
        while (references() != n) std::this_thread::yield();
    }
    std::vector<int> gaps() {
        std::vector<int> s = scheduler->starts(), out;
        for (size_t i = 1; i < s.size(); ++i) out.push_back(s[i] - s[i - 1]);
        return out;
    }

    // The timer thread may still read an uninstalled clock for a moment, so
    // the clock outlives every test.
    static ManualClock& sharedClock() {
        static ManualClock* c = new ManualClock;
        return *c;
    }
    ManualClock& clock = sharedClock();
    cm* daemon = nullptr;
    cmStep* step = nullptr;
    RecordingScheduler* scheduler = nullptr;
    std::atomic<bool> report_handed{false};
    std::thread runner;
};

struct PacingCase {
    int interval, min_delay, cycle_seconds;
    int gap;   // from one cycle's start to the next one's
};

TEST_F(NegotiatorLoopTest, CyclesStartOneIntervalApartButNeverSoonerThanTheMinimumAfterTheEnd) {
    const PacingCase cases[] = {
        {60, 10, 5, 60},    // 55 s left: the timer runs out the interval
        {60, 10, 50, 60},   // 10 s left, not more than the minimum: wait the minimum after the end
        {60, 10, 55, 65},   // 5 s left: the minimum after the end
        {60, 10, 70, 80},   // the cycle outlasted the interval: still the minimum after the end
        {30, 0, 10, 30},
    };
    for (const PacingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "I=" << c.interval << " m=" << c.min_delay << " cycle=" << c.cycle_seconds);
        TearDown();
        SetUp();
        useScheduler(c.interval, c.min_delay, c.cycle_seconds);
        startLoop();
        tickUntilCycles(3);
        clock.awaitArmed(1);
        stopLoop();
        std::vector<int> g = gaps();
        ASSERT_GE(g.size(), 2u);
        EXPECT_EQ(g[0], c.gap);
        EXPECT_EQ(g[1], c.gap);
    }
}

TEST_F(NegotiatorLoopTest, AReportDuringTheWaitIsAppliedAtOnceAndBringsTheNextCycleForward) {
    useScheduler(60, 10, 5);
    startLoop();
    scheduler->awaitCycles(1);
    clock.awaitArmed(1);
    clock.advance(3000);

    step->get_ref("report");
    daemon->pendingStatusUpdate(step, JobCompletedCmd);
    daemon->tapNegotiatorThread();
    EXPECT_TRUE(sink.contains("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"));
    awaitReferences(1);   // applied before the next cycle
    EXPECT_EQ(scheduler->cycles(), 1);

    tickUntilCycles(2);
    clock.awaitArmed(1);
    stopLoop();
    EXPECT_EQ(gaps()[0], 5 + 10);
    EXPECT_TRUE(sink.contains("Dispatching event wait was interrupted."));
    EXPECT_TRUE(sink.contains("Dispatching event wait timed out."));
}

// The minimum delay counts from the cycle's end to the millisecond, not from
// the whole second it ended in: a report late in that second does not push
// the next cycle a second further (the freed machine would idle), and one
// early in the next second does not bring the cycle sooner than the minimum.
TEST_F(NegotiatorLoopTest, TheMinimumDelayCountsFromTheCyclesEndToTheMillisecond) {
    const struct {
        const char* name;
        int cycle_ms_past_second;   // how far into its last second the cycle ends
        int report_after_ms;        // after the cycle's end
    } cases[] = {
        {"a report late in the second the cycle ended in", 0, 900},
        {"a report early in the second after it", 900, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        useScheduler(60, 10, 5);
        scheduler->during = [&] { clock.advance(c.cycle_ms_past_second); };
        startLoop();
        scheduler->awaitCycles(1);
        clock.awaitArmed(1);
        const timeval at_end = clock.now();
        const int64_t end = static_cast<int64_t>(at_end.tv_sec) * 1000 + at_end.tv_usec / 1000;
        clock.advance(c.report_after_ms);

        step->get_ref("report");
        daemon->pendingStatusUpdate(step, JobCompletedCmd);
        daemon->tapNegotiatorThread();
        awaitReferences(1);   // the catch-up applied it and arms the minimum delay next
        while (scheduler->cycles() < 2) {
            clock.awaitArmed(1);
            clock.advance(100);
        }
        clock.awaitArmed(1);
        stopLoop();
        ASSERT_GE(scheduler->startsMs().size(), 2u);
        EXPECT_EQ(scheduler->startsMs()[1] - end, 10 * 1000);
    }
}

// A step's end, a new job, or both handed over while a cycle runs: the
// cycle's end marks the queues' changes seen before the reports'
// transactions tap the negotiator. Each is applied once, before the next
// cycle, which comes the minimum delay after that one (at once with no
// minimum), not when the maximum delay runs out; and only one cycle is
// brought forward for them.
TEST_F(NegotiatorLoopTest, AHandOverDuringACycleBringsTheNextCycleAtTheMinimumAfterIt) {
    const struct {
        const char* name;
        bool end, new_job;
        int min_delay;
    } cases[] = {
        {"a step's end", true, false, 10},
        {"a new job", false, true, 10},
        {"a step's end and a new job", true, true, 10},
        {"a step's end, no minimum delay", true, false, 0},
        {"a step's end and a new job, no minimum delay", true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        useScheduler(60, c.min_delay, 5);
        scheduler->new_jobs = &daemon->new_jobs_list;
        cmJob* job = c.new_job ? new cmJob : nullptr;
        std::atomic<bool> handed{false};
        scheduler->during = [&] {
            if (handed.exchange(true)) return;
            if (job) {
                daemon->new_jobs_list.insert(job);
                daemon->markQueuesChanged();
            }
            if (c.end) {
                step->get_ref("report");
                daemon->pendingStatusUpdate(step, JobCompletedCmd);
            }
            daemon->queueChangesSeen();   // as the hold-and-defer cycle ends
        };
        startLoop();
        scheduler->awaitCycles(1);
        clock.awaitArmed(1);
        daemon->tapNegotiatorThread();   // the reports' transactions end
        const bool taken = eventually([&] {
            return (!job || scheduler->new_job_merges > 0) && (!c.end || references() == 1);
        });
        EXPECT_TRUE(taken) << "the hand-over waited for the next cycle";
        tickUntilCycles(3);
        clock.awaitArmed(1);
        stopLoop();
        EXPECT_EQ(gaps()[0], 5 + c.min_delay);
        EXPECT_EQ(gaps()[1], 60) << "a second cycle was brought forward";
        EXPECT_EQ(scheduler->new_job_merges, job ? 1 : 0);
        EXPECT_EQ(references(), 1);
        delete job;
    }
}

// What a post brings during the wait decides whether the next cycle comes
// the minimum delay after the last one's end (5 + 10) or keeps its pacing
// (60): start reports alone free no machine, so a cycle brought forward for
// them would find what the last one found; a step's end, a new job and a
// post with nothing to apply (a request for a cycle) bring it forward.
TEST_F(NegotiatorLoopTest, StartReportsAloneKeepThePacingAndOtherWorkBringsTheCycleForward) {
    enum Marked { Unmarked, BeforeTheTap, WhileApplying };
    const struct {
        const char* name;
        std::vector<AllCommands> reports;
        bool new_job;
        // When the queues are marked changed: not at all, by a transaction
        // before the tap, or after the tap while the catch-up applies the
        // reports (as a start's second phase marks them when the start may
        // free a queued limit).
        Marked marked;
        int gap;
    } cases[] = {
        {"a started report", {JobStartedCmd}, false, Unmarked, 60},
        {"a starting and a started report", {JobStartingCmd, JobStartedCmd}, false, Unmarked, 60},
        {"a step's end", {JobCompletedCmd}, false, Unmarked, 5 + 10},
        {"a started report and a step's end", {JobStartedCmd, JobCompletedCmd}, false, Unmarked, 5 + 10},
        {"a started report and a new job", {JobStartedCmd}, true, Unmarked, 5 + 10},
        {"a started report and another transaction's change", {JobStartedCmd}, false, BeforeTheTap, 5 + 10},
        {"a started report whose second phase marks the queues", {JobStartedCmd}, false, WhileApplying, 5 + 10},
        {"a post with nothing to apply", {}, false, Unmarked, 5 + 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        useScheduler(60, 10, 5);
        startLoop();
        scheduler->awaitCycles(1);
        clock.awaitArmed(1);
        clock.advance(3000);
        const int armed = sink.count("Enabling dispatching timer");

        cmJob* job = c.new_job ? new cmJob : nullptr;
        if (c.marked == WhileApplying) daemon->lockQueues("test");   // the catch-up waits for it
        if (c.marked == BeforeTheTap) daemon->markQueuesChanged();
        for (AllCommands code : c.reports) {
            step->get_ref("report");
            daemon->pendingStatusUpdate(step, code);
        }
        if (job) daemon->new_jobs_list.insert(job);
        if (c.reports.empty())
            daemon->cm_event.post(1);
        else
            daemon->tapNegotiatorThread();
        if (c.marked == WhileApplying) {
            daemon->markQueuesChanged();
            daemon->unlockQueues("test");
        }
        // The catch-up arms the timer again.
        ASSERT_TRUE(eventually([&] { return sink.count("Enabling dispatching timer") > armed; }));
        EXPECT_EQ(references(), 1) << "applied before the next cycle";
        tickUntilCycles(2);
        clock.awaitArmed(1);
        stopLoop();
        EXPECT_EQ(gaps()[0], c.gap);
        if (job) {
            daemon->new_jobs_list.clear();
            delete job;
        }
    }
}

// With no minimum delay a freed machine is offered at once: a step's end in
// the wait starts the next cycle when it is applied, one handed over during
// a cycle starts the next one as that cycle ends. Start reports alone still
// keep the pacing, and the cycle brought forward is followed by the
// interval's wait, not by another cycle (no cycle runs without a post).
TEST_F(NegotiatorLoopTest, WithNoMinimumDelayAStepsEndStartsTheNextCycleAtOnceAndOnlyThen) {
    const struct {
        const char* name;
        AllCommands report;
        bool during_the_cycle;
        std::vector<int> gaps;
    } cases[] = {
        {"a step's end 3 s into the wait", JobCompletedCmd, false, {5 + 3, 60}},
        {"a step's end during the cycle", JobCompletedCmd, true, {5, 60}},
        {"a started report 3 s into the wait", JobStartedCmd, false, {60, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        useScheduler(60, 0, 5);
        startLoopWithAReport(c.report, c.during_the_cycle, 3000);
        ASSERT_TRUE(eventually([&] { return references() == 1; })) << "the report waited for a cycle";
        // A cycle brought forward needs no tick of the clock.
        if (c.gaps[0] < 60) {
            EXPECT_TRUE(eventually([&] { return scheduler->cycles() >= 2; }));
        }
        tickUntilCycles(3);
        clock.awaitArmed(1);
        stopLoop();
        std::vector<int> g = gaps();
        g.resize(2);
        EXPECT_EQ(g, c.gaps);
    }
}

// A step's end that finds the next cycle due already (no minimum delay and
// the end handed over during the cycle, or the minimum delay over just as
// the end comes) starts that cycle from the loop's own thread: no timer of
// no time is armed, whose start would go through the timer thread and back.
TEST_F(NegotiatorLoopTest, AStepsEndThatFindsTheNextCycleDueStartsItWithoutATimer) {
    const struct {
        const char* name;
        int min_delay;
        bool during_the_cycle;   // else as the minimum delay after the cycle's end runs out
    } cases[] = {
        {"no minimum delay, the end handed over during the cycle", 0, true},
        {"the end as the minimum delay runs out", 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        useScheduler(60, c.min_delay, 5);
        startLoopWithAReport(JobCompletedCmd, c.during_the_cycle, c.min_delay * 1000LL);
        ASSERT_TRUE(eventually([&] { return scheduler->cycles() >= 2; })) << "the due cycle waited for a tick";
        EXPECT_EQ(sink.count("Enabling dispatching timer for 0 seconds"), 0);
        clock.awaitArmed(1);
        stopLoop();
        EXPECT_EQ(gaps()[0], 5 + c.min_delay);
    }
}

// With no minimum delay, a second end handed over while the catch-up that
// makes the next cycle due still applies the first is that cycle's: the
// cycle applies it, and the post that came with it brings no further cycle
// forward (after the second cycle the loop waits for the interval).
TEST_F(NegotiatorLoopTest, AnEndHandedOverDuringTheCatchUpOfADueCycleIsThatCyclesAlone) {
    useScheduler(60, 0, 5);
    const auto hand_over = [&] {
        step->get_ref("report");
        daemon->pendingStatusUpdate(step, JobCompletedCmd);
        daemon->tapNegotiatorThread();
    };
    std::mutex mtx;
    std::condition_variable cnd;
    bool in_cycle = false, queues_held = false;
    scheduler->during = [&] {
        if (scheduler->cycles() != 1) return;
        hand_over();
        std::unique_lock<std::mutex> hold(mtx);
        in_cycle = true;
        cnd.notify_all();
        cnd.wait(hold, [&] { return queues_held; });
    };
    startLoop();
    {
        std::unique_lock<std::mutex> hold(mtx);
        cnd.wait(hold, [&] { return in_cycle; });
    }
    daemon->lockQueues("test");   // the catch-up after the first cycle waits for it
    {
        std::lock_guard<std::mutex> hold(mtx);
        queues_held = true;
    }
    cnd.notify_all();
    // The loop took the first end's post and went on into the catch-up.
    ASSERT_TRUE(eventually([&] { return sink.contains("Dispatching event wait was interrupted."); }));
    hand_over();
    daemon->unlockQueues("test");
    ASSERT_TRUE(eventually([&] { return scheduler->cycles() >= 2; })) << "the due cycle waited for a tick";
    EXPECT_EQ(references(), 1) << "both ends applied";
    tickUntilCycles(3);
    clock.awaitArmed(1);
    stopLoop();
    std::vector<int> g = gaps();
    g.resize(2);
    EXPECT_EQ(g, (std::vector<int>{5, 60}));
}

// A change the cycle saw as it started is that cycle's: it does not bring
// the cycle after it forward when a start report comes in the wait.
TEST_F(NegotiatorLoopTest, AChangeAppliedAsACycleStartsDoesNotBringTheNextOneForward) {
    useScheduler(60, 10, 5);
    step->get_ref("report");
    daemon->pendingStatusUpdate(step, JobCompletedCmd);   // marks the queues changed; applied by the first cycle
    startLoop();
    scheduler->awaitCycles(1);
    clock.awaitArmed(1);
    EXPECT_EQ(references(), 1);
    const int armed = sink.count("Enabling dispatching timer");

    step->get_ref("report");
    daemon->pendingStatusUpdate(step, JobStartedCmd);
    daemon->tapNegotiatorThread();
    ASSERT_TRUE(eventually([&] { return sink.count("Enabling dispatching timer") > armed; }));
    tickUntilCycles(2);
    clock.awaitArmed(1);
    stopLoop();
    EXPECT_EQ(gaps()[0], 60);
}

TEST_F(NegotiatorLoopTest, WaitingImmediateStepsStartTheNextCycleAtOnce) {
    // Whether the catch-up follows a short remainder or a post.
    for (int cycle_seconds : {55, 5}) {
        SCOPED_TRACE(cycle_seconds);
        TearDown();
        SetUp();
        useScheduler(60, 10, cycle_seconds);
        const bool posted = cycle_seconds == 5;
        if (!posted) {
            scheduler->stop_after = 3;
            daemon->immediate_steps_list.insert(step);
        }
        startLoop();
        if (posted) {
            scheduler->awaitCycles(1);
            clock.awaitArmed(1);
            daemon->immediate_steps_list.insert(step);
            daemon->cm_event.post(1);
            scheduler->awaitCycles(2);
            clock.awaitArmed(1);
            stopLoop();
        } else {
            runner.join();
        }
        EXPECT_EQ(gaps(), std::vector<int>(posted ? 1 : 2, cycle_seconds));
    }
}

TEST_F(NegotiatorLoopTest, WithIntervalZeroEachPostGivesOnePassAndTapsWorkOnTheCallersThread) {
    useScheduler(0, 10, 5);
    step->get_ref("report");
    daemon->pendingStatusUpdate(step, JobStartedCmd);
    daemon->tapNegotiatorThread();
    EXPECT_EQ(references(), 1);   // applied here, nothing posted
    daemon->cm_event.post(7);
    EXPECT_EQ(daemon->cm_event.wait(), 7);
    daemon->cm_event.reset();

    scheduler->stop_after = 2;
    startLoop();
    daemon->cm_event.post(1);
    scheduler->awaitCycles(1);
    daemon->cm_event.post(1);
    runner.join();
    EXPECT_EQ(scheduler->cycles(), 2);
    EXPECT_EQ(sink.count("Enabling dispatching timer"), 0);
}

// With a maximum cycle delay the loop applies a pending reconfiguration
// before a cycle and in the catch-up after a post; with a delay of 0 it
// never does (the signal thread reconfigures then).
TEST_F(NegotiatorLoopTest, APendingReconfigurationRunsBeforeTheCycleAndInTheCatchUp) {
    const char* pending = "Reconfig is pending, perform the reconfig in the dispatch thread.";
    useScheduler(60, 10, 5);
    scheduler->watched = daemon;
    daemon->setReconfigFlag(true);
    startLoop();
    scheduler->awaitCycles(1);
    clock.awaitArmed(1);
    EXPECT_EQ(sink.count(pending), 1);
    const std::string text = sink.text();
    EXPECT_LT(text.find(pending), text.find("Dispatching.")) << text;

    // Waiting on its timer: a post brings the catch-up, which reconfigures
    // without starting a cycle.
    daemon->setReconfigFlag(true);
    daemon->cm_event.post(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (daemon->needsReconfig() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(daemon->needsReconfig());
    clock.awaitArmed(1);
    EXPECT_EQ(sink.count(pending), 2);
    EXPECT_EQ(scheduler->cycles(), 1);
    tickUntilCycles(2);
    clock.awaitArmed(1);
    stopLoop();
    EXPECT_EQ(scheduler->reconfig_pending_at_start, (std::vector<bool>{false, false}));

    TearDown();
    SetUp();
    sink.clear();
    useScheduler(0, 10, 5);
    daemon->setReconfigFlag(true);
    scheduler->stop_after = 1;
    startLoop();
    daemon->cm_event.post(1);
    runner.join();
    EXPECT_TRUE(daemon->needsReconfig());
    EXPECT_EQ(sink.count(pending), 0);
    daemon->setReconfigFlag(false);
}

// The timer thread outlives the daemon whose loop armed its first timer,
// and took its configuration hold under that daemon. After that daemon has
// gone (its lock uninstalled) and a new one installed the same lock, a
// reconfiguration before the first cycle takes that lock exclusively while
// the timer thread waits with no timer armed.
TEST_F(NegotiatorLoopTest, AReconfigurationGetsTheLockWhileTheTimerThreadOfAnEarlierDaemonWaits) {
    useScheduler(60, 10, 5);
    startLoop();
    scheduler->awaitCycles(1);
    clock.awaitArmed(1);
    stopLoop();
    delete daemon;
    daemon = nullptr;
    clock.advance(1000);   // returns once the timer thread waits again, with no lock installed
    daemon = new cm;

    useScheduler(60, 10, 5);
    daemon->setReconfigFlag(true);
    startLoop();
    const bool reconfigured = test_support::waitScaled([&] { return !daemon->needsReconfig(); }, 10);
    EXPECT_TRUE(reconfigured) << "the reconfiguration waited for the timer thread's configuration hold";
    // Woken, the timer thread gives a kept hold up at its next wait: the
    // loop goes on and the case ends instead of hanging.
    if (!reconfigured) clock.advance(1000);
    scheduler->awaitCycles(1);
    clock.awaitArmed(1);
}

TEST_F(NegotiatorLoopTest, ATapWithoutNewWorkDoesNothing) {
    daemon->MaxCMInterval = 60;
    daemon->inbound_updated_queue = 1;
    daemon->tapNegotiatorThread();
    EXPECT_EQ(daemon->cm_event.wait(), 1);
    daemon->cm_event.reset();

    daemon->tapNegotiatorThread();
    daemon->cm_event.post(7);
    EXPECT_EQ(daemon->cm_event.wait(), 7);
    EXPECT_EQ(sink.count("requests NEGOTIATOR CYCLE"), 1);
}

TEST_F(NegotiatorLoopTest, StatusUpdatesAreAppliedInArrivalOrderAndAlwaysReleaseTheirStep) {
    cmStep* other = new cmStep;
    other->id("node1.4.0");
    other->get_ref("test");
    step->get_ref("report");
    other->get_ref("report");
    step->get_ref("report");
    daemon->pendingStatusUpdate(step, JobStartedCmd);
    daemon->pendingStatusUpdate(other, static_cast<AllCommands>(176));
    daemon->pendingStatusUpdate(step, JobCompletedCmd);
    EXPECT_EQ(daemon->inbound_updated_queue, 1);

    daemon->processPendingWork();

    EXPECT_EQ(daemon->pending_status_update_steps.size(), 0);
    EXPECT_EQ(daemon->pending_status_update_cmds.size(), 0);
    EXPECT_EQ(references(), 1);
    EXPECT_EQ(sink.count("ERROR: This function does not process command 176 for step node1.4.0"), 1);
    EXPECT_EQ(sink.count("ERROR: This function does not process command"), 1);
    std::vector<std::string> released;
    for (const std::string& line : sink.lines())
        if (line.find("void cm::processPendingStatusUpdate(cmStep*, AllCommands)") != std::string::npos)
            released.push_back(line.find("node1.4.0") != std::string::npos ? "other" : "step");
    EXPECT_EQ(released, (std::vector<std::string>{"step", "other", "step"}));
    other->rel_ref("test");
}

TEST_F(NegotiatorLoopTest, PendingWorkMergesNewJobsOnlyWhenThereAreSome) {
    useScheduler(60, 10, 5);
    daemon->processPendingWork();
    EXPECT_EQ(scheduler->new_job_merges, 0);
    cmJob* job = new cmJob;
    daemon->new_jobs_list.insert(job);
    daemon->processPendingWork();
    EXPECT_EQ(scheduler->new_job_merges, 1);
    daemon->new_jobs_list.clear();
    delete job;
}

}  // namespace
