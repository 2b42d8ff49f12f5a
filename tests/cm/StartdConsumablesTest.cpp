/*
 * Checks what a forwarded startd report does to a machine that is already configured: its
 * consumable resources, its machine group and its adapters. A test calls configure() to load the
 * configuration text and find node1, sets the reported values on `startd`, then calls deliver() to
 * encode them and run the intake on `m`. The results are read back from `m` and from the log lines
 * caught in `sink`. configure() has to come first, because `m` is null until it has run.
 */
#include <gtest/gtest.h>

#include <string>

#include "inbound/ForwardStartdInfo.h"
#include "scheduling/Scheduler.h"
#include "daemon/cm.h"
#include "config/CvCluster.h"
#include "config/CvMachineGroup.h"
#include "config/StartdReport.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "support/LogCapture.h"
#include "thread/Clock.h"

namespace {

// A daemon with a plain scheduler and the configuration the test gives;
// node1's reports are built as its startd would and handed to the
// forwarded-startd work item.
class StartdConsumablesTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_ALWAYS | D_CM | D_SCHED | D_MACHINE);
        Clock::install(&clock);
        CvConfig::clear_configuration();
        daemon = new cm;
        daemon->the_scheduler = &scheduler;
        startd.name = "node1";
        startd.set_startd_state("Idle");
        startd.set_startd_configtime(100);
        startd.insert(CV_VarMachineCpus, Element::allocate_int(8));
    }
    void TearDown() override {
        shutdown_machine_queues();
        // The scheduler is a member of the fixture, not a heap object, so the daemon must let go
        // of it before it is deleted.
        daemon->the_scheduler = nullptr;
        std::vector<ClassRec*> records;
        // The records are collected while the path can still be walked; they are deleted only
        // after destroy() has dropped the path's links to them.
        for (ClassRec* r = daemon->classpath.first(); r; r = daemon->classpath.next()) records.push_back(r);
        daemon->classpath.destroy();
        for (ClassRec* r : records) delete r;
        delete daemon;
        // `m` stays null in a test whose configure() never reached the lookup.
        if (m) m->rel_ref("test");
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        Clock::install(nullptr);
        LogCaptureTest::TearDown();
    }
    // A failed ASSERT in this helper or in deliver() ends only the helper; the calling test runs
    // on.
    void configure(const char* text) {
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text(text, "test", errors), 1) << errors.text().data();
        // The lookup happens only while `m` is null, so a second configure() keeps the same
        // machine and TearDown has one reference to give back. A test that clears the machine
        // table must release and null `m` first.
        if (!m) m = dynamic_cast<cmMachine*>(Machine::get_machine("node1"));
        ASSERT_NE(m, nullptr);
        machine_queue(m, MachineQueue::STARTD_QUEUE)->shutdown();
    }
    // The work item is run directly on the test's thread, not queued to a pool, so a test can
    // check `m` as soon as this returns.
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
    // Looked up anew at each call, so no pointer outlives a configuration that was cleared.
    CvResource* resource(const char* name) { return m->resources().resourceList().getResource(string(name), 0); }
    // Counts since the last sink.clear(), so a test clears the log before the delivery it wants to
    // judge.
    int informed() { return sink.count("inform_changes: machine node1 has changes"); }

    ManualClock clock;
    Scheduler scheduler;
    cm* daemon = nullptr;
    cmMachine* m = nullptr;
    // The sending side of the report, a separate object from `m`: a value set here reaches `m`
    // only through deliver().
    CvMachine startd;
};

