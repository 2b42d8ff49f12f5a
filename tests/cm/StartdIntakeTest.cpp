#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "inbound/ForwardStartdInfo.h"
#include "machines/cmMachineGroup.h"
#include "scheduling/Hard.h"
#include "daemon/cm.h"
#include "fairshare/cmFairShare.h"
#include "config/CvSwitchAdapter.h"
#include "config/CvCluster.h"
#include "config/Expression.h"
#include "config/StartdReport.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "job/Task.h"
#include "support/LogCapture.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "thread/ThreadPool.h"
#include "util/VirtualSpaces.h"
#include "RunPolicyText.h"

namespace {



// A daemon whose MACHPRIO is 0 - LoadAvg and one configured machine, node1,
// whose reports the test builds as a startd would and hands to the
// forwarded-startd work item.
class StartdIntakeTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_ALWAYS | D_CM | D_SCHED | D_MACHINE);
        Clock::install(&clock);
        CvConfig::clear_configuration();
        daemon = new cm;
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text("machine node1 {\n}\n", "test", errors), 1);
        CvConfig::this_cluster->machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
        daemon->CMLoadAvgIncrement = 0.5;
        m = dynamic_cast<cmMachine*>(Machine::get_machine("node1"));
        ASSERT_NE(m, nullptr);
        machine_queue(m, MachineQueue::STARTD_QUEUE)->shutdown();
        processors_before = cmFairShare::number_of_processors;
        startd.name = "node1";
        startd.set_startd_state("Idle");
        startd.set_startd_configtime(100);
        startd.set_run_policy(runPolicy("S:4:0 C:batch:2:0:0"));
        startd.set_load_average(1.0);
        startd.insert(CV_VarMachineCpus, Element::allocate_int(8));
    }
    void TearDown() override {
        shutdown_machine_queues();
        dropClassRecords(daemon);
        delete daemon;
        m->rel_ref("test");
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        Clock::install(nullptr);
        LogCaptureTest::TearDown();
    }

    // The report `startd` describes, as the collector forwards it.
    void deliver() {
        CvStream out(XDR_ENCODE);
        ASSERT_TRUE(startd_report::encodeGroup(out, string("grp"), {&startd}));
        ASSERT_TRUE(startd_report::encodeEnd(out));
        ASSERT_TRUE(out.endofrecord(1));
        datum bytes = out.take_bytes();
        ForwardStartdInfoWorkItem item(m, &bytes);
        item.get_ref("test");
        item.do_work();
    }
    // An idle machine's report of `cpus` CPUs, held by the test.
    static CvMachine* idleReport(const string& name, int cpus) {
        auto* r = new CvMachine;
        r->get_ref("test");
        r->name = name;
        r->set_startd_state("Idle");
        r->set_startd_configtime(100);
        r->set_run_policy(runPolicy("S:4:0 C:batch:2:0:0"));
        r->insert(CV_VarMachineCpus, Element::allocate_int(cpus));
        return r;
    }
    // `report` for `node` on the daemon's pool intake.
    void queueReport(cmMachine* node, CvMachine* report) {
        CvStream out(XDR_ENCODE);
        ASSERT_TRUE(startd_report::encodeGroup(out, string("grp"), {report}));
        ASSERT_TRUE(startd_report::encodeEnd(out));
        ASSERT_TRUE(out.endofrecord(1));
        datum bytes = out.take_bytes();
        daemon->queue_forward_startd_info(new ForwardStartdInfoWorkItem(node, &bytes));
    }
    bool onServerPath() {
        daemon->apply_serverpath_updates();
        return m->flagIsSet(cmMachine::ON_SERVERPATH);
    }
    bool onDownList() {
        bool found = false;
        UiLink<cmMachine>* link = nullptr;
        for (cmMachine* d = daemon->machine_down_list.next(link); d; d = daemon->machine_down_list.next(link))
            found = found || d == m;
        return found;
    }

    ManualClock clock;
    cm* daemon = nullptr;
    cmMachine* m = nullptr;
    CvMachine startd;
    int processors_before = 0;
};

