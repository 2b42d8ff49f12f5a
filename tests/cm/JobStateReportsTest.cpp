#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/thread/RASRecord.h"
#include "outbound/SendAllJobsCommand.h"
#include "ListeningDaemonFixture.h"
#include "scheduling/SchedulerRequests.h"
#include "thread/LockTrace.h"
#include "thread/RASModule.h"

namespace {

using step_trees::holding;
using step_trees::show;

constexpr long kDispatch = 1700000100;

class JobStateReportsTest : public ListeningDaemonFixture {
protected:
    std::set<std::string> trees(cmStep* step) { return holding(*daemon, step, {here, node2}); }
    std::string where(cmStep* step) { return show(trees(step)); }
};

// Starting, started, completed: each report is answered 1 and changes only
// what queries see; the next cycle makes the change real. The completed
// step leaves its running and class queues for the completed queue, and
// its job goes on the inactive queue.
TEST_F(JobStateReportsTest, ReportsDriveAStepFromPendingThroughStartingAndRunningToCompleted) {
    cmStep* step = fileStep(1, Step::STATE_PENDING);
    EXPECT_TRUE(trees(step).count("pending@node2")) << where(step);

    EXPECT_EQ(reportTaken(JobStartingCmd, {raw("node1.1.0")}), 1);
    EXPECT_EQ(shownState(step), Step::STATE_STARTING);
    EXPECT_EQ(realState(step), Step::STATE_PENDING);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_STARTING);

    EXPECT_EQ(reportTaken(JobStartedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch))}), 1);
    EXPECT_EQ(shownState(step), Step::STATE_RUNNING);
    EXPECT_EQ(realState(step), Step::STATE_STARTING);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
    EXPECT_TRUE(trees(step).count("running@node2")) << where(step);

    EXPECT_EQ(reportTaken(JobCompletedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch)), raw(7)}), 1);
    EXPECT_EQ(shownState(step), Step::STATE_COMPLETED);
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
    EXPECT_EQ(step->running().pending_completion_code, 7);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_COMPLETED);
    EXPECT_EQ(step->rc(), 7);
    EXPECT_EQ(step->running().pending_completion_code, 0);
    EXPECT_EQ(step->dispatchTime(), 0);
    const std::set<std::string> now = trees(step);
    EXPECT_TRUE(now.count("completed")) << where(step);
    EXPECT_FALSE(now.count("running@node2") || now.count("pending@node2") || now.count("class_wait") ||
                 now.count("user_queued"))
        << where(step);
    EXPECT_TRUE(daemon->inactivequeue.queued(step->cm_job));
}

