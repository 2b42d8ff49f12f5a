#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "JobQueue.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/SubmitCall.h"
#include "peers/DaemonFixture.h"

namespace {

// The central manager, our schedd and our startd as processes on one
// machine, on private directories and free ports: a job given to the schedd
// through the submit call is placed by the central manager's cycle, run by
// the starter and reported back.
class EndToEndTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        negotiator = program("cm/Corv_negotiator");
        schedd = program("peers/schedd/Corv_schedd");
        startd = program("peers/startd/Corv_startd");
        for (const std::string& p : {negotiator, schedd, startd}) ASSERT_EQ(access(p.c_str(), X_OK), 0) << p;
        chmod(dir.c_str(), 0755);
        // The jobs give no wall-clock limit, which the backfill scheduler
        // refuses: the hold-and-defer scheduler runs them.
        writeConfiguration("MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n"
                           "DEBUGFLAGS = D_CM\nSCHEDULER_TYPE = HOLD_AND_DEFER\n");
        setenv("CORV_CONFIG", config().c_str(), 1);
        CvConfig::clear_configuration();
    }
    void TearDown() override {
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    pid_t startCM() {
        const size_t from = log("NegotiatorLog").size();
        const pid_t pid = start(negotiator, {"Corv_negotiator"});
        EXPECT_TRUE(waitForLog(pid, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP", from)) << log("NegotiatorLog");
        return pid;
    }
    pid_t startSchedd() {
        const size_t from = log("ScheddLog").size();
        const pid_t pid = start(schedd, {"Corv_schedd", "-f", "-c", dir});
        EXPECT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: started, 2 listeners open.", from)) << log("ScheddLog");
        return pid;
    }
    pid_t startStartd() {
        const pid_t pid = start(startd, {"Corv_startd", "-f", "-c", dir});
        EXPECT_TRUE(waitForLog(pid, "StartdLog", "listeners open.")) << log("StartdLog");
        return pid;
    }

    int submit(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "#@ initialdir = " << dir << "\n#@ queue\n";
        return peer_test::submit_job_file(path);
    }
    static std::string jobId(int job) { return std::string(official_hostname().data()) + "." + std::to_string(job); }
    static std::string stepId(int job) { return std::string(official_hostname().data()) + "." + std::to_string(job) + ".0"; }

    // How often `fragment` is in the log `name`.
    int count(const char* name, const std::string& fragment) {
        const std::string text = log(name);
        int n = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
        return n;
    }
    std::string logs() { return log("ScheddLog") + log("StartdLog") + log("NegotiatorLog"); }

    // The startd reports a step started once its command was launched; the
    // command notes its run a moment later. A startd killed in between takes
    // a run that noted nothing, so the tests that kill it wait for the note.
    bool waitForFirstRunNoted(pid_t startd, int job) { return waitForLog(startd, "runs.txt", stepId(job) + "\n"); }

    std::string negotiator, schedd, startd;
};

// The submitted job runs as its owner with the step's environment and its
// output file, and its completion reaches the central manager with status
// 0; a failing command's status is reported as it is.
TEST_F(EndToEndTest, ASubmittedJobIsPlacedRunAndReportedComplete) {
    const pid_t cm = startCM();
    const pid_t sd = startSchedd();
    startStartd();
    const int ok = submit("env.cmd", "#@ executable = /usr/bin/env\n#@ output = env.out\n");
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "Corv_schedd: JobCompletedCmd for step " + stepId(ok) + " sent.")) << logs();
    EXPECT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(ok) + " completed; it moved to the history."));
    const std::string env = peer_test::readAll(dir + "/env.out");
    for (const std::string& v : std::vector<std::string>{"CORVBATCH=", "CORV_STEP_ID=" + stepId(ok), "CORV_STEP_OWNER=root", "HOME="})
        EXPECT_NE(env.find(v), std::string::npos) << v << "\n" << env;
    EXPECT_EQ(count("ScheddLog", "step " + stepId(ok) + " handed to the startd"), 1);
    // the central manager applied the completion with its status
    EXPECT_TRUE(waitForLog(cm, "NegotiatorLog", "Step " + stepId(ok) + " enqueued COMPLETED; completion code 0"))
        << log("NegotiatorLog");

    const int failing = submit("false.cmd", "#@ executable = /bin/false\n");
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "Corv_schedd: JobCompletedCmd for step " + stepId(failing) + " sent."))
        << logs();
    EXPECT_TRUE(waitForLog(cm, "NegotiatorLog", "Step " + stepId(failing) + " enqueued COMPLETED; completion code 256"))
        << log("NegotiatorLog");
    // The schedd moves the job to its history after it sent the completion.
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(failing) + " completed; it moved to the history."))
        << log("ScheddLog");
    JobQueue q;
    std::string error;
    ASSERT_TRUE(q.open(dir + "/job_queue.db", error)) << error;
    EXPECT_EQ(q.historyCount(failing), 1);
}

