// cvprio, cvfavorjob, cvfavoruser and cvmovejob as programs against a peer
// kit that records what they send in the central manager's place: what
// each sends (nothing when it refuses), what it prints and its exit status,
// with the central manager's answer given.
#include <gtest/gtest.h>

#include <fstream>

#include "job/CvFavorjobParms.h"
#include "job/CvFavoruserParms.h"
#include "job/CvMoveJobParms.h"
#include "job/CvPrioParms.h"
#include "JobControlProgramFixture.h"

namespace {

using job_control_programs::Outcome;
using job_control_programs::words_of;
using V = std::vector<std::string>;

// Adds an ordered output check to the command fixture. The tests below share one pattern: set the
// kit's answer, run the program, compare exit status and output, then compare the number of
// requests received and the content of the last one.
class QueueOrderCommandsTest : public job_control_programs::CommandKitFixture {
protected:
    // Every fragment appears in `out`, in order.
    static void expectInOrder(const std::string& out, const V& fragments) {
        // The search position moves past each match, so a later fragment has to start after the
        // earlier one ends: once "cvprio: 2512-244" is found, the usage text is looked for from 16
        // characters further on. Text between fragments is not checked, and an empty list accepts
        // whatever was printed.
        size_t at = 0;
        for (const std::string& fragment : fragments) {
            const size_t found = out.find(fragment, at);
            EXPECT_NE(found, std::string::npos) << "missing: " << fragment << "\nin: " << out;
            // After a miss the position stays where it was, so the remaining fragments are still
            // looked for and reported.
            if (found != std::string::npos) at = found + fragment.size();
        }
    }
};

const char* const kPrioSent = "cvprio: Priority command has been sent to the central manager.\n";
// The start of the usage text is enough, since expectInOrder() looks for fragments and not whole
// lines.
const char* const kPrioUsage = "cvprio: Usage: cvprio { -? | -H | -v | [-q] [-X <cluster_name>]";

TEST_F(QueueOrderCommandsTest, PriorityOptions) {
    // The kit returns `answer`, while `status` is the exit status expected of the program. The
    // fields from `type` on describe the request and are read when `sends` is true; other rows
    // leave them at their defaults.
    struct Case {
        const char* what;
        V args;
        int answer;
        int status;
        V out;
        bool sends;
        int type = -1;
        int value = 0;
        V steps{}, jobs{};
    };
    // A bare number on the command line is expected in the request with this host in front: "5"
    // goes out as host + ".5".
    const std::string h = host;
    // Rows that send nothing have answer 0, so an exit status of 1 there comes from the program's
    // own checks. Position matters: -q after the job list is read as a job id and gives 2512-232,
    // and -X gives 2512-284 among the options but 2512-232 after the list. An adjustment may be
    // negative, as in -5, but the absolute value -3 is refused.
    const std::vector<Case> cases = {
        {"+5", {"+5", "5"}, 0, 0, {kPrioSent}, true, CV_PRIO_ADJ, 5, {}, {h + ".5"}},
        {"-5 on a step", {"-5", h + ".6.1"}, 0, 0, {kPrioSent}, true, CV_PRIO_ADJ, -5, {h + ".6.1"}, {}},
        {"-p 250 is sent unchanged", {"-p", "250", "5"}, 0, 0, {kPrioSent}, true, CV_PRIO_ABS, 250, {}, {h + ".5"}},
        {"quiet", {"-q", "-p", "7", "5", "6"}, 0, 0, {}, true, CV_PRIO_ABS, 7, {}, {h + ".5", h + ".6"}},
        {"a second adjustment", {"+5", "-5", "5"}, 0, 1, {kPrioUsage}, false},
        {"-p after an adjustment", {"+5", "-p", "10", "5"}, 0, 1, {kPrioUsage}, false},
        {"+ alone",
         {"+", "5"},
         0,
         1,
         {"cvprio: 2512-244 Blank space is not allowed between + or - sign and priority adjustment value.",
          kPrioUsage},
         false},
        {"- alone", {"-", "5"}, 0, 1, {"cvprio: 2512-244", kPrioUsage}, false},
        {"+5x", {"+5x", "5"}, 0, 1, {kPrioUsage}, false},
        {"-p 5x", {"-p", "5x", "5"}, 0, 1, {kPrioUsage}, false},
        {"-p -3", {"-p", "-3", "5"}, 0, 1, {kPrioUsage}, false},
        {"-p without a value", {"-p"}, 0, 1, {kPrioUsage}, false},
        {"a job list followed by -q",
         {"-p", "10", "5", "-q"},
         0,
         1,
         {"cvprio: 2512-232 The format of character string specified \"-q\" is not valid"},
         false},
        {"a priority without a job list", {"-p", "10"}, 0, 1, {kPrioUsage}, false},
        {"a job list without a priority", {"5"}, 0, 1, {kPrioUsage}, false},
        {"-X without a word", {"+5", "5", "-X"}, 0, 1, {"cvprio: 2512-232"}, false},
        {"-X last among the options",
         {"+5", "-X"},
         0,
         1,
         {"cvprio: 2512-284 The cluster must be provided for -X for this command.", kPrioUsage},
         false},
        {"-X before an option", {"-X", "-q", "+5", "5"}, 0, 1, {"cvprio: 2512-284", kPrioUsage}, false},
        {"-X any",
         {"-X", "any", "+5", "5"},
         0,
         1,
         {"cvprio: The reserved word \"any\" is not a valid value for -X for this command.", kPrioUsage},
         false},
        {"-X a cluster", {"-X", "east", "+5", "5"}, 0, 1, {"cvprio: requests to other clusters (-X east)"}, false},
        {"-o", {"-o", "x", "+5", "5"}, 0, 1, {kPrioUsage}, false},
        {"refused",
         {"-p", "10", "5"},
         -1,
         1,
         {"cvprio: You are not authorized to issue this command. Only the owner of the job or the Corvane "
          "administrator may issue the cvprio command.",
          "cvprio: 2512-243 Priority command has not been sent to the central manager."},
         true,
         CV_PRIO_ABS,
         10,
         {},
         {h + ".5"}},
        {"refused, quiet",
         {"-q", "-p", "10", "5"},
         -1,
         1,
         {"cvprio: You are not authorized"},
         true,
         CV_PRIO_ABS,
         10,
         {},
         {h + ".5"}},
        {"no arguments", {}, 0, 1, {kPrioUsage}, false},
        {"-?", {"-?"}, 0, 0, {kPrioUsage}, false},
        {"-v", {"-v"}, 0, 0, {"cvprio "}, false},
        {"-H", {"+5", "-H"}, 0, 0, {kPrioUsage, "Options:", "-p priority  The new absolute priority"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer has to be in place before the program starts, and it differs between rows: 0
        // accepts the request, -1 refuses it.
        kit->onCode(PrioCmd, PeerReply::acknowledge(c.answer));
        // The kit serves the whole table and its count keeps growing, so a row is judged by the
        // difference.
        const size_t before = receivedCount();
        // cvprio sends its request for this user as well, so the "not authorized" message in the
        // refused rows follows from the answer -1.
        const Outcome r = command("cvprio", c.args, other_test_user());
        EXPECT_EQ(r.status, c.status) << r.out;
        expectInOrder(r.out, c.out);
        // expectInOrder() passes on an empty list, so silence needs its own comparison. The row is
        // found by its `what` text; renaming the row would drop this check without a failure.
        if (std::string(c.what) == "quiet") {
            EXPECT_EQ(r.out, "");
        }
        // With -q the reason for the refusal is still printed, but the closing 2512-243 line is
        // left out. This check also depends on the row's name.
        if (std::string(c.what) == "refused, quiet") {
            EXPECT_EQ(r.out.find("2512-243"), std::string::npos) << r.out;
        }
        EXPECT_EQ(receivedCount(), before + (c.sends ? 1 : 0));
        if (!c.sends) continue;
        CvPrioParms sent;
        // A failed assertion ends the whole test, not just this row, as there would be no decoded
        // request to compare.
        ASSERT_TRUE(lastSent(PrioCmd, sent));
        EXPECT_EQ(sent.type, c.type);
        EXPECT_EQ(sent.value, c.value);
        // Steps and jobs travel in separate lists: host.6.1, with a step number, belongs in
        // step_list, and host.5 in job_list.
        EXPECT_EQ(words_of(sent.step_list), c.steps);
        EXPECT_EQ(words_of(sent.job_list), c.jobs);
    }
}

TEST_F(QueueOrderCommandsTest, FavourOptions) {
    // One table serves both programs: `command` picks the program, and with it the request code
    // and the parameter type to decode.
    struct Case {
        const char* what;
        const char* command;
        V args;
        const char* user;
        int answer;
        int status;
        V out;
        bool sends;
        int type = -1;
        V listed{};  // cvfavorjob: the jobs; cvfavoruser: the users
    };
    const std::string h = host;
    const char* const job_sent = "cvfavorjob: Favorjob command has been sent to the central manager.\n";
    const char* const user_sent = "cvfavoruser: Favoruser command has been sent to the central manager.\n";
    // This text appears in two situations: the program refuses user corvother itself and sends
    // nothing, or it sends and the answer is -1. The `sends` column tells them apart.
    const char* const not_admin = "2512-025 Only the Corvane administrator is permitted to issue this command.";
    // The rows for corvother fix the order of the checks. -?, -H and -v are answered with status 0
    // before the user is checked, and the user is checked before other options are read, so -z
    // yields the administrator message there and the usage text for a permitted user.
    const std::vector<Case> cases = {
        {"favour a job", "cvfavorjob", {"5"}, "", 0, 0, {job_sent}, true, CV_ORDER_JOB, {h + ".5"}},
        {"unfavour jobs",
         "cvfavorjob",
         {"-u", "5", "6"},
         "",
         0,
         0,
         {job_sent},
         true,
         CV_UNORDER_JOB,
         {h + ".5", h + ".6"}},
        {"a user", "cvfavorjob", {"5"}, "corvother", 0, 1, {std::string("cvfavorjob: ") + not_admin}, false},
        {"a user's bad option: refused before it is read",
         "cvfavorjob",
         {"-z"},
         "corvother",
         0,
         1,
         {std::string("cvfavorjob: ") + not_admin},
         false},
        {"a user's -?",
         "cvfavorjob",
         {"-?"},
         "corvother",
         0,
         0,
         {"cvfavorjob: Usage: cvfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>"},
         false},
        {"an invalid job id", "cvfavorjob", {"a.b.c"}, "", 0, 1, {"cvfavorjob: 2512-232"}, false},
        {"an unknown option", "cvfavorjob", {"-z", "5"}, "", 0, 1, {"cvfavorjob: Usage: cvfavorjob"}, false},
        {"no job", "cvfavorjob", {"-q"}, "", 0, 1, {"cvfavorjob: Usage: cvfavorjob"}, false},
        {"refused",
         "cvfavorjob",
         {"5"},
         "",
         -1,
         1,
         {std::string("cvfavorjob: ") + not_admin,
          "cvfavorjob: 2512-220 Favorjob command has not been sent to the central manager."},
         true,
         CV_ORDER_JOB,
         {h + ".5"}},
        {"-H",
         "cvfavorjob",
         {"-H"},
         "",
         0,
         0,
         {"Usage: cvfavorjob", "-u  Unfavors the previously favored jobs"},
         false},
        {"favour users", "cvfavoruser", {"bob", "carol"}, "", 0, 0, {user_sent}, true, CV_ORDER_USER, {"bob", "carol"}},
        {"unfavour a user, quiet", "cvfavoruser", {"-q", "-u", "bob"}, "", 0, 0, {}, true, CV_UNORDER_USER, {"bob"}},
        {"a user", "cvfavoruser", {"bob"}, "corvother", 0, 1, {std::string("cvfavoruser: ") + not_admin}, false},
        {"no users",
         "cvfavoruser",
         {"-u"},
         "",
         0,
         1,
         {"cvfavoruser: Usage: cvfavoruser [-?] [-H] [-v] [-q] [-u] "
          "<userlist>"},
         false},
        {"refused",
         "cvfavoruser",
         {"bob"},
         "",
         -1,
         1,
         {std::string("cvfavoruser: ") + not_admin,
          "cvfavoruser: 2512-225 Favoruser command has not been sent to the central manager."},
         true,
         CV_ORDER_USER,
         {"bob"}},
        {"-v", "cvfavoruser", {"-v"}, "corvother", 0, 0, {"cvfavoruser "}, false},
        {"-v", "cvfavorjob", {"-v"}, "", 0, 0, {"cvfavorjob "}, false},
        {"-H",
         "cvfavoruser",
         {"-H"},
         "corvother",
         0,
         0,
         {"Usage: cvfavoruser", "-u  Unfavors the previously favored users", "userlist  The blank-separated users"},
         false},
    };
    for (const Case& c : cases) {
        // Names such as "refused" and "-v" occur for both programs, so the trace needs the command
        // as well.
        SCOPED_TRACE(std::string(c.command) + ": " + c.what);
        // Converted to std::string because comparing two char pointers with == would compare
        // addresses.
        const bool jobs = std::string(c.command) == "cvfavorjob";
        const unsigned int code = jobs ? OrderJobCmd : OrderUserCmd;
        kit->onCode(code, PeerReply::acknowledge(c.answer));
        const size_t before = receivedCount();
        const Outcome r = command(c.command, c.args, c.user);
        EXPECT_EQ(r.status, c.status) << r.out;
        expectInOrder(r.out, c.out);
        // Here the exact check follows from the row's empty list, not from its name, so new quiet
        // rows are covered without further code.
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(receivedCount(), before + (c.sends ? 1 : 0));
        if (!c.sends) continue;
        // The request must be decoded into the type its command sends. Job ids are expected with
        // the host added, user names exactly as typed.
        if (jobs) {
            CvFavorjobParms sent;
            ASSERT_TRUE(lastSent(code, sent));
            EXPECT_EQ(sent.type, c.type);
            EXPECT_EQ(words_of(sent.job_list), c.listed);
        } else {
            CvFavoruserParms sent;
            ASSERT_TRUE(lastSent(code, sent));
            EXPECT_EQ(sent.type, c.type);
            EXPECT_EQ(words_of(sent.user_list), c.listed);
        }
    }
}

// cvmovejob, with a configuration of two clusters (west, this one, and
// east): the central manager's answer is an integer and a text.
TEST_F(QueueOrderCommandsTest, MoveJobOptionsAndAnswers) {
    // Appending keeps the settings already in the file. The unnamed stream is destroyed at the end
    // of the statement, which writes the clusters out before the first cvmovejob reads them.
    std::ofstream(dir + "/Corv_admin", std::ios::app) << "cluster west {\n    LOCAL = true\n}\ncluster east {\n}\n";
    struct Case {
        const char* what;
        V args;
        int answer;
        std::string text;
        int status;
        V out;
        bool sends;
    };
    const std::string h = host;
    const char* const usage = "Usage: cvmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";
    // The same string is the kit's answer text and the expected output, so the row shows that
    // cvmovejob passes the central manager's words on.
    const std::string refusal = "cvmovejob: 2512-383 Cannot move job " + h + ".5 because step " + h +
                                ".5.1 is not in an idle state, current state is Running.\n";
    // Both move rows reach the kit, with -C and -j in either order; a refusal of -32 becomes exit
    // status 1. The cluster is checked before sending: north is not configured and west is the
    // local one. -? gives the usage text and status 0 even where -C expects its value.
    const std::vector<Case> cases = {
        {"a move taken", {"-C", "east", "-j", h + ".5"}, 0, "", 0, {}, true},
        {"a move refused", {"-j", h + ".5", "-C", "east"}, -32, refusal, 1, {refusal}, true},
        {"-C without -j", {"-C", "east"}, 0, "", 1, {usage}, false},
        {"-j without -C", {"-j", h + ".5"}, 0, "", 1, {usage}, false},
        {"-q", {"-q", "-C", "east", "-j", h + ".5"}, 0, "", 1, {usage}, false},
        {"-? last", {"-C", "east", "-j", h + ".5", "-?"}, 0, "", 0, {usage}, false},
        {"-? as a value", {"-C", "-?"}, 0, "", 0, {usage}, false},
        {"a cluster not configured",
         {"-C", "north", "-j", h + ".5"},
         0,
         "",
         1,
         {"cvmovejob: The cluster north is not another cluster of the multicluster configuration; job " + h +
          ".5 is not moved."},
         false},
        {"this cluster", {"-C", "west", "-j", h + ".5"}, 0, "", 1, {"The cluster west is not another cluster"}, false},
        {"-H", {"-H"}, 0, "", 0, {usage, "Options:", " -C cluster_name", "Specifies a single cluster name"}, false},
        {"-v", {"-v"}, 0, "", 0, {"cvmovejob "}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One record with the integer first and the text second, unlike the plain acknowledgement
        // used for the other commands.
        kit->onCode(MoveJobCmd, PeerReply::withRecords({{peer_int(c.answer), peer_string(c.text)}}));
        const size_t before = receivedCount();
        const Outcome r = command("cvmovejob", c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        expectInOrder(r.out, c.out);
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(receivedCount(), before + (c.sends ? 1 : 0));
        if (!c.sends) continue;
        CvMoveJobParms sent;
        ASSERT_TRUE(lastSent(MoveJobCmd, sent));
        // Constants are enough because both sending rows move host.5 to east. A sending row with
        // another job or cluster would need columns for them.
        EXPECT_EQ(std::string(sent.job_id.data()), h + ".5");
        EXPECT_EQ(std::string(sent.cluster_name.data()), "east");
    }
}

}  // namespace
