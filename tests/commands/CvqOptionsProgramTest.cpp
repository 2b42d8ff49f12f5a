// cvq's option grammar as a user meets it: every conflict and argument
// check of the driver, each row the words given, what the command prints
// (all on standard output), whether the usage line follows, and the exit
// status. No daemon runs: every row is decided before a query is sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "config/Machine.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobSummary.h"
#include "job/QueryParms.h"
#include "CommandRun.h"
#include "PeerKit.h"
#include "QueryRequest.h"
#include "peers/DaemonFixture.h"

namespace {

using command_test::CommandOutcome;
using V = std::vector<std::string>;

// Shared by the option conflicts reported as 2512-038. The option being read fills the first %s
// and the one already seen the second, so "-l -b" names -b first. The -S rows depart from this: -S
// comes second there even when it was typed last, as in "-l -S user".
const char* const kNotCompatible = "cvq: 2512-038 The %s option and the %s option are not compatible.\n";

// With two-character options such as -b and -l the message is 66 characters, well inside the 160
// of the buffer. snprintf would cut a longer text short, and the row using it would then fail its
// exact comparison.
std::string not_compatible(const char* now, const char* earlier) {
    char text[160];
    snprintf(text, sizeof text, kNotCompatible, now, earlier);
    return text;
}

// The 31 category words and, past them, two more than the list holds.
V all_categories_and_more() {
    // The option itself comes first, so the list under test begins at the second element: 31
    // distinct category words, then two repeats.
    V words = {"-f"};
    for (const char* key :
         {"jn", "sn", "id", "o", "st", "dq", "dd", "dc", "dh", "cc", "p",  "is",   "jt",   "nh",   "nw",  "c",
          "gl", "gu", "a",  "h", "R",  "X",  "Xs", "Xk", "Xu", "Xf", "fj", "QZJS", "QZBS", "QZBN", "QZCN"})
        words.push_back(std::string("%") + key);
    // This repeat is category word 32 and the one after it is word 33. The row that uses this list
    // expects a single duplicate message, so word 32 must be read and reported while word 33 is
    // ignored. If both were read, the message would appear twice.
    words.push_back("%jn");
    words.push_back("%sn");
    return words;
}

// Filled by position in the tables below, so the order of the fields matters.
struct Row {
    V args;
    // May be empty: "-k" prints the usage line and nothing before it.
    std::string out;  // the whole output before the usage line
    bool usage;       // the usage line follows
    // Not simply 1 whenever a message is printed: "-S" without a valid type, for one, explains
    // itself and still ends with 0.
    int status;
};

// Also the base of the summary fixture further down, which reuses its configuration and cvq().
// Deriving from it does not run the option tests again, since gtest ties each test to the fixture
// named in its TEST_F.
class CvqOptionsProgramTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        writeConfiguration();
    }
    CommandOutcome cvq(const V& args) {
        return command_test::runCommand(program("commands/cvq"), "cvq", args, config(), dir);
    }
    // Runs each row as its own command, so no option carries over from one row to the next. A
    // failed comparison is recorded and the remaining rows still run.
    void checkRows(const std::vector<Row>& rows) {
        // The usage text is taken from the command's own -? output, so the rows need no change
        // when its wording does.
        const std::string usage = cvq({"-?"}).out;
        // Requires the text to begin with the usage line. Without this check an empty -? output
        // would make a row that expects usage look the same as one that does not. The assertion
        // leaves only this function, which is enough while callers do nothing after it.
        ASSERT_EQ(usage.find("Usage: cvq [ -? ]"), 0u) << usage;
        for (const Row& row : rows) {
            std::string what = "cvq";
            for (const std::string& a : row.args) what += " " + a;
            SCOPED_TRACE(what);
            const CommandOutcome r = cvq(row.args);
            // Compares the whole output, so a row with usage false also fails if the usage line is
            // printed, and an extra or missing message is caught as well.
            EXPECT_EQ(r.out, row.out + (row.usage ? usage : ""));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, row.status);
        }
    }
};

