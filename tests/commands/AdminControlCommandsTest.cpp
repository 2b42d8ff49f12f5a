// cvpreempt and cvrunscheduler as programs against a peer kit standing in
// for the central manager: what each sends (nothing when it refuses), what
// it prints and its exit status, with the central manager's answer given.
#include <gtest/gtest.h>

#include "config/ClassRules.h"
#include "job/CvFairShareParms.h"
#include "job/CvPreemptParms.h"
#include "job/QueryParms.h"
#include "JobControlProgramFixture.h"

namespace {

using job_control_programs::Outcome;
using job_control_programs::words_of;
using V = std::vector<std::string>;

// Adds one check to the kit fixture. The table tests share a pattern: set the peer's answer, note
// the receive count, run the command, then compare status, output and what arrived.
class AdminControlCommandsTest : public job_control_programs::CommandKitFixture {
protected:
    // The output holds every fragment, in order.
    static void expectInOrder(const std::string& out, const V& fragments) {
        // `at` moves past each match, so two fragments can't share text. A missing fragment leaves
        // it where it was, and the fragments after it are still checked against the rest. An empty
        // list accepts any output.
        size_t at = 0;
        for (const std::string& fragment : fragments) {
            const size_t found = out.find(fragment, at);
            EXPECT_NE(found, std::string::npos) << "\"" << fragment << "\" in:\n" << out;
            if (found != std::string::npos) at = found + fragment.size();
        }
    }
};

TEST_F(AdminControlCommandsTest, PreemptOptionsRequestsAndAnswers) {
    struct Case {
        const char* what;
        V args;
        int answer;
        int status;
        V out;
        bool sends;
        int type = -1, method = -2;
        V users{}, hosts{}, jobs{}, steps{};
    };
    const std::string sent = "cvpreempt: request has been sent to Corvane.\n";
    const std::string usage = "Usage: cvpreempt -? | -H | -v | [-q] [-r | -m method]";
    // The vacate row shows how plain words are sorted: one that ends in a single number is a job
    // (a.5, a.b.7) and one that ends in two is a step (a.6.0, a.b.8.1), even when the host part
    // holds a dot. Two -h lists do not add up, the last one stays: n1 then n2 sends n2. Status 255
    // is what -1 becomes in the eight bits of an exit status.
    const std::vector<Case> cases = {
        {"-? exits 1", {"-?"}, 0, 1, {usage}, false},
        {"-H", {"-H"}, 0, 0, {usage, "Options:", " -m method"}, false},
        {"-v", {"-v"}, 0, 0, {"cvpreempt"}, false},
        {"-m without a method word", {"-m", "xx", "5"}, 0, 255, {usage}, false},
        {"-u followed by an option", {"-u", "-r"}, 0, 255, {usage}, false},
        {"-q alone", {"-q"}, 0, 255, {usage}, false},
        {"nothing", {}, 0, 255, {usage}, false},
        {"an unknown letter", {"-z", "5"}, 0, 255, {usage}, false},
        {"-r alone: a resume with no lists", {"-r"}, 0, 0, {sent}, true, RESUME_STEP, -1},
        {"a vacate of jobs and steps, each to its list", {"-m", "vc", "a.5", "a.6.0", "a.b.7", "a.b.8.1"}, 0, 0, {sent},
         true, PREEMPT_STEP, CV_PREEMPT_VACATE, {}, {}, {"a.5", "a.b.7"}, {"a.6.0", "a.b.8.1"}},
        {"users and hosts with the user hold", {"-m", "uh", "-u", "ann", "bob", "-h", "n1"}, 0, 0, {sent}, true,
         PREEMPT_STEP, CV_PREEMPT_USER_HOLD, {"ann", "bob"}, {"n1"}},
        {"a later list replaces an earlier one", {"-h", "n1", "-h", "n2"}, 0, 0, {sent}, true, PREEMPT_STEP, -1, {},
         {"n2"}},
        {"refused by the central manager", {"-m", "su", "a.5"}, -1, 255,
         {"cvpreempt: 2512-025 Only the Corvane administrator is permitted to issue this command.",
          "cvpreempt: request has not been sent to Corvane."},
         true, PREEMPT_STEP, CV_PREEMPT_SUSPEND, {}, {}, {"a.5"}},
        {"refused, quiet: the error only", {"-q", "a.5"}, -1, 255, {"2512-025"}, true, PREEMPT_STEP, -1, {}, {},
         {"a.5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kit->onCode(JobPreemptCmd, PeerReply::acknowledge(c.answer));
        const size_t before = receivedCount();
        const Outcome r = command("cvpreempt", c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        expectInOrder(r.out, c.out);
        // The word "quiet" in the label switches this check on, so the label is part of the test.
        // With -q the refusal's reason is still printed, and only the closing line about the
        // request is dropped.
        if (std::string(c.what).find("quiet") != std::string::npos) {
            EXPECT_EQ(r.out.find("has not been sent"), std::string::npos) << r.out;
        }
        if (!c.sends) {
            EXPECT_EQ(receivedCount(), before);
            continue;
        }
        // An assertion that ends the test: without exactly one new request, lastSent could decode
        // the one from an earlier row and the comparisons below would mean nothing.
        ASSERT_EQ(receivedCount(), before + 1);
        CvPreemptParms p;
        ASSERT_TRUE(lastSent(JobPreemptCmd, p));
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.method, c.method);
        EXPECT_EQ(words_of(p.user_list), c.users);
        EXPECT_EQ(words_of(p.host_list), c.hosts);
        EXPECT_EQ(words_of(p.job_list), c.jobs);
        EXPECT_EQ(words_of(p.step_list), c.steps);
        // Jobs and steps travel in the lists above; the single step_id stays empty in every
        // request here.
        EXPECT_EQ(p.step_id.length(), 0);
    }
}

// On the main cluster of a scale-across multicluster nothing is sent.
TEST_F(AdminControlCommandsTest, PreemptOnTheMainScaleAcrossCluster) {
    // The cluster stanzas go after the usual settings. east is both the local cluster and the main
    // scale-across one, so the command finds itself on the cluster its message names.
    writeConfiguration(std::string(kSettings) +
                       "cluster east {\n LOCAL = true\n MAIN_SCALE_ACROSS_CLUSTER = true\n}\ncluster west {\n}\n");
    const Outcome r = command("cvpreempt", {"-m", "su", "a.5"});
    EXPECT_EQ(r.status, 255) << r.out;
    expectInOrder(r.out, {"cvpreempt: 2512-722 The request is ignored. The main scale-across cluster does not support "
                          "this command."});
    EXPECT_EQ(receivedCount(), 0u);
}

TEST_F(AdminControlCommandsTest, RunSchedulerOptionsAndAnswers) {
    struct Case {
        const char* what;
        V args;
        int answer;
        int status;
        V out;
        bool sends;
    };
    const std::string usage = "Usage: cvrunscheduler { -? | -H | -v | [-q ] }\n";
    const std::string not_sent = "cvrunscheduler: request has not been sent to Corvane.\n";
    // The conventions differ from cvpreempt's: a refusal ends with 1 rather than 255, -? ends with
    // 0 rather than 1, and -q does not hold back the line that the request was not sent, as the
    // timer row shows.
    const std::vector<Case> cases = {
        {"no option sends at once", {}, 0, 0, {"cvrunscheduler: request has been sent to Corvane.\n"}, true},
        {"-q prints nothing on success", {"-q"}, 0, 0, {}, true},
        {"a declared letter with a value", {"-p", "5"}, 0, 1, {usage}, false},
        {"a declared letter without its value", {"-x"}, 0, 1, {usage}, false},
        {"an unknown letter", {"-z"}, 0, 1, {usage}, false},
        {"-? anywhere", {"-q", "-?"}, 0, 0, {usage}, false},
        {"-H", {"-H"}, 0, 0, {usage, "Options:", " -q  Specifies quiet mode"}, false},
        {"a non-administrator", {}, -7, 1,
         {"cvrunscheduler: 2512-025 Only the Corvane administrator is permitted to issue this command.", not_sent},
         true},
        {"cycles on a timer, quiet", {"-q"}, -4, 1, {"MAX_CM_CYCLE_DELAY is 0", not_sent}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kit->onCode(RunSchedulerCmd, PeerReply::acknowledge(c.answer));
        const size_t before = receivedCount();
        const Outcome r = command("cvrunscheduler", c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        expectInOrder(r.out, c.out);
        // expectInOrder passes on an empty list whatever was printed, so a row that expects
        // silence needs its own comparison.
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(receivedCount(), before + (c.sends ? 1 : 0));
        if (c.sends) {
            // Looked at only after a send; otherwise the last request would be an earlier row's or
            // there would be none.
            EXPECT_EQ(kit->received().back()->code, static_cast<unsigned int>(RunSchedulerCmd));
        }
    }
}

// A fair-share query's answer as the central manager sends it: a refusal
// (negative `entries`) or the rows, then the ending integer.
struct Row {
    std::string name;
    // The listing prints type 0 as user and 1 as group. qz_used is part of every answer with rows
    // but shows up only with QZ_SUPPORT on.
    int type, allocated, used, qz_used;
};

// Four bytes, highest first, as XDR lays out an integer: 24 becomes 00 00 00 18. The shift works
// on the unsigned value, so a negative answer keeps its two's complement bytes: -40 becomes FF FF
// FF D8.
void put_int(std::vector<unsigned char>& b, int v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(unsigned(v) >> shift));
}

// The length, the bytes, then zeros up to a multiple of four: "ann" becomes 00 00 00 03 61 6E 6E
// 00. The padding counts from the start of the buffer, which is right only while everything put
// before it also fills whole groups of four, as put_int and put_string both do.
void put_string(std::vector<unsigned char>& b, const std::string& s) {
    put_int(b, static_cast<int>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4) b.push_back(0);
}

// A refusal is 8 bytes, the negative code and the ending integer. `entries` and the row count are
// written separately, so a caller has to pass an `entries` that agrees with `rows`. Two rows with
// three-letter names take 88 bytes: 20 up to the name count, 16 for the names, 48 for the four
// columns and 4 for the end.
std::vector<unsigned char> fair_share_answer(int entries, const std::vector<Row>& rows) {
    std::vector<unsigned char> b;
    put_int(b, entries);
    if (entries >= 0) {
        for (int v : {1700000000, 100, 24}) put_int(b, v);
        const int n = static_cast<int>(rows.size());
        put_int(b, n);
        for (const Row& r : rows) put_string(b, r.name);
        // The numbers go column by column, each column with its own count in front: for two rows
        // with 10 and 20 allocated, that column is 2, 10, 20.
        for (int field = 0; field < 4; ++field) {
            put_int(b, n);
            for (const Row& r : rows)
                put_int(b, field == 0 ? r.type : field == 1 ? r.allocated : field == 2 ? r.used : r.qz_used);
        }
    }
    put_int(b, 1);   // the ending integer
    return b;
}

TEST_F(AdminControlCommandsTest, FairShareOptionsOrdersAndListings) {
    struct Case {
        const char* what;
        V args;
        unsigned int code;   // what it sends, 0 nothing
        int answer;           // the order's answer, or the query's entries
        int status;
        V out;
        int operation = -1;
        std::string savedir{}, savefile{};
        V users{}, groups{};
    };
    const std::string usage =
        "Usage: cvfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n";
    const std::string check = "cvfs: Check the central manager log for more information.\n";
    const std::string table = "\nName                 Type  Allocated Shares Used Shares\n"
                              "-------------------- ----- ---------------- -----------\n"
                              "ann                  user                10           3\n"
                              "grp                  group               20           0\n";
    // A save or a reset cannot be combined with a list, whichever comes first, so both orders have
    // a row. -s needs its directory, while -r works with or without a file: alone it resets, with
    // a file it restores, and both go out as FAIR_SHARE_RESET with savefile telling them apart.
    const std::vector<Case> cases = {
        {"-s without a directory", {"-s"}, 0, 0, 1, {usage}},
        {"-s with -u", {"-s", "/tmp", "-u", "ann"}, 0, 0, 1, {usage}},
        {"-u with -s", {"-u", "ann", "-s", "/tmp"}, 0, 0, 1, {usage}},
        {"-r with -g", {"-r", "-g", "grp"}, 0, 0, 1, {usage}},
        {"-g with -r", {"-g", "grp", "-r"}, 0, 0, 1, {usage}},
        {"-u followed by an option", {"-u", "-g", "grp"}, 0, 0, 1,
         {"cvfs: 2512-251 No userlist was specified. A userlist is required with the -u option.", usage}},
        {"-g last", {"-g"}, 0, 0, 1,
         {"cvfs: 2512-848 No grouplist was specified. A grouplist is required with the -g option.", usage}},
        {"-?", {"-?"}, 0, 0, 0, {usage}},
        {"-H", {"-H"}, 0, 0, 0, {usage, "Options:", " -r [savedfile]"}},
        {"an unknown letter", {"-z"}, 0, 0, 1, {usage}},
        {"a save", {"-s", "/var/save"}, FairShareOrderCmd, 0, 0,
         {"cvfs: The fair share data has been saved to /var/save/fair_share_data."}, FAIR_SHARE_SAVE, "/var/save"},
        {"a save that cannot be written", {"-s", "/var/save"}, FairShareOrderCmd, -43, 1,
         {"cvfs: The fair share data cannot be saved.", check}, FAIR_SHARE_SAVE, "/var/save"},
        {"a reset", {"-r"}, FairShareOrderCmd, 0, 0, {"cvfs: request has been sent to Corvane.\n"},
         FAIR_SHARE_RESET, "", ""},
        {"a restore that cannot be read", {"-r", "/var/save/f"}, FairShareOrderCmd, -42, 1, {check},
         FAIR_SHARE_RESET, "", "/var/save/f"},
        {"a reset with a schedd down", {"-r"}, FairShareOrderCmd, -38, 1, {check}, FAIR_SHARE_RESET},
        {"an order by a non-administrator", {"-r"}, FairShareOrderCmd, -41, 1, {"cvfs: 2512-025"}, FAIR_SHARE_RESET},
        {"the listing", {}, QueryFairShareCmd, 2, 0,
         {"Current Time: ", "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24 hours\n", table}},
        {"users and groups", {"-u", "ann", "-g", "grp"}, QueryFairShareCmd, 2, 0, {table}, -1, "", "", {"ann"},
         {"grp"}},
        {"fair share off", {}, QueryFairShareCmd, -40, 1,
         {"cvfs: 2512-710 Support for fair share scheduling is not enabled."}},
        {"not the backfill scheduler", {}, QueryFairShareCmd, -39, 1,
         {"cvfs: The scheduler in use does not support this function. This function is only available under the "
          "\"BACKFILL\" scheduler."}},
        {"a query by a non-administrator", {}, QueryFairShareCmd, -41, 1,
         {"cvfs: 2512-025 Only the Corvane administrator is permitted to issue this command."}},
        {"another code", {}, QueryFairShareCmd, -9, 1, {"cvfs: 2512-041 Failed to connect to Corvane."}},
    };
    // Two rows, matching the answer of 2 that the listing cases give as `entries`. The 7 is sent
    // but absent from the expected table, as Quazel support is off here.
    const std::vector<Row> rows = {{"ann", 0, 10, 3, 7}, {"grp", 1, 20, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One number serves both replies, since a command sends at most one of the two requests.
        // For a query a negative number turns the whole answer into a refusal.
        kit->onCode(FairShareOrderCmd, PeerReply::acknowledge(c.answer));
        kit->onCode(QueryFairShareCmd, PeerReply::rawRecord(fair_share_answer(c.answer, rows)));
        const size_t before = receivedCount();
        const Outcome r = command("cvfs", c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        expectInOrder(r.out, c.out);
        if (c.code == 0) {
            EXPECT_EQ(receivedCount(), before);
            continue;
        }
        ASSERT_EQ(receivedCount(), before + 1);
        EXPECT_EQ(kit->received().back()->code, c.code);
        if (c.code == FairShareOrderCmd) {
            CvFairShareParms p;
            ASSERT_TRUE(lastSent(FairShareOrderCmd, p));
            EXPECT_EQ(p.operation, c.operation);
            EXPECT_EQ(std::string(p.savedir.data()), c.savedir);
            if (c.operation == FAIR_SHARE_RESET) {
                EXPECT_EQ(std::string(p.savefile.data()), c.savefile);
            }
        } else if (!c.users.empty()) {
            // Only the case with both lists gets here. Its flag has to carry both bits at once, so
            // neither list replaces the other.
            QueryParms p(CMD_FROM_USER);
            ASSERT_TRUE(lastSent(QueryFairShareCmd, p));
            EXPECT_EQ(p.getFlag(), QUERY_USER | QUERY_GROUP);
            EXPECT_EQ(words_of(p.user_list), c.users);
            EXPECT_EQ(words_of(p.group_list), c.groups);
        }
    }
}

// With Quazel support on, every row has its used Quazel shares.
TEST_F(AdminControlCommandsTest, FairShareListingWithQuazelSupport) {
    // The figures for ann are those of the plain listing, but the table gains a fifth column that
    // shows the 7.
    writeConfiguration(std::string(kSettings) + "QZ_SUPPORT = true\n");
    kit->onCode(QueryFairShareCmd, PeerReply::rawRecord(fair_share_answer(1, {{"ann", 0, 10, 3, 7}})));
    const Outcome r = command("cvfs", {});
    EXPECT_EQ(r.status, 0) << r.out;
    expectInOrder(r.out, {"\nName                 Type  Allocated Shares Used Shares QZ Used Shares\n"
                          "-------------------- ----- ---------------- ----------- --------------\n"
                          "ann                  user                10           3              7\n"});
}

}  // namespace
