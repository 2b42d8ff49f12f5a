// cvq -s: the evaluation block of each step, from what the central manager
// recorded on it (state, flag bits, wait list, considered time, top-dog
// estimate, messages), for steps held in memory as a query answer holds
// them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "config/ConfigReader.h"
#include "config/CvConfig.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "cvq.h"

namespace {

class Diagnosis : public ::testing::Test {
protected:
    void SetUp() override {
        printer = new Printer(new PrinterToFile(fopen("/dev/null", "a"), nullptr, 1), D_ALWAYS);
        printer->setSink(&sink);
        previous = Printer::setDefPrinter(printer);
        set_dprintf_command("cvq");
        init_default_disp_recs();
        first_trip = 1;
        Vector<string> errors;
        job = cv_parse_string("#@ class = small\n#@ group = physics\n#@ queue\n", errors);
        job->number(12);
        job->id(string("node1.12"));
        job->scheddHost(string("node1"));
        job->credential().uname(string("joe"));
        UiLink<JobStep>* link = nullptr;
        step = job->getFirstJobStep(link);
    }
    void TearDown() override {
        Printer::setDefPrinter(previous);
        delete printer;
        job->rel_ref(__PRETTY_FUNCTION__);
    }
    // The evaluation of the one step, the banner's leading empty line left out.
    std::string evaluated(int l_option = 0) {
        sink.clear();
        DisplayStepDiagnosis({job}, l_option);
        return sink.text();
    }

    CaptureSink sink;
    Printer* printer = nullptr;
    Printer* previous = nullptr;
    Job* job = nullptr;
    JobStep* step = nullptr;
};

const std::string kBanner = "\n===== EVALUATIONS FOR JOB STEP node1.12.0 =====\n\n";

TEST_F(Diagnosis, EachStateGetsItsExplanation) {
    const long future = time(nullptr) + 86400, past = 1000;
    const Vector<string> none(0, 5);
    Vector<string> preempting(0, 5);
    preempting.insert(string("node2.3.0"));
    preempting.insert(string("node2.4.1"));
    const struct {
        const char* what;
        Step::state_code state;
        unsigned int flags;
        long start_date;
        const char* dependency;
        const Vector<string>* wait_list;
        std::string text;
    } cases[] = {
        {"running", Step::STATE_RUNNING, 0, 0, "", &none,
         "Step state                       : Running\nSince job step status is not Idle, Not Queued, or Deferred, no "
         "attempt has been made to determine why this job step has not been started.\n"},
        {"modify hold", Step::STATE_HOLD, Step::FLAG_SYSTEM_HOLD | Step::FLAG_MODIFY_HOLD, 0, "", &none,
         "The status of job step is : System Hold\n\nThe ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step "
         "does not have the required consumable resources defined in either the\nresources or node_resources job "
         "command file keywords.\n\nIssue the cvmodify -k command to define the required consumable resources for "
         "those keywords.\n\n"},
        {"deferred until a future date", Step::STATE_DEFERRED, 0, future, "", &none,
         "Step state                       : Deferred\nThe job is being held until " + NLS_Time_r(future) + "\n"},
        {"deferred with a past date", Step::STATE_DEFERRED, 0, past, "", &none,
         "Step state                       : Deferred\nThe cvq command is unable to determine the reason why this "
         "job step is in this state.\n"},
        {"idle, only a running limit", Step::STATE_IDLE, Step::FLAG_USER_MAXJOBS, 0, "", &none,
         "Step state                       : Idle\nThis step is waiting to be scheduled.\n"},
        {"idle, waiting for preemptions", Step::STATE_IDLE, 0, 0, "", &preempting,
         "Step state                       : Idle\nThis job step is scheduled to run but is waiting for the following "
         "job steps to be preempted:\n\tnode2.3.0\n\tnode2.4.1\n"},
        {"idle, waiting for preemptions under a group limit", Step::STATE_IDLE, Step::FLAG_GROUP_MAXJOBS, 0, "",
         &preempting,
         "Step state                       : Idle\nGroup = physics has reached the maximum number jobs allowed "
         "running.\n"},
        {"not queued with a dependency", Step::STATE_NOTQUEUED, Step::FLAG_DEPENDENT_STEP, 0, "prep == 0", &none,
         "Step state                       : Not Queued\nThis job step has a dependency which is not yet resolved.\n"
         "The following dependency expression is associated with this job step: prep == 0\n"},
        {"not queued, user and class queue limit", Step::STATE_NOTQUEUED, Step::FLAG_CLASS_USER_MAXQUEUED, 0, "", &none,
         "Step state                       : Not Queued\nUser = joe has reached the maximum number of job steps "
         "allowed in the queue for class small.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        step->state(c.state);
        step->flags(c.flags);
        step->stepVars().start_date = c.start_date;
        step->dependency(string(c.dependency));
        step->preemptWaitList(*c.wait_list);
        EXPECT_EQ(evaluated(), kBanner + c.text);
    }
}

// A step the central manager considered: the time, a top dog's estimated
// start, then the messages; with -l after the step's long listing.
TEST_F(Diagnosis, AConsideredStepShowsWhatTheCentralManagerRecorded) {
    step->state(Step::STATE_IDLE);
    step->consideredAt(1700000000);
    step->setMessages(string("Not enough resources to start now."));
    const std::string considered =
        "Step state                       : Idle\nConsidered for scheduling at     : " + NLS_Time_r(1700000000) + "\n";
    EXPECT_EQ(evaluated(), kBanner + considered + "\nNot enough resources to start now.\n");
    step->topDog(1);
    step->estimatedStartTime(1700003600);
    EXPECT_EQ(evaluated(), kBanner + considered + "Top dog estimated start time     : " + NLS_Time_r(1700003600) +
                               "\n\nNot enough resources to start now.\n");
    const std::string with_long = evaluated(1);
    const size_t listing = with_long.find("===== Job Step node1.12.0 =====");
    ASSERT_NE(listing, std::string::npos) << with_long;
    EXPECT_LT(listing, with_long.find(kBanner));
}

// Under an external scheduler every waiting step's evaluation starts with
// the warning that the recorded reasons may not apply.
TEST_F(Diagnosis, AnExternalSchedulerIsNamedBeforeEachWaitingStep) {
    char dir[] = "/tmp/cvqdiagXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/Corv_config";
    std::ofstream(path) << "SCHEDULER_TYPE = API\n";
    ConfigErrors errors;
    ASSERT_EQ(CvConfig::read_config(path.c_str(), errors), 1) << errors.text().data();
    step->state(Step::STATE_IDLE);
    const std::string warning =
        "\nThe configuration keyword SCHEDULER_TYPE is set to API. cvq -s analysis may not be able to provide valid "
        "diagnostic information when an External Scheduler is used.\n\n";
    EXPECT_EQ(evaluated(), kBanner + warning +
                               "Step state                       : Idle\nThis step is waiting to be "
                               "scheduled.\n");
    step->state(Step::STATE_RUNNING);
    EXPECT_EQ(evaluated().find("SCHEDULER_TYPE"), std::string::npos);
    CvConfig::clear_configuration();
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
