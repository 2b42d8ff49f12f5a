// cvsummary over history files of our schedd's form: the options as one
// argv table (the reports and sections they select, the filters, the date
// ranges and their refusals, several files) and the default report against
// its expected file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "job/HistorySummary.h"
#include "job/StepHistory.h"
#include "support/ExecPlan.h"

namespace {

// The path comes from `__FILE__`, cut at its last slash, so the expected files are read from the
// source directory next to this test and need no copy in the build tree. A file that can't be
// opened yields an empty string, which then shows up as a failed comparison with the program's
// output.
std::string expected_file(const std::string& name) {
    const std::string source = __FILE__;
    std::ifstream in(source.substr(0, source.rfind('/')) + "/cvsummary/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds one record from the values the reports depend on and derives the rest. The unix group
// follows from the user's first letter: alice gets staff, bob gets users.
StepHistoryRecord record(const char* step, const char* job, const char* name, const char* user, const char* group,
                         const char* cls, const char* account, std::vector<std::string> machines, long queued,
                         long dispatched, long ended, const char* how, int status, double cpu, double starter) {
    StepHistoryRecord r;
    r.step_id = step, r.job_id = job, r.job_name = name, r.user = user,
    r.unix_group = user[0] == 'a' ? "staff" : "users";
    r.group = group, r.job_class = cls, r.account = account, r.machines = std::move(machines);
    r.queued = queued, r.dispatched = dispatched, r.ended = ended, r.how = how, r.status = status;
    // One CPU figure is split 5 to 1 between user and system time, and the starter's is halved. A
    // cpu of 120 becomes 100 and 20, and a starter of 2 becomes 1 and 1, so the sums stay the
    // round numbers given by the caller.
    r.step_user_cpu = cpu * 5 / 6, r.step_system_cpu = cpu / 6, r.starter_user_cpu = starter / 2,
    r.starter_system_cpu = starter / 2;
    return r;
}

// Each test gets its own directory with a fresh history file, and each call of cvsummary() runs
// the built program there as a separate process. File arguments can therefore be bare names such
// as "history".
class CvsummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/cvsummary-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // alice's job 1 (two steps that ran), bob's job 2 (removed before it
        // ran), and a line that is no record.
        std::ofstream out(dir + "/history");
        // The times lie on 14 November 2023 between 22:13:20 and 22:24:20 UTC. Step h.1.0 waits 60
        // seconds and runs 600, h.1.1 waits 120 and runs 120, and h.2.0 has a dispatch time of 0
        // because it never ran. Changing any of these alters the totals in the option table and in
        // the expected report.
        out << format_step_history(record("h.1.0", "h.1", "first", "alice", "g1", "small", "acct1", {"m1.example.com"},
                                          1700000000, 1700000060, 1700000660, "completed", 0, 120, 2))
            << format_step_history(record("h.1.1", "h.1", "first", "alice", "g1", "large", "", {"m2"}, 1700000000,
                                          1700000120, 1700000240, "completed", 256, 50, 1))
            << format_step_history(record("h.2.0", "h.2", "second", "bob", "g2", "small", "", {}, 1700000500, 0,
                                          1700000530, "removed", 0, 0, 0))
            << "not a record\n";
    }
    // Removing the whole tree also takes the second history file that the option test copies into
    // it.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs the program with the given arguments and returns its exit status with everything it
    // printed.
    std::pair<int, std::string> cvsummary(const std::vector<std::string>& args) {
        std::string exe(4096, '\0');
        // readlink adds no terminating null and returns the length, so the buffer is cut to that
        // length before it is used as a path.
        exe.resize(readlink("/proc/self/exe", exe.data(), exe.size()));
        // The build root is whatever precedes the last "/tests/" in this test's own path:
        // /b/tests/commands/t leads to /b/commands/cvsummary.
        const std::string path = exe.substr(0, exe.rfind("/tests/")) + "/commands/cvsummary";
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        std::vector<std::string> argv{"cvsummary"};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ExecPlan plan(path, argv);
        // Dates on the command line and day boundaries depend on the time zone. Two hours east of
        // UTC these steps would end on 15 November, and the rows that filter by day would count
        // differently.
        plan.setenv("TZ", "UTC");
        const pid_t pid = fork();
        if (pid == 0) {
            // Standard error joins standard output in one pipe, so refusals and usage text can be
            // checked in the same string as the reports.
            dup2(out[1], 1), dup2(out[1], 2);
            close(out[0]);
            // _exit leaves the child without running the exit handlers or flushing the buffers it
            // inherited from the test process.
            if (chdir(dir.c_str()) != 0) _exit(126);
            plan.exec();
        }
        // The parent must give up its own write end, or the read loop below would never see the
        // end of the output.
        close(out[1]);
        std::string text;
        char buffer[4096];
        // The pipe is drained before waitpid; a child with more output than the pipe holds would
        // otherwise block in write while the parent waits for it.
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // A death by signal is reported as 128 plus the signal number, so signal 11 gives 139 and
        // can't be mistaken for the 0 or 1 the tests expect.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
    }

    std::string dir;
};

// The report tables a run printed, as "<report> per <section>" lines.
std::vector<std::string> tables(const std::string& out) {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.find(" per ") != std::string::npos) found.push_back(line);
    return found;
}