// Reports that are answered and change nothing: an unknown step, another
// dispatch, a step in a state the report does not fit, and a sender that
// is not the step's schedd.
TEST_F(JobStateReportsTest, AReportThatDoesNotFitIsAnsweredAndIgnored) {
    cmStep* pending = fileStep(1, Step::STATE_PENDING);
    cmStep* idle = fileStep(2, Step::STATE_IDLE);
    const struct {
        const char* name;
        unsigned int code;
        PeerElements fields;
        const char* line;
    } cases[] = {
        {"unknown step", JobStartedCmd, {raw("node1.9.0"), raw(1)}, "Step node1.9.0 not found by JobStarted command."},
        {"other dispatch", JobStartedCmd, {raw("node1.1.0"), raw(5)}, "Step node1.1.0 dispatch time, "},
        {"other dispatch, completion", JobCompletedCmd, {raw("node1.1.0"), raw(5), raw(0)},
         "differs from dispatch time in command"},
        {"idle step started", JobStartedCmd, {raw("node1.2.0"), raw(0)},
         "Step node1.2.0 not found in pending queue by JobStarted command."},
        {"idle step rejected", JobRejectedCmd, {raw("node1.2.0"), raw(0), raw("node2")},
         "Step node1.2.0 found to be not pending or running by JobRejected command."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        EXPECT_EQ(reportDropped(c.code, c.fields, c.line), 1) << sink.text();
        EXPECT_EQ(pendingUpdates(), 0);
    }
    EXPECT_EQ(shownState(pending), Step::STATE_PENDING);
    EXPECT_EQ(shownState(idle), Step::STATE_IDLE);
}

// An end report of a step not known here is answered 1 and dropped, as
// any report that does not fit; while a schedd's jobs are being fetched it
// is answered 0 instead: the step may have ended after the schedd took the
// snapshot of its jobs, so the schedd sends the report again once the jobs
// are entered, and the step does not stay booked.
TEST_F(JobStateReportsTest, AnEndReportOfAnUnknownStepIsAnswered0WhileTheScheddsJobsAreFetched) {
    const struct {
        unsigned int code;
        PeerElements fields;
        const char* line;
    } cases[] = {
        {JobCompletedCmd, {raw("node1.9.0"), raw(1), raw(0)}, "Step node1.9.0 not found by JobCompleted command."},
        {JobRemovedCmd, {raw("node1.9.0"), raw(1)}, "Step node1.9.0 not found by JobRemoved command."},
        {JobVacatedCmd, {raw("node1.9.0"), raw(1), raw(0)}, "Step node1.9.0 not found by JobVacated command."},
        {JobRejectedCmd, {raw("node1.9.0"), raw(1), raw("node2")}, "Step node1.9.0 not found by JobRejected command."},
    };
    for (const bool fetching : {false, true}) {
        std::unique_ptr<SendAllJobsCommand> request;
        if (fetching) request = std::make_unique<SendAllJobsCommand>(here, SendAllJobsCmd);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.line) + (fetching ? " while the jobs are fetched" : ""));
            sink.clear();
            EXPECT_EQ(reportDropped(c.code, c.fields, c.line), fetching ? 0 : 1) << sink.text();
            EXPECT_EQ(pendingUpdates(), 0);
        }
    }
}

TEST_F(JobStateReportsTest, AReportFromAMachineThatIsNotTheStepsScheddIsRefusedAndLogged) {
    cmStep* step = fileStep(1, Step::STATE_PENDING);
    step->cm_machine = node2;
    EXPECT_EQ(reportDropped(JobStartedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch))},
                            "JobStarted report on step node1.1.0 refused: "),
              1)
        << sink.text();
    EXPECT_TRUE(logged("is not the schedd of step node1.1.0."));
    EXPECT_EQ(pendingUpdates(), 0);
    EXPECT_EQ(shownState(step), Step::STATE_PENDING);
    step->cm_machine = here;
}

TEST_F(JobStateReportsTest, ACompletionWithoutItsCodeCompletesWithCode1000) {
    cmStep* step = fileStep(1, Step::STATE_RUNNING);
    EXPECT_EQ(reportTaken(JobCompletedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch))}), 1);
    EXPECT_TRUE(logged("Cannot receive JobCompleted completion code for step node1.1.0"));
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_COMPLETED);
    EXPECT_EQ(step->rc(), 1000);
}

// A step's end that comes while a cycle's walk holds its locks (the server
// path and Queues for write, and the job-start collection as at each of
// the walk's decisions): the report is answered, handed over and its tap
// made without waiting for any of them, so the end is there for the cycle
// that follows; it changes the step only when that cycle applies it.
TEST_F(JobStateReportsTest, AnEndThatComesUnderTheCyclesLocksIsHandedOverWithoutWaitingForThem) {
    printer.setFlags(printer.flags() | D_SCHED);
    const char* tapped = "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE";
    const struct {
        const char* name;
        unsigned int code;
        PeerElements tail;   // after the step id and the dispatch time
        Step::state_code shown;
    } cases[] = {
        {"completed", JobCompletedCmd, {raw(0)}, Step::STATE_COMPLETED},
        {"removed", JobRemovedCmd, {}, Step::STATE_REMOVED},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* step = fileStep(++number, Step::STATE_RUNNING);
        PeerElements fields{raw(step->id().data()), raw(static_cast<int>(kDispatch))};
        fields.insert(fields.end(), c.tail.begin(), c.tail.end());
        const int taps = sink.count(tapped);
        Semaphore* collection = &scheduling::jobStartCollectionLock();
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->lockQueues("test");
        LOCK_TRACE(lockNamedWrite, collection, "JobStartPreemptCollection");
        EXPECT_EQ(reportTaken(c.code, fields), 1);
        EXPECT_TRUE(eventually([&] { return sink.count(tapped) > taps; })) << sink.text();
        EXPECT_EQ(shownState(step), c.shown);
        EXPECT_EQ(realState(step), Step::STATE_RUNNING);
        LOCK_TRACE(unlockNamed, collection, "JobStartPreemptCollection");
        daemon->unlockQueues("test");
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        cycle();
        EXPECT_EQ(realState(step), c.shown);
    }
}