TEST_F(CvqOptionsProgramTest, EachOptionIsCheckedAgainstThoseBeforeIt) {
    // Several pairs appear in both orders because the order decides the message: "-u joe -s h.12"
    // gives 2512-038, but "-s h.12 -u joe" gives 2512-253. Bare words form a job list and are
    // reported as -j, as in "h.12 -S group". That includes a word after -l, which takes no
    // argument, so "-u joe -l h1.12" fails over its job list.
    const std::vector<Row> rows = {
        {{"-l", "-b"}, not_compatible("-b", "-l"), true, 1},
        {{"-b", "-l"}, not_compatible("-l", "-b"), true, 1},
        {{"-f", "%jn", "-b"}, not_compatible("-b", "-f"), true, 1},
        {{"-u", "joe", "-s", "h.12"}, not_compatible("-s", "-u"), true, 1},
        {{"-s", "h.12", "-u", "joe"}, "cvq: 2512-253 The -u option and the -s option are incompatible.\n", true, 1},
        {{"-s", "h.12", "-c", "A"}, "cvq: 2512-264 The -c option and the -s option are incompatible.\n", true, 1},
        {{"-p", "h.12", "-u", "joe"}, not_compatible("-u", "-p"), true, 1},
        {{"-w", "-u", "joe"}, not_compatible("-u", "-w"), true, 1},
        {{"-x", "-d", "-c", "A"}, not_compatible("-c", "-d"), true, 1},
        {{"-S", "user", "-l"}, not_compatible("-l", "-S"), true, 1},
        {{"-l", "-S", "user"}, not_compatible("-l", "-S"), true, 1},
        {{"-S", "class", "-W"}, not_compatible("-W", "-S"), true, 1},
        {{"h.12", "-S", "group"}, not_compatible("-j", "-S"), true, 1},
        {{"-S", "total", "-x"}, not_compatible("-x", "-S"), true, 1},
        {{"-f", "%jn", "-x"},
         "cvq: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n",
         true,
         1},
        {{"-w", "-x"}, not_compatible("-x", "-w"), true, 1},
        {{"-l", "-d"},
         "cvq: 2512-039 The -d option is not compatible with any of the following options: -l, -s, -f, -c, -u, -w, "
         "-r, -p, -R, -b, or -m option.\n",
         true,
         1},
        {{"-b", "-d"}, not_compatible("-d", "-b"), true, 1},
        {{"-x", "-s", "h.12"}, not_compatible("-s", "-x"), true, 1},
        {{"-R", "h.3", "-s", "h.12"}, not_compatible("-s", "-R"), true, 1},
        {{"-s", "h.12", "-p"}, not_compatible("-p", "-s"), true, 1},
        {{"-h", "a", "-p"}, not_compatible("-p", "-h"), true, 1},
        {{"-m", "-r", "%jn"}, not_compatible("-r", "-m"), true, 1},
        {{"-r", "%jn", "-f", "%sn"}, not_compatible("-f", "-r"), true, 1},
        {{"-l", "-w"}, not_compatible("-w", "-l"), true, 1},
        {{"-b", "-R", "h.3"}, not_compatible("-R", "-b"), true, 1},
        {{"-l", "-m"}, not_compatible("-m", "-l"), true, 1},
        {{"h.12", "-j", "h.13"}, "cvq: 2512-273 A job list can be specified only once.\n", true, 1},
        {{"-u", "joe", "-l", "h1.12"},
         "cvq: 2512-274 A job list can not be specified when a user list has also been specified.\n",
         false,
         1},
        {{"-c", "A", "-l", "h1.12"},
         "cvq: 2512-254 The -c option can not be used when a job list is also specified.\n",
         true,
         1},
        {{"-R", "h.3", "-j", "h1.12"},
         "cvq: 2512-254 The -R option can not be used when a job list is also specified.\n",
         true,
         1},
        {{"h.12", "-u", "joe"},
         "cvq: 2512-261 The -u option can not be used when a job list has already been specified.\n",
         true,
         1},
        {{"h.12", "-c", "A"},
         "cvq: 2512-254 The -c option can not be used when a job list is also specified.\n",
         true,
         1},
        {{"-k"}, "", true, 1},
    };
    checkRows(rows);
}

