// cvstatus's machine listings that read a machine's full data: the long
// listing (against an expected file), the adapter, consumable-resource and
// multi-chip-module listings, over machines made as a machine query's
// answer makes them (configured from a small configuration, then given the
// figures the central manager sends).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "sdo/Element.h"
#include "config/ConfigReader.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "cvstatus.h"

namespace {

// SCHEDULE_BY_RESOURCES names ConsumableMemory alone, which is why the resource listing marks
// licenses with "*". ConsumableCpus is not in the list either, yet the expected text shows it
// unmarked. ADMIN_FILE is a bare name, and SetUp writes that file beside the configuration.
const char* const kConfig =
    "MACHPRIO = 0 - (LoadAvg)\n"
    "SYSPRIO = 0 - (QDate)\n"
    "SCHEDULE_BY_RESOURCES = ConsumableMemory\n"
    "ADMIN_FILE = admin\n";
// Only node1 has resources. The other two stanzas are empty, so they serve as the machines with
// nothing to show. The longest name has 35 characters, past the 30 that the resource listing
// allows without widening, so renaming it changes the expected cut.
const char* const kAdmin =
    "machine default {\n}\n"
    "machine node1 {\n"
    "  RESOURCES = ConsumableMemory(4096) licenses(3) ConsumableCpus(ALL)\n"
    "  POOL_LIST = 1 3\n"
    "  MACHINE_SPEED = 2.5\n"
    "  RESERVATION_PERMITTED = true\n"
    "}\n"
    "machine node2 {\n}\n"
    "machine a-machine-name-of-thirty-five-chars {\n}\n"
    "machine_group rack {\n  MACHINE_LIST = node1\n}\n";

// The element stays the caller's: do_insert gets it, and it is deallocated here right afterwards.
void insert_int(CvMachine& m, CV_Specification id, int v) {
    Element* e = Element::allocate_int(v);
    m.do_insert(id, e);
    e->deallocate();
}

// The directory comes from __FILE__, so the source tree has to be where it was at build time. A
// file that cannot be opened gives an empty string, which then shows up as a mismatch with the
// listing and not as an error of its own.
std::string expected_file(const std::string& name) {
    const std::string source = __FILE__;
    std::ifstream in(source.substr(0, source.rfind('/')) + "/cvstatus/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own configuration directory, default printer and set of machines. The
// listings print through the default printer, so a test calls a Display function and then compares
// what the sink caught, by way of text().
class MachineListings : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected files hold exact text and the machines carry fixed epoch times, so the zone
        // must not depend on the host. tzset makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. After the call it holds the real directory name.
        char pattern[] = "/tmp/cvstatus-listing-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The stream is a temporary, closed and flushed at the end of its statement. Both files
        // are therefore complete on disk before read_config opens them.
        std::ofstream(dir + "/Corv_config") << kConfig;
        std::ofstream(dir + "/admin") << kAdmin;
        ConfigErrors errors;
        ASSERT_TRUE(CvConfig::read_config((dir + "/Corv_config").c_str(), errors)) << errors.text().data();
        // The printer's own output goes to /dev/null; the sink set on it collects the lines that
        // the tests look at.
        printer = new Printer(new PrinterToFile(fopen("/dev/null", "a"), nullptr, 1), D_ALWAYS);
        printer->setSink(&sink);
        previous = Printer::setDefPrinter(printer);
        set_dprintf_command("cvstatus");
    }
    void TearDown() override {
        // The earlier default goes back in before the printer is deleted, so the default never
        // points to a deleted printer. The machines' references are likewise given back before the
        // machine table is cleared.
        Printer::setDefPrinter(previous);
        delete printer;
        // One release for each call of machine(). A test that asks for the same name four times
        // has four entries here and gives back four references.
        for (CvMachine* m : machines) m->rel_ref(__PRETTY_FUNCTION__);
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        std::filesystem::remove_all(dir);
    }

    // A machine as the answer's decoder makes it: the configured machine of
    // that name, given the reported figures.
    CvMachine& machine(const char* name) {
        // The cast is unchecked, so the table must hold a CvMachine under this name. That is why
        // the names used here are the ones configured in kAdmin.
        auto* m = static_cast<CvMachine*>(Machine::get_machine(name));
        machines.push_back(m);
        return *m;
    }

    // node1: reported in full, with modules, switch adapters on two
    // networks, a run policy with a draining class and energy awareness.
    CvMachine& full_machine() {
        CvMachine& m = machine("node1");
        m.set_architecture("x86_64");
        m.set_opsys("Linux");
        m.set_startd_state("Running");
        m.set_startd_enteredstate(1700000000);
        m.set_startd_configtime(1699990000);
        m.set_swap_space(2048000);
        m.set_disk(900000);
        m.set_tmp(40000);
        m.set_keyboard_idle(123456);
        m.set_load_average(1.25);
        m.set_free_real_memory(3000);
        m.set_pages_freed(11);
        m.set_pages_scanned(12);
        m.set_pages_paged_in(13);
        m.set_pages_paged_out(14);
        m.set_large_page_free(2);
        m.set_custom_metric(7);
        m.set_energy_aware(1);
        m.append_step("node0.5.0");
        m.append_step("node0.6.1");
        m.get_reservation_list().insert(string("node0.3.r"));
        // This figure goes in as a 64-bit element, so insert_int does not fit, but the element is
        // released in the same way.
        Element* memory = Element::allocate_int64(6144);
        m.do_insert(CV_VarMachineRealMemory, memory);
        memory->deallocate();
        insert_int(m, CV_VarMachineCpus, 8);
        insert_int(m, CV_VarMachineScheddState, 0);
        insert_int(m, CV_VarMachineScheddQueued, 9);
        insert_int(m, CV_VarMachineTasksRunning, 2);
        insert_int(m, CV_VarSmtState, SMT_ENABLED);
        insert_int(m, CV_VarRSetSupportType, RSET_MCM_AFFINITY);
        m.resources().large_page_size = 16777216;
        m.resources().large_page_count = 4;
        m.resources().total_real_memory = 8192;
        // As the adapter listing shows them, the fields after the kind letter are name, type,
        // interface, network and a ready flag. "S:sw1:switch:ib1:7:1:4" prints as
        // "sw1(switch,ib1,7,READY)", and sw0 with flag 0 as "NOT READY". The "A" entry prints
        // neither network nor readiness.
        EXPECT_TRUE(
            m.set_adapter_list(string("S:sw0:switch:ib0:7:0:4 S:sw1:switch:ib1:7:1:4 S:sw2:switch:ib2:9:0:4 "
                                      "A:en0:ethernet:eth0:0:1:0")));
        // "C" gives the machine's CPUs and each "M" one module with its adapters. Modules are
        // numbered in the order given, so "M:4-7:sw1,sw2" becomes "MCM1: CPUs([4-7]) sw1 sw2".
        EXPECT_TRUE(m.set_processors(string("C:0-7 M:0-3:sw0 M:4-7:sw1,sw2")));
        EXPECT_TRUE(
            m.set_run_policy(string("mode general\nstarters 4 -1\ntasks -1 -1\nclass small 0 3 1\n"
                                    "class large 0 6 1\nclass old 2 2 1\nclass gone 2 1 0\n"
                                    "start (LoadAvg < 2)")));
        return m;
    }

    // The lines are joined with nothing between them, so newlines in the result are those the
    // listing itself printed.
    std::string text() const {
        std::string all;
        for (const std::string& l : sink.lines()) all += l;
        return all;
    }

    std::string dir;
    std::vector<CvMachine*> machines;
    CaptureSink sink;
    Printer* printer = nullptr;
    Printer* previous = nullptr;
};

// Every line of the long listing in its order, the class lists from the
// run policy, the switch networks merged, the modules and the frequency
// lines of an energy-aware machine.
TEST_F(MachineListings, LongListingOfAFullyReportedMachine) {
    CvMachine& m = full_machine();
    ResourceMarks marks;
    DisplayLongFormat(CreateMachStatusLong(m, "", schedule_by_resources(), marks));
    EXPECT_EQ(text(), expected_file("long_listing.txt"));
}

// What a machine the startd never reported shows: empty texts, 0 counts,
// max starters -1, no module and no frequency lines.
TEST_F(MachineListings, LongListingOfAMachineWithoutReports) {
    // No setter is called, so the listing rests on the empty stanza in kAdmin and on the machine's
    // initial values.
    CvMachine& m = machine("node2");
    ResourceMarks marks;
    DisplayLongFormat(CreateMachStatusLong(m, "", schedule_by_resources(), marks));
    EXPECT_EQ(text(), expected_file("long_listing_unreported.txt"));
}

// The class lists under the states and limits that change them.
TEST_F(MachineListings, ClassListsFollowTheStartdStateAndItsStarters) {
    // The numbers after a class name act as a drain mark, a maximum and a count in use. With 4
    // starters the classes use 1+1+1+0 = 3, leaving 1 free, so small (3-1 = 2) and large (6-1 = 5)
    // are both cut to 1. Without a limit they show 2 and 5. The configured maximum is capped too:
    // large has 6 but shows 4.
    const struct {
        const char* what;
        const char* state;
        const char* starters;
        const char *configured, *available, *draining, *drained;
    } cases[] = {
        {"running: free starters cap each class", "Running", "4", "small(3) large(4) old(2) gone(1) ",
         "small(1) large(1) ", "old ", "gone "},
        {"no starter limit", "Running", "-1", "small(3) large(6) old(2) gone(1) ", "small(2) large(5) ", "old ",
         "gone "},
        {"draining startd: nothing available", "Drain", "4", "small(3) large(4) old(2) gone(1) ", "", "old ", "gone "},
        {"down: no draining lists", "Down", "4", "small(3) large(4) old(2) gone(1) ", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rounds share one machine, so each sets both the state and the run policy again and
        // nothing carries over from the round before.
        CvMachine& m = machine("node2");
        m.set_startd_state(c.state);
        ASSERT_TRUE(m.set_run_policy(string((std::string("mode general\nstarters ") + c.starters +
                                             " 0\ntasks -1 -1\nclass small 0 3 1\nclass large 0 6 1\n"
                                             "class old 2 2 1\nclass gone 2 1 0\nstart ")
                                                .c_str())));
        ResourceMarks marks;
        const MACH_STATUS_LONG r = CreateMachStatusLong(m, "", {}, marks);
        EXPECT_EQ(r.config_classes, c.configured);
        EXPECT_EQ(r.avail_classes, c.available);
        EXPECT_EQ(r.draining_classes, c.draining);
        EXPECT_EQ(r.drained_classes, c.drained);
    }
}

TEST_F(MachineListings, AdapterListing) {
    CvMachine& full = full_machine();
    CvMachine& agg = machine("node2");
    ASSERT_TRUE(agg.set_adapter_list(
        string("G:net1:switch:-:1:1:0 M:sw0:switch:sw0:1:1:4 M:sw1:switch:sw1:1:0:4 A:en0:ethernet:en0:0:0:0")));
    CvMachine& none = machine("a-machine-name-of-thirty-five-chars");
    // The sink is not cleared in between, so the three blocks add up in the order of this list.
    for (CvMachine* m : {&full, &agg, &none}) DisplayAdapterLongFormat(*m);
    const std::string bar(79, '=');
    EXPECT_EQ(text(), bar +
                          "\nnode1\n"
                          "sw0(switch,ib0,7,NOT READY)\nsw1(switch,ib1,7,READY)\nsw2(switch,ib2,9,NOT READY)\n"
                          "en0(ethernet,eth0)\n\n" +
                          bar +
                          "\nnode2\n"
                          "net1(switch,-,1,READY)\nsw0(switch,sw0,1,READY)\nsw1(switch,sw1,1,NOT READY)\n"
                          "en0(ethernet,en0)\n\n" +
                          bar + "\na-machine-name-of-thirty-five-chars\nNo adapter found\n\n");
    // The aggregate's members are the machine's switch adapters.
    EXPECT_EQ(MachineConnectivityInfo(agg), "1:1");
    // A network counts as 1 as soon as one of its switch adapters is ready: network 7 has sw0 at 0
    // and sw1 at 1, giving "7:1", while network 9 has only sw2 at 0. The ethernet adapter adds no
    // entry.
    EXPECT_EQ(MachineConnectivityInfo(full), "7:1,9:0");
    EXPECT_EQ(MachineConnectivityInfo(none), "");
}

// The resource listing: marked names, the name column cut to 30 without -W,
// the footnotes in their order after one empty line; a listing of machines
// without resources says so.
TEST_F(MachineListings, ConsumableResourceListing) {
    CvMachine& full = full_machine();
    CvMachine& down = machine("a-machine-name-of-thirty-five-chars");
    down.set_startd_state("Down");
    ASSERT_TRUE(down.set_run_policy(string("mode general\nstarters 1 0\ntasks -1 -1\nstart ")));
    const struct {
        int widen;
        // Without widening, the first 28 characters are followed by "-" and "#", 30 in all.
        // Widened, the full 35 characters and "#" make the column 36 wide, and the other rows are
        // padded to match.
        std::string down_name;
    } cases[] = {{0, "a-machine-name-of-thirty-fiv-#"}, {1, "a-machine-name-of-thirty-five-chars#"}};
    for (const auto& c : cases) {
        sink.clear();
        // The same marks object goes to the record calls and then to the display call, so the
        // records have to be made first. A new one per round keeps one round's marks out of the
        // next.
        ResourceMarks marks;
        std::vector<MACH_STATUS_SHORT> records;
        for (CvMachine* m : {&full, &down})
            records.push_back(CreateMachStatusShort(*m, "", schedule_by_resources(), marks, c.widen));
        DisplayMachineResourceFormat(records, marks, c.widen);
        const size_t width = c.widen ? c.down_name.size() : 30;
        const std::string pad = std::string(width - 7, ' ');
        // node1's total CPUs, configured as ALL, print as the reported range [0-7].
        EXPECT_EQ(text(),
                  "Machine" + pad + " Consumable Resource(Available, Total)            \n" + std::string(width, '-') +
                      " " + std::string(49, '-') + "\n" + "node1" + std::string(width - 5, ' ') +
                      " ConsumableMemory(4096,4096) licenses*(3,3) ConsumableCpus([0-7],[0-7])\n" + c.down_name + " " +
                      std::string(49, ' ') + "\n\n" +
                      "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n"
                      "Corv_startd daemons of machines with \"#\" appended to their names are down.\n")
            << c.widen;
    }
    sink.clear();
    ResourceMarks marks;
    // With no resources on its only machine, the listing prints the message alone, without header
    // or footnotes.
    std::vector<MACH_STATUS_SHORT> bare{CreateMachStatusShort(machine("node2"), "", {}, marks, 0)};
    DisplayMachineResourceFormat(bare, marks, 0);
    EXPECT_EQ(text(),
              "cvstatus: No machine in the list of specified machine(s) is configured to use consumable "
              "resources.\n");
}

TEST_F(MachineListings, ModuleListing) {
    CvMachine& full = full_machine();
    ResourceMarks marks;
    // node2 has no modules but still gets a block with its name, because node1 beside it has some.
    std::vector<MACH_STATUS_SHORT> records{CreateMachStatusShort(full, "", {}, marks, 0),
                                           CreateMachStatusShort(machine("node2"), "", {}, marks, 0)};
    DisplayMCMFormat(records);
    EXPECT_EQ(text(),
              "Machine               MCM details \n"
              "--------------------- -------------------------------------------------\n"
              "node1\nMCM0: CPUs([0-3]) sw0\n             MCM1: CPUs([4-7]) sw1 sw2\n\n"
              "node2\n\n");
    sink.clear();
    // With node1 gone no record has modules left, and the message replaces the whole table.
    records.erase(records.begin());
    DisplayMCMFormat(records);
    EXPECT_EQ(text(), "cvstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");
}

// The standard record's max-tasks field is the run policy's starters.
TEST_F(MachineListings, MaxTasksFromTheMachinesStarters) {
    CvMachine& m = machine("node2");
    // Each call builds a new record from the machine, so the policy set below is seen by the
    // second call.
    EXPECT_EQ(CreateMachStatusShort(m, "").max_tasks, -1);
    ASSERT_TRUE(m.set_run_policy(string("mode general\nstarters 6 0\ntasks -1 -1\nstart ")));
    EXPECT_EQ(CreateMachStatusShort(m, "").max_tasks, 6);
}

}  // namespace