TEST_F(StartdConsumablesTest, ConsumableCpusAllTakesTheReportedCpuCount) {
    configure("machine node1 {\n RESOURCES = ConsumableCpus(ALL) ConsumableMemory(512)\n}\n");
    ASSERT_NE(resource("ConsumableCpus"), nullptr);
    EXPECT_TRUE(resource("ConsumableCpus")->allWord());
    // ALL has no number of its own yet, so the initial value stays 0 until a report supplies one.
    EXPECT_EQ(resource("ConsumableCpus")->initial(), 0u);
    EXPECT_EQ(m->admin_consumable_cpu, 0);

    // Without the adjustment flag in the report nothing changes.
    deliver();
    EXPECT_EQ(resource("ConsumableCpus")->initial(), 0u);
    EXPECT_FALSE(sink.contains("The ALL reserved word was specified"));

    startd.resources().consumable_cpus_enabled = true;
    sink.clear();
    deliver();
    EXPECT_TRUE(sink.contains("FESK(startdInfo): The ALL reserved word was specified. Setting initial resource "
                              "value for ConsumableCpus to 8."));
    // The line shows the value before the change, 0, beside the reported 8; the repeated report
    // below therefore logs 8 and 8.
    EXPECT_TRUE(sink.contains("FESK(startdInfo): ConsumableCpus(ALL) initial value= 0 , Startd Reported value =8"));
    EXPECT_EQ(resource("ConsumableCpus")->initial(), 8u);
    EXPECT_TRUE(resource("ConsumableCpus")->isChanged());
    EXPECT_EQ(m->admin_consumable_cpu, 8);
    EXPECT_EQ(informed(), 1);
    EXPECT_EQ(resource("ConsumableMemory")->initial(), 512u);

    // The same count again: logged, but the scheduler is not told.
    sink.clear();
    deliver();
    EXPECT_TRUE(sink.contains("ConsumableCpus(ALL) initial value= 8 , Startd Reported value =8"));
    EXPECT_EQ(informed(), 0);
}

// The adjustment flag is on and 8 CPUs are reported, yet the configured 4 stays, because only the
// ALL word takes the reported count.
TEST_F(StartdConsumablesTest, AConfiguredCpuCountIsNotTheAllWord) {
    configure("machine node1 {\n RESOURCES = ConsumableCpus(4)\n}\n");
    startd.resources().consumable_cpus_enabled = true;
    deliver();
    EXPECT_EQ(resource("ConsumableCpus")->initial(), 4u);
    EXPECT_EQ(m->admin_consumable_cpu, 4);
    EXPECT_FALSE(sink.contains("The ALL reserved word"));
}

// Under FESK a machine that enforces its resources has its consumables
// trimmed to the report; a machine that does not, or a cluster not under
// FESK, keeps them.
TEST_F(StartdConsumablesTest, UnderFeskTheEnforcedConsumablesAreTrimmedToTheReport) {
    // Only the first row meets both conditions. Its virtual memory limit is 1000 of real memory
    // plus 2048 / 1024 = 2 of swap, so 9999 falls to 1002.
    struct Row {
        const char* globals;
        bool enforce;
        unsigned long cpus, memory, vmemory, lpmemory;
    } rows[] = {
        {"FESK = true\n", true, 8, 1000, 1000 + 2048 / 1024 + 0, 4},
        {"FESK = false\n", true, 16, 4096, 9999, 64},
        {"FESK = true\n", false, 16, 4096, 9999, 64},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.globals);
        std::string text = std::string(r.globals) +
                           "machine node1 {\n RESOURCES = ConsumableCpus(16) ConsumableMemory(4096) "
                           "ConsumableVirtualMemory(9999) ConsumableLargePageMemory(64)\n}\n";
        // Every row needs a new machine object, or it would start from the amounts the row before
        // had trimmed. Nulling `m` makes configure() look node1 up again.
        CvConfig::clear_configuration();
        if (m) {
            m->rel_ref("test");
            m = nullptr;
        }
        Machine::clear_machine_table();
        configure(text.c_str());
        startd.resources().enforcementWord(r.enforce ? 0x1f : 0);
        startd.insert(CV_VarMachineRealMemory, Element::allocate_int64(1000));
        startd.resources().total_real_memory = 1000;
        startd.set_swap_space(2048);
        startd.resources().large_page_count = 4;
        startd.resources().large_page_size = 1 << 20;
        sink.clear();
        deliver();
        EXPECT_EQ(resource("ConsumableCpus")->initial(), r.cpus);
        EXPECT_EQ(resource("ConsumableMemory")->initial(), r.memory);
        EXPECT_EQ(resource("ConsumableVirtualMemory")->initial(), r.vmemory);
        EXPECT_EQ(resource("ConsumableLargePageMemory")->initial(), r.lpmemory);
        // The expected 8 CPUs occur only in the trimmed row, so this one value decides whether
        // each log line must be present or absent.
        const bool trimmed = r.cpus == 8;
        EXPECT_EQ(sink.contains("ConsumableCpus current value 16 is different with the actual available value "
                                "Startd reported. Resetting to 8."),
                  trimmed);
        EXPECT_EQ(sink.contains("ConsumableMemory initial value 4096 is greater than Startd reported value. "
                                "Resetting to 1000."),
                  trimmed);
        EXPECT_EQ(sink.contains("total real memory+large page(1000) swap space(2048)"), trimmed);
        EXPECT_EQ(sink.contains("ConsumableLargePageMemory initial lpmemory=64, max consumable lpmem=4"), trimmed);
        EXPECT_EQ(resource("ConsumableMemory")->isChanged(), trimmed);
    }
}