// A user's removal (REMOVE_PENDING) ends CANCELED with a record that names
// the user command; a removal of a REMOVED step turns it CANCELED in its
// queue; one of an ended step changes nothing, and queries see its real
// state again.
TEST_F(JobStateReportsTest, RemovalsEndInTheirStates) {
    const struct {
        const char* name;
        Step::state_code from, to;
        const char* line;
    } cases[] = {
        {"running", Step::STATE_RUNNING, Step::STATE_REMOVED, nullptr},
        {"remove pending", Step::STATE_REMOVE_PENDING, Step::STATE_CANCELED, nullptr},
        {"removed", Step::STATE_REMOVED, Step::STATE_CANCELED, nullptr},
        {"completed", Step::STATE_COMPLETED, Step::STATE_COMPLETED, "found already completed by JobRemoved command."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        cmStep* step = fileStep(++n, c.from, 0);
        const std::string id = step->id().data();
        // never dispatched: the removal is taken whatever time it names
        EXPECT_EQ(reportTaken(JobRemovedCmd, {raw(id), raw(12345)}), 1);
        EXPECT_EQ(shownState(step), Step::STATE_REMOVED);
        cycle();
        EXPECT_EQ(realState(step), c.to);
        EXPECT_EQ(shownState(step), c.to);
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        }
        EXPECT_TRUE(trees(step).count("completed")) << where(step);
    }
}

// The job-life record of a removal names who drove it.
TEST_F(JobStateReportsTest, ARemovalWritesItsJobLifeRecord) {
    const std::string path = dir + "/CM.RAS";
    auto* ras = new RASModule(path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("JL");
    RASModule::setDefRASModule(ras);
    cmStep* by_user = fileStep(1, Step::STATE_REMOVE_PENDING);
    cmStep* by_system = fileStep(2, Step::STATE_RUNNING);
    by_user->setTrace(1);
    by_system->setTrace(1);
    EXPECT_EQ(reportTaken(JobRemovedCmd, {raw("node1.1.0"), raw(0)}), 1);
    EXPECT_EQ(reportTaken(JobRemovedCmd, {raw("node1.2.0"), raw(0)}), 1);
    cycle();
    RASModule::setDefRASModule(nullptr);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    const std::string records = text.str();
    EXPECT_NE(records.find("State of step node1.1.0 changed, driven by a user command."), std::string::npos) << records;
    EXPECT_NE(records.find("Step node1.1.0 state changed"), std::string::npos) << records;
    EXPECT_NE(records.find("->Canceled(new)"), std::string::npos) << records;
    EXPECT_NE(records.find("State of step node1.2.0 changed, driven by a system event."), std::string::npos) << records;
    EXPECT_NE(records.find("The central manager received notification that the step has been removed."),
              std::string::npos)
        << records;
}

// A second phase that finds the step moved on refuses it, and queries see
// the real state again.
TEST_F(JobStateReportsTest, ARefusedSecondPhaseShowsTheRealStateAgain) {
    cmStep* step = fileStep(1, Step::STATE_PENDING);
    EXPECT_EQ(reportTaken(JobStartedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch))}), 1);
    EXPECT_EQ(reportTaken(JobStartedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch))}), 1);
    EXPECT_EQ(pendingUpdates(), 2);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
    EXPECT_EQ(sink.count("Step node1.1.0 not found in pending queue by JobStarted command."), 1);

    // A starting report for an idle step: shown STARTING, refused, shown
    // IDLE again.
    cmStep* idle = fileStep(2, Step::STATE_IDLE);
    EXPECT_EQ(reportTaken(JobStartingCmd, {raw("node1.2.0")}), 1);
    EXPECT_EQ(shownState(idle), Step::STATE_STARTING);
    cycle();
    EXPECT_EQ(realState(idle), Step::STATE_IDLE);
    EXPECT_EQ(shownState(idle), Step::STATE_IDLE);
}