TEST_F(StartdIntakeTest, AReportMarksTheStartdAvailableAndTakesLoadSwapDiskAndInitiators) {
    startd.set_swap_space(20000);
    startd.set_disk(30000);
    deliver();
    EXPECT_TRUE(m->flagIsSet(cmMachine::STARTD_AVAILABLE));
    EXPECT_TRUE(m->flagIsSet(cmMachine::STARTD_REPORTED));
    EXPECT_TRUE(m->flagIsSet(cmMachine::COLLECTOR_CONTACT));
    EXPECT_FALSE(m->flagIsSet(cmMachine::JOBS_UNVERIFIED));
    EXPECT_EQ(m->time_stamp, static_cast<int>(clock.now().tv_sec));
    EXPECT_FLOAT_EQ(m->loadavg, 1.0f);
    EXPECT_EQ(m->virtual_memory, 20000);
    EXPECT_EQ(m->disk, 30000);
    EXPECT_EQ(m->config_stamp, 100);
    ASSERT_EQ(m->runclasstree.count("batch"), 1u);
    EXPECT_EQ(m->runclasstree["batch"]->max_count, 2);
    EXPECT_EQ(m->runclasstree["batch"]->avail_count, 0);   // the check only logs what is free
    EXPECT_EQ(m->max_starters, 2);
    EXPECT_TRUE(sink.contains("Marking startd available in machine object for node1"));
    EXPECT_TRUE(sink.contains("All initiators accounted for; machine node1"));
    EXPECT_TRUE(onServerPath());
    EXPECT_FLOAT_EQ(m->machprio, -1.0f);
    EXPECT_EQ(cmFairShare::number_of_processors, processors_before + 8);

    // A second report neither counts the processors again nor re-marks.
    sink.clear();
    deliver();
    EXPECT_EQ(cmFairShare::number_of_processors, processors_before + 8);
    EXPECT_FALSE(sink.contains("Marking startd available"));
}

TEST_F(StartdIntakeTest, ADownReportMarksTheStartdDownOntoTheDownListAndOffTheServerPath) {
    deliver();
    ASSERT_TRUE(onServerPath());
    startd.set_startd_state("Down");
    startd.set_load_average(7.0);
    startd.set_startd_configtime(200);
    deliver();
    EXPECT_FALSE(m->flagIsSet(cmMachine::STARTD_AVAILABLE));
    EXPECT_STREQ(m->get_startd_state().data(), "Down");
    EXPECT_TRUE(onDownList());
    EXPECT_TRUE(sink.contains("Startd on machine node1 is down"));
    EXPECT_FALSE(onServerPath());
    // The configuration and load steps are skipped.
    EXPECT_EQ(m->config_stamp, 100);
    EXPECT_FLOAT_EQ(m->loadavg, 1.0f);
}

TEST_F(StartdIntakeTest, AConfigurationTimeOfZeroRecomputesTheInitiatorsEveryTime) {
    startd.set_startd_configtime(0);
    deliver();
    sink.clear();
    deliver();
    EXPECT_EQ(sink.count("Updating initiators for node1"), 1);
    startd.set_startd_configtime(100);
    deliver();
    sink.clear();
    deliver();
    EXPECT_EQ(sink.count("Updating initiators for node1"), 0);
}

TEST_F(StartdIntakeTest, OnlyARiseOfMoreThan5120InSwapOrDiskCounts) {
    struct Row {
        int64_t swap, disk;
        int changed;
    } rows[] = {{5120, 0, 0}, {5121, 0, 1}, {0, 5121, 1}, {-100000, 0, 0}, {0, -100000, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.swap << " " << r.disk);
        m->virtual_memory = m->disk = 100000;
        m->set_swap_space(100000 + r.swap);
        m->set_disk(100000 + r.disk);
        m->loadavg = static_cast<float>(m->get_load_average());
        EXPECT_EQ(m->update_from_context(0), r.changed);
    }
}

