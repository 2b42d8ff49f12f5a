/*
 * Runs configuration reloads against a real daemon object and checks what each one leaves behind.
 * A test starts the daemon on one configuration text, writes a second one over the same file, and
 * calls `handleSighup()`; with a cycle delay of 0 the reload has finished when that call returns.
 * The results are read from the records, machines, steps and islands fetched before the signal,
 * and from the captured log. Tests that loop over a table call `TearDown()` and `SetUp()`
 * themselves, so each row gets its own daemon and directory. What a test files outside the trees
 * the fixture empties, it must take out itself.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "daemon/Reconfig.h"
#include "scheduling/SchedWindow.h"
#include "steps/DstgSchedHelper.h"
#include "steps/cmStep.h"
#include "RecordsFixture.h"
#include "machines/cmIsland.h"
#include "config/CvCluster.h"
#include "thread/LockTrace.h"
#include "thread/RASModule.h"

namespace {

// The rescan rule, row by row.
struct RescanRule {
    // A limit of -1 means no limit. `count` is how many steps currently count against the limit.
    int old_limit, new_limit, count;
    bool rescan;
};

TEST(RescanRuleTest, FollowsTheTable) {
    // The rows fit one reading: a rescan needs an old limit, a different new one, and room under
    // the new one. 5 -> 8 with 5 counted has room (5 < 8), with 9 it has none. 5 -> 3 with 2
    // counted still asks for a rescan although the limit fell, because 2 < 3. 5 -> -1 asks for one
    // at any count, and starting from -1 nothing was held back by the limit.
    const RescanRule rows[] = {
        {-1, 5, 0, false}, {-1, -1, 0, false}, {5, 5, 0, false}, {5, -1, 9, true},
        {5, 8, 5, true},   {5, 8, 9, false},   {5, 3, 5, false}, {5, 3, 2, true},
    };
    for (const RescanRule& r : rows)
        EXPECT_EQ(limit_change_needs_rescan(r.old_limit, r.new_limit, r.count), r.rescan)
            << r.old_limit << " -> " << r.new_limit << " with " << r.count;
}

// Each row: a configuration before, one after; the reconfiguration (SIGHUP
// with no cycle delay, so at once) must leave these limits on the records.
struct Limits {
    // The rows fill this by position, so the order matters: queued, idle, running, total tasks. -1
    // is what a record shows when no stanza sets that limit.
    int queued, idle, running, tasks;
};

struct ReconfigRow {
    // Names the row in failure messages, since all rows run inside one test.
    const char* what;
    const char* before;
    const char* after;
    // `class_user` is for the record of ann within class batch, which takes its limits from the
    // class stanza's user sub-stanzas and not from ann's own stanza.
    Limits user, group, class_user;
    int class_running, class_tasks;
};

// Goes in front of a row's text. The closing newline matters, because the row's first stanza is
// appended directly to it.
const char* const kNoDelay = "MAX_CM_CYCLE_DELAY = 0\n";

// The same limit has different keywords by place: MAX_JOBS_QUEUED, MAXIDLE and MAX_JOBS_RUNNING in
// a user or group stanza are MAX_QUEUED, MAX_IDLE and MAX_JOBS in a class's user sub-stanza. In
// the second row all named stanzas vanish, so ann's 2 becomes the default user's 11, and her class
// limit 14 comes through two defaults, the class's and the user's inside it. Limits the new text
// leaves out must fall back to -1 and not keep their old value.
const ReconfigRow kRows[] = {
    {"own stanzas change",
     "user ann {\nMAX_JOBS_QUEUED = 2\n}\ngroup grp {\nMAXIDLE = 1\n}\nclass batch {\nMAX_JOBS_RUNNING = 4\n"
     "user ann {\nMAX_QUEUED = 1\n}\n}\n",
     "user ann {\nMAX_JOBS_QUEUED = 5\nMAXIDLE = 3\nMAX_JOBS_RUNNING = 7\nMAX_TOTAL_TASKS = 64\n}\n"
     "group grp {\nMAXIDLE = 2\nMAX_JOBS_QUEUED = 9\n}\nclass batch {\nMAX_JOBS_RUNNING = 6\nMAX_TOTAL_TASKS = 32\n"
     "user ann {\nMAX_QUEUED = 4\nMAX_IDLE = 2\nMAX_JOBS = 3\nMAX_TOTAL_TASKS = 16\n}\n}\n",
     {5, 3, 7, 64},
     {9, 2, -1, -1},
     {4, 2, 3, 16},
     6,
     32},
    {"own stanzas removed: the default stanzas",
     "user ann {\nMAX_JOBS_QUEUED = 2\n}\ngroup grp {\nMAXIDLE = 1\n}\nclass batch {\nMAX_JOBS_RUNNING = 4\n"
     "user ann {\nMAX_QUEUED = 1\n}\n}\n",
     "user default {\nMAX_JOBS_QUEUED = 11\n}\ngroup default {\nMAX_JOBS_RUNNING = 12\n}\n"
     "class default {\nMAX_TOTAL_TASKS = 13\nuser default {\nMAX_JOBS = 14\n}\n}\n",
     {11, -1, -1, -1},
     {-1, -1, 12, -1},
     {-1, -1, 14, -1},
     -1,
     13},
    {"class stanza without a user sub-stanza: its user default",
     "class batch {\nuser ann {\nMAX_QUEUED = 1\n}\n}\n",
     "class batch {\nMAX_JOBS_RUNNING = 2\nuser default {\nMAX_QUEUED = 8\nMAX_IDLE = 7\n}\n}\n",
     {-1, -1, -1, -1},
     {-1, -1, -1, -1},
     {8, 7, -1, -1},
     2,
     -1},
    {"unchanged configuration",
     "user ann {\nMAXIDLE = 4\n}\n",
     "user ann {\nMAXIDLE = 4\n}\n",
     {-1, 4, -1, -1},
     {-1, -1, -1, -1},
     {-1, -1, -1, -1},
     -1,
     -1},
};

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ReconfigTest : public RecordsFixture {};

// Takes the four values one by one because the user, group and class-user records are different
// types. All are plain ints, so a swapped argument compiles; keep the order of `Limits`. The
// checks are non-fatal, so one wrong limit does not hide the others.
void expectLimits(const char* what, const char* record, const Limits& want, int queued, int idle, int running,
                  int tasks) {
    EXPECT_EQ(queued, want.queued) << what << ": " << record << " queued";
    EXPECT_EQ(idle, want.idle) << what << ": " << record << " idle";
    EXPECT_EQ(running, want.running) << what << ": " << record << " running";
    EXPECT_EQ(tasks, want.tasks) << what << ": " << record << " tasks";
}

TEST_F(ReconfigTest, RecordsTakeTheLimitsOfTheNewConfiguration) {
    for (const ReconfigRow& row : kRows) {
        // The framework has already run `SetUp()` before the body and runs `TearDown()` after it.
        // Tearing down first and then setting up keeps the two balanced for any number of rows.
        TearDown();
        SetUp();
        startWith(std::string(kNoDelay) + row.before);
        writeConfig(std::string(kNoDelay) + row.after);
        daemon->handleSighup();
        // Fatal on purpose: without a reload, the limit checks below would only compare the old
        // configuration.
        ASSERT_TRUE(logged("Re reading config file\n")) << row.what;
        // `user`, and the other record pointers below, were fetched by `startWith()` before the
        // signal. The checks therefore also require that a reload changes the existing records in
        // place.
        expectLimits(row.what, "user", row.user, user->max_steps_queued, user->max_steps_idle,
                     user->max_steps_running, user->max_total_tasks);
        expectLimits(row.what, "group", row.group, group->max_steps_queued, group->max_steps_idle,
                     group->max_steps_running, group->max_total_tasks);
        expectLimits(row.what, "class-user", row.class_user, uclass->max_steps_queued, uclass->max_steps_idle,
                     uclass->max_steps_running, uclass->max_total_tasks);
        // No row gives a class a group sub-stanza, so this record must stay unlimited throughout.
        // It would show a limit of the group's own stanza leaking into the group's record for the
        // class.
        expectLimits(row.what, "class-group", {-1, -1, -1, -1}, gclass->max_steps_queued, gclass->max_steps_idle,
                     gclass->max_steps_running, gclass->max_total_tasks);
        EXPECT_EQ(cls->max_steps_running, row.class_running) << row.what;
        EXPECT_EQ(cls->max_total_tasks, row.class_tasks) << row.what;
        EXPECT_TRUE(logged("reconfig:: UserRec ann, ")) << row.what;
        EXPECT_TRUE(logged("reconfig:: AuxClassRec user ann class batch, ")) << row.what;
        EXPECT_TRUE(logged("reconfig:: GroupRec grp, ")) << row.what;
        EXPECT_TRUE(logged("ClassRec::reconfig:: class name = batch\n")) << row.what;
        EXPECT_FALSE(logged("requests NEGOTIATOR CYCLE")) << row.what << ": the delay stays 0";
    }
}

// The user's maxjobs changes while some of its steps run: the rescan rule
// decides, and a rescan marks only the idle steps and their class.
struct RunningRow {
    // Limits as text, since they are pasted into the stanza. "-1" is written out there as an
    // explicit value, unlike the rows above where the keyword is missing.
    const char* before;
    const char* after;
    int running;
    bool rescan;
};

TEST_F(ReconfigTest, RaisedRunningLimitMarksIdleStepsForRescan) {
    // These follow the rescan rule with the running count as `count`: 5 -> 8 with 5 running leaves
    // room and rescans, while with 9 running the user is still over 8 and nothing is marked.
    const RunningRow rows[] = {
        {"5", "8", 5, true}, {"5", "3", 5, false}, {"5", "-1", 5, true}, {"-1", "5", 5, false}, {"5", "8", 9, false},
    };
    for (const RunningRow& row : rows) {
        TearDown();
        SetUp();
        startWith(std::string(kNoDelay) + "user ann {\nMAX_JOBS_RUNNING = " + row.before + "\n}\n");
        cmStep* idle = newStep("h.1.0");
        cmStep* running = newStep("h.1.1", Step::STATE_RUNNING);
        // Both steps go into the same tree, so their different outcome can only come from their
        // state. The fixture's `TearDown()` takes them out again.
        uclass->steptree.do_enqueue(idle);
        uclass->steptree.do_enqueue(running);
        // Raises only the counter. One step is really in the running state, while the limit is
        // compared with the 5 or 9 set here.
        user->steps_running.increaseReal(row.running);
        writeConfig(std::string(kNoDelay) + "user ann {\nMAX_JOBS_RUNNING = " + row.after + "\n}\n");
        // Drops what start-up logged, so that the log checks below see the reload alone.
        sink.clear();
        daemon->handleSighup();
        const std::string what = std::string(row.before) + " -> " + row.after;
        EXPECT_EQ(logged("Rescanning all steps for user ann\n"), row.rescan) << what;
        EXPECT_EQ((cls->flags & ClassRec::RESCAN_NEEDED) != 0, row.rescan) << what;
        // A stamp of 0.0 means not marked. Comparing with `row.rescan` checks both directions:
        // marked when the rule says so, untouched when it does not.
        EXPECT_EQ(idle->step_stamp != 0.0, row.rescan) << what;
        EXPECT_EQ(logged("Rescan needed for step h.1.0\n"), row.rescan) << what;
        EXPECT_EQ(running->step_stamp, 0.0) << what << ": a running step is not marked";
        EXPECT_FALSE(logged("Rescan needed for step h.1.1\n")) << what;
    }
}

TEST_F(ReconfigTest, ChangedMasterNodeRequirementRescansTheClass) {
    startWith(std::string(kNoDelay) + "class batch {\n}\n");
    cmStep* waiting = newStep("h.2.0");
    // Files the step in the class's wait tree and not in the user's tree, so it is reached through
    // the class.
    cls->waittree.do_enqueue(waiting);
    writeConfig(std::string(kNoDelay) + "class batch {\nMASTER_NODE_REQUIREMENT = true\n}\n");
    daemon->handleSighup();
    EXPECT_TRUE(cls->flags & ClassRec::MASTER_NODE_REQUIREMENT);
    EXPECT_TRUE(cls->flags & ClassRec::RESCAN_NEEDED);
    EXPECT_NE(waiting->step_stamp, 0.0);

    // Puts the class and the step back to unmarked. The file is not rewritten, so the second
    // signal reads the same requirement, and any new mark must come from that reload.
    ClassRec::set_scan_off(cls, nullptr, nullptr);
    waiting->step_stamp = 0.0;
    daemon->handleSighup();
    EXPECT_FALSE(cls->flags & ClassRec::RESCAN_NEEDED) << "an unchanged requirement stamps nothing";
    EXPECT_EQ(waiting->step_stamp, 0.0);
}

// With a cycle delay SIGHUP only leaves the reconfiguration pending; the
// negotiator loop's next pass runs it once, however many signals came.
TEST_F(ReconfigTest, WithACycleDelayTheNegotiatorLoopReconfiguresOnce) {
    startWith("MAX_CM_CYCLE_DELAY = 5\nuser ann {\nMAX_JOBS_QUEUED = 1\n}\n");
    writeConfig("MAX_CM_CYCLE_DELAY = 5\nuser ann {\nMAX_JOBS_QUEUED = 6\n}\n");
    sink.clear();
    // Two signals before any pass of the loop: they must merge into one pending reconfiguration.
    daemon->handleSighup();
    daemon->handleSighup();
    EXPECT_TRUE(daemon->needsReconfig());
    EXPECT_EQ(user->max_steps_queued, 1) << "nothing is read on the signal";
    EXPECT_TRUE(logged("cm::handleSighup() requests NEGOTIATOR CYCLE\n"));
    EXPECT_FALSE(logged("Re reading config file"));

    // The test plays the negotiator loop here. The first call does the work and returns true; the
    // second finds nothing pending and returns false.
    EXPECT_TRUE(daemon->performPendingReconfig());
    EXPECT_EQ(user->max_steps_queued, 6);
    EXPECT_FALSE(daemon->needsReconfig());
    EXPECT_FALSE(daemon->performPendingReconfig());
    const std::string text = sink.text();
    const std::string pending = "Reconfig is pending, perform the reconfig in the dispatch thread.\n";
    // Equal first and last positions mean at most one occurrence. They are also equal when the
    // text is absent, which is why the next check is needed.
    EXPECT_EQ(text.find(pending), text.rfind(pending)) << "logged once";
    EXPECT_NE(text.find(pending), std::string::npos);
}

// Every step the daemon knows has its system priority inputs reset, each
// under its own write lock, so that the next use computes them again from
// the new SYSPRIO; a step the daemon does not know keeps them.
TEST_F(ReconfigTest, EveryKnownStepHasItsSystemPriorityInputsReset) {
    startWith(kNoDelay);
    std::vector<cmStep*> known = {newStep("h.1.0"), newStep("h.2.0"), newStep("h.3.0")};
    cmStep* stranger = newStep("h.9.0");
    for (cmStep* step : known) {
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
    }
    // `newStep()` records every step in `steps`, so this includes the stranger. All four start
    // with non-zero inputs, and only the filing in `global_steppath` tells them apart.
    for (cmStep* step : steps) {
        step->user_queued_jobs = 3;
        step->group_total_shares = 5;
        step->user_used_shares = 2;
        step->job_is_quazel = 1;
    }
    // Read after the steps are filed, so it includes whatever the filing holds. One value serves
    // for all three, which were made and filed alike.
    const int refs_before = known[0]->display_ref();
    // The categories are replaced here to bring in D_LOCKING for the lock messages looked for
    // below. The configuration the daemon started on does not name it.
    writeConfig(std::string(kNoDelay) + "SYSPRIO = 0 - (UserQueuedJobs)\n", "D_CM D_SCHED D_LOCKING");
    sink.clear();
    daemon->handleSighup();
    ASSERT_TRUE(logged("Re reading config file\n"));
    for (cmStep* step : known) {
        SCOPED_TRACE(step->id().data());
        EXPECT_EQ(step->user_queued_jobs, 0);
        EXPECT_EQ(step->group_total_shares, 0);
        EXPECT_EQ(step->user_used_shares, 0);
        EXPECT_EQ(step->job_is_quazel, 0);
        EXPECT_EQ(step->display_ref(), refs_before);
        const std::string locked = std::string("Attempting to lock Step ") + step->id().data() + " for write";
        EXPECT_GE(sink.count(locked.c_str()), 1) << sink.text();
        EXPECT_EQ(step->stepLock().value(), 1);   // released again
    }
    EXPECT_EQ(stranger->user_queued_jobs, 3);
    EXPECT_EQ(stranger->job_is_quazel, 1);
    // The fixture empties the user, group and class trees but not this path, so the steps must
    // leave it before `TearDown()` gives up its references.
    for (cmStep* step : known) {
        string key = step->id();
        daemon->global_steppath.dequeue(&key);
    }
}

// A delay of 0 reconfigures at once; a new delay of at least 1 then asks
// for a cycle.
TEST_F(ReconfigTest, ImmediateReconfigurationThatSetsADelayRequestsACycle) {
    startWith(kNoDelay);
    writeConfig("MAX_CM_CYCLE_DELAY = 3\nuser ann {\nMAXIDLE = 2\n}\n");
    daemon->handleSighup();
    EXPECT_EQ(user->max_steps_idle, 2);
    // Only a cycle is requested. The reload itself is done, as the new idle limit shows, and must
    // not be left pending for a second run.
    EXPECT_FALSE(daemon->needsReconfig());
    EXPECT_TRUE(logged("cm::handleSighup() requests NEGOTIATOR CYCLE\n"));
}

// The signal thread holds the configuration lock shared while its handler
// runs; the immediate reconfiguration gives that hold up before it takes the
// lock exclusively, and takes it back after.
TEST_F(ReconfigTest, ImmediateReconfigurationGivesUpTheCallersSharedHold) {
    startWith(kNoDelay);
    writeConfig(std::string(kNoDelay) + "user ann {\nMAXIDLE = 9\n}\n");
    // Two holds, so that giving up or restoring just one would show. A hold kept by this thread
    // would block the exclusive lock, and the call below would not return.
    CvNetProcess::lockConfigRead();
    CvNetProcess::lockConfigRead();
    daemon->handleSighup();
    // Both holds are back, which the two unlocks below rely on.
    EXPECT_EQ(daemon->configLock().readHolds(), 2);
    CvNetProcess::unlockConfig();
    CvNetProcess::unlockConfig();
    EXPECT_EQ(user->max_steps_idle, 9);
}

// Released limits: a user held at maxqueued 0 files its held-back step
// once the new configuration raises the limit.
TEST_F(ReconfigTest, RaisedQueueLimitReleasesHeldBackSteps) {
    startWith(std::string(kNoDelay) + "user ann {\nMAX_JOBS_QUEUED = 0\n}\n");
    cmStep* step = newStep("h.3.0");
    // The step is counted with its user first; queuing then meets the limit of 0 and holds it
    // back. The three assertions confirm that starting point, without which the release below
    // would prove nothing.
    daemon->add_to_user(step);
    daemon->enqueue_step(step);
    ASSERT_EQ(step->state(), Step::STATE_NOTQUEUED);
    ASSERT_TRUE(step->flags() & Step::FLAG_USER_MAXQUEUED);
    ASSERT_TRUE(user->flags & UserRec::AT_LIMIT);
    writeConfig(std::string(kNoDelay) + "user ann {\nMAX_JOBS_QUEUED = 1\n}\n");
    daemon->handleSighup();
    EXPECT_TRUE(step->isQueued());
    EXPECT_EQ(step->state(), Step::STATE_IDLE);
    EXPECT_EQ(daemon->globalwaitpath.count(), 1);
    // Taken out by hand, because `TearDown()` does not look in the global wait path.
    daemon->globalwaitpath.dequeue(step);
    EXPECT_FALSE(step->flags() & cmStep::MAXQUEUED_FLAGS);
    EXPECT_EQ(user->steps_queued, 1);
    EXPECT_TRUE(user->flags & UserRec::AT_LIMIT) << "one queued step reaches the new limit";
}


// The machine pass. Each row: a configuration before and after, the daemon
// flags node1 carries when the second one is read, and what node1 ends with.
struct MachineRow {
    const char* what;
    const char* before;
    const char* after;
    unsigned int flags_before;
    // Added to node1's counter of scheduled steps without creating steps; the schedd limit is
    // compared with it.
    int steps_scheduled;
    // Every bit of `flags_set` must be set at the end and every bit of `flags_clear` unset. Bits
    // named in neither are not checked.
    unsigned int flags_set, flags_clear;
    const char* trees;  // the topology trees holding node1, each listing it once
    int topology_scheduling;
    bool schedd_rescan;
    // Text the reload must log, and text it must not; null skips the check.
    const char* logged;
    const char* not_logged;
};

// Used as the starting flags and as the expectation, so a row demands that all four survive or
// that all four go.
constexpr unsigned int kInContact = cmMachine::COLLECTOR_CONTACT | cmMachine::STARTD_AVAILABLE |
                                    cmMachine::CONNECTED | cmMachine::SCHEDD_UP;

// In the changed-index row node1 also loses SECTOR, so sector 4 is left with no machine and must
// disappear: an empty tree would be listed and break the match with "supernode 2". In the
// unchanged row the expected "(FAILED)" is the second filing being refused, which keeps node1
// listed once. The schedd rows follow the rescan rule: 2 scheduled is below a new limit of 4 but
// not of 1, and a removed limit rescans even with 5.
const MachineRow kMachineRows[] = {
    {"a machine that left while machines authenticate is declared down",
     "MACHINE_AUTHENTICATE = true\nmachine node1 {\n}\nmachine node2 {\n}\n",
     "MACHINE_AUTHENTICATE = true\nmachine node2 {\n}\n", kInContact, 0, 0, kInContact, "", 0, false,
     "Startd on machine node1 is down\n", nullptr},
    {"without machine authentication a machine that left keeps its daemons",
     "machine node1 {\n}\nmachine node2 {\n}\n", "machine node2 {\n}\n", kInContact, 0, kInContact, 0, "", 0, false,
     nullptr, "is down\n"},
    {"a machine still named keeps its daemons", "MACHINE_AUTHENTICATE = true\nmachine node1 {\n}\n",
     "MACHINE_AUTHENTICATE = true\nmachine node1 {\nMAX_JOBS_SCHEDULED = 3\n}\n", kInContact, 0, kInContact, 0, "",
     0, false, nullptr, "is down\n"},
    {"a changed topology index leaves the old tree",
     "machine node1 {\nSUPER_NODE = 1\nSECTOR = 4\n}\nmachine node2 {\nSUPER_NODE = 1\n}\n",
     "machine node1 {\nSUPER_NODE = 2\n}\nmachine node2 {\nSUPER_NODE = 1\n}\n", 0, 0, 0, 0, "supernode 2", 1,
     false, "CM supernode: cm::reconfig: node1 has been enqueued to BTreeManager (OK).\n", nullptr},
    {"an unchanged topology index is filed once",
     "machine node1 {\nSUPER_NODE = 1\nSUPER_SEGMENT = 7\n}\n",
     "machine node1 {\nSUPER_NODE = 1\nSUPER_SEGMENT = 7\n}\n", 0, 0, 0, 0, "supernode 1, segment 7", 1, false,
     "CM segment: cm::reconfig: node1 has been enqueued to BTreeManager (FAILED).\n", nullptr},
    {"topology scheduling when any machine has an index, not only the last",
     "machine node1 {\n}\nmachine node2 {\n}\n", "machine node1 {\nSUPER_NODE = 3\n}\nmachine node2 {\n}\n", 0, 0, 0,
     0, "supernode 3", 1, false, nullptr, nullptr},
    {"master-node exclusivity on", "machine node1 {\n}\n", "machine node1 {\nMASTER_NODE_EXCLUSIVE = true\n}\n", 0,
     0, cmMachine::MASTER_NODE_EXCLUSIVE, 0, "", 0, false, nullptr, nullptr},
    {"master-node exclusivity off", "machine node1 {\nMASTER_NODE_EXCLUSIVE = true\n}\n", "machine node1 {\n}\n", 0,
     0, 0, cmMachine::MASTER_NODE_EXCLUSIVE, "", 0, false, nullptr, nullptr},
    {"schedd limit raised above the scheduled steps", "machine node1 {\nMAX_JOBS_SCHEDULED = 2\n}\n",
     "machine node1 {\nMAX_JOBS_SCHEDULED = 4\n}\n", 0, 2, 0, 0, "", 0, true, "Rescan needed for step h.9.0\n",
     nullptr},
    {"schedd limit lowered", "machine node1 {\nMAX_JOBS_SCHEDULED = 2\n}\n",
     "machine node1 {\nMAX_JOBS_SCHEDULED = 1\n}\n", 0, 2, 0, 0, "", 0, false, nullptr, "Rescan needed"},
    {"schedd limit removed", "machine node1 {\nMAX_JOBS_SCHEDULED = 2\n}\n", "machine node1 {\n}\n", 0, 5, 0, 0, "",
     0, true, nullptr, nullptr},
};

// The trees of the four topology tables that hold `m`, as "supernode 2,
// sector 4"; a tree that holds it twice, or an empty tree, is listed as such.
std::string topologyTreesOf(cm& daemon, cmMachine* m) {
    const std::pair<const char*, cm::MachineTreeTable*> tables[] = {
        {"supernode", &daemon.globalSuperNodePath},
        {"segment", &daemon.globalSuperSegmentPath},
        {"shuffle", &daemon.globalShuffleSegmentPath},
        {"sector", &daemon.globalSectorPath},
    };
    std::ostringstream out;
    for (auto [name, table] : tables) {
        for (auto it = table->begin(); it != table->end(); ++it) {
            int held = 0;
            BTreeManager<cmMachine, cmMachine>::Cursor_t cursor(0, 5);
            // Walks the whole tree comparing pointers instead of searching by key, so it also
            // finds a duplicate or a machine out of its sorted place.
            for (cmMachine* e = (*it)->first(cursor); e; e = (*it)->next(cursor)) held += e == m;
            // Reported whichever machine was asked about, so a leftover empty tree makes any
            // comparison with the expected text fail.
            if ((*it)->count() == 0) out << (out.tellp() ? ", " : "") << name << " " << it.key() << " empty";
            if (held == 0) continue;
            // `tellp()` is 0 until something is written, so the separator appears only between
            // entries, as in "supernode 1, segment 7".
            out << (out.tellp() ? ", " : "") << name << " " << it.key();
            if (held > 1) out << " x" << held;
        }
    }
    return out.str();
}

// A machine's MACHPRIO changes while it sits in its topology trees (each
// load estimate): reconfiguration still finds it there, so no machine is
// filed twice or left behind, and the trees' references balance.
TEST_F(ReconfigTest, TopologyTreesKeepEachMachineOnceWhileItsPriorityChanges) {
    const std::string machines = "machine node1 {\nSUPER_NODE = 1\n}\nmachine node2 {\nSUPER_NODE = 1\n}\n";
    startWith(std::string(kNoDelay) + machines);
    daemon->handleSighup();
    auto* node1 = static_cast<cmMachine*>(Machine::find_machine("node1"));
    auto* node2 = static_cast<cmMachine*>(Machine::find_machine("node2"));
    ASSERT_EQ(topologyTreesOf(*daemon, node1), "supernode 1");
    // Counted after the first pass has filed both machines, so the references of their trees are
    // included.
    const int refs1 = node1->display_ref();
    const int refs2 = node2->display_ref();
    for (float prio : {50.0f, -50.0f}) {
        // Changes the priority behind the tree's back, leaving the machine where its old value
        // placed it. The configuration written next is the same as before, so the priority is all
        // that differs.
        node1->machprio = node1->new_machprio = prio;
        writeConfig(std::string(kNoDelay) + machines);
        daemon->handleSighup();
        EXPECT_EQ(topologyTreesOf(*daemon, node1), "supernode 1") << prio;
        EXPECT_EQ(topologyTreesOf(*daemon, node2), "supernode 1") << prio;
    }
    // Equal counts mean that each refiling gave back exactly the references it took.
    EXPECT_EQ(node1->display_ref(), refs1);
    EXPECT_EQ(node2->display_ref(), refs2);
    // Moved to another super node, it leaves the tree it was in.
    writeConfig(std::string(kNoDelay) + "machine node1 {\nSUPER_NODE = 2\n}\nmachine node2 {\nSUPER_NODE = 1\n}\n");
    daemon->handleSighup();
    EXPECT_EQ(topologyTreesOf(*daemon, node1), "supernode 2");
    // Gives back the references obtained from `find_machine()`.
    node1->rel_ref(nullptr);
    node2->rel_ref(nullptr);
}

TEST_F(ReconfigTest, MachinePassFollowsTheNewConfiguration) {
    for (const MachineRow& row : kMachineRows) {
        TearDown();
        SetUp();
        startWith(std::string(kNoDelay) + row.before);
        // This first reload brings node1 and its topology trees to the row's "before" state. The
        // flags and counts are set only after it, so just the second reload can act on them.
        daemon->handleSighup();
        Machine* found = Machine::find_machine("node1");
        ASSERT_NE(found, nullptr) << row.what;
        auto* node1 = static_cast<cmMachine*>(found);
        node1->setFlag(row.flags_before, true);
        node1->set_startd_state("Idle");
        node1->steps_scheduled.increaseReal(row.steps_scheduled);
        cmStep* idle = newStep("h.9.0");
        node1->schedd_steppath.do_enqueue(idle);

        writeConfig(std::string(kNoDelay) + row.after);
        sink.clear();
        daemon->handleSighup();
        EXPECT_EQ(node1->daemonFlags() & row.flags_set, row.flags_set) << row.what;
        EXPECT_EQ(node1->daemonFlags() & row.flags_clear, 0u) << row.what;
        EXPECT_EQ(topologyTreesOf(*daemon, node1), row.trees) << row.what;
        EXPECT_EQ(CvConfig::this_cluster->supportTopologyScheduling(), row.topology_scheduling) << row.what;
        EXPECT_EQ(logged("Rescanning all steps for schedd node1\n"), row.schedd_rescan) << row.what;
        EXPECT_EQ(idle->step_stamp != 0.0, row.schedd_rescan) << row.what;
        // `logged()` takes a `std::string`, which must not be built from a null pointer.
        if (row.logged) {
            EXPECT_TRUE(logged(row.logged)) << row.what << ": " << row.logged;
        }
        if (row.not_logged) {
            EXPECT_FALSE(logged(row.not_logged)) << row.what << ": " << row.not_logged;
        }
        Machine* still = Machine::find_machine("node1");
        // The reference held through `found` keeps the first object alive, so equal pointers
        // really mean the same machine and not a new one at a reused address.
        EXPECT_EQ(still, found) << row.what << ": the machine stays in the machine table";
        if (still) still->rel_ref(nullptr);
        // The schedd path is not among the trees the fixture empties, so the step leaves it here.
        node1->schedd_steppath.do_dequeue(idle);
        found->rel_ref(nullptr);
    }
}

// Islands are dropped and rebuilt from the machines on the server path; a
// machine that left the server path keeps no pointer to a dropped island.
TEST_F(ReconfigTest, IslandsAreRebuiltFromTheServerPath) {
    startWith(std::string(kNoDelay) + "machine node1 {\n}\nmachine node2 {\n}\n");
    auto* node1 = static_cast<cmMachine*>(Machine::find_machine("node1"));
    auto* node2 = static_cast<cmMachine*>(Machine::find_machine("node2"));
    node1->set_island("east");
    node2->set_island("east");
    // The server path is changed under its write lock, which is released before the signal so that
    // the reload can take it.
    LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
    daemon->enqueue_serverpath(node1);
    daemon->enqueue_serverpath(node2);
    daemon->dequeue_serverpath(node2);
    LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    // Both machines named "east", so joining the path made one island and not two.
    ASSERT_EQ(daemon->island_list.size(), 1u);
    ASSERT_EQ(node2->cm_island, daemon->island_list[0]) << "off the server path, still pointing at its island";

    // Only node1 is on the server path now. The rebuild therefore yields "west" alone: "east" has
    // no machine left there, although node2 still carries that name.
    node1->set_island("west");
    daemon->handleSighup();
    ASSERT_EQ(daemon->island_list.size(), 1u);
    cmIsland* west = daemon->island_list[0];
    EXPECT_STREQ(west->_island_name.data(), "west");
    EXPECT_EQ(node1->cm_island, west);
    EXPECT_EQ(west->_island_serverpath.count(), 1);
    EXPECT_EQ(node2->cm_island, nullptr);

    // It joins an island again when it next joins the server path.
    LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
    daemon->enqueue_serverpath(node2);
    LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    ASSERT_NE(node2->cm_island, nullptr);
    // The name stayed with node2 while its pointer was cleared, so rejoining the path creates
    // "east" anew.
    EXPECT_STREQ(node2->cm_island->_island_name.data(), "east");
    node1->rel_ref(nullptr);
    node2->rel_ref(nullptr);
}

// The reconfiguration sets up a new RAS module; the one it replaces writes
// out what it holds and stops its writer before it goes.
TEST_F(ReconfigTest, ReplacedRASModuleIsFinalized) {
    startWith(std::string(kNoDelay) + "RAS_TRACE_FLAGS = DP\n");
    RASModule* first = RASModule::getDefRASModule();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->queueMsg(new string("record of the first module\n")), 0);
    daemon->handleSighup();
    // `first` is only compared from here on, never dereferenced, since the reload has retired that
    // module.
    EXPECT_NE(RASModule::getDefRASModule(), first);
    // Read straight after the signal with no waiting: the old module's record must be in the file
    // by the time `handleSighup()` returns.
    std::ifstream file(dir + "/CM.RAS");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("record of the first module\n"), std::string::npos);
    // The module is process-wide and would otherwise outlast this test and its directory.
    RASModule::setDefRASModule(nullptr);
}

// Only a change from just-in-time to at-submit staging removes the windows,
// with the count they had.
TEST_F(ReconfigTest, StagingAtSubmitRemovesTheWindows) {
    struct Row {
        const char* before;
        const char* after;
        bool removed;
    };
    const Row rows[] = {{"JIT", "AT_SUBMIT", true}, {"JIT", "JIT", false}, {"AT_SUBMIT", "JIT", false}};
    // One instance serves the whole process, so windows left by one row would be counted in the
    // next.
    DstgSchedHelper& dstg = DstgSchedHelper::theInstance();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.before) + " -> " + row.after);
        TearDown();
        SetUp();
        startWith(std::string(kNoDelay) + "DSTG_TIME = " + row.before + "\n");
        // Not made by `newStep()`, so the fixture does not know this step, and the test holds and
        // releases the reference itself.
        auto* step = new cmStep;
        step->get_ref(nullptr);
        step->id("stage.1.1");
        // Taken before the window exists. The window adds one reference, so `refs` is expected
        // after a removal and `refs + 1` while the window remains.
        const int refs = step->display_ref();
        ASSERT_TRUE(dstg.insertSchedWindowInList(new SchedWindow(step, 2000000000), step));
        writeConfig(std::string(kNoDelay) + "DSTG_TIME = " + row.after + "\n");
        sink.clear();
        daemon->handleSighup();
        ASSERT_TRUE(logged("Re reading config file\n"));
        EXPECT_EQ(logged("DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = 1\n"),
                  row.removed);
        EXPECT_EQ(dstg.countOfSchedWindows(), row.removed ? 0 : 1);
        EXPECT_EQ(step->display_ref(), row.removed ? refs : refs + 1) << "the window's reference on its step";
        // Clears the window in the rows that keep it. It comes before the last `rel_ref()`, so the
        // step can still be asked whether it points to a window.
        dstg.removeAllSchedWindows();
        EXPECT_EQ(step->schedWindow(), nullptr);
        step->rel_ref(nullptr);
    }
}

}  // namespace