// A started report while the starting report of a RESUME_PENDING step is
// still pending passes through the state queries see.
TEST_F(JobStateReportsTest, AStartedReportBehindAPendingStartingReportIsTaken) {
    cmStep* step = fileStep(1, Step::STATE_RESUME_PENDING);
    EXPECT_EQ(reportTaken(JobStartingCmd, {raw("node1.1.0")}), 1);
    EXPECT_EQ(reportTaken(JobStartedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch))}), 1);
    EXPECT_EQ(pendingUpdates(), 2);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
}

// First phases of reports (on their connections' threads) and second
// phases of earlier ones (on the negotiator's) all set the state queries
// see, on several threads at once.
TEST_F(JobStateReportsTest, FirstAndSecondPhasesOnTwoThreadsShareTheStepsQueryState) {
    cmStep* idle = fileStep(2, Step::STATE_IDLE);
    constexpr int kSenders = 4;
    constexpr int kReportsEach = 10;
    constexpr int kReports = kSenders * kReportsEach;
    const char* refused = "Step node1.2.0 not found in pending or resume pending state by JobStarting command.";
    std::atomic<bool> stop{false};
    std::thread negotiator([&] {
        while (!stop) {
            cycle();
            std::this_thread::yield();
        }
    });
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < kReportsEach; ++i) answered += report(JobStartingCmd, {raw("node1.2.0")}).ack() == 1;
        });
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(answered, kReports);
    const bool all_applied = eventually([&] { return sink.count(refused) == kReports; });
    stop = true;
    negotiator.join();
    EXPECT_TRUE(all_applied) << sink.count(refused);
    cycle();
    EXPECT_EQ(realState(idle), Step::STATE_IDLE);
    EXPECT_EQ(shownState(idle), Step::STATE_IDLE);
}

// The start reports log their arrival before they decode, and a step id
// that does not decode names the report.
TEST_F(JobStateReportsTest, TheStartReportsLogTheirArrivalAndAnUndecodableStepId) {
    printer.setFlags(printer.flags() | D_ROUTE | D_FUNC_ENTRY | D_CM);
    fileStep(1, Step::STATE_PENDING);
    const struct {
        const char* name;
        unsigned int code;
        PeerElements fields;
        std::vector<std::string> lines;   // in this order
    } cases[] = {
        {"starting", JobStartingCmd, {raw("node1.1.0")},
         {"Got JobStarting command\n", "@@@ RemoteStartingJob stepid node1.1.0\n",
          "Got JobStarting command for node1.1.0 errorCode 1 \n"}},
        {"started", JobStartedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch))},
         {"Got JobStarted command\n", "@@@ RemoteJobStarted stepid node1.1.0\n",
          "Got JobStarted command for node1.1.0 errorCode 1 \n"}},
        {"starting, no step id", JobStartingCmd, {},
         {"Got JobStarting command\n", "Got JobStarting command for \n",
          "Cannot receive stepid for JobStarting command\n"}},
        {"started, no step id", JobStartedCmd, {},
         {"Got JobStarted command\n", "Got JobStarted command for \n",
          "Cannot receive stepid for JobStarted command\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        report(c.code, c.fields);
        ASSERT_TRUE(loggedEventually(c.lines.back().substr(0, c.lines.back().size() - 1).c_str())) << sink.text();
        auto ends_with = [](const std::string& line, const std::string& end) {
            return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
        };
        std::vector<std::string> seen;
        for (const std::string& line : sink.lines())
            for (const std::string& wanted : c.lines)
                if (ends_with(line, wanted)) seen.push_back(wanted);
        EXPECT_EQ(seen, c.lines) << sink.text();
    }
    // The two taken reports give their references back.
    EXPECT_TRUE(eventually([&] { return pendingUpdates() == 2; }));
    cycle();
}

