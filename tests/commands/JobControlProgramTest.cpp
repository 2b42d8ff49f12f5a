// cvhold and cvcancel as programs: against the real central manager, our
// schedd and our startd on one machine (a held idle step, its release and
// run; a cancelled running step killed through the startd), and against a
// peer kit recording what the commands send in the central manager's place.
#include <gtest/gtest.h>

#include "JobControlProgramFixture.h"

namespace {

using job_control_programs::JobControlProgramTest;
using job_control_programs::Outcome;
using job_control_programs::words_of;

// Both commands share this beginning; the tests put the command's name in front and append "
// cvhold command." or " cvcancel command." to it.
const char* const kNotAuthorised =
    "You are not authorized to issue this command. Only the owner of the job or the Corvane administrator may issue the";

// An idle step held by its owner shows held in cvq; another user's release
// is refused and changes nothing; the owner's release lets it run.
TEST_F(JobControlProgramTest, AHeldIdleStepIsReleasedAndRuns) {
    // The startd is left out for now. With no machine to run on, the step stays idle long enough
    // to be held and looked at.
    startCM();
    const pid_t sd = startSchedd();
    // submit() adds an initialdir line naming the test directory, which is why the relative
    // ran.txt can be read from there at the end.
    const int job = submit("held.cmd", "echo ran > ran.txt\n");
    // The job may reach the central manager by its first hand-over or by a
    // resynchronisation: what counts is that the central manager holds it.
    ASSERT_TRUE(cvqShows(stepId(job), "I")) << logs();

    // Without a user argument the command runs as root, which also submitted the job and so is its
    // owner.
    Outcome r = command("cvhold", {jobId(job)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "cvhold: Hold command has been sent to the central manager.\n");
    EXPECT_TRUE(cvqShows(stepId(job), "H")) << logs();

    // The same release that succeeds later for root is tried first as another user, so the refusal
    // can only depend on who asks.
    r = command("cvhold", {"-r", jobId(job)}, "corvother");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("cvhold: ") + kNotAuthorised + " cvhold command."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cvhold: 2512-231 Hold command has not been sent to the central manager."),
              std::string::npos)
        << r.out;
    // A refusal message alone would not prove that the hold survived; cvq has to show H still.
    EXPECT_TRUE(cvqShows(stepId(job), "H"));

    // Only now can the step be dispatched, so its start follows from the release below and not
    // from an earlier scheduling cycle.
    const pid_t st = startStartd();
    r = command("cvhold", {"-r", jobId(job)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(waitForLog(st, "StartdLog", "step " + stepId(job) + ": started")) << logs();
    // The job's move to the history is awaited before ran.txt is read; checking right after the
    // start message could find the file missing or still empty.
    EXPECT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
        << logs();
    EXPECT_EQ(peer_test::readAll(dir + "/ran.txt"), "ran\n");
}

// A running step cancelled by its owner: the schedd gets the terminate
// order, the startd kills the step, and the central manager shows it
// cancelled until the inactive-job delay ends. Another user's cancel is
// refused first and the step keeps running.
TEST_F(JobControlProgramTest, ACancelledRunningStepEnds) {
    startCM();
    const pid_t sd = startSchedd();
    // Unlike the hold test, the startd is up before the job is submitted, because the step has to
    // be running when it is cancelled.
    const pid_t st = startStartd();
    // The sleep is far longer than the checks before the cancel need, so the step can't finish by
    // itself and pass for a cancelled one.
    const int job = submit("long.cmd", "sleep 120\n");
    // Both views are awaited: the startd's log shows that the process was started, and cvq that
    // the central manager has learned of it.
    ASSERT_TRUE(waitForLog(st, "StartdLog", "step " + stepId(job) + ": started")) << logs();
    ASSERT_TRUE(cvqShows(stepId(job), "R")) << logs();

    Outcome r = command("cvcancel", {stepId(job)}, "corvother");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("cvcancel: ") + kNotAuthorised + " cvcancel command."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cvcancel: 2512-283 Cancel command has not been sent to the central manager."),
              std::string::npos)
        << r.out;
    // The refused request must not travel beyond the central manager, so the schedd's log may hold
    // no terminate order at this point.
    EXPECT_EQ(log("ScheddLog").find("terminate order"), std::string::npos);

    r = command("cvcancel", {stepId(job)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "cvcancel: Cancel command has been sent to the central manager.\n");
    // The three log lines follow the order's path: the schedd receives it with the name of the
    // user who issued it, the startd kills the step, and the schedd then files the job as removed,
    // not completed.
    EXPECT_TRUE(waitForLog(sd, "ScheddLog", "terminate order 0 for step " + stepId(job) + " by root")) << logs();
    EXPECT_TRUE(waitForLog(st, "StartdLog", "killing step " + stepId(job))) << logs();
    EXPECT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " removed; it moved to the history."))
        << logs();
    // The order of these two checks matters. CA is shown only for a while, and an empty status
    // means that cvq no longer lists the step, after which CA could not be seen.
    EXPECT_TRUE(cvqShows(stepId(job), "CA")) << logs();
    EXPECT_TRUE(cvqShows(stepId(job), "")) << logs();
}

// A waiting step cancelled goes at once.
TEST_F(JobControlProgramTest, ACancelledWaitingStepIsRemoved) {
    startCM();
    const pid_t sd = startSchedd();
    // No startd is started in this test, so the step can't leave the idle state before the cancel
    // reaches it.
    const int job = submit("idle.cmd", "echo never > never.txt\n");
    ASSERT_TRUE(cvqShows(stepId(job), "I")) << logs();
    // The whole job is named here, where the running step was cancelled by its step id; both forms
    // are thereby tried against the real daemons.
    const Outcome r = command("cvcancel", {jobId(job)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " removed; it moved to the history."))
        << logs();
    EXPECT_TRUE(cvqShows(stepId(job), "")) << logs();
    // access returns nonzero when the file does not exist, which shows that the job's script never
    // ran.
    EXPECT_NE(access((dir + "/never.txt").c_str(), F_OK), 0);
}

// What the commands send, read back from a peer kit standing in for the
// central manager.
struct Sent {
    // Cancel requests carry no type, so -1 stands there and in the table's cancel rows.
    int type = -1;
    std::vector<std::string> users, hosts, steps, jobs;
    std::string messages;
};

// Each command run by these tests connects to the peer kit, which answers as told and keeps what
// it received. lastSent() turns the latest request into a Sent, so hold and cancel requests can be
// compared with the same table fields.
class JobControlCommandTest : public job_control_programs::CommandKitFixture {
protected:
    void SetUp() override {
        CommandKitFixture::SetUp();
        // A skip in the base class only returns from the base's SetUp, so it has to be checked
        // again before the configuration is written.
        if (IsSkipped()) return;
        // This machine's cluster "east" is one of a multicluster, so -X can
        // name it or another cluster.
        writeConfiguration(std::string(kSettings) + "cluster east {\n LOCAL = true\n}\ncluster west {\n}\n");
    }
    // The last request of `code` the kit received, decoded; false when none.
    bool lastSent(unsigned int code, Sent& sent) {
        // The request code decides which class decodes the payload; whatever is not HoldCmd is
        // read as a cancel request.
        if (code == HoldCmd) {
            CvHoldParms p;
            // The qualified name is needed because this class's own lastSent hides the one in the
            // base, which takes the record to decode into.
            if (!CommandKitFixture::lastSent(code, p)) return false;
            // The values are assigned by position and must follow the order of the members of
            // Sent. Steps come before jobs, and swapping the two would still compile.
            sent = {p.type, words_of(p.user_list), words_of(p.host_list), words_of(p.step_list),
                    words_of(p.job_list), p.messages.data()};
        } else {
            CvCancelParms p;
            if (!CommandKitFixture::lastSent(code, p)) return false;
            sent = {-1, words_of(p.user_list), words_of(p.host_list), words_of(p.step_list), words_of(p.job_list),
                    p.messages.data()};
        }
        return true;
    }
};

using V = std::vector<std::string>;

// The options of cvhold and cvcancel: what each sends (nothing when it
// refuses), what it prints and its exit status, with the central manager's
// answer given.
TEST_F(JobControlCommandTest, OptionsRequestsAndAnswers) {
    // The rows fill these members by position. Those from users onward have defaults, so a row
    // that sends nothing can stop after false.
    struct Case {
        // Besides labelling failures, this text selects the extra check for the row "refused,
        // quiet", so renaming that row would silently drop the check.
        const char* what;
        const char* command;
        V args;
        const char* user;
        // The kit's reply to the request: 0 accepts it, and -1 makes the command print that the
        // user is not authorised. It has no effect in rows where the command refuses before
        // sending.
        int answer;
        int status;
        std::vector<std::string> out;   // fragments of the output, in order
        // A refusal by the central manager still counts as sent; false is for commands that stop
        // on their own checks.
        bool sends;
        // Hosts alone show how the commands differ: cvhold leaves the user list empty, while
        // cvcancel run by corvother puts corvother in it.
        V users{}, hosts{}, steps{}, jobs{};
        int type = -1;
        std::string audit{};   // a fragment of the audit text
    };
    // Short ids are completed with this host's name before they are sent: 5 arrives as the job id
    // host.5, and host.6.1 goes into the step list as typed.
    const std::string h = host;
    const std::string held = "cvhold: Hold command has been sent to the central manager.\n";
    const std::string cancelled = "cvcancel: Cancel command has been sent to the central manager.\n";
    const std::vector<Case> cases = {
        {"hold, users alone: the local machine as host list", "cvhold", {"-u", "bob"}, "", 0, 0, {held}, true,
         {"bob"}, {h}, {}, {}, CV_HOLD_USER, "requests that one or more step(s) be put in user hold from machine"},
        {"hold, hosts alone: no users", "cvhold", {"-h", "hostA"}, "", 0, 0, {held}, true, {}, {"hostA"}, {}, {},
         CV_HOLD_USER, "User root requests"},
        {"hold, a job id then users: sent together", "cvhold", {"5", "-u", "bob"}, "", 0, 0, {held}, true, {"bob"},
         {}, {}, {h + ".5"}, CV_HOLD_USER, "user hold"},
        {"system hold, then release by an administrator", "cvhold", {"-s", "-r", h + ".5.0"}, "", 0, 0, {held}, true,
         {}, {}, {h + ".5.0"}, {}, CV_HOLD_RELEASE, "be released from hold from machine " + h},
        {"system hold by an administrator", "cvhold", {"-s", "7"}, "", 0, 0, {held}, true, {}, {}, {}, {h + ".7"},
         CV_HOLD_SYSTEM, "put in system hold"},
        {"-s then -r by a user", "cvhold", {"-s", "-r", "5"}, "corvother", 0, 1,
         {"cvhold: 2512-229 Only a Corvane administrator is permitted to use the -s option of this command."}, false},
        {"job ids after -u", "cvhold", {"-u", "bob", "5"}, "", 0, 1,
         {"cvhold: 2512-019 Job ids must not be specified when host or user names are also specified."}, false},
        {"no arguments", "cvhold", {}, "", 0, 1, {"cvhold: Usage: cvhold"}, false},
        {"-X all", "cvhold", {"-X", "all", "5"}, "", 0, 1,
         {"cvhold: The reserved word \"all\" is not a valid value for -X for this command.", "Usage"}, false},
        {"-X last", "cvhold", {"5", "-X"}, "", 0, 1, {"cvhold: 2512-284 The cluster must be provided for -X"}, false},
        {"-X any", "cvhold", {"-X", "any", "5"}, "", 0, 1,
         {"cvhold: The reserved word \"any\" is not a valid value for -X for this command.", "Usage"}, false},
        {"-X another cluster, users and no hosts", "cvhold", {"-X", "west", "-u", "bob"}, "", 0, 1,
         {"cvhold: The hostlist is not specified when the cluster name and the userlist are specified.\n",
          "cvhold: Usage"},
         false},
        {"-X another cluster, then job ids after users", "cvhold", {"-X", "west", "-u", "bob", "5"}, "", 0, 1,
         {"cvhold: 2512-019"}, false},
        {"-X another cluster, then -s by a user", "cvhold", {"-X", "west", "-s", "5"}, "corvother", 0, 1,
         {"cvhold: 2512-229"}, false},
        {"-X another cluster with job ids", "cvhold", {"-X", "west", "5"}, "", 0, 1,
         {"cvhold: requests to other clusters (-X west) are not available in this build.\n"}, false},
        {"-X this cluster, users alone: the local machine as host list", "cvhold", {"-X", "east", "-u", "bob"}, "", 0,
         0, {held}, true, {"bob"}, {h}, {}, {}, CV_HOLD_USER, "user hold"},
        {"-X this cluster, hosts as typed", "cvhold", {"-X", "east", "-h", "localhost"}, "", 0, 0, {held}, true, {},
         {"localhost"}, {}, {}, CV_HOLD_USER, "user hold"},
        {"an invalid job id", "cvhold", {"a.b.c"}, "", 0, 1, {"2512-232"}, false},
        {"refused, quiet", "cvhold", {"-q", "5"}, "", -1, 1, {"cvhold: You are not authorized"}, true, {}, {}, {},
         {h + ".5"}, CV_HOLD_USER, "user hold"},
        {"cancel, users alone: the local machine", "cvcancel", {"-u", "bob"}, "", 0, 0, {cancelled}, true, {"bob"},
         {h}, {}, {}, -1, ""},
        {"cancel, hosts alone: the caller's own jobs there", "cvcancel", {"-h", "hostA"}, "corvother", 0, 0,
         {cancelled}, true, {"corvother"}, {"hostA"}, {}, {}, -1, ""},
        {"cancel, ids", "cvcancel", {"5", h + ".6.1"}, "", 0, 0, {cancelled}, true, {}, {}, {h + ".6.1"}, {h + ".5"},
         -1, ""},
        {"cancel -f alone", "cvcancel", {"-f"}, "", 0, 1, {"cvcancel: Usage: cvcancel"}, false},
        {"cancel -f by a user", "cvcancel", {"-f", "hostA"}, "corvother", 0, 1,
         {"cvcancel -f: 2512-025 Only the Corvane administrator is permitted to issue this command."}, false},
        {"cancel, job ids after -h", "cvcancel", {"-h", "hostA", "5"}, "", 0, 1, {"cvcancel: 2512-019"}, false},
        {"cancel, job ids then -f without hosts: an ordinary cancel", "cvcancel", {"5", "-f"}, "", 0, 0,
         {"cvcancel -f: Cancel command has been sent to the central manager.\n"}, true, {}, {}, {}, {h + ".5"}, -1,
         ""},
        {"cancel -f of a host", "cvcancel", {"-f", "hostA"}, "", 0, 1,
         {"cvcancel -f: the flush of machines is not available in this build.\n"}, false},
        {"cancel -X another cluster, users and no hosts", "cvcancel", {"-u", "bob", "-X", "west"}, "", 0, 1,
         {"cvcancel: The hostlist must be specified when the cluster name and the userlist are specified.\n",
          "cvcancel: Usage"},
         false},
        {"cancel -X another cluster, empty host list", "cvcancel", {"-u", "bob", "-h", "-X", "west"}, "", 0, 1,
         {"cvcancel: The hostlist must be specified"}, false},
        {"cancel -X another cluster with hosts", "cvcancel", {"-X", "west", "-u", "bob", "-h", "hostA"}, "", 0, 1,
         {"cvcancel: requests to other clusters (-X west) are not available in this build.\n"}, false},
        {"cancel -X this cluster, users alone", "cvcancel", {"-X", "east", "-u", "bob"}, "", 0, 0, {cancelled}, true,
         {"bob"}, {h}, {}, {}, -1, ""},
        {"cancel refused", "cvcancel", {"5"}, "", -1, 1,
         {"cvcancel: You are not authorized to issue this command. Only the owner of the job or the Corvane "
          "administrator may issue the cvcancel command.",
          "cvcancel: 2512-283 Cancel command has not been sent to the central manager."},
         true, {}, {}, {}, {h + ".5"}, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned int code = std::string(c.command) == "cvhold" ? HoldCmd : RemoveCmd;
        // The reply is set before the command starts and again for each row, since the kit is
        // shared by the whole table and would otherwise keep the previous row's answer.
        kit->onCode(code, PeerReply::acknowledge(c.answer));
        // Requests pile up in the kit over all rows, so a row is judged by the difference from
        // this count.
        const size_t before = kit->received().size();
        const Outcome r = command(c.command, c.args, c.user);
        EXPECT_EQ(r.status, c.status) << r.out;
        // Each search starts where the last match ended, which enforces the order of the
        // fragments. A missing fragment leaves the position alone, so the remaining ones are still
        // looked for.
        size_t at = 0;
        for (const std::string& fragment : c.out) {
            const size_t found = r.out.find(fragment, at);
            EXPECT_NE(found, std::string::npos) << "missing: " << fragment << "\nin: " << r.out;
            if (found != std::string::npos) at = found + fragment.size();
        }
        // With -q the reason for the refusal still appears, but the closing line with 2512-231
        // must not.
        if (std::string(c.what) == "refused, quiet") {
            EXPECT_EQ(r.out.find("2512-231"), std::string::npos) << r.out;
        }
        EXPECT_EQ(kit->received().size(), before + (c.sends ? 1 : 0));
        // For a row that sends nothing, lastSent would return the request of an earlier row, so
        // the comparisons below are left out.
        if (!c.sends) continue;
        Sent sent;
        ASSERT_TRUE(lastSent(code, sent));
        EXPECT_EQ(sent.users, c.users);
        EXPECT_EQ(sent.hosts, c.hosts);
        EXPECT_EQ(sent.steps, c.steps);
        EXPECT_EQ(sent.jobs, c.jobs);
        if (code == HoldCmd) {
            EXPECT_EQ(sent.type, c.type);
            // Only a fragment of the audit text is compared; a cancel request, by contrast, must
            // carry no text at all.
            EXPECT_NE(sent.messages.find(c.audit), std::string::npos) << sent.messages;
        } else {
            EXPECT_EQ(sent.messages, "");
        }
    }
}

}  // namespace
