// cvpreempt and cvrunscheduler as programs against a peer kit standing in
// for the central manager: what each sends (nothing when it refuses), what
// it prints and its exit status, with the central manager's answer given.
#include <gtest/gtest.h>

#include "config/ClassRules.h"
#include "job/CvPreemptParms.h"
#include "JobControlProgramFixture.h"

namespace {

using job_control_programs::Outcome;
using job_control_programs::words_of;
using V = std::vector<std::string>;

class AdminControlCommandsTest : public job_control_programs::CommandKitFixture {
protected:
    // The output holds every fragment, in order.
    static void expectInOrder(const std::string& out, const V& fragments) {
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
        V users{}, hosts{}, jobs{};
    };
    const std::string sent = "cvpreempt: request has been sent to Corvane.\n";
    const std::string usage = "Usage: cvpreempt -? | -H | -v | [-q] [-r | -m method]";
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
        {"a vacate of jobs", {"-m", "vc", "a.5", "a.6.0"}, 0, 0, {sent}, true, PREEMPT_STEP, CV_PREEMPT_VACATE, {}, {},
         {"a.5", "a.6.0"}},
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
        if (std::string(c.what).find("quiet") != std::string::npos) {
            EXPECT_EQ(r.out.find("has not been sent"), std::string::npos) << r.out;
        }
        if (!c.sends) {
            EXPECT_EQ(receivedCount(), before);
            continue;
        }
        ASSERT_EQ(receivedCount(), before + 1);
        CvPreemptParms p;
        ASSERT_TRUE(lastSent(JobPreemptCmd, p));
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.method, c.method);
        EXPECT_EQ(words_of(p.user_list), c.users);
        EXPECT_EQ(words_of(p.host_list), c.hosts);
        EXPECT_EQ(words_of(p.job_list), c.jobs);
        EXPECT_EQ(p.step_id.length(), 0);
    }
}

// On the main cluster of a scale-across multicluster nothing is sent.
TEST_F(AdminControlCommandsTest, PreemptOnTheMainScaleAcrossCluster) {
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
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(receivedCount(), before + (c.sends ? 1 : 0));
        if (c.sends) {
            EXPECT_EQ(kit->received().back()->code, static_cast<unsigned int>(RunSchedulerCmd));
        }
    }
}

}  // namespace