// An immediate step that passed the checks of new steps is held, with a
// reference, for the immediate treatment; a step that ends or goes back to
// waiting leaves that list and gives the reference back. Each row drives
// a listed immediate step and an immediate twin that never was listed the
// same way to the completed queue: their references must end equal. (A
// vacated or rejected step leaves the list by the same drop; it goes back
// to waiting, where its neighbours and the orders it makes hold it too.)
TEST_F(JobStateReportsTest, AnImmediateStepLeavingTheImmediateListGivesBackItsReference) {
    const struct {
        const char* name;
        unsigned int code;
        PeerElements tail;  // after the step id and the dispatch time
    } cases[] = {
        {"completed", JobCompletedCmd, {raw(0)}},
        {"removed", JobRemovedCmd, {}},
    };
    // An immediate step filed and checked as a new step (listed only when
    // it was immediate then), then run on node2.
    auto newRunningStep = [&](int number, bool listed) {
        cmStep* step = fileStep(number, Step::STATE_IDLE);
        if (listed) step->setFlag(Step::FLAG_IMMEDIATE);
        step->stepVars().wallClockLimit.set(3600, 3600);  // what the backfill scheduler asks for
        step->setRunMachine(0, nullptr);                  // its run-machine array, as initialisation gives it
        UiList<string> ids;
        ids.insert_last(new string(step->id()));
        daemon->lockQueues("test");
        daemon->check_new_steps(&ids);
        step->lock();
        step->setFlag(Step::FLAG_IMMEDIATE);
        daemon->dequeue_step(step);
        step->firstNode()->addMachine(node2->name);
        step->first_run_mach = node2;
        step->num_nodes = 1;
        step->state(Step::STATE_RUNNING);
        step->dispatchTime(kDispatch);
        daemon->enqueue_step(step);
        step->unlock();
        daemon->unlockQueues("test");
        ids.destroy();
        return step;
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmStep* immediate = newRunningStep(++number, true);
        cmStep* twin = newRunningStep(100 + number, false);
        ASSERT_EQ(daemon->immediate_steps_list.size(), 1) << sink.text();
        for (cmStep* step : {immediate, twin}) {
            PeerElements fields{raw(step->id().data()), raw(kDispatch)};
            fields.insert(fields.end(), c.tail.begin(), c.tail.end());
            EXPECT_EQ(reportTaken(c.code, fields), 1);
        }
        cycle();
        EXPECT_EQ(daemon->immediate_steps_list.size(), 0);
        EXPECT_EQ(immediate->display_ref(), twin->display_ref());
    }
}

// A record that does not decode gets no answer and ends its connection;
// the daemon serves the next one.
TEST_F(JobStateReportsTest, AMalformedReportEndsOnlyItsConnection) {
    cmStep* step = fileStep(1, Step::STATE_PENDING);
    for (unsigned int code : {JobStartedCmd, JobCompletedCmd, JobRemovedCmd, JobVacatedCmd, JobRejectedCmd}) {
        SCOPED_TRACE(code);
        const PeerSendResult r = report(code, {raw("node1.1.0")});
        EXPECT_FALSE(r.replied);
    }
    EXPECT_EQ(pendingUpdates(), 0);
    EXPECT_EQ(reportTaken(JobStartedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch))}), 1);
    cycle();
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
}

}  // namespace