TEST_F(CvsummaryTest, TheDefaultReportOverAHistoryFile) {
    const auto [status, out] = cvsummary({"history"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, expected_file("default_report.txt"));
    // "all to all" bounds nothing.
    EXPECT_EQ(cvsummary({"-s", "all", "to", "all", "history"}).second, out);
}

TEST_F(CvsummaryTest, OptionsAsAnArgvTable) {
    const std::string usage =
        "cvsummary: Usage: cvsummary [-?] [-H] [-v] [-x] [-l] [-p] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> "
        "to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
        "<section>] [-c <class>] [-u <user>] [<filelist>]\nDate can be specified as MM/DD/YYYY or as MM/DD/YY.\n";
    // Average, maximum, minimum is the order in which the program prints them, and tables() keeps
    // that order for the comparison.
    const std::vector<std::string> throughput = {"Average throughput per Name", "Maximum throughput per Name",
                                                 "Minimum throughput per Name"};
    // In the first row the fragment holds alice's averages: waits of 60 and 120 seconds give 90,
    // and runs of 600 and 120 give 360.
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> tables;  // the tables printed, in order (unchecked when `text` is given)
        // Where the fragment ends in two counts, they are jobs and steps. With -e 1700000600 only
        // h.1.0 ends late enough, at 1700000660, yet h.1 shows 1 and 2 because its other step is
        // counted along with it.
        std::string text;                 // a fragment of the output
    } cases[] = {
        // throughput and numeric: 29, the three throughput reports in seconds
        {{"-r", "throughput", "-r", "numeric", "-d", "user", "history"}, 0, throughput, "     90            360"},
        // all: 31, every report but energy; ALL in capitals is taken
        {{"-r", "ALL", "-d", "user", "history"},
         0,
         {"Resource per Name", throughput[0], throughput[1], throughput[2]},
         ""},
        // -p alone: the energy report
        {{"-p", "-d", "user", "history"}, 0, {"Energy per Name"}, ""},
        {{"-p", "-r", "resource", "-d", "user", "history"}, 0, {"Resource per Name", "Energy per Name"}, ""},
        // week and user: 65, in the sections' order
        {{"-d", "week", "-d", "user", "history"}, 0, {"Resource per Name", "Resource per Week"}, ""},
        {{"-d", "all", "-r", "resource", "history"},
         0,
         {"Resource per Name", "Resource per Group", "Resource per Class", "Resource per Account",
          "Resource per UnixGroup", "Resource per Day", "Resource per Week", "Resource per Month", "Resource per JobID",
          "Resource per JobName", "Resource per Allocated"},
         ""},
        // filters
        {{"-u", "bob", "-d", "user", "history"}, 0, {}, "\nbob                   1      1"},
        {{"-a", "m1", "-d", "jobid", "history"}, 0, {}, "\nh.1                   1      1"},
        {{"-j", "h.2", "-d", "jobid", "history"}, 0, {}, "\nTOTAL                 1      1"},
        {{"-c", "large", "-d", "class", "history"}, 0, {}, "\nlarge                 1      1"},
        // dates: a job passes whole when one of its steps falls in them
        {{"-s", "11/14/2023", "-d", "user", "history"}, 0, {}, "\nTOTAL                 2      3"},
        {{"-s", "11/15/2023", "-d", "user", "history"}, 0, {}, "\nTOTAL                 0      0"},
        {{"-e", "11/14/23", "to", "11/14/2023", "-d", "user", "history"}, 0, {}, "\nTOTAL                 2      3"},
        {{"-e", "1700000600", "-d", "jobid", "history"}, 0, {}, "\nh.1                   1      2"},
        // -l prints the records only
        {{"-l", "history"}, 0, {}, "==================== Job Step h.2.0 ====================\n"},
        // refusals
        {{"-r", "bogus", "history"},
         1,
         {},
         "cvsummary: 2512-311 bogus is not a valid option for the -r flag.\nValid options are: all, resource, "
         "throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n"},
        {{"-d", "year", "history"}, 1, {}, "cvsummary: 2512-318 year is not a valid option for the -d flag.\n"},
        {{"-s", "01/01/2012", "to", "12/31/2011", "history"},
         1,
         {},
         "cvsummary: 2512-313 The date range specified is not valid.\n" + usage},
        {{"-s", "01/01/2012", "to"}, 1, {}, "cvsummary: 2512-312 Missing date for -s or -e flag\n" + usage},
        {{"-s", "yesterday", "history"}, 1, {}, usage},
        {{"-e", "01/01/1960", "history"},
         1,
         {},
         "cvsummary: 2512-125 Unable to convert \"date = 19600101000000\" to a valid date/time format.\n" + usage},
        {{"-s", "02/30/2023", "history"}, 1, {}, "cvsummary: 2512-125 Unable to convert \"date = 20230230000000\""},
        {{"-q", "history"}, 1, {}, usage},
        {{"-u"}, 1, {}, usage},
        {{"history", "-?"}, 0, {}, usage},
        // two files in order; the first unreadable ends the command before
        // the second is tried
        {{"missing", "missing2"}, 1, {}, "The history file missing cannot be read.\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        const auto [status, out] = cvsummary(c.args);
        EXPECT_EQ(status, c.status) << line << "\n" << out;
        if (!c.text.empty()) {
            EXPECT_NE(out.find(c.text), std::string::npos) << line << "\n" << out;
        }
        // An empty table list is compared only when the row has no text either. A row that gives
        // both, like the first, is checked for both.
        if (!c.tables.empty() || c.text.empty()) {
            EXPECT_EQ(tables(out), c.tables) << line << "\n" << out;
        }
        // Comparing the whole output proves that no message about missing2 follows the first one.
        if (c.args[0] == "missing") {
            EXPECT_EQ(out, c.text);
        }
        if (c.args[0] == "-l") {
            EXPECT_EQ(tables(out), std::vector<std::string>{}) << out;
        }
    }
    // Two readable files add up.
    std::filesystem::copy_file(dir + "/history", dir + "/history2");
    // Both files hold the same job ids, so the jobs merge and stay at 2 while the steps add up, 3
    // and 3 making 6.
    const auto [status, out] = cvsummary({"-d", "user", "history", "history2"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("\nTOTAL                 2      6"), std::string::npos) << out;
}

// The history record's form: what is written reads back the same; lines
// of another form are not records.
TEST(StepHistoryTest, RecordsReadBackAndOtherLinesAreRefused) {
    StepHistoryRecord r = record("h.1.0", "h.1", "a\tname\nwith breaks", "alice", "g1", "small", "acct",
                                 {"m1", "m2.example.com"}, 1, 2, 3, "completed", 256, 12, 6);
    // The times 1, 2 and 3 are distinct so that a swapped field would show, and the name contains
    // the tab and newline that also serve as separators in the file.
    const std::string line = format_step_history(r);
    ASSERT_EQ(line.back(), '\n');
    StepHistoryRecord back;
    // The parser takes a line without its newline, as getline would deliver it.
    ASSERT_TRUE(parse_step_history(line.substr(0, line.size() - 1), back));
    // The name is the one field that comes back changed: its tab and its newline have each become
    // a space, which keeps the record on one line with its fields in place.
    EXPECT_EQ(back.job_name, "a name with breaks");
    EXPECT_EQ(back.machines, r.machines);
    EXPECT_EQ(back.status, 256);
    EXPECT_EQ(back.ended, 3);
    EXPECT_DOUBLE_EQ(back.step_user_cpu + back.step_system_cpu, 12);
    // The refused lines are an empty one, plain text, one led by 2, and one led by 1 that stops
    // after three fields.
    for (const char* other : {"", "not a record", "2\th.1.0", "1\th.1.0\tonly three"}) {
        StepHistoryRecord ignored;
        EXPECT_FALSE(parse_step_history(other, ignored)) << other;
    }
    std::string bad = line.substr(0, line.size() - 1);
    // The pattern is seven characters long and so is its replacement; only the queued time turns
    // into a non-number, and the refusal can have no other cause.
    bad.replace(bad.find("\t1\t2\t3\t"), 7, "\tx\t2\t3\t");
    EXPECT_FALSE(parse_step_history(bad, back));
}

}  // namespace
