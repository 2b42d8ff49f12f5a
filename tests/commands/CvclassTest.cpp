// cvclass: the standard listing's rows and notes, and the program against a
// peer kit answering the class query in the central manager's place.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "fwork/AllCommands.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CvQueryClasses.h"
#include "PeerKit.h"
#include "cvclass.h"
#include "peers/DaemonFixture.h"
#include "support/RawXdr.h"
#include "support/ExecPlan.h"

namespace {

// Takes the free slots before the maximum, while the tuples given to answer() further down put the
// maximum first. The CPU limits are not set here, and the listings built from these records show
// them as "undefined".
ClassQueryRecord a_class(const char* name, int free, int max, int constraints = 0, const char* comment = "") {
    ClassQueryRecord c;
    c.name = name;
    c.free_slots = free;
    c.maximum_slots = max;
    c.constraints = constraints;
    c.comment = comment;
    return c;
}

// Runs ClassListing inside the test process: what it prints through the default printer lands in
// the sink, where text() reads it back.
class ClassListingTest : public ::testing::Test {
protected:
    // The sink is attached before the printer becomes the default one, so no output slips past it.
    // The printer that was in place is kept, because TearDown has to put it back.
    void SetUp() override {
        printer = new Printer(new PrinterToFile(fopen("/dev/null", "a"), nullptr, 1), D_ALWAYS);
        printer->setSink(&sink);
        previous = Printer::setDefPrinter(printer);
        set_dprintf_command("cvclass");
    }
    // The former printer is restored before this one is deleted; the other way round, the process
    // default would point at freed memory. The sink is a member and outlives the printer, since
    // gtest destroys the fixture after TearDown.
    void TearDown() override {
        Printer::setDefPrinter(previous);
        delete printer;
    }
    // Joins the captured pieces with nothing between them, so each newline in an expected text has
    // to come from the listing itself.
    std::string text() const {
        std::string all;
        for (const std::string& l : sink.lines()) all += l;
        return all;
    }
    CaptureSink sink;
    Printer* printer = nullptr;
    Printer* previous = nullptr;
};

TEST(ClassTextsTest, LimitsQuotesAndRows) {
    // Days appear only when there are some. 2147483646 seconds are 24855 days (2147472000) and
    // 11646 seconds, which is 3 h 14 min 6 s; one second more is the largest 32-bit value and
    // reads "unlimited".
    const struct {
        long seconds;
        const char* text;
    } limits[] = {{-1, "undefined"},
                  {2147483647, "unlimited"},
                  {2147483646, "24855+03:14:06"},
                  {3661, "01:01:01"},
                  {0, "00:00:00"}};
    for (const auto& l : limits) EXPECT_EQ(cpu_limit_text(l.seconds), l.text) << l.seconds;
    // Null counts as an empty text, and an opening quote is dropped even when no closing one
    // follows. A lone quote leaves nothing.
    const struct {
        const char* in;
        const char* out;
    } quotes[] = {{nullptr, ""}, {"plain", "plain"}, {"\"quoted\"", "quoted"},
                  {"\"", ""},    {"\"open", "open"}, {"", ""}};
    for (const auto& q : quotes) EXPECT_EQ(RemoveQuotes(q.in), q.out) << (q.in ? q.in : "null");

    // Without widening, the 20-letter name keeps 14 letters plus "-", filling the 15-character
    // column. 12000 free slots do not fit their column and show as 9999+, and a maximum of -3
    // shows as 0. The second row has the same name and 12000 slots under widening, and both stay
    // whole.
    const struct {
        const char* what;
        int widen;
        CLASS_STD_RECORD r;
        const char* row;
    } rows[] = {
        {"a 20-character name is cut to 14 and -",
         0,
         {"abcdefghijklmnopqrst", -1, 2147483647, 12000, -3, "\"d\"", ""},
         "abcdefghijklmn-      undefined      unlimited 9999+     0 d                    "},
        {"under -W the name and the slots stay whole",
         1,
         {"abcdefghijklmnopqrst", -1, 3661, 12000, 4, "", ""},
         "abcdefghijklmnopqrst      undefined       01:01:01 12000     4                      "},
        {"the data staging class has a star",
         0,
         {"data_stage", -1, -1, 1, 1, "", ""},
         "*data_stage          undefined      undefined     1     1                      "},
    };
    for (const auto& c : rows) {
        // A new listing for each row, so widths measured for one record cannot carry over to the
        // next.
        ClassListing listing(c.widen);
        // The sizing call comes first and its result is dropped: it only lets the listing measure
        // the record. The SHOW_INFO call then formats with those widths, which is why the
        // 20-letter name gets a 20-character column.
        if (c.widen) listing.FormatClassShortRecord(SHOW_SIZING, c.r);
        EXPECT_EQ(listing.FormatClassShortRecord(SHOW_INFO, c.r), c.row) << c.what;
    }
}

TEST_F(ClassListingTest, StandardListingAndNotes) {
    ClassListing listing(0);
    // The quotes are part of the comment here, yet the expected row shows short jobs without them.
    listing.add(a_class("small", 3, 8, ClassQueryRecord::FREE_HELD_BY_MAXJOBS, "\"short jobs\""));
    listing.add(a_class("large", 0, 4,
                        ClassQueryRecord::FREE_HELD_BY_MAXJOBS | ClassQueryRecord::FREE_HELD_BY_STARTERS |
                            ClassQueryRecord::MAX_HELD_BY_STARTERS));
    listing.print_standard();
    // Null means that no classes were named, so the notes cover every class added to the listing.
    listing.print_notes(nullptr);
    const std::string dashes(80, '-');
    // A class is named once for each bit it carries, so "large" with three bits appears in three
    // notes. The note on the maximum comes before those on the free slots, and MAX_STARTERS before
    // MAXJOBS. Two classes under the same limit share one note in the plural, in the order they
    // were added.
    EXPECT_EQ(text(),
              "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
              "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
              "--------------- -------------- -------------- ----- ----- ---------------------\n"
              "small                undefined      undefined     3     8 short jobs           \n"
              "large                undefined      undefined     0     4                      \n" +
                  dashes +
                  "\n"
                  "\"Maximum Slots\" value of the class \"large\" is constrained by the MAX_STARTERS limit(s).\n"
                  "\"Free Slots\" value of the class \"large\" is constrained by the MAX_STARTERS limit(s).\n"
                  "\"Free Slots\" values of the classes \"small\", \"large\" are constrained by the MAXJOBS "
                  "limit(s).\n");
    // Named classes: only the groups that hold a named one, in the order
    // the names were given, the singular form for one.
    sink.clear();
    // Writable arrays, because the list is an array of char* and a string literal does not convert
    // to that.
    char small[] = "small", other[] = "other";
    // The list ends with a null pointer. "other" was never added to the listing and must simply
    // produce no note, and the notes that concern only "large" must disappear.
    char* selected[] = {other, small, nullptr};
    listing.print_notes(selected);
    EXPECT_EQ(text(), dashes + "\n\"Free Slots\" value of the class \"small\" is constrained by the MAXJOBS limit.\n");
    sink.clear();
    // With no constraint bit set, even the line of dashes is left out.
    ClassListing free(0);
    free.add(a_class("open", 1, 1));
    free.print_notes(nullptr);
    EXPECT_EQ(text(), "");
}

// The program: the kit answers the four vectors of the class query.
class CvclassProgramTest : public peer_test::DaemonFixture {
protected:
    // CORV_CONFIG is set in the test's own environment because cvclass() below gives its plan no
    // variables. The kit listens before any program run, so a query finds it at the socket path.
    void SetUp() override {
        DaemonFixture::SetUp();
        writeConfiguration("ADMIN_FILE = " + dir + "/Corv_admin\n");
        // The query answer built by answer() carries no comment, so the description "short jobs"
        // in the listings comes from this stanza. "large" has no stanza, and its description stays
        // blank.
        std::ofstream(dir + "/Corv_admin", std::ios::app) << "class small {\n  CLASS_COMMENT = \"short jobs\"\n}\n";
        setenv("CORV_CONFIG", config().c_str(), 1);
        CvConfig::clear_configuration();
        kit = std::make_unique<PeerKit>(CV_XactCM, 20000);
        ASSERT_EQ(kit->listenUnix(dir + "/Corv_negotiator_stream"), 0);
    }
    void TearDown() override {
        kit.reset();
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }
    // The answer: each class with its maximum, free slots and bits.
    void answer(const std::vector<std::tuple<const char*, int, int, int>>& classes) {
        // The reply is four parallel vectors, names, maximums, free slots and bits, followed by a
        // closing 0. The entries at one position belong to one class, so all four must be filled
        // in the same order and with the same count. An empty list still sends all four, each with
        // count 0.
        PeerElements e;
        // Writes the head of one vector and then one element per class; the function passed in
        // picks which tuple member goes on the wire.
        auto vector_of = [&](auto value) {
            e.push_back(raw(static_cast<int>(classes.size())));
            e.push_back(raw(5));
            for (const auto& c : classes) e.push_back(value(c));
        };
        vector_of([](const auto& c) { return raw(std::string(std::get<0>(c))); });
        vector_of([](const auto& c) { return raw(std::get<1>(c)); });
        vector_of([](const auto& c) { return raw(std::get<2>(c)); });
        vector_of([](const auto& c) { return raw(std::get<3>(c)); });
        e.push_back(raw(0));
        kit->onCode(QueryClassesCmd, PeerReply::withRecords({e}));
    }
    std::pair<int, std::string> cvclass(const std::vector<std::string>& args) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        std::vector<std::string> argv{"cvclass"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Built before the fork: in a process with several threads, the child may find the
        // allocator's lock held by a thread that no longer exists there, so little more than
        // system calls should be left to it.
        const test_support::ExecPlan plan(program("commands/cvclass"), argv);
        const pid_t pid = fork();
        if (pid == 0) {
            // Both output streams share one pipe, so error messages appear in the returned text
            // too.
            dup2(out[1], 1), dup2(out[1], 2);
            close(out[0]);
            if (chdir(dir.c_str()) != 0) _exit(126);
            plan.exec();
        }
        // The parent's write end must go first, or the read loop below would never see the end of
        // the output.
        close(out[1]);
        std::string text;
        char buffer[4096];
        // The output is drained before waitpid; a child blocked on a full pipe would otherwise
        // never exit.
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Death by a signal becomes 128 plus its number, so signal 11 gives 139 and cannot pass
        // for an expected 0 or 1.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
    }
    std::unique_ptr<PeerKit> kit;
};

TEST_F(CvclassProgramTest, ListingsAndRefusals) {
    const std::string usage =
        "cvclass: Usage: cvclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n";
    // Maximum first, then free: "small" with 8 and 3 must print as Free 3, Max 8.
    answer({{"small", 8, 3, 0}, {"large", 4, 0, ClassQueryRecord::FREE_HELD_BY_MAXJOBS}});
    auto [status, out] = cvclass({});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
              "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
              "--------------- -------------- -------------- ----- ----- ---------------------\n"
              "small                undefined      undefined     3     8 short jobs           \n"
              "large                undefined      undefined     0     4                      \n" +
                  std::string(80, '-') +
                  "\n\"Free Slots\" value of the class \"large\" is constrained by the MAXJOBS limit.\n");
    std::tie(status, out) = cvclass({"-l", "small"});
    EXPECT_EQ(status, 0);
    // Position 0 means that the output has to begin with this banner, with no standard header
    // ahead of it.
    EXPECT_EQ(out.find("=============== Class small ===============\n                    Name: small\n"), 0u) << out;
    EXPECT_NE(out.find("\n           Class_comment: short jobs\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n              Free_slots: 3\n           Maximum_slots: 8\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Allow_Scale_Across"), std::string::npos);