TEST_F(CvqOptionsProgramTest, OptionArgumentsAreChecked) {
    // Closes every category failure, once, after the messages for single words. It stands alone
    // when no word was given or when a word lacks its %, as in "-f jn".
    const std::string bad_categories =
        "cvq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n";
    const std::string duplicate =
        "cvq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";
    // Printed once for each unknown word: "%zz %o %r" gives it twice, for %zz and %r. Case counts,
    // since %R is in the category list and %r is not.
    const std::string invalid =
        "cvq: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
    const std::vector<Row> rows = {
        {{"-h"}, "cvq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", true, 1},
        {{"-u"}, "cvq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", true, 1},
        {{"-c"}, "cvq: 2512-265 No class list was specified. A class list is required with the -c option.\n", true, 1},
        {{"-R"},
         "cvq: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n",
         true,
         1},
        {{"-R", "h.3", "h.x"},
         "cvq: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n",
         false,
         1},
        {{"-j", "h.x"},
         "cvq: 2512-232 The format of character string specified \"h.x\" is not valid for a Corvane job or job step.\n"
         "cvq: 2512-275 An error was detected while processing the list of job names.\n",
         false,
         1},
        {{"-r"}, bad_categories, false, 1},
        {{"-f", "jn"}, bad_categories, false, 1},
        {{"-f", "%jn", "%o", "%jn"}, duplicate + bad_categories, false, 1},
        {{"-r", "%zz", "%o", "%r"}, invalid + invalid + bad_categories, false, 1},
        // More words than the list holds: the words past it are not read.
        {all_categories_and_more(), duplicate + bad_categories, false, 1},
        {{"-S"},
         "cvq: 2512-417 No valid job summary type was specified. A valid job summary type is required with the -S "
         "option.\n",
         false,
         0},
        {{"-S", "queue"},
         "cvq: 2512-417 No valid job summary type was specified. A valid job summary type is required with the -S "
         "option.\n",
         false,
         0},
        {{"-X", "c1", "any"}, "The reserved word \"any\" is not a valid value for -X for this command.\n", false, 1},
        {{"-X", "all", "-x"}, "cvq: No multicluster environment found.\n", false, 0},
    };
    checkRows(rows);
}

TEST_F(CvqOptionsProgramTest, TheChecksAfterTheOptionsRunInOrder) {
    // Expected both when no job list is given and when the list names a job without a step, such
    // as h.1. The row with hosts a and b and no step shows that this check comes before the
    // single-host check; adding h.1.0 to the same words brings out 2512-279 instead.
    const std::string no_step = "cvq: 2512-278 A step id must be specified when the -w and -h options are specified.\n";
    const std::vector<Row> rows = {
        {{"-d"}, "cvq: 2512-416 The -d option must be specified with the -x option.\n", false, 1},
        {{"-x", "-b"}, "cvq: 2512-176 Internal errors detected. Exiting.\n", false, 1},
        {{"-s"}, "cvq: 2512-255 A job list must be specified if the -s option is used.\n", true, 1},
        {{"-p"},
         "cvq: 2512-276 A list of job names or step names must be specified when the -p option is specified.\n",
         true,
         1},
        {{"h.12", "-h", "a"},
         "cvq: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n",
         true,
         1},
        {{"-w", "-h", "a", "b"}, no_step, true, 1},
        {{"-w", "-h", "a", "b", "-j", "h.1.0"},
         "cvq: 2512-279 The -w option only supports a single hostname.\n",
         true,
         1},
        {{"-w", "-h", "a", "-j", "h.1"}, no_step, true, 1},
        {{"-w", "-h", "a", "-j", "h.1.0", "h.1.1"},
         "cvq: 2512-280 The combination of -w and -h only supports a single step id.\n",
         true,
         1},
        // Past every check: -w in a cluster that does not enforce
        // consumable resources, and a listing this build does not offer yet.
        {{"-w"}, "cvq: Consumable resources are not being enforced for this cluster.\n", false, 0},
        {{"-R", "3"}, "cvq: The -R option is not available in this build.\n", false, 1},
    };
    checkRows(rows);
}