// Three dispatches raise the estimate; a lower report is ignored while they
// are pending, each report absorbing one, and each says so once.
TEST_F(StartdIntakeTest, ReportsAbsorbTheLoadAdjustmentsOneAtATime) {
    deliver();
    for (int i = 0; i < 3; ++i) m->adjust_loadavg(1);
    EXPECT_FLOAT_EQ(m->loadavg, 1.0f + 3 * 0.5f);
    EXPECT_EQ(m->adjusted_loadavg_count, 3);
    startd.set_load_average(0.5);
    sink.clear();
    deliver();
    EXPECT_EQ(sink.count("NOT CHANGED"), 1);
    EXPECT_FLOAT_EQ(m->loadavg, 2.5f);
    EXPECT_EQ(m->adjusted_loadavg_count, 2);
    deliver();
    deliver();
    EXPECT_EQ(m->adjusted_loadavg_count, 0);
    sink.clear();
    deliver();
    EXPECT_EQ(sink.count("NOT CHANGED"), 0);
    EXPECT_FLOAT_EQ(m->loadavg, 0.5f);
}

TEST_F(StartdIntakeTest, ChangedAdapterWindowsAreLoggedOnceAndTheNewListOnce) {
    ASSERT_TRUE(startd.set_adapter_list(string("S:sw0:switch:sw0:1:1:4 S:sw1:switch:sw1:1:1:4")));
    deliver();
    sink.clear();
    ASSERT_TRUE(startd.set_adapter_list(string("S:sw0:switch:sw0:1:1:8 S:sw1:switch:sw1:1:1:8")));
    deliver();
    EXPECT_EQ(sink.count("Adapter window count of"), 1);
    EXPECT_TRUE(sink.contains("Adapter window count of sw0 on node1 has changed from 4 to 8"));
    EXPECT_EQ(sink.count("Adapter state changed. Reset of machine node1 needed."), 1);
    EXPECT_TRUE(m->window_list.empty());
    sink.clear();
    deliver();
    EXPECT_EQ(sink.count("Adapter window count of"), 0);
    EXPECT_EQ(sink.count("Adapter state changed"), 0);
}

