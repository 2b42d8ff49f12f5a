#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scheduling/Scheduler.h"
#include "daemon/cm.h"
#include "support/LogCapture.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "RunPolicyText.h"

namespace {


class SchedulerBaseTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_ALWAYS | D_CM | D_SCHED);
        Clock::install(&clock);
        CvConfig::clear_configuration();
        daemon = new cm;
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text("", "test", errors), 1);
    }
    void TearDown() override {
        for (cmStep* s : steps) {
            daemon->wallclockhardqueue.dequeue(s);
            daemon->wallclocksoftqueue.dequeue(s);
        }
        dropClassRecords(daemon);
        delete daemon;
        for (cmStep* s : steps) s->rel_ref("test");
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        Clock::install(nullptr);
        LogCaptureTest::TearDown();
    }
    cmStep* step(const char* id, long hard, long soft, Step::state_code state) {
        auto* s = new cmStep;
        s->get_ref("test");
        s->id(id);
        s->stepVars().wallClockLimit.set(hard, soft);
        s->expected_end_time = s->soft_limit_end_time = 2000000000;
        s->state(state);
        steps.push_back(s);
        return s;
    }

    ManualClock clock;
    cm* daemon = nullptr;
    std::vector<cmStep*> steps;
};

TEST_F(SchedulerBaseTest, TheWallClockQueuesFollowTheStepState) {
    Scheduler base;
    struct Row {
        long hard, soft;
        Step::state_code state;
        bool on_hard, on_soft;
    } rows[] = {
        {3600, 1800, Step::STATE_RUNNING, true, true},
        {-1, 3600, Step::STATE_RUNNING, false, true},
        {3600, -1, Step::STATE_PENDING, true, false},
        {3600, 3600, Step::STATE_STARTING, false, false},
        {3600, 3600, Step::STATE_REJECTED, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.hard << " " << r.soft << " " << r.state);
        cmStep* s = step("h.1.0", r.hard, r.soft, r.state);
        base.manage_wallclockqueue(s);
        EXPECT_EQ(daemon->wallclockhardqueue.dequeue(s) != 0, r.on_hard);
        EXPECT_EQ(daemon->wallclocksoftqueue.dequeue(s) != 0, r.on_soft);
    }
    // A running step that completes leaves both queues.
    cmStep* s = step("h.2.0", 3600, 3600, Step::STATE_RUNNING);
    base.manage_wallclockqueue(s);
    base.manage_wallclockqueue(s);   // queued once
    s->state(Step::STATE_COMPLETED);
    base.manage_wallclockqueue(s);
    EXPECT_EQ(daemon->wallclockhardqueue.dequeue(s), 0);
    EXPECT_EQ(daemon->wallclocksoftqueue.dequeue(s), 0);
    EXPECT_TRUE(sink.contains("Scheduler::manage_wallclockqueue:: removed Step h.2.0 from wallclocksoftqueue"));

    API_scheduler external;
    cmStep* e = step("h.3.0", 3600, 3600, Step::STATE_RUNNING);
    external.manage_wallclockqueue(e);
    EXPECT_EQ(daemon->wallclockhardqueue.dequeue(e), 0);
    EXPECT_EQ(external.do_dispatching(), 0);
}

TEST_F(SchedulerBaseTest, AMachineChangeStampsTheSchedulerAndTheMachine) {
    Scheduler base;
    HoldandDefer hold;
    auto* m = new cmMachine;
    m->get_ref("test");
    m->name = "node1";
    hold.inform_changes(m);
    EXPECT_EQ(m->domain_changed, 0);
    base.inform_changes(m);
    const int now = static_cast<int>(clock.now().tv_sec);
    EXPECT_EQ(base.domain_changed, now);
    EXPECT_EQ(m->domain_changed, now);
    EXPECT_TRUE(sink.contains("inform_changes: machine node1 has changes which cause bit map to be refreshed"));
    m->rel_ref("test");
}

TEST_F(SchedulerBaseTest, ReasonsAreReportedOnceEachInTheOrderGiven) {
    string out("before:");
    SchedulingReasons::addReason(string("a\n"));
    SchedulingReasons::addReason(string("b\n"));
    SchedulingReasons::addReason(string("a\n"));
    SchedulingReasons::getReport(out);
    EXPECT_STREQ(out.data(), "before:a\nb\n");
    SchedulingReasons::getReport(out);
    EXPECT_STREQ(out.data(), "before:a\nb\n");
    // A report forgets the texts: the next attempt's are listed anew.
    SchedulingReasons::addReason(string("a\n"));
    SchedulingReasons::getReport(out);
    EXPECT_STREQ(out.data(), "before:a\nb\na\n");

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) SchedulingReasons::addReason(string(std::to_string(i % 10).c_str()));
        });
    for (std::thread& t : threads) t.join();
    string all;
    SchedulingReasons::getReport(all);
    EXPECT_EQ(all.length(), 10);
}