// In a multicluster -X is accepted, and it excludes the schedd and FESK
// queries.
TEST_F(CvqOptionsProgramTest, InAMulticlusterMinusXExcludesTheDaemonQueries) {
    // Written again after SetUp and before the first command runs. With these two clusters "-X all
    // -x" reaches the conflict check; under the plain configuration the same words end earlier
    // with "No multicluster environment found" and status 0.
    writeConfiguration("cluster east {\n LOCAL = true\n}\ncluster west {\n}\n");
    const std::string refusal = "cvq: 2512-038 The -X option and the -x or -w option are not compatible.\n";
    const std::vector<Row> rows = {
        {{"-X", "all", "-x"}, refusal, false, 1},
        {{"-w", "-X", "west"}, refusal, false, 1},
        {{"-X", "any"}, "The reserved word \"any\" is not a valid value for -X for this command.\n", false, 1},
        {{"-X", "east", "west"}, "cvq: The -X option is not available in this build.\n", false, 1},
    };
    checkRows(rows);
}

// cvq -S against a peer kit standing in for the central manager: the
// grouping the request asks for and the lines printed from the records.
class CvqSummaryProgramTest : public CvqOptionsProgramTest {
protected:
    // The base goes first because the socket path is built from dir, the same directory that cvq()
    // hands to the command.
    void SetUp() override {
        CvqOptionsProgramTest::SetUp();
        kit = std::make_unique<PeerKit>(CV_XactCM, 20000);
        ASSERT_EQ(kit->listenUnix(dir + "/Corv_negotiator_stream"), 0);
    }
    // Takes things down in the reverse order of SetUp. The kit may already be gone, as after the
    // diagnosis test, and resetting an empty pointer does nothing.
    void TearDown() override {
        kit.reset();
        Machine::clear_machine_table();
        CvqOptionsProgramTest::TearDown();
    }
    // The flags of the last summary request the kit received; -1 when none.
    int lastFlags() {
        // The -1 keeps "no request arrived" apart from a request whose flags are 0.
        QueryParms parms(CMD_FROM_USER);
        return lastRequest(QueryJobQueueSummaryCmd, parms) ? parms.getFlag() : -1;
    }
    // The last request of `code` the kit received, decoded into `parms`.
    bool lastRequest(unsigned int code, QueryParms& parms) { return command_test::last_query_parms(*kit, code, parms); }
    // The counts are given as running, pending, waiting, held, preempted, while the command prints
    // waiting, pending, running, held, preempted. The steps in queue are their sum: ("b", 0, 1, 1,
    // 1, 1) prints 4 in queue with 0 running.
    static PeerElement summary(const char* name, int running, int pending, int waiting, int held, int preempted) {
        auto* r = new JobSummary(string(name));
        r->running = running, r->pending = pending, r->waiting = waiting, r->held = held, r->preempted = preempted;
        return peer_element(r);
    }
    // Held by pointer so that a test can destroy the peer midway and see how the command copes
    // without it.
    std::unique_ptr<PeerKit> kit;
};

