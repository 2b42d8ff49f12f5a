/*
 * Checks the exact text that cvstatus prints, from records filled in by hand and without any
 * daemon. Most listings take two stages: a Create function turns a status record into plain
 * figures, capping them on the way, and a Display function prints those through the default
 * printer. The StatusListing fixture replaces that printer with one that feeds a CaptureSink,
 * which the tests read back as lines or as one text. The sink keeps collecting, so a test that
 * prints several listings clears it before each one it compares alone. Helpers that return their
 * result directly are tested without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "config/CvMachine.h"
#include "job/ClusterStatusRecord.h"
#include "job/MachineGroupStatusRecord.h"
#include "cvstatus.h"
#include "cvstatus_summary.h"

namespace {

// A machine that is up and idle under Linux. Its counts stay at their defaults, which the tables
// show as 0, so a test sets just the figures it is about.
MACH_STATUS_SHORT record(const char* name, const char* arch, double load) {
    MACH_STATUS_SHORT r;
    r.name = name;
    r.arch = arch;
    r.op_sys = "Linux";
    r.schedd_state = "Avail";
    r.startd_state = "Idle";
    r.load_avg = load;
    return r;
}

// Makes the default printer one whose lines the test reads.
class StatusListing : public ::testing::Test {
protected:
    // The display functions take no printer argument; they write to the default one, so that is
    // what has to be exchanged. The former printer is kept for TearDown.
    void SetUp() override {
        printer = new Printer(new PrinterToFile(fopen("/dev/null", "a"), nullptr, 1), D_ALWAYS);
        printer->setSink(&sink);
        previous = Printer::setDefPrinter(printer);
        set_dprintf_command("cvstatus");
    }
    void TearDown() override {
        // The old printer is put back before the test's own is deleted, so the default never
        // points at freed memory. The sink is a member and outlives the printer that writes to it.
        Printer::setDefPrinter(previous);
        delete printer;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // Newlines at the end are cut, but blanks stay, because the column widths are part of what
        // is tested. For an entry of newlines alone the search gives npos, and npos + 1 is 0,
        // which leaves an empty line.
        for (const std::string& l : sink.lines()) out.push_back(l.substr(0, l.find_last_not_of('\n') + 1));
        return out;
    }
    // Everything printed since the last clear, newlines included, for listings whose blank lines
    // matter.
    std::string text() const {
        std::string all;
        for (const std::string& l : sink.lines()) all += l;
        return all;
    }

    CaptureSink sink;
    Printer* printer = nullptr;
    Printer* previous = nullptr;
};

TEST(CvstatusTextsTest, LoadsStatesAndWords) {
    // The text keeps to five characters by giving up decimals as the load grows: 5.5 has two,
    // 123.45 one, 5000 none. Below 0 it is shown as 0.00 and too large a load as 99999. 99.99
    // already gets a single decimal and so rounds to 100.0.
    const struct {
        double load;
        const char* text;
    } loads[] = {{5.5, "5.50"}, {123.45, "123.5"}, {5000, "5000"}, {-1, "0.00"}, {250000, "99999"}, {99.99, "100.0"}};
    for (const auto& l : loads) EXPECT_EQ(load_text(l.load), l.text) << l.load;
    // The state is recognised whatever the case of its first letter; unknown words and a null
    // pointer both give the same placeholder.
    EXPECT_STREQ(ShortenState("running"), "Run");
    EXPECT_STREQ(ShortenState("Draining"), "Drning");
    // The text is three question marks in parentheses. The backslashes keep a compiler from
    // reading two of them and the parenthesis as a trigraph.
    EXPECT_STREQ(ShortenState("Whatever"), "(?\?\?)");
    EXPECT_STREQ(ShortenState(nullptr), "(?\?\?)");
    EXPECT_STREQ(schedd_state_word(5), "Unknown");
    EXPECT_STREQ(schedd_state_word(9), "Unknown");
    EXPECT_STREQ(schedd_state_word(7), "Down");
    // The second argument matters for the drain state alone: 0 gives Drained, 1 gives Draining,
    // and Busy stays as it is.
    EXPECT_EQ(startd_state_text("drain", 0), "Drained");
    EXPECT_EQ(startd_state_text("Drain", 1), "Draining");
    EXPECT_EQ(startd_state_text("Busy", 1), "Busy");
}

// The values are bounded while the record is made, so the listings can rely on their widths: a
// load of -1 becomes 0 and 123456 becomes 9999. Drain turns into Drained since no task was set to
// run on this machine.
TEST(CvstatusTextsTest, AMachineRecordCapsAndReplacesItsValues) {
    CvMachine m;
    m.name = "node1";
    m.set_load_average(-1);
    m.set_keyboard_idle(123456);
    m.set_startd_state("Drain");
    const MACH_STATUS_SHORT r = CreateMachStatusShort(m, "");
    EXPECT_EQ(r.load_avg, 0);
    EXPECT_EQ(r.kbd_idle, 9999);
    EXPECT_EQ(r.startd_state, "Drained");
    EXPECT_EQ(r.schedd_state, "Down");   // no schedd figures came with it
    EXPECT_EQ(r.schedd_avail, 0);
}

// Architecture decides first: the empty one puts c in front, then come the two arm machines with
// the nameless one ahead of d, then a and b under x86. The system is Linux throughout and decides
// nothing here.
TEST(CvstatusTextsTest, SortByArchitectureSystemAndNameWithMissingTextsAsEmpty) {
    std::vector<MACH_STATUS_SHORT> records;
    for (auto [name, arch] : std::vector<std::pair<const char*, const char*>>{
             {"b", "x86"}, {"a", "x86"}, {"c", ""}, {"d", "arm"}, {"", "arm"}})
        records.push_back(record(name, arch, 0));
    std::sort(records.begin(), records.end(), Name_Comp);
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"c", "", "d", "a", "b"}));
    // Irreflexive and asymmetric for every pair: a strict weak order.
    for (const auto& a : records) {
        // std::sort has undefined behaviour with a comparison that calls a record less than
        // itself, so a change to Name_Comp must keep this.
        EXPECT_FALSE(Name_Comp(a, a));
        for (const auto& b : records) EXPECT_FALSE(Name_Comp(a, b) && Name_Comp(b, a));
    }
}

TEST_F(StatusListing, CategoryLists) {
    struct Case {
        const char* what;
        std::vector<const char*> words;
        int result;
        // The number of words taken, which includes the one that caused the refusal: the repeated
        // %n gives 2 and the unknown %zz gives 1. A word without % is not counted.
        int size;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"two", {"%n", "%scs"}, 0, 2, nullptr},
        {"a word without % ends the list", {"%n", "x", "%a"}, 0, 1, nullptr},
        {"repeated", {"%n", "%n"}, -1, 2, "2512-293"},
        {"invalid", {"%zz"}, -1, 1, "2512-296"},
        {"empty", {}, -1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        std::vector<char*> words;
        // The function wants changeable pointers but gets string literals here, so it must not
        // write through them.
        for (const char* w : c.words) words.push_back(const_cast<char*>(w));
        // No count is passed; the null entry is what ends the list.
        words.push_back(nullptr);
        int codes[FORMAT_LIST_MAXSIZE] = {};
        // Starting from -5 shows that the size is set in every case, also to 0 for the empty list.
        int size = -5;
        EXPECT_EQ(GetUserFormatList(words.data(), codes, &size), c.result);
        EXPECT_EQ(size, c.size);
        if (c.message) {
            EXPECT_NE(text().find(c.message), std::string::npos) << text();
        }
    }
}

// More than 32 categories cannot all differ: the list is refused at the
// 33rd word, and nothing is stored past the 32 slots.
TEST_F(StatusListing, ACategoryListLongerThanItsSlotsIsRefused) {
    // Forty words from nineteen names: the 20th is %n again. The size of 32 expected below shows
    // that this repeat does not end the reading before the slots are full.
    std::vector<std::string> texts;
    const char* all[] = {"n", "sca", "sta", "scs", "sts", "inq", "act", "r", "l", "i",
                         "o", "a", "v", "m", "d", "mt", "cpu", "cm", "X"};
    for (int i = 0; i < 40; ++i) texts.push_back(std::string("%") + all[i % 19]);
    std::vector<char*> words;
    for (std::string& t : texts) words.push_back(t.data());
    words.push_back(nullptr);
    // The guard lies directly behind the 32 codes and starts as zeros. Its eight places match the
    // eight words too many, so a code stored past the end would show up there.
    struct {
        int codes[FORMAT_LIST_MAXSIZE];
        int guard[8];
    } slots{};
    int size = 0;
    EXPECT_EQ(GetUserFormatList(words.data(), slots.codes, &size), -1);
    EXPECT_EQ(size, FORMAT_LIST_MAXSIZE);
    for (int g : slots.guard) EXPECT_EQ(g, 0);
}

// The blanks at the ends of the lines belong to the expected text, since every column is padded to
// its width, the last one too.
TEST_F(StatusListing, StandardTableWidthsAndRows) {
    std::vector<MACH_STATUS_SHORT> records{record("node1", "x86_64", 5.5), record("node2", "x86_64", 123.45)};
    StatusOptions o;
    DisplayShortListing(records, o);
    const std::vector<std::string> l = lines();
    // An ASSERT, because the lines are indexed right after it.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "Name                      Schedd InQ  Act Startd Run LdAvg Idle Arch      OpSys    ");
    EXPECT_EQ(l[1], "node1                     Avail     0   0 Idle     0 5.50     0 x86_64    Linux    ");
    EXPECT_EQ(l[2], "node2                     Avail     0   0 Idle     0 123.5    0 x86_64    Linux    ");
    // 12345 steps in one schedd's queue widen InQ, Act and Run for all rows.
    sink.clear();
    records[0].schedd_jobq = 12345;
    DisplayShortListing(records, o);
    EXPECT_EQ(lines()[0], "Name                      Schedd InQ    Act    Startd Run    LdAvg Idle Arch      OpSys    ");
    EXPECT_EQ(lines()[1], "node1                     Avail   12345      0 Idle        0 5.50     0 x86_64    Linux    ");
}

TEST_F(StatusListing, UserTableAndRawRows) {
    std::vector<MACH_STATUS_SHORT> records{record("node1", "x86_64", 5.5)};
    StatusOptions o;
    // The size must agree with the entries filled in below. As the header shows, 0x1 selects the
    // Name column and 0x8 the Schedd column, in the order of the list.
    o.format_list_size = 2;
    o.format_list[0] = 0x1;
    o.format_list[1] = 0x8;
    o.display = STATUS_USER_F_FORMAT;
    DisplayUserListing(records, o);
    // The raw format prints no header and no padding, just the values joined by "!". Both listings
    // collect in the sink: two lines from the table and one raw row make three.
    o.display = STATUS_USER_R_FORMAT;
    DisplayUserListing(records, o);
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "Name                      Schedd  ");
    EXPECT_EQ(l[1], "node1                     Avail   ");
    EXPECT_EQ(l[2], "node1!Avail");
}

TEST_F(StatusListing, ClusterSummaryAndLongListing) {
    // node1's schedd and node2's startd are down, node3 never reported.
    auto* up = new CvMachine;
    up->name = "node1";
    up->set_startd_state("Idle");
    auto* down = new CvMachine;
    down->name = "node2";
    down->set_startd_state("Down");
    ClusterStatusRecord cluster;
    // Three known machines less one absent give the 2/3 of the Active line.
    for (const char* name : {"node1", "node2", "node3"}) cluster.machines.insert(string(name));
    cluster.absent.insert(string("node3"));
    cluster.schedd_total = 2;
    cluster.startd_total = 2;
    cluster.startd_avail = 1;
    // The counts by state come from these two machines. Neither has schedd figures, so both count
    // as schedd Down, 2 in all; node2 alone has its startd Down, which gives the 1.
    cluster.add_unavailable(up);
    cluster.add_unavailable(down);
    const ClusterStatus c = CreateClusterStatus(cluster);
    EXPECT_EQ(c.total_machine, 3);
    EXPECT_EQ(c.absent_machine, 1);
    DisplayClusterShortFormat(c, "cm1", "cm1");
    EXPECT_EQ(text(),
              "Active         2/3\n"
              "Schedd         0/2                  0 job steps\n"
              "Startd         1/2                  0 running tasks\n\n\n"
              "The Central Manager is defined on cm1\n\n"
              "Absent:         1\n"
              "Startd:       Down    Drained   Draining      Flush    Suspend\n"
              "                 1          0          0          0          0\n"
              "Schedd:       Down    Drained   Draining\n"
              "                 2          0          0\n\n");
    sink.clear();
    // The first name is the central manager that is serving, the second the one configured. When
    // they differ, the closing lines call the configured one unusable and name the alternate.
    DisplayClusterLongFormat(c, "cm2", "cm1", 0);
    EXPECT_EQ(text(),
              "Name                      schedd   startd\n"
              "node1                     Down     Idle     \n"
              "node2                     Down     Down     \n\n"
              "1 machines are absent:\n    node3\n\n\n"
              "The Central Manager is defined on cm1, but is unusable\n"
              "Alternate Central Manager is serving from cm2\n\n");
}

// The summary's first three lines from the record's counts: absent
// machines leave the active count, and what the central manager sends
// below 0 or above 999999999 is shown at those bounds.
TEST_F(StatusListing, ClusterSummaryCountsAndTheirBounds) {
    struct Case {
        const char* what;
        // The totals behind the slashes are not set by any case, so they are printed as 0: eight
        // available schedds appear as 8/0.
        int machines, absent, schedd_avail, steps, tasks;
        const char* lines;
    };
    const Case cases[] = {
        {"ten machines, two absent", 10, 2, 8, 3, 4,
         "Active         8/10\n"
         "Schedd         8/0                  3 job steps\n"
         "Startd         0/0                  4 running tasks\n"},
        {"negative counts", 1, 0, -5, -1, -7,
         "Active         1/1\n"
         "Schedd         0/0                  0 job steps\n"
         "Startd         0/0                  0 running tasks\n"},
        {"counts past the bound", 0, 0, 1234567890, 2000000000, 1000000000,
         "Active         0/0\n"
         "Schedd 999999999/0          999999999 job steps\n"
         "Startd         0/0          999999999 running tasks\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClusterStatusRecord cluster;
        for (int i = 0; i < c.machines; ++i) cluster.machines.insert(string(("m" + std::to_string(i)).c_str()));
        // The absent names repeat the first machine names, m0 and m1, so they are a part of the
        // machine set: 10 less 2 leaves 8 active.
        for (int i = 0; i < c.absent; ++i) cluster.absent.insert(string(("m" + std::to_string(i)).c_str()));
        cluster.schedd_avail = c.schedd_avail;
        cluster.steps_in_queue = c.steps;
        cluster.tasks_running = c.tasks;
        sink.clear();
        DisplayClusterShortFormat(CreateClusterStatus(cluster), "cm1", "cm1");
        // The comparison stops at the length of the expected text, which leaves out the central
        // manager lines and the tables by state.
        EXPECT_EQ(text().substr(0, std::string(c.lines).size()), c.lines);
    }
}

// Two groups, then OTHERS built from three machines outside any group:
// three rows, OTHERS last; counts below 0 and past 999999 at their bounds.
TEST_F(StatusListing, MachineGroupTable) {
    MachineGroupStatusRecord blue, red;
    blue.name = "blue";
    blue.totals.machines = 4;
    blue.totals.schedd_avail = 3;
    blue.totals.schedd_total = 4;
    blue.totals.steps_queued = 12;
    blue.totals.steps_scheduled = 5;
    blue.totals.startd_avail = 2;
    blue.totals.startd_total = 4;
    blue.totals.tasks_running = 7;
    red.name = "red";
    red.totals.machines = 1;
    red.totals.steps_queued = 1234567;
    red.totals.tasks_running = -3;
    CvMachine idle, down, running;
    // These are plain pointers to local machines, which have to live until the OTHERS row has been
    // made from them.
    std::vector<CvMachine*> outside{&idle, &down, &running};
    for (CvMachine* m : outside) {
        const char* state = m == &idle ? "Idle" : m == &down ? "Down" : "Running";
        m->name = state;
        m->set_startd_state(state);
    }
    // The function has two forms: a group record comes with its totals ready, while a list of
    // machines is counted on the spot and named OTHERS.
    std::vector<MACHINE_GROUP_STATUS_SHORT> rows{CreateMachineGroupStatusShort(blue),
                                                 CreateMachineGroupStatusShort(red),
                                                 CreateMachineGroupStatusShort(outside)};
    // Idle and Running count as available and Down does not, hence 2 of 3. None of the three has
    // schedd figures, so that column reads 0/3.
    EXPECT_EQ(rows[2].startd_avail, 2);
    EXPECT_EQ(rows[2].number_of_machines, 3);
    DisplayMachineGroupShortFormat(rows, 0);
    EXPECT_EQ(text(),
              "GROUP_NAME                   Schedd     InQ    Act       Startd     Run    NMachs \n"
              "blue                           3/4      12     5           2/4      7      4     \n"
              "red                            0/0      999999 0           0/0      0      1     \n"
              "OTHERS                         0/3      0      0           2/3      0      3     \n");
}

// The state texts of the group long listing: each count above 0 with a
// blank after it, but none after Busy.
TEST_F(StatusListing, MachineGroupLongListingStates) {
    const struct {
        std::vector<std::pair<int, int>> startd;  // (state, count)
        const char* text;
    } cases[] = {
        {{{MachineTotals::S_DOWN, 2}, {MachineTotals::S_IDLE, 5}}, "Down(2) Idle(5) "},
        {{{MachineTotals::S_BUSY, 1}}, "Busy(1)"},
        {{{MachineTotals::S_DRAINING, 1}, {MachineTotals::S_BUSY, 3}}, "Draining(1) Busy(3)"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        MachineGroupStatusRecord g;
        // The counts are indexed by state; those left at 0 do not appear in the text.
        for (auto [state, n] : c.startd) g.totals.startd_counts[state] = n;
        EXPECT_EQ(CreateMachineGroupStatusLong(g).state, c.text);
    }
    MachineGroupStatusRecord g;
    g.name = "rack";
    g.machine_list.insert(string("node1"));
    g.machine_list.insert(string("node2"));
    // The number of machines is a figure of its own and is not counted from the list, so it is set
    // to match the two names.
    g.totals.machines = 2;
    g.totals.schedd_counts[MachineTotals::Q_DOWN] = 1;
    g.totals.schedd_counts[MachineTotals::Q_RUNNING] = 1;
    g.totals.steps_queued = 6;
    DisplayMachineGroupLongFormat(CreateMachineGroupStatusLong(g));
    const std::vector<std::string> l = lines();
    // Must hold before the lines are picked by number, as the last index used is 30.
    ASSERT_EQ(l.size(), 31u) << text();
    EXPECT_EQ(l[0], std::string(79, '='));
    EXPECT_EQ(l[1], "Name                = rack");
    EXPECT_EQ(l[2], "Machine List        = node1 node2 ");
    EXPECT_EQ(l[3], "Number of Machines  = 2");
    EXPECT_EQ(l[15], "Explicitly Defined  = node1 node2 ");
    // Unlike Busy in the startd text, each schedd state here is followed by a blank, the last one
    // too.
    EXPECT_EQ(l[20], "ScheddState         = Down(1) Running(1) ");
    EXPECT_EQ(l[30], "TotalJobs           = 6");
}

// Machines counted into the topology slots: 511 is the last super node,
// 512 and every negative number count nowhere; 5 is the last segment.
TEST_F(StatusListing, TopologySlots) {
    // Traced through the table: super node 511 gets an idle and a running machine, so 2 with 1
    // idle, and 7 gets one idle machine. Segment 6 is past the end, yet the same machine still
    // counts for sector 2, since each number is judged on its own. Shuffle 0 comes up twice, both
    // times idle.
    const struct {
        int super_node, segment, shuffle, sector;
        const char* state;
    } machines[] = {
        {511, 5, 0, 2, "Idle"},   {511, 6, -1, 2, "Running"}, {512, -2, -1, -1, "Idle"},
        {-3, -1, -1, -1, "Idle"}, {7, 0, 0, -1, "Idle"},      {-1, -1, -1, -1, "Idle"},
    };
    TopologyCounts counts;
    for (const auto& d : machines) {
        CvMachine m;
        m.set_super_node(d.super_node);
        m.set_super_segment(d.segment);
        m.set_shuffle_exchange_segment(d.shuffle);
        m.set_sector(d.sector);
        m.set_startd_state(d.state);
        // The two calls fill separate counts: this one serves the super node listing, the next the
        // listing across super nodes. A machine has to pass through both to appear in both.
        counts.count_super_node(m);
        counts.count_across(m);
    }
    // Slots without machines are left out and the others follow by number, so 7 comes before 511
    // although it was counted later.
    DisplaySuperFormat(counts);
    EXPECT_EQ(text(),
              "Supernode            NMachs\tIdle  \n"
              "supernode_007        1     \t1     \n"
              "supernode_511        2     \t1     \n");
    sink.clear();
    DisplayAcrossSuperFormat(counts);
    EXPECT_EQ(text(),
              "SuperSegment         NMachs\tIdle  \n"
              "segment_000          1     \t1     \n"
              "segment_005          1     \t1     \n"
              "ShuffleExSegment     NMachs\tIdle  \n"
              "shuffle_000          2     \t2     \n"
              "Sector               NMachs\tIdle  \n"
              "sector_002           2     \t1     \n");
}

// Frequencies as whole kHz in GHz, 0 to 9; each entry's coefficients.
TEST_F(StatusListing, EnergyCoefficients) {
    // The three frequencies cover the cases: 2500000.9 kHz loses its fraction and gives 2.50,
    // 12000000 kHz would be 12 GHz and stops at 9.00, and -5 is raised to 0.00. Coefficients not
    // set are printed as 0.00 and a negative one keeps its sign.
    std::vector<ENERGY_COEFFICIENTS> table(3);
    table[0].power_frequency = 2500000.9;
    table[0].power_factor_a = 1.5;
    table[0].power_factor_f = -0.25;
    table[1].power_frequency = 12000000;
    table[2].power_frequency = -5;
    DisplayEnergyCoeffsStatusShort(table);
    // Each entry ends with a blank line of its own, and two more newlines close the table after
    // the last entry.
    const std::string zeros = "Coefficients: A = 0.00  B = 0.00  C = 0.00  D = 0.00  E = 0.00  F = 0.00\n\n";
    EXPECT_EQ(text(),
              "Frequency: 2.50 GHZ\n"
              "Coefficients: A = 1.50  B = 0.00  C = 0.00  D = 0.00  E = 0.00  F = -0.25\n\n"
              "Frequency: 9.00 GHZ\n" +
                  zeros + "Frequency: 0.00 GHZ\n" + zeros + "\n\n");
}

// The machine summary over the records of one listing: the machine list's
// entries found by any name of the machine, architectures in order of first
// appearance, the central manager lines and each group of names.
TEST_F(StatusListing, MachineSummary) {
    struct Case {
        const char* what;
        std::vector<const char*> listed;  // the machine list ("!" before a submit-only one)
        std::vector<MACH_STATUS_SHORT> reported;
        // The central manager that is serving; cm1 is the configured one in every case.
        const char* active;
        std::string text;
    };
    const std::string cm = "The Central Manager is defined on cm1\n\nThe HOLD_AND_DEFER scheduler is in use\n\n";
    const std::string present = "All machines on the machine_list are present.\n";
    // One expected row for an architecture and system, with the key cut or padded to 22 characters
    // as in the listing.
    auto line = [](const char* key, int machines, int jobs, int tasks) {
        char text[128];
        snprintf(text, sizeof text, "%-22.22s  %5d machines  %5d  jobs  %5d  running tasks\n", key, machines, jobs,
                 tasks);
        return std::string(text);
    };
    // The total line has a fixed label and a blank line after it; its figures must be the sums of
    // the rows above it.
    auto total = [](int machines, int jobs, int tasks) {
        char text[128];
        snprintf(text, sizeof text, "Total Machines          %5d machines  %5d  jobs  %5d  running tasks\n\n", machines,
                 jobs, tasks);
        return std::string(text);
    };
    // The names are chosen for the lookup: b.example.com has to match the list entry "b", and "A"
    // the entry "a". The 3 queued jobs belong to b and the 2 running tasks to a, which is where
    // the totals of 3 and 2 come from.
    MACH_STATUS_SHORT b = record("b.example.com", "x86", 0), a = record("A", "arm", 0), u = record("u", "", 0);
    b.schedd_jobq = 3;
    a.startd_jobs_running = 2;
    // record() fills in Linux, so the system is emptied here; with the architecture empty as well,
    // the machine falls under Unknown Arch.
    u.op_sys = "";
    const std::vector<Case> cases = {
        {"two architectures in first-seen order, found by short and upper-case names",
         {"b", "a"},
         {b, a},
         "cm1",
         line("x86/Linux", 1, 3, 0) + line("arm/Linux", 1, 0, 2) + total(2, 3, 2) + cm + present},
        {"a machine with neither architecture nor system",
         {"u"},
         {u},
         "cm1",
         line("Unknown Arch", 1, 0, 0) + total(1, 0, 0) + cm + present},
        {"another central manager serving: no scheduler line; it is never absent",
         {"a", "cm2"},
         {a},
         "cm2",
         line("arm/Linux", 1, 0, 2) + total(1, 0, 2) +
             "The Central Manager is defined on cm1, but is unusable\nAlternate Central Manager is serving from "
             "cm2\n\n" +
             present},
        {"absent and submit-only machines",
         {"a", "!s", "x", "y"},
         {a},
         "cm1",
         line("arm/Linux", 1, 0, 2) + total(1, 0, 2) + cm +
             "The following machine is marked SUBMIT_ONLY\ns\n\nThe following 2 machines are marked absent\nx\ny\n\n"},
        {"one machine not on the list",
         {"a"},
         {a, b},
         "cm1",
         line("arm/Linux", 1, 0, 2) + line("x86/Linux", 1, 3, 0) + total(2, 3, 2) + cm + present +
             "\nThe following machine is present, but not on the machine_list.\nb.example.com\n"},
        {"two not on the list",
         {"x"},
         {a, b},
         "cm1",
         line("arm/Linux", 1, 0, 2) + line("x86/Linux", 1, 3, 0) + total(2, 3, 2) + cm +
             "The following machine is absent\nx\n\n\nThe following 2 machines are present, but not on the "
             "machine_list.\nA\nb.example.com\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        MachineSummary summary;
        // The entry for machines without architecture and system stands ready before the first
        // record is added. It is not printed while it has no machines, as the cases without such a
        // machine show.
        summary.arch_opsys.push_back({"Unknown Arch"});
        for (const char* name : c.listed) {
            SummaryEntry e;
            // The mark is taken off the name: "!s" becomes the entry "s" with submit_only set, and
            // "x" stays as it is.
            e.submit_only = name[0] == '!';
            e.name = name + (e.submit_only ? 1 : 0);
            summary.machines.push_back(e);
        }
        for (const MACH_STATUS_SHORT& r : c.reported) {
            // Both calls are needed for every record: together they mark the listed machine as
            // present, or note one that is not on the list, and add its jobs and tasks to the row
            // of its architecture. All records must be in before the summary is displayed.
            UpdateMachStatusSummary(r, summary);
            AppendToArchOpsysSummary(r, summary);
        }
        // The serving manager comes first, then the configured one. The scheduler's name is
        // printed only when the two agree, so the case with cm2 has no such line.
        DisplaySummary(summary, c.active, "cm1", "HOLD_AND_DEFER", "");
        EXPECT_EQ(text(), c.text);
    }
}

}  // namespace