// A job submitted under umask 027 gives its output file and the files its
// step creates mode 0640, whatever umask the daemons started with: the
// submitter's umask travels through the schedd's queue and the start order
// to the starter.
TEST_F(EndToEndTest, TheSubmittersUmaskReachesTheStepsFiles) {
    const mode_t own = umask(022);
    startCM();
    const pid_t sd = startSchedd();
    startStartd();
    umask(027);
    const int job = submit("umask.cmd", "#@ output = umask.out\n: > made\n");
    umask(own);
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
        << logs();
    for (const char* name : {"umask.out", "made"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << name;
    }
}

// A schedd killed between taking a job and handing it over has it after
// its restart and hands it over (as a new job or in the resynchronisation
// the central manager asks for); a central manager killed while jobs wait
// has the schedd resynchronise after its restart. Every job runs once.
TEST_F(EndToEndTest, NoJobIsLostOrRunTwiceAcrossKills) {
    pid_t sd = startSchedd();   // no central manager yet: the job waits
    const int first = submit("a.cmd", "echo $CORV_STEP_ID >> runs.txt\n");
    stop(sd, SIGKILL);
    pid_t cm = startCM();
    sd = startSchedd();
    ASSERT_TRUE(waitForLog(cm, "NegotiatorLog", "Received Job " + jobId(first) + " from schedd")) << logs();
    const int second = submit("b.cmd", "echo $CORV_STEP_ID >> runs.txt\n");
    ASSERT_TRUE(waitForLog(cm, "NegotiatorLog", "Received Job " + jobId(second) + " from schedd")) << logs();
    stop(cm, SIGKILL);   // both wait: there is no startd yet
    const size_t from = log("ScheddLog").size();
    cm = startCM();
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "2 jobs sent to the central manager for its resynchronisation", from))
        << logs();
    startStartd();
    for (int job : {first, second})
        ASSERT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
            << logs();
    std::istringstream runs(peer_test::readAll(dir + "/runs.txt"));
    std::multiset<std::string> lines;
    for (std::string line; std::getline(runs, line);) lines.insert(line);
    EXPECT_EQ(lines, (std::multiset<std::string>{stepId(first), stepId(second)}));
    for (int job : {first, second}) EXPECT_EQ(count("ScheddLog", "step " + stepId(job) + " handed to the startd"), 1);
}

// A step that notes each run; its first run lasts until its startd dies
// with it (the test kills the startd on an event, not against a clock),
// a later run ends at once.
const char* const kFirstRunLastsUntilKilled =
    "echo $CORV_STEP_ID >> runs.txt\n[ \"$(wc -l < runs.txt)\" -gt 1 ] || sleep 600\n";

// A startd killed while its step runs takes the step with it; once it is
// back the schedd reports the step vacated, the central manager places it
// again, and it runs from the start and completes once.
TEST_F(EndToEndTest, AStepWhoseStartdDiedRunsAgainAndCompletesOnce) {
    startCM();
    const pid_t sd = startSchedd();
    pid_t st = startStartd();
    const int job = submit("c.cmd", kFirstRunLastsUntilKilled);
    ASSERT_TRUE(waitForLog(st, "StartdLog", "step " + stepId(job) + ": started")) << logs();
    ASSERT_TRUE(waitForFirstRunNoted(st, job)) << logs();
    stop(st, SIGKILL);
    st = startStartd();
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "no longer runs step " + stepId(job) + "; the step is vacated.")) << logs();
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
        << logs();
    // The report goes after the job moved to the history.
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "JobCompletedCmd for step " + stepId(job) + " sent.")) << logs();
    EXPECT_EQ(count("ScheddLog", "JobCompletedCmd for step " + stepId(job) + " sent."), 1);
    EXPECT_EQ(count("ScheddLog", "step " + stepId(job) + " handed to the startd"), 2);
    // it ran from the start twice: once cut short, once to its end
    EXPECT_EQ(peer_test::readAll(dir + "/runs.txt"), stepId(job) + "\n" + stepId(job) + "\n");
}

// A central manager restarted while a step runs takes the running step from
// the schedd's resynchronisation with its machine; when the startd then
// dies with the step, the vacated step is placed again, runs from the start
// and completes once.
TEST_F(EndToEndTest, AStepRunningAcrossACentralManagerRestartRunsAgainAfterItsStartdDied) {
    pid_t cm = startCM();
    const pid_t sd = startSchedd();
    pid_t st = startStartd();
    const int job = submit("d.cmd", kFirstRunLastsUntilKilled);
    ASSERT_TRUE(waitForLog(st, "StartdLog", "step " + stepId(job) + ": started")) << logs();
    ASSERT_TRUE(waitForFirstRunNoted(st, job)) << logs();
    stop(cm, SIGKILL);
    size_t from = log("ScheddLog").size();
    cm = startCM();
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "1 jobs sent to the central manager for its resynchronisation", from))
        << logs();
    stop(st, SIGKILL);
    st = startStartd();
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "no longer runs step " + stepId(job) + "; the step is vacated.")) << logs();
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " completed; it moved to the history."))
        << logs();
    EXPECT_EQ(log("NegotiatorLog").find("No machines assigned to pending or running step"), std::string::npos)
        << log("NegotiatorLog");
    // The report goes after the job moved to the history.
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "JobCompletedCmd for step " + stepId(job) + " sent.")) << logs();
    EXPECT_EQ(count("ScheddLog", "JobCompletedCmd for step " + stepId(job) + " sent."), 1);
    EXPECT_EQ(peer_test::readAll(dir + "/runs.txt"), stepId(job) + "\n" + stepId(job) + "\n");
}

}  // namespace