TEST_F(CvqSummaryProgramTest, SummaryLinesAndTheirTotal) {
    const std::string line_a = "a: 2 job steps in queue, 0 waiting, 0 pending, 2 running, 0 held, 0 preempted.\n";
    const std::string line_b = "b: 4 job steps in queue, 1 waiting, 1 pending, 0 running, 1 held, 1 preempted.\n";
    // The sum of the two lines above, 2 + 4 = 6. The "-S total" case expects the same text from
    // one unnamed record holding 2, 1, 1, 1, 1.
    const std::string total = "Total: 6 job steps in queue, 1 waiting, 1 pending, 2 running, 1 held, 1 preempted.\n";
    // Takes the place of the total line when the counts add up to 0. Named records with zero
    // counts still print their own lines first.
    const std::string none = "cvq: There is currently no job status to report.\n";
    const struct {
        V args;
        PeerElements answer;
        int flags;
        std::string out;
    } cases[] = {
        {{"-S", "group"},
         {summary("a", 2, 0, 0, 0, 0), summary("b", 0, 1, 1, 1, 1), peer_int(0)},
         QUERY_GROUP,
         line_a + line_b + total},
        {{"-S", "User"},
         {summary("a", 2, 0, 0, 0, 0), summary("b", 0, 1, 1, 1, 1), peer_int(0)},
         QUERY_USER,
         line_a + line_b + total},
        {{"-S", "class"},
         {summary("a", 2, 0, 0, 0, 0), peer_int(0)},
         QUERY_CLASS,
         line_a + "Total: 2 job steps in queue, 0 waiting, 0 pending, 2 running, 0 held, 0 preempted.\n"},
        {{"-S", "total"}, {summary("", 2, 1, 1, 1, 1), peer_int(0)}, QUERY_ALL, total},
        {{"-S", "total"}, {summary("", 0, 0, 0, 0, 0), peer_int(0)}, QUERY_ALL, none},
        {{"-S", "user"},
         {summary("a", 0, 0, 0, 0, 0), summary("b", 0, 0, 0, 0, 0), peer_int(0)},
         QUERY_USER,
         "a: 0 job steps in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted.\n"
         "b: 0 job steps in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted.\n" +
             none},
        {{"-S", "user"}, {peer_int(0)}, QUERY_USER, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + std::to_string(c.answer.size()));
        // Scripted anew before each run, because all cases share one kit. The closing peer_int(0)
        // is part of each answer, so an answer with no records consists of it alone.
        kit->onCode(QueryJobQueueSummaryCmd, PeerReply::withRecords({c.answer}));
        const CommandOutcome r = cvq(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lastFlags(), c.flags);
    }
}

// cvq -s asks the central manager for the named steps with the diagnosis
// option (so that it refreshes each step's class limit mark) and prints
// their evaluation; a failed query ends it with 2512-301 and status 1.
TEST_F(CvqSummaryProgramTest, TheDiagnosisAsksForTheNamedStepsAndEvaluatesThem) {
    Vector<string> errors;
    // One queue statement makes one step, number 0, which together with the job id set below gives
    // the name node1.12.0 used in the query.
    Job* job = cv_parse_string("#@ class = small\n#@ queue\n", errors);
    ASSERT_NE(job, nullptr);
    job->number(12);
    job->id(string("node1.12"));
    job->scheddHost(string("node1"));
    job->credential().uname(string("joe"));
    kit->onCode(QueryJobsCmd, PeerReply::withRecords({{peer_element(job), peer_int(0)}}));
    // -h with a job list is accepted here only because -s is present; without it the command stops
    // at 2512-277.
    const CommandOutcome r = cvq({"-s", "node1.12.0", "-h", "a"});
    EXPECT_EQ(r.out,
              "\n===== EVALUATIONS FOR JOB STEP node1.12.0 =====\n\nStep state                       : Idle\n"
              "This step is waiting to be scheduled.\n");
    EXPECT_EQ(r.status, 0);
    QueryParms parms(CMD_FROM_USER);
    // Must succeed before the checks below mean anything, since it is this call that fills parms.
    ASSERT_TRUE(lastRequest(QueryJobsCmd, parms));
    EXPECT_EQ(parms.getOptions(), QUERY_DASH_S);
    ASSERT_EQ(parms.step_list.size(), 1);
    EXPECT_EQ(std::string(parms.step_list[0].data()), "node1.12.0");
    // A name with a step number travels in the step list alone, not also as its job.
    EXPECT_EQ(parms.job_list.size(), 0);

    kit->onCode(QueryJobsCmd, PeerReply::withRecords({{peer_int(0)}}));
    EXPECT_EQ(cvq({"-s", "node1.12"}).out, "cvq: There is currently no job status to report.\n");
    // Has to come after the other queries: with the kit destroyed, no central manager answers on
    // the socket.
    kit.reset();
    const CommandOutcome down = cvq({"-s", "node1.12"});
    // Only the start of the message is compared; the text after the daemon's name is left open.
    EXPECT_EQ(down.out.find("cvq: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon"), 0u)
        << down.out;
    EXPECT_EQ(down.status, 1);
}

}  // namespace