// A reason given as a kept line is known as its text: whichever form comes
// first, the other adds nothing, and the report reads the same.
TEST_F(SchedulerBaseTest, AReasonGivenAsAKeptLineIsKnownAsItsText) {
    SchedulingReasons::clear();
    SharedLines busy;
    busy.append("Machine m0 is busy.\n");
    SchedulingReasons::addReason(string("a\n"));
    SchedulingReasons::addReasonLine(busy);
    SchedulingReasons::addReason(string("Machine m0 is busy.\n"));
    SchedulingReasons::addReasonLine(busy);
    string out;
    SchedulingReasons::getReport(out);
    EXPECT_STREQ(out.data(), "a\nMachine m0 is busy.\n");
    // The text first, then the line, in a report of its own.
    SchedulingReasons::addReason(string("Machine m0 is busy.\n"));
    SchedulingReasons::addReasonLine(busy);
    SchedulingReasons::addReason(string("b\n"));
    string next;
    SchedulingReasons::getReport(next);
    EXPECT_STREQ(next.data(), "Machine m0 is busy.\nb\n");
    // The report forgot it: the line is listed anew.
    SchedulingReasons::addReasonLine(busy);
    std::vector<std::string> recorded = SchedulingReasons::recorded();
    EXPECT_EQ(recorded, std::vector<std::string>{"Machine m0 is busy.\n"});
    SchedulingReasons::clear();
}

// The report handed over as shared lines reads as the text getReport
// gives, after what the lines held, and forgets the texts as it does.
TEST_F(SchedulerBaseTest, AReportTakenAsSharedLinesReadsAsTheTextReport) {
    SchedulingReasons::clear();
    SharedLines lines;
    lines.append("head\n");
    for (const char* r : {"a\n", "b\n", "a\n", "c\n"}) SchedulingReasons::addReason(string(r));
    SchedulingReasons::takeReport(lines);
    string text;
    EXPECT_STREQ(lines.render(text).data(), "head\na\nb\nc\n");
    SchedulingReasons::takeReport(lines);
    EXPECT_STREQ(lines.render(text).data(), "head\na\nb\nc\n");
    // Known to the last report, a text is listed anew in the next.
    SchedulingReasons::addReason(string("b\n"));
    SharedLines next;
    SchedulingReasons::takeReport(next);
    EXPECT_STREQ(next.render(text).data(), "b\n");
    EXPECT_STREQ(lines.render(text).data(), "head\na\nb\nc\n");
}

// Texts that start alike, or where one is the start of another, are each
// a reason of their own; a text given as a view of part of a longer one is
// that part only.
TEST_F(SchedulerBaseTest, ReasonsThatDifferOnlyAfterTheirFirstBytesAreEachReported) {
    const std::string common(200, 'x');
    const std::string longer = common + "a and more\n";
    constexpr size_t kWhole = std::string::npos;
    struct Offer {
        std::string source;
        size_t length;   // the text offered is the source's first `length` characters
        bool is_new;
    };
    const Offer offers[] = {
        {common + "a\n", kWhole, true},
        {common + "b\n", kWhole, true},
        {common + "a\n", kWhole, false},
        {common, kWhole, true},
        {common + "a", kWhole, true},
        {longer, common.size() + 1, false},   // common + "a"
        {longer, common.size() + 2, true},    // common + "a "
        {"x", kWhole, true},
        {longer, kWhole, true},
    };
    SchedulingReasons::clear();
    std::vector<std::string> expected;
    for (const Offer& o : offers) {
        const std::string_view text = std::string_view(o.source).substr(0, o.length);
        SchedulingReasons::addReasonText(text);
        if (o.is_new) expected.emplace_back(text);
    }
    EXPECT_EQ(SchedulingReasons::recorded(), expected);
    SchedulingReasons::clear();
}

TEST_F(SchedulerBaseTest, NewJobsGoToTheCallerOrAreReleasedAndTheListEmpties) {
    Scheduler base;
    std::vector<cmJob*> out;
    base.processNewJobs(&out);   // an empty list still runs the merge
    EXPECT_TRUE(out.empty());
    auto* job = new cmJob;
    job->get_ref("test");
    job->get_ref("new_jobs_list");
    daemon->new_jobs_list.insert(job);
    base.processNewJobs(&out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], job);
    EXPECT_EQ(daemon->new_jobs_list.size(), 0);
    daemon->new_jobs_list.insert(job);   // the caller's reference goes back to the list
    base.processNewJobs(nullptr);
    EXPECT_EQ(daemon->new_jobs_list.size(), 0);
    EXPECT_EQ(job->rel_ref("test"), 0);
}

// Classes sharing a machine share a domain; a machine without classes adds
// a domain of its own each time.
TEST_F(SchedulerBaseTest, SchedulingDomainsJoinClassesThatShareMachines) {
    ClassRec* a = daemon->classpath.do_get(const_cast<char*>("a"));
    ClassRec* b = daemon->classpath.do_get(const_cast<char*>("b"));
    ClassRec* c = daemon->classpath.do_get(const_cast<char*>("c"));
    std::vector<cmMachine*> made;
    auto machine = [&](const char* name, std::vector<ClassRec*> classes, float prio) {
        auto* m = new cmMachine;
        m->get_ref("test");
        m->name = name;
        m->machprio = m->new_machprio = prio;
        for (ClassRec* cls : classes) m->get_runclass(cls);
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->enqueue_serverpath(m);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        made.push_back(m);
    };
    machine("m1", {a, b}, 3);
    machine("m2", {b, c}, 2);
    machine("m3", {}, 1);
    machine("m4", {}, 0);
    Scheduler base;
    base.scheduler_init();
    EXPECT_EQ(a->class_domain, 1);
    EXPECT_EQ(b->class_domain, 1);
    EXPECT_EQ(c->class_domain, 1);
    EXPECT_EQ(base.num_domains, 3);
    EXPECT_TRUE(sink.contains("For machine m3, existing domain is 0, its domain is 99999999"));
    EXPECT_TRUE(sink.contains("For machine m2, existing domain is 1, its domain is 1"));
    daemon->clear_serverpath();
    for (cmMachine* m : made) m->rel_ref("test");
}

}  // namespace
