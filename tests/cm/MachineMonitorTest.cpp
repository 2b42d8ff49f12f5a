/*
 * Runs the daemon's machine monitoring pass, and its setter for the machines' energy-aware value,
 * on machines read from a small configuration text. The monitor tests share a fixture: each writes
 * stamps, flags and running steps straight into the machines, calls monitor_machines with an
 * interval of 90 seconds, and reads the outcome from flags, lists and captured log lines. Log
 * lines pile up across passes, so a test that expects a line to be missing from a later pass
 * clears the sink first. The configuration and the machine table outlive a single test, so both
 * are cleared at the end of each.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/cm.h"
#include "config/MachineQueue.h"
#include "lib/thread/TimerTestSupport.h"
#include "thread/LockTrace.h"
#include "support/LogCapture.h"

namespace {

// A cluster of a schedd machine and two execute machines on a manual clock.
// The machines' daemon queues refuse everything, so that each order the
// monitor queues shows as a refusal line naming its command code.
class MachineMonitorTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_ALWAYS | D_CM);
        Clock::install(&clock);
        CvConfig::clear_configuration();
        daemon = new cm;   // machines of the configuration are its own
        ConfigErrors errors;
        // A fatal failure here leaves SetUp with the three machine pointers still null, which is
        // why TearDown tests them before releasing.
        ASSERT_EQ(CvConfig::read_config_text("machine sched {\n}\nmachine node1 {\n}\nmachine node2 {\n}\n", "test",
                                             errors),
                  1);
        schedd = machine("sched");
        node1 = machine("node1");
        node2 = machine("node2");
        // Only this machine gets a schedd reset, so node1 and node2 have no schedd that is up; one
        // of the tests below relies on that.
        resetSchedd();
        // Notices about down machines go through the schedd queue and verifications through the
        // startd queue, so both are shut on each machine.
        for (cmMachine* m : {schedd, node1, node2}) {
            machine_queue(m, MachineQueue::SCHEDD_QUEUE)->shutdown();
            machine_queue(m, MachineQueue::STARTD_QUEUE)->shutdown();
        }
    }
    // A schedd's reset runs under its machine's write lock, as the
    // daemon's callers hold it.
    void resetSchedd() {
        lockMachineWrite(schedd->machine_lock(), "sched", "test", __LINE__);
        schedd->schedd_reset(0);
        unlockMachine(schedd->machine_lock(), "sched", "test", __LINE__);
    }
    void TearDown() override {
        // Pairs with the get_ref in runningStep.
        for (cmStep* s : steps) s->rel_ref("test");
        shutdown_machine_queues();
        delete daemon;
        for (cmMachine* m : {schedd, node1, node2})
            if (m) m->rel_ref("test");
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        // The installed clock is a member of this fixture, so the pointer to it must not outlast
        // the test.
        Clock::install(nullptr);
        LogCaptureTest::TearDown();
    }

    cmMachine* machine(const char* name) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        EXPECT_NE(m, nullptr);   // the look-up's reference is the test's
        return m;
    }
    // A step whose schedd is `sched`, running on the machines given.
    cmStep* runningStep(const char* id, std::vector<cmMachine*> on) {
        auto* step = new cmStep;
        step->get_ref("test");
        step->id(id);
        step->cm_machine = schedd;
        // The step is entered on the running list of every machine given, so a step on two
        // machines can be reached by the monitor from either one.
        for (cmMachine* m : on) m->runningstepspath.enqueue(step);
        steps.push_back(step);
        return step;
    }
    int now() { return static_cast<int>(clock.now().tv_sec); }
    // Lets the startd report first and only then go down, so that the monitor sees a startd that
    // was lost and not one that never came up.
    void startdDown(cmMachine* m) {
        m->set_startd_state("Idle");
        m->startdInfo();
        m->startd_down();
    }

    ManualClock clock;
    cm* daemon = nullptr;
    cmMachine* schedd = nullptr;
    cmMachine* node1 = nullptr;
    cmMachine* node2 = nullptr;
    std::vector<cmStep*> steps;
};

TEST_F(MachineMonitorTest, ASilentScheddIsDeclaredDownOnceItsLastReportIsOlderThanTheInterval) {
    struct Case {
        int age;
        bool down;
    };
    // The comparison is strict: with an interval of 90, a report 90 seconds old still counts and
    // one 91 seconds old does not.
    for (const Case& c : {Case{90, false}, Case{91, true}}) {
        SCOPED_TRACE(c.age);
        // Both rows start from a schedd that is up, whatever the row before did to it.
        resetSchedd();
        schedd->set_connected(1);
        schedd->time_stamp = now() - c.age;
        daemon->monitor_machines(90);
        EXPECT_EQ(!schedd->flagIsSet(cmMachine::SCHEDD_UP), c.down);
        EXPECT_EQ(!schedd->flagIsSet(cmMachine::CONNECTED), c.down);
        EXPECT_EQ(schedd->schedd_state, c.down ? cmMachine::SCHEDD_STATE_DOWN : 0);
    }
    // The log is not cleared between the rows, so a single line shows that the row with age 90
    // wrote none.
    EXPECT_EQ(sink.count("Schedd on machine sched is down"), 1);
}

TEST_F(MachineMonitorTest, SilentScheddFoundByTheManualClockAdvancingPastTheInterval) {
    schedd->set_connected(1);
    schedd->time_stamp = now();
    // The manual clock advances in milliseconds: the report is 60 seconds old at the first pass
    // and 60 + 31 = 91 at the second, just past the interval.
    clock.advance(60 * 1000);
    daemon->monitor_machines(90);
    EXPECT_TRUE(schedd->flagIsSet(cmMachine::SCHEDD_UP));
    clock.advance(31 * 1000);
    daemon->monitor_machines(90);
    EXPECT_FALSE(schedd->flagIsSet(cmMachine::SCHEDD_UP));
}

TEST_F(MachineMonitorTest, EachStepOfADownStartdTellsItsScheddOnceNamingEveryDownMachine) {
    cmStep* a = runningStep("sched.1.0", {node1});
    cmStep* b = runningStep("sched.2.0", {node1});
    cmStep* both = runningStep("sched.3.0", {node1, node2});
    startdDown(node1);
    startdDown(node2);
    EXPECT_TRUE(sink.contains("Startd on machine node1 is down"));
    daemon->monitor_machines(90);

    // Three steps on two down machines make four pairs of step and machine, yet the step on both
    // machines gets one notice, not two. Its list of down machines is empty again after the pass.
    for (cmStep* s : {a, b, both}) {
        const std::string line = std::string("Queued command MachineMayBeDown for step ") + s->id().data() + " to sched";
        EXPECT_EQ(sink.count(line.c_str()), 1) << s->id().data();
        EXPECT_EQ(s->running().machine_down.size(), 0) << s->id().data();
    }
    EXPECT_EQ(sink.count("(2) to schedd on sched dropped"), 3);
    EXPECT_TRUE(node1->flagIsSet(cmMachine::DOWN_NOTICE_SENT));
    EXPECT_EQ(daemon->machine_down_list.size(), 0);

    sink.clear();
    // The startds are still down here; what has changed is that the first pass marked them as
    // notified.
    daemon->monitor_machines(90);   // handled: no second notice
    EXPECT_FALSE(sink.contains("Queued command MachineMayBeDown"));
}

TEST_F(MachineMonitorTest, AStartdBackBeforeThePassOrAScheddNotUpSendsNoNotice) {
    runningStep("sched.1.0", {node1});
    cmStep* orphan = runningStep("sched.2.0", {node2});
    // A notice goes to the schedd of the step's cm_machine. Pointing it at node1 leaves the step
    // of the down node2 with nobody to tell.
    orphan->cm_machine = node1;   // its schedd is not up
    startdDown(node1);
    startdDown(node2);
    // The same two calls that first brought the startd up bring it back before the monitor has
    // run.
    node1->set_startd_state("Idle");
    node1->startdInfo();
    daemon->monitor_machines(90);
    EXPECT_FALSE(sink.contains("Queued command MachineMayBeDown"));
    EXPECT_EQ(orphan->running().machine_down.size(), 0);   // dropped for the pass
    EXPECT_EQ(daemon->machine_down_list.size(), 0);
}

TEST_F(MachineMonitorTest, UnaccountedInitiatorsLeadToAVerificationEverySecondPass) {
    node1->setFlag(cmMachine::INITIATORS_UNACCOUNTED, true);
    // The first pass only sets VERIFY_DUE; the next one sends the verification and clears it. The
    // unaccounted flag is set once, before the loop, and the alternation still goes on: due, sent,
    // due, sent.
    const std::vector<bool> verification_sent = {false, true, false, true};
    for (size_t pass = 0; pass < verification_sent.size(); ++pass) {
        SCOPED_TRACE(pass);
        sink.clear();
        daemon->monitor_machines(90);
        EXPECT_EQ(sink.contains("(50) to startd on node1 dropped"), verification_sent[pass]);
        EXPECT_EQ(node1->flagIsSet(cmMachine::VERIFY_DUE), !verification_sent[pass]);
    }
}

// The pass changes the machine's daemon flags: under its write lock, never
// a shared one that other readers of the flags hold at the same time.
TEST_F(MachineMonitorTest, TheDaemonFlagsChangeUnderTheMachinesWriteLock) {
    // Lock lines are logged only with D_LOCKING, and the order of events is read from them.
    printer.setFlags(D_ALWAYS | D_CM | D_LOCKING);
    node1->setFlag(cmMachine::INITIATORS_UNACCOUNTED, true);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        sink.clear();
        daemon->monitor_machines(90);
        const std::string log = sink.text();
        EXPECT_EQ(log.find("Acquired shared lock for machine node1."), std::string::npos) << log;
        // The function name in the searched text keeps a lock taken elsewhere from matching.
        const size_t acquired = log.find("void cm::monitor_machines(int): Acquired lock for machine node1.");
        ASSERT_NE(acquired, std::string::npos) << log;
        // The verification is queued only on the second pass, so only there can its place between
        // taking and releasing the lock be checked.
        if (pass == 1) {
            const size_t queued = log.find("Queueing VerifyJobsOutboundTransaction to Startd node1");
            ASSERT_NE(queued, std::string::npos) << log;
            EXPECT_LT(acquired, queued);
            EXPECT_LT(queued, log.find("Released lock for machine node1.", acquired));
        }
    }
}

TEST_F(MachineMonitorTest, AMachineThatNeverReportedButRunsStepsJoinsTheDownListWithPhaseTwo) {
    runningStep("sched.1.0", {node2});
    // The machine is noticed and logged on this pass, but the down list stays empty until
    // something else brings on the second phase.
    daemon->monitor_machines(90);   // nothing else due: no phase 2
    EXPECT_TRUE(sink.contains("cm_machine node2 is never up, but jobs are running in that machine"));
    EXPECT_EQ(daemon->machine_down_list.size(), 0);

    schedd->set_connected(1);
    // An age of 1000 seconds is far beyond the interval of 90.
    schedd->time_stamp = now() - 1000;   // an overdue schedd brings phase 2
    daemon->monitor_machines(90);
    EXPECT_TRUE(sink.contains("cm_machine node2 is to be added to machine_down_list, found 0"));
    EXPECT_EQ(daemon->machine_down_list.size(), 1);
    // Joining the list does not by itself raise the machine's down count.
    EXPECT_EQ(node2->down_count, 0);
}

}  // namespace

// Only startd machines of the current configuration change, and only where
// the value differs; the machine "default", a machine of an older
// configuration and a machine without a startd are left as they are.
TEST(MachineEnergyAwareTest, EveryCurrentStartdMachineButDefaultTakesTheValue) {
    CaptureSink sink;
    Printer printer;
    printer.setSink(&sink);
    // This test has no fixture, so it installs its own printer and must put the old one back
    // before the local one goes out of scope.
    Printer* old = Printer::setDefPrinter(&printer);
    CvConfig::clear_configuration();
    auto* daemon = new cm;
    ConfigErrors errors;
    ASSERT_EQ(CvConfig::read_config_text("machine default {\n}\nmachine on {\n}\nmachine already {\n}\n"
                                         "machine nostartd {\n    STARTD_RUNS_HERE = false\n}\n",
                                         "test", errors),
              1);
    auto get = [](const char* name) { return dynamic_cast<cmMachine*>(Machine::get_machine(name)); };
    cmMachine* on = get("on");
    cmMachine* already = get("already");
    cmMachine* nostartd = get("nostartd");
    cmMachine* deflt = get("default");
    // The look-up yields a machine even for a name the configuration lacks, and that machine is
    // not current.
    cmMachine* older = get("older");   // no stanza names it
    ASSERT_TRUE(on && already && nostartd && deflt && older);
    ASSERT_FALSE(older->isCurrent());
    already->set_energy_aware(1);
    // Setting the value on "already" may itself mark a change, so marks are wiped after it; those
    // found later come from the call under test.
    for (cmMachine* m : {on, already, nostartd, deflt, older}) m->clear_changes();

    daemon->set_machines_energy_aware(1);

    // "already" ends with value 1 but no mark, which tells a skipped write from a repeated one.
    const struct {
        cmMachine* machine;
        int value;
        bool marked;
    } cases[] = {{on, 1, true}, {already, 1, false}, {nostartd, 0, false}, {deflt, 0, false}, {older, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine->name.data());
        EXPECT_EQ(c.machine->get_energy_aware(), c.value);
        EXPECT_EQ(c.machine->changes().isSet(CV_VarMachineEnergyAwareEnabled), c.marked);
    }
    // Pins the number and the printed name of the specification, so that renumbering or renaming
    // it fails here.
    EXPECT_EQ(static_cast<int>(CV_VarMachineEnergyAwareEnabled), 25178);
    EXPECT_STREQ(specification_name(CV_VarMachineEnergyAwareEnabled).data(), "CV_VarMachineEnergyAwareEnabled");
    for (cmMachine* m : {on, already, nostartd, deflt, older}) m->rel_ref("test");
    delete daemon;
    CvConfig::clear_configuration();
    Machine::clear_machine_table();
    Printer::setDefPrinter(old);
}