// With only memory configured, the trimming has to pass over the absent CPU and virtual memory
// resources and still bring 4096 down to 1000.
TEST_F(StartdConsumablesTest, AMissingConsumableIsSkippedUnderFesk) {
    configure("FESK = true\nmachine node1 {\n RESOURCES = ConsumableMemory(4096)\n}\n");
    startd.resources().enforcementWord(0x1f);
    startd.insert(CV_VarMachineRealMemory, Element::allocate_int64(1000));
    deliver();
    EXPECT_EQ(resource("ConsumableMemory")->initial(), 1000u);
    EXPECT_FALSE(sink.contains("ConsumableCpus current value"));
    EXPECT_FALSE(sink.contains("ConsumableVirtualMemory"));
}

// The report attaches the machine to the machine_group stanza that lists
// it, again after a reconfiguration that moves it.
TEST_F(StartdConsumablesTest, AReportAttachesTheMachineGroupOfTheConfiguration) {
    configure("machine node1 {\n}\nmachine_group blue {\n MACHINE_LIST = node1\n}\n");
    // Reading the stanza alone does not attach the group; that waits for the next report.
    EXPECT_EQ(m->get_machine_group(), nullptr);
    deliver();
    ASSERT_NE(m->get_machine_group(), nullptr);
    EXPECT_STREQ(m->get_machine_group()->name.data(), "blue");

    configure("machine node1 {\n}\nmachine_group red {\n MACHINE_LIST = node1\n}\n");
    deliver();
    ASSERT_NE(m->get_machine_group(), nullptr);
    EXPECT_STREQ(m->get_machine_group()->name.data(), "red");

    // With no stanza listing node1, the next report must also detach the old group, not just leave
    // red in place.
    configure("machine node1 {\n}\n");
    deliver();
    EXPECT_EQ(m->get_machine_group(), nullptr);
}

// An adapter reported twice is kept once, and the same report again is no
// adapter change.
TEST_F(StartdConsumablesTest, AnAdapterReportedTwiceIsKeptOnce) {
    configure("machine node1 {\n}\n");
    // Three entries, the first two identical: sw0 and en0 remain, which gives the count of 2.
    ASSERT_TRUE(startd.set_adapter_list(string("S:sw0:switch:sw0:1:1:4 S:sw0:switch:sw0:1:1:4 A:en0:ethernet:en0:0:0:0")));
    deliver();
    EXPECT_EQ(m->resources().adapterCount(), 2);
    EXPECT_TRUE(sink.contains("Machine node1 reports adapter sw0 twice; the second is dropped."));
    sink.clear();
    // The list still carries the duplicate, so the comparison must not take three reported entries
    // against two kept ones for a change.
    deliver();
    EXPECT_EQ(m->resources().adapterCount(), 2);
    EXPECT_EQ(sink.count("Adapter state changed"), 0);
}

}  // namespace
