// The schedd's answer to a job query (QueryJobScheddCmd): its own queued
// jobs, selected as the central manager selects them, each with its job
// command file's text. The real schedd, a peer kit as its central manager,
// the library's job query as cvq -x sends it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CvError.h"
#include "job/CvQueryJobs.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/JobStep.h"
#include "job/SubmitCall.h"
#include "PeerKit.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"

namespace {

// Starts a real schedd for each test, submits job command files to it and reads them back through
// CvQueryJobs. The first test walks a table of selections and compares the step ids and the error
// of each answer; the second sends a broken payload and then a good query. Expected ids have the
// form host.job.step, so they rely on each test beginning with an empty queue, where the first job
// gets number 1.
constexpr const char* kTwoClasses =
    "#@ job_name = two\n#@ executable = /bin/true\n#@ class = small\n#@ queue\n"
    "#@ class = large\n#@ queue\n";
constexpr const char* kOneStep = "#@ job_name = one\n#@ executable = /bin/true\n#@ class = small\n#@ queue\n";

class ScheddJobQueryTest : public peer_test::DaemonFixture {
protected:
    // The peer listens first, so the schedd finds a central manager from its start, and the wait
    // for the log line keeps a test from submitting before the listeners are open. If that wait
    // fails, pid is already set and TearDown still stops the process.
    void SetUp() override {
        DaemonFixture::SetUp();
        useConfiguration();
        cm = std::make_unique<PeerKit>(CV_XactCM);
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        cm->onCode(JobNewCmd, PeerReply::acknowledge(1));
        const std::string schedd = program("peers/schedd/Corv_schedd");
        pid = start(schedd, {"Corv_schedd", "-f", "-c", dir});
        ASSERT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: started, 2 listeners open.")) << log("ScheddLog");
        host = official_hostname().data();
    }
    void TearDown() override {
        if (pid > 0) stop(pid);
        cm.reset();
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }
    // Returns the job's number, or -1 when the call gave back no job. The number is read before
    // the job is released, which goes through its reference count, while the JobManagement and the
    // error are deleted here.
    int submit(const char* name, const char* text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        CvError* err = nullptr;
        const int rc = cv_submit_xtnd(path.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        EXPECT_EQ(rc, 0) << (err ? err->text().data() : "");
        const int number = job ? job->number() : -1;
        if (job) job->rel_ref(__PRETTY_FUNCTION__);
        delete jm;
        delete err;
        return number;
    }

    std::unique_ptr<PeerKit> cm;
    pid_t pid = -1;
    std::string host;
};

struct Selection {
    const char* what;
    int flag;  // a flag of setRequest, or a list selection
    std::vector<std::string> list;
    std::vector<std::string> steps;  // the steps answered, in order; none: QUERY_NO_OBJECTS
};

// Job 1 has steps .0 (small) and .1 (large), job 2 has only .0 (small). Class small therefore
// picks one step out of each job, and job 1 must come back without its second step.
TEST_F(ScheddJobQueryTest, AnswersItsJobsAsTheCentralManagerSelectsThem) {
    ASSERT_EQ(submit("two.cmd", kTwoClasses), 1);
    ASSERT_EQ(submit("one.cmd", kOneStep), 2);
    const passwd* pw = getpwuid(geteuid());
    const std::string me = pw ? pw->pw_name : "";
    const std::string j1 = host + ".1", j2 = host + ".2";
    const std::vector<Selection> cases = {
        {"every job", QUERY_ALL, {}, {j1 + ".0", j1 + ".1", j2 + ".0"}},
        {"a named job, whole", QUERY_JOBID, {j2}, {j2 + ".0"}},
        {"a named step alone", QUERY_STEPID, {j1 + ".1"}, {j1 + ".1"}},
        {"a job of another schedd", QUERY_JOBID, {"elsewhere.1"}, {}},
        {"the steps of a class", QUERY_CLASS, {"small"}, {j1 + ".0", j2 + ".0"}},
        {"a class no step has", QUERY_CLASS, {"medium"}, {}},
        {"the schedd's host", QUERY_HOST, {host}, {j1 + ".0", j1 + ".1", j2 + ".0"}},
        {"the owner's", QUERY_USER, {me}, {j1 + ".0", j1 + ".1", j2 + ".0"}},
        {"a user with no job", QUERY_USER, {"nobody-here"}, {}},
    };
    for (const Selection& c : cases) {
        SCOPED_TRACE(c.what);
        CvQueryJobs query;
        query.setCommand(QueryJobScheddCmd);
        std::vector<char*> words;
        for (const std::string& w : c.list) words.push_back(const_cast<char*>(w.c_str()));
        // The list ends with a null pointer, as no count is passed with it. The words point into
        // c.list, which outlives the query.
        words.push_back(nullptr);
        query.setRequest(c.flag, c.flag == QUERY_ALL ? nullptr : words.data(), ALL_DATA, CMD_FROM_USER);
        int count = 0, error = 0;
        std::vector<std::string> steps;
        for (Job* job = query.getObjs(CV_SCHEDD, host.c_str(), &count, &error); job; job = query.nextObj()) {
            // Every job carries its own command file and its owner.
            EXPECT_EQ(std::string(job->commandFile().data()), job->number() == 1 ? kTwoClasses : kOneStep);
            EXPECT_EQ(std::string(job->scheddHost().data()), host);
            EXPECT_FALSE(job->credential().uname().length() == 0);
            // A null link starts the walk at the job's first step; getNextJobStep carries on from
            // it.
            UiLink<JobStep>* link = nullptr;
            for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
                steps.push_back(s->id().data());
                EXPECT_EQ(s->state(), Step::STATE_IDLE);
            }
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(error, c.steps.empty() ? QUERY_NO_OBJECTS : 0);
    }
}

// A query the schedd cannot read ends its connection only: the next one is
// answered.
TEST_F(ScheddJobQueryTest, AMalformedQueryEndsOnlyItsConnection) {
    ASSERT_EQ(submit("one.cmd", kOneStep), 1);
    PeerKit client(CV_XactCommand);
    // A lone integer stands where the query's payload is expected. The result of the send is
    // dropped, since the schedd's log line is what shows the outcome.
    const PeerSendResult bad =
        client.send(PeerAddress::unixSocket(dir + "/Corv_schedd_stream"), QueryJobScheddCmd, {peer_int(7)});
    (void)bad;
    EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: a malformed job query")) << log("ScheddLog");
    CvQueryJobs query;
    query.setCommand(QueryJobScheddCmd);
    query.setRequest(QUERY_ALL, nullptr, ALL_DATA, CMD_FROM_USER);
    int count = 0, error = 0;
    ASSERT_NE(query.getObjs(CV_SCHEDD, host.c_str(), &count, &error), nullptr) << error;
    EXPECT_EQ(count, 1);
}

}  // namespace