    // The usage text is the same for a mistake and for -?, so only the status, 1 or 0, tells them
    // apart. An option after a class name counts as a mistake. No cluster stanza exists in the
    // admin file at this point, so -X finds no multicluster, which still ends with 0.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } refusals[] = {
        {{"small", "-W", "large"}, 1, usage},
        {{"-Z"}, 1, usage},
        {{"-?"}, 0, usage},
        {{"-X", "c1"}, 0, "cvclass: No multicluster environment found.\n"},
    };
    for (const auto& r : refusals) {
        std::tie(status, out) = cvclass(r.args);
        EXPECT_EQ(status, r.status) << r.args[0];
        EXPECT_EQ(out, r.out) << r.args[0];
    }
    // An answer without a class: nothing printed, status 0.
    answer({});
    std::tie(status, out) = cvclass({});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "");
    // No central manager: 2512-041.
    kit.reset();
    std::tie(status, out) = cvclass({});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "cvclass: 2512-041 Failed to connect to Corvane.\n");
}

// -X in a multicluster: a banner per cluster of the list, each asked at
// its central manager; a cluster whose central manager cannot be reached
// is reported and the next one still listed.
TEST_F(CvclassProgramTest, ClusterLoop) {
    // c2 names this very host as its central manager, so the kit can answer for it.
    const std::string host = official_hostname().data();
    // Appended to the stanzas already written by SetUp. The temporary stream closes at the end of
    // the statement, so the file is complete before the program reads it.
    std::ofstream(dir + "/Corv_admin", std::ios::app)
        << "cluster c1 {\n LOCAL = true\n}\ncluster c2 {\n CENTRAL_MANAGER_LIST = " << host
        << "\n}\ncluster c3 {\n CENTRAL_MANAGER_LIST = nosuch.invalid\n}\n";
    answer({{"small", 2, 1, 0}});
    const std::string banner = "=================== Cluster %s ====================================\n\n";
    auto banner_of = [&](const char* name) {
        char text[128];
        snprintf(text, sizeof text, banner.c_str(), name);
        return std::string(text);
    };
    const std::string table =
        "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
        "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
        "--------------- -------------- -------------- ----- ----- ---------------------\n"
        "small                undefined      undefined     1     2 short jobs           \n";
    // The unreachable cluster comes first, to show that the loop goes on after it and keeps the
    // order of the arguments. Names under .invalid are reserved and never resolve. The overall
    // status stays 0 despite the failure.
    auto [status, out] = cvclass({"-X", "c3", "c2"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, banner_of("c3") + "cvclass: Failed to connect to Corvane in c3.\n\n\n" + banner_of("c2") + table);
    // With these stanzas "all" lists only c1, the one marked LOCAL; neither c2 nor c3 gets a
    // banner.
    std::tie(status, out) = cvclass({"-X", "all"});
    EXPECT_EQ(out, banner_of("c1") + table);
}

}  // namespace