namespace {

// With no inactive-job delay, the job of a completed step leaves the job
// tree as soon as the inactive queue takes it.
// The second phase of a report, applied the way the negotiator loop's
// catch-up applies it once the report's own tap is over: what it applied,
// and whether it left the queues marked changed for the next cycle.
struct SecondPhase {
    cm::AppliedWork applied;
    bool queues_changed;
};

class ReportWorkTest : public JobStateReportsTest {
protected:
    SecondPhase applyAfterTap(unsigned int code, const PeerElements& fields) {
        printer.setFlags(printer.flags() | D_SCHED);
        const char* tapped = "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE";
        const int taps = sink.count(tapped);
        EXPECT_EQ(reportTaken(code, fields), 1);
        EXPECT_TRUE(eventually([&] { return sink.count(tapped) > taps; }));
        daemon->inbound_updated_queue = 0;
        const cm::AppliedWork applied = daemon->processPendingWork();
        return {applied, daemon->inbound_updated_queue != 0};
    }
    enum class Limit { None, User, Group, Class };
    // Puts the records of ann's steps at a queued-step limit, or takes them off.
    void atLimit(Limit limit, bool at) {
        if (limit == Limit::User) user->flags = at ? user->flags | UserRec::AT_LIMIT : user->flags & ~UserRec::AT_LIMIT;
        if (limit == Limit::Group)
            group->flags = at ? group->flags | GroupRec::AT_LIMIT : group->flags & ~GroupRec::AT_LIMIT;
        if (limit == Limit::Class) uclass->_max_queued = at;
    }
};

// A start frees no machine and adds no waiting step: it leaves work for a
// cycle only when it may free a queued-step limit of the step's user,
// group or class. A step's end always does.
TEST_F(ReportWorkTest, AStartLeavesWorkForACycleOnlyWhenItMayFreeAQueuedLimit) {
    const struct {
        const char* name;
        unsigned int code;
        Step::state_code filed_in;
        Limit limit;
        cm::AppliedWork applied;
        bool queues_changed;
    } cases[] = {
        {"starting", JobStartingCmd, Step::STATE_PENDING, Limit::None, cm::AppliedWork::StartReportsOnly, false},
        {"started", JobStartedCmd, Step::STATE_STARTING, Limit::None, cm::AppliedWork::StartReportsOnly, false},
        {"started, the user at a limit", JobStartedCmd, Step::STATE_STARTING, Limit::User,
         cm::AppliedWork::StartReportsOnly, true},
        {"started, the group at a limit", JobStartedCmd, Step::STATE_STARTING, Limit::Group,
         cm::AppliedWork::StartReportsOnly, true},
        {"started, a queued limit on the user's class", JobStartedCmd, Step::STATE_STARTING, Limit::Class,
         cm::AppliedWork::StartReportsOnly, true},
        {"completed", JobCompletedCmd, Step::STATE_RUNNING, Limit::None, cm::AppliedWork::Other, true},
    };
    int job = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "node1." + std::to_string(job) + ".0";
        cmStep* step = fileStep(job++, c.filed_in);
        atLimit(c.limit, true);
        PeerElements fields{raw(id.c_str())};
        if (c.code != JobStartingCmd) fields.push_back(raw(static_cast<int>(kDispatch)));
        if (c.code == JobCompletedCmd) fields.push_back(raw(0));
        const SecondPhase got = applyAfterTap(c.code, fields);
        EXPECT_NE(realState(step), c.filed_in);
        EXPECT_EQ(got.applied, c.applied);
        EXPECT_EQ(got.queues_changed, c.queues_changed);
        atLimit(c.limit, false);
    }
}

class PreemptingClusterReportWorkTest : public ReportWorkTest {
protected:
    std::string extraConfig() override { return "PREEMPTION_SUPPORT = FULL\n"; }
};

// Where steps are preempted, a running step can be chosen and a starting
// one cannot: its start leaves work for a cycle.
TEST_F(PreemptingClusterReportWorkTest, AStartLeavesWorkForACycle) {
    cmStep* step = fileStep(1, Step::STATE_STARTING);
    const SecondPhase got = applyAfterTap(JobStartedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch))});
    EXPECT_EQ(realState(step), Step::STATE_RUNNING);
    EXPECT_TRUE(got.queues_changed);
}

class InactiveJobsTest : public JobStateReportsTest {
protected:
    std::string extraConfig() override { return "CM_REMOVE_COMPLETED = 0\n"; }
};

TEST_F(InactiveJobsTest, TheJobOfACompletedStepLeavesAfterTheInactiveDelay) {
    cmStep* step = fileStep(1, Step::STATE_RUNNING);
    cmJob* job = step->cm_job;
    EXPECT_EQ(reportTaken(JobCompletedCmd, {raw("node1.1.0"), raw(static_cast<int>(kDispatch)), raw(0)}), 1);
    cycle();
    EXPECT_TRUE(eventually([&] { return !inJobTree(job); }));
    EXPECT_TRUE(eventually([&] { return realState(step) == Step::STATE_TERMINATED; }));
}

}  // namespace