// A caller that holds the machine lock keeps it: the report's unlocked part
// is handed back for after the caller's release.
TEST_F(StartdIntakeTest, ACallerHoldingTheMachineLockStillHoldsItAfterTheReport) {
    m->set_startd_state("Idle");
    lockMachineWrite(m->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
    cmMachine::StartdTail tail = m->startdInfoLocked();
    EXPECT_EQ(m->machine_lock()->value(), 0);   // still held, never released in between
    EXPECT_TRUE(m->flagIsSet(cmMachine::STARTD_AVAILABLE));
    unlockMachine(m->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
    m->finishStartdInfo(tail);
    EXPECT_EQ(m->machine_lock()->value(), 1);
}

TEST_F(StartdIntakeTest, AMachineDecodedOutsideAForwardedReportRunsNoIntake) {
    CvStream out(XDR_ENCODE);
    ASSERT_TRUE(startd.route(out));
    ASSERT_TRUE(out.endofrecord(1));
    datum bytes = out.take_bytes();
    {
        CvStream in(bytes.dptr, bytes.dsize);
        ASSERT_TRUE(startd_report::decodeMachineReport(in));
    }
    free(bytes.dptr);
    EXPECT_FALSE(m->flagIsSet(cmMachine::STARTD_AVAILABLE));
    EXPECT_FALSE(sink.contains("Updating initiators"));
}

// Class entries and what the recomputation makes of them.
TEST_F(StartdIntakeTest, InitiatorsFollowTheClassEntriesAndTheirDrainMarks) {
    struct Row {
        const char* policy;
        int max_count, avail, max_starters;
    } rows[] = {
        {"S:10:0 C:batch:4:6:2", 0, 0, 6},    // drained: the 6 in use count as draining
        {"S:10:0 C:batch:4:6:0", 4, 0, 4},    // not drained: the surplus of 2 is dropped
        {"S:3:0 C:batch:4:0:0", 4, 4, 3},     // capped by the run policy
        {"S:10:0 C:batch:4:1:8", 4, 3, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.policy);
        lockMachineWrite(m->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
        ASSERT_TRUE(m->set_run_policy(runPolicy(r.policy)));
        m->set_initiators();
        ASSERT_EQ(m->runclasstree.count("batch"), r.max_count ? 1u : 0u);
        if (r.max_count) {
            EXPECT_EQ(m->runclasstree["batch"]->max_count, r.max_count);
            EXPECT_EQ(m->runclasstree["batch"]->avail_count, r.avail);
        }
        EXPECT_EQ(m->max_starters, r.max_starters);
        unlockMachine(m->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
    }
}

TEST_F(StartdIntakeTest, ARecordWithTasksSurvivesUntilTheyEnd) {
    lockMachineWrite(m->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
    ASSERT_TRUE(m->set_run_policy(runPolicy("S:4:0 C:batch:2:0:0")));
    m->set_initiators();
    m->runclasstree["batch"]->_count.increaseReal(1, -1);
    ASSERT_TRUE(m->set_run_policy(runPolicy("S:4:0")));
    m->set_initiators();
    EXPECT_EQ(m->runclasstree.count("batch"), 1u);
    m->runclasstree["batch"]->_count.decreaseReal(1, -1);
    m->set_initiators();
    EXPECT_EQ(m->runclasstree.count("batch"), 0u);
    unlockMachine(m->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
}

// "Jobs unverified" goes only when both the ordinary and the data-staging
// initiators are accounted for; data-staging totals of 0 balance alone.
TEST_F(StartdIntakeTest, TheInitiatorCheckClearsJobsUnverifiedOnlyWhenBothKindsBalance) {
    struct Row {
        const char* policy;
        int preempted;
        bool verify_sent;
        bool unverified_after, verify_sent_after;
    } rows[] = {
        {"S:4:0 C:batch:2:1:0", 0, false, true, false},   // one in use, none counted
        {"S:4:0 C:batch:2:0:0", 0, false, false, false},
        {"S:4:0", 0, false, true, false},                 // no class entries
        {"S:4:0 C:batch:2:1:0", 1, true, false, false},   // in use covered by preempted ones
        {"S:4:0 C:batch:2:2:0", 1, true, true, true},     // more in use than preempted
        // Each class is covered by the preempted initiators, the data-staging
        // totals balance (0 and 0), but the ordinary totals do not: the
        // machine stays unverified.
        {"S:4:0 C:batch:2:2:0", 1, false, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.policy);
        lockMachineWrite(m->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
        ASSERT_TRUE(m->set_run_policy(runPolicy(r.policy)));
        m->set_initiators();
        m->preempted_initiators = r.preempted;
        m->setFlag(cmMachine::JOBS_UNVERIFIED, true);
        m->setFlag(cmMachine::VERIFY_SENT, r.verify_sent);
        m->check_initiators();
        EXPECT_EQ(m->flagIsSet(cmMachine::JOBS_UNVERIFIED), r.unverified_after);
        EXPECT_EQ(m->flagIsSet(cmMachine::VERIFY_SENT), r.verify_sent_after);
        unlockMachine(m->machine_lock(), "node1", __PRETTY_FUNCTION__, __LINE__);
    }
}

// Reports of several machines decoded on the pool's threads at once, while
// the server-path thread applies what they queued: each machine ends up
// available and on the server path, each counts its processors once.
TEST_F(StartdIntakeTest, ReportsOfManyMachinesOnThePoolMeetTheServerPathThread) {
    printer.setFlags(D_ALWAYS);
    daemon->cm_thread_pool = new ThreadPool(4);
    constexpr int kMachines = 8, kRounds = 20;
    std::vector<cmMachine*> nodes;
    std::vector<CvMachine*> reports;
    for (int i = 0; i < kMachines; ++i) {
        const string name(("pool" + std::to_string(i)).c_str());
        nodes.push_back(dynamic_cast<cmMachine*>(Machine::get_machine(name.data())));
        reports.push_back(idleReport(name, 2));
    }
    std::atomic<bool> done{false};
    std::thread serverpath_thread([&] {
        while (!done) daemon->apply_serverpath_updates();
    });
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kMachines; ++i) {
            reports[i]->set_load_average(round % 3);
            queueReport(nodes[i], reports[i]);
        }
        daemon->apply_forward_startd_info_batch();
    }
    done = true;
    serverpath_thread.join();
    daemon->apply_serverpath_updates();
    for (cmMachine* n : nodes) {
        EXPECT_TRUE(n->flagIsSet(cmMachine::STARTD_AVAILABLE)) << n->name.data();
        EXPECT_TRUE(n->flagIsSet(cmMachine::ON_SERVERPATH)) << n->name.data();
        EXPECT_FALSE(n->flagIsSet(cmMachine::SERVERPATH_CHANGE_PENDING)) << n->name.data();
    }
    EXPECT_EQ(cmFairShare::number_of_processors, processors_before + 2 * kMachines);
    daemon->clear_serverpath();
    delete daemon->cm_thread_pool;
    daemon->cm_thread_pool = nullptr;
    for (cmMachine* n : nodes) n->rel_ref("test");
    for (CvMachine* r : reports) r->rel_ref("test");
}

// Under the backfill scheduler every report files its machine into the
// group of its like: a thousand machines of three kinds reported at once on
// the pool's threads end in three groups, and their next reports, which
// change nothing, leave the groups as they are and no machine pending.
TEST_F(StartdIntakeTest, AThousandMachinesOfThreeKindsEndInThreeGroups) {
    printer.setFlags(D_ALWAYS);
    daemon->the_scheduler = new Hard;   // the daemon deletes it
    daemon->cm_thread_pool = new ThreadPool(4);
    constexpr int kMachines = 1000;
    const int kCpus[] = {2, 4, 8};
    std::vector<cmMachine*> nodes;
    std::vector<CvMachine*> reports;
    for (int i = 0; i < kMachines; ++i) {
        const string name(("kind" + std::to_string(i)).c_str());
        nodes.push_back(dynamic_cast<cmMachine*>(Machine::get_machine(name.data())));
        reports.push_back(idleReport(name, kCpus[i % 3]));
    }
    auto reportAll = [&] {
        for (int i = 0; i < kMachines; ++i) queueReport(nodes[i], reports[i]);
        daemon->apply_forward_startd_info_batch();
    };
    auto groups = [&] {
        std::map<int, cmMachineGroup*> by_cpus;
        for (auto it = daemon->globalMachineGroupPath.begin(); it != daemon->globalMachineGroupPath.end(); ++it)
            by_cpus[(*it)->get_cpus()] = *it;
        return by_cpus;
    };
    reportAll();
    std::map<int, cmMachineGroup*> first = groups();
    ASSERT_EQ(daemon->globalMachineGroupPath.size(), 3u);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2]->getCount(), 334);
    EXPECT_EQ(first[4]->getCount(), 333);
    EXPECT_EQ(first[8]->getCount(), 333);
    for (int i = 0; i < kMachines; ++i) ASSERT_EQ(nodes[i]->getMachineGroup(), first[kCpus[i % 3]]) << i;

    reportAll();
    EXPECT_EQ(groups(), first);
    for (cmMachine* n : nodes) ASSERT_FALSE(n->getMachineGroup()->isPending(n)) << n->name.data();

    daemon->clear_serverpath();
    delete daemon->cm_thread_pool;
    daemon->cm_thread_pool = nullptr;
    for (cmMachine* n : nodes) n->rel_ref("test");
    for (CvMachine* r : reports) r->rel_ref("test");
}

}  // namespace

namespace {

// Which reports let the machine serve: a usable startd state, starters,
// verified jobs and a START expression that holds.
TEST_F(StartdIntakeTest, OnlyAUsableStateWithStartersAndATrueStartExpressionServes) {
    struct Row {
        const char* state;
        const char* policy;
        const char* start;
        bool serves;
    } rows[] = {
        {"Idle", "S:4:0 C:batch:2:0:0", "", true},
        {"Busy", "S:4:0 C:batch:2:0:0", "Cpus > 4", true},
        {"Flush", "S:4:0 C:batch:2:0:0", "", false},
        {"Running", "S:0:0 C:batch:2:0:0", "", false},       // no starters
        {"Idle", "S:4:0 C:batch:2:0:0", "Cpus > 64", false},  // START false
        {"Idle", "S:4:0 C:batch:2:0:0", "NoSuchThing > 1", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.state << " " << r.policy << " " << r.start);
        startd.set_startd_state(r.state);
        startd.set_run_policy(runPolicy(r.policy, r.start));
        startd.set_startd_configtime(startd.get_startd_configtime() + 1);
        deliver();
        EXPECT_EQ(onServerPath(), r.serves);
    }
    EXPECT_TRUE(sink.contains("Machine node1 - start expression cannot be evaluated"));
}

TEST_F(StartdIntakeTest, AnUnevaluableMachprioPutsTheMachineLast) {
    CvConfig::this_cluster->machprio(scan("MACHPRIO = 0 - (NoSuchThing)"));
    deliver();
    EXPECT_TRUE(onServerPath());
    EXPECT_EQ(m->new_machprio, -1e9f);
    EXPECT_EQ(m->machprio, -1e9f);
}

// Booking tasks of a class with 2 free initiators on a machine with 5 free
// starters, one space: the first task changes the class's free initiators,
// the second also takes the class off the machine; the release puts it back.
TEST_F(StartdIntakeTest, RunClassBookingCountsWhereTheClassBecomesAvailable) {
    ClassRec* cls = daemon->classpath.do_get(const_cast<char*>("batch"));
    RunClassRec rec(cls);
    rec.max_count = 2;
    virtual_spaces().setCurrentVirtualSpace(0);
    virtual_spaces().setLastInterferingVirtualSpace(0);
    RunClassRec::Adjustments nodes, inits;
    std::vector<int> before{5}, after{4};
    rec._count.resetRequirement();
    rec._count.increaseRequirement(1);
    rec.decreaseVirtualResourcesByRequirements(before, after, nodes, inits);
    EXPECT_EQ(inits[cls->name], std::vector<int>{1});
    EXPECT_EQ(nodes[cls->name], std::vector<int>{0});
    before = {4};
    after = {3};
    rec.decreaseVirtualResourcesByRequirements(before, after, nodes, inits);
    EXPECT_EQ(inits[cls->name], std::vector<int>{2});
    EXPECT_EQ(nodes[cls->name], std::vector<int>{1});
    before = {3};
    after = {4};
    rec.increaseVirtualResourcesByRequirements(before, after, nodes, inits);
    EXPECT_EQ(inits[cls->name], std::vector<int>{3});
    EXPECT_EQ(nodes[cls->name], std::vector<int>{2});
}

}  // namespace

namespace {

// A startd back after being down that is wanted to verify its jobs is asked
// to, once; the request counts as sent until the initiator check clears it.
TEST_F(StartdIntakeTest, AStartdBackFromDownIsAskedToVerifyItsJobsOnce) {
    m->setFlag(cmMachine::VERIFY_WANTED, true);
    deliver();
    EXPECT_EQ(sink.count("VerifyStartdCmd (50) to startd on node1 dropped"), 1);
    EXPECT_FALSE(m->flagIsSet(cmMachine::VERIFY_WANTED));
    EXPECT_FALSE(m->flagIsSet(cmMachine::VERIFY_SENT));   // nothing in use: cleared by the check
    deliver();
    EXPECT_EQ(sink.count("VerifyStartdCmd (50) to startd on node1 dropped"), 1);
}

TEST_F(StartdIntakeTest, TheHeartbeatStatusDecidesTheAvailableBit) {
    struct Row {
        HeartbeatStatus_t status;
        bool available_before, available_after;
        cmMachine::StateChangeType_t result;
    } rows[] = {
        {HB_UP, false, true, cmMachine::MACHINE_STATE_CHANGE},
        {HB_UP, true, true, cmMachine::NO_STATE_CHANGE},
        {HB_DOWN, true, false, cmMachine::MACHINE_STATE_CHANGE},
        {HB_DOWN, false, false, cmMachine::NO_STATE_CHANGE},
        {HB_UNKNOWN, true, true, cmMachine::NO_STATE_CHANGE},
        {HB_REGION_DOWN, true, true, cmMachine::NO_STATE_CHANGE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        m->setFlag(cmMachine::STARTD_AVAILABLE, r.available_before);
        m->setMachineHeartbeatStatusValue(r.status);
        EXPECT_EQ(m->evalMachineStatus(), r.result);
        EXPECT_EQ(m->flagIsSet(cmMachine::STARTD_AVAILABLE), r.available_after);
    }
    EXPECT_TRUE(sink.contains("machineHeartbeatStatusValue was UNDEFINED(3)"));
}

TEST_F(StartdIntakeTest, AChangedSmtStateTellsTheScheduler) {
    startd.resources().smt_state = SMT_ENABLED;
    deliver();
    EXPECT_EQ(sink.count("smt status was changed on node1"), 1);
    deliver();
    EXPECT_EQ(sink.count("smt status was changed on node1"), 1);
}

}  // namespace

namespace {

// The first report takes the steps found running at start-up off both
// recovery lists, giving back the lists' references; a later one finds none.
TEST_F(StartdIntakeTest, TheFirstReportTakesTheRecoveryStepsOffBothLists) {
    auto* step = new cmStep;
    step->get_ref("test");
    step->id("sched.1.0");
    auto* node = new Node;
    node->addMachine(string("node1"), 2);
    step->addNode(node);
    step->get_ref("unaccounted");
    m->unaccounted_recovery_steps_list.push_back(step);
    step->get_ref("preempted");
    m->preemption_recovery_steps_list.push_back(step);
    deliver();
    EXPECT_TRUE(m->unaccounted_recovery_steps_list.empty());
    EXPECT_TRUE(m->preemption_recovery_steps_list.empty());
    EXPECT_TRUE(sink.contains("Removing step sched.1.0 from preemption_recovery_steps_list."));
    EXPECT_TRUE(sink.contains("Removing step sched.1.0 from unaccounted_recovery_steps_list."));
    EXPECT_EQ(step->rel_ref("test"), 0);
}

// A suspended step the receipt could not account here (on the preemption
// recovery list once for each of its two nodes) has its windows accounted by
// the first report, after the machine lock was given up; every entry's
// reference goes back.
TEST_F(StartdIntakeTest, TheFirstReportAccountsTheWindowsOfAStepItsReceiptCouldNotAccount) {
    // A ready aggregate switch adapter on network 5, as the startd reports it.
    ASSERT_TRUE(startd.set_adapter_list(string("G:sn0:switch:sn0:5:1:16")));
    auto* step = new cmStep;
    step->get_ref("test");
    step->id("sched.2.0");
    step->state(Step::STATE_PREEMPTED);
    for (int n = 0; n < 2; ++n) {
        auto* node = new Node;
        node->addTask(new Task);
        node->addMachine(string("node1"), 1);
        step->addNode(node);
    }
    auto* net = new CvNetworkUsage;
    net->get_ref(nullptr);
    net->setNetworkId(CvNetworkUsage::ALL_SWITCH_NETWORKS);
    net->setSubsystem(CvNetworkUsage::US);
    net->setNumberOfWindows(2);
    net->setInstances(1);
    step->runningForWrite().network_usages.push_back(net);
    step->get_ref("unaccounted");
    m->unaccounted_recovery_steps_list.push_back(step);
    for (int n = 0; n < 2; ++n) {
        step->get_ref("preempted");
        m->preemption_recovery_steps_list.push_back(step);
    }
    deliver();
    EXPECT_TRUE(m->preemption_recovery_steps_list.empty());
    EXPECT_EQ(sink.count("Removing step sched.2.0 from preemption_recovery_steps_list."), 2);
    MachineResources::adapter_iterator it{};
    CvSwitchAdapter* sw = nullptr;
    for (CvAdapter* a = m->resources().getFirstAdapter(it); a; a = m->resources().getNextAdapter(it))
        if (a->adapterName() == string("sn0")) sw = dynamic_cast<CvSwitchAdapter*>(a);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->windowIds().getPreemptedStepFreeWindows(), 4);
    EXPECT_TRUE(sink.contains("recoveryStepWindowResourcesOnMachine(cmMachine*): Step sched.2.0 free 4 window"))
        << sink.text();
    EXPECT_EQ(step->rel_ref("test"), 0);
}

}  // namespace
