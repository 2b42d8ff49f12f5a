// cvhold and cvcancel as programs: against the real central manager, our
// schedd and our startd on one machine (a held idle step, its release and
// run; a cancelled running step killed through the startd), and against a
// peer kit recording what the commands send in the central manager's place.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerKit.h"
#include "config/ConfigKeywords.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "fwork/CvStream.h"
#include "job/CvCancelParms.h"
#include "job/CvHoldParms.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/SubmitCall.h"
#include "peers/DaemonFixture.h"
#include "sdo/Element.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

uid_t uid_of(const char* name) {
    const passwd* pw = getpwnam(name);
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

class JobControlProgramTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0 || uid_of("cloudsdk") == static_cast<uid_t>(-1))
            GTEST_SKIP() << "needs root and the user cloudsdk";
        DaemonFixture::SetUp();
        chmod(dir.c_str(), 0755);
        host = official_hostname().data();
        writeConfiguration("MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n"
                           "CM_REMOVE_COMPLETED = 6\nDEBUGFLAGS = D_CM\n");
        setenv("CORV_CONFIG", config().c_str(), 1);
        CvConfig::clear_configuration();
    }
    void TearDown() override {
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    // Runs commands/<name> as `user` (root when empty) and collects its
    // standard output and exit status.
    Outcome command(const std::string& name, const std::vector<std::string>& args, const char* user = "") {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        const std::string path = program("commands/" + name);
        const uid_t uid = *user ? uid_of(user) : 0;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1), dup2(out[1], 2);
            close(out[0]);
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
            if (chdir(dir.c_str()) != 0) _exit(126);
            std::vector<char*> argv{const_cast<char*>(name.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        Outcome r;
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) r.out.append(buffer, n);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    pid_t startDaemon(const char* relative, const std::vector<std::string>& args, const char* log_name,
                      const char* ready) {
        const pid_t pid = start(program(relative), args);
        EXPECT_TRUE(waitForLog(pid, log_name, ready)) << log(log_name);
        return pid;
    }
    pid_t startCM() {
        const pid_t pid =
            startDaemon("cm/Corv_negotiator", {"Corv_negotiator"}, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP");
        for (int i = 0; i < 500 && access((dir + "/Corv_negotiator_stream").c_str(), F_OK) != 0; ++i) usleep(10000);
        return pid;
    }
    pid_t startSchedd() {
        return startDaemon("peers/schedd/Corv_schedd", {"Corv_schedd", "-f", "-c", dir}, "ScheddLog",
                           "Corv_schedd: started, 2 listeners open.");
    }
    pid_t startStartd() {
        return startDaemon("peers/startd/Corv_startd", {"Corv_startd", "-f", "-c", dir}, "StartdLog",
                           "listeners open.");
    }

    int submit(const std::string& name, const std::string& body) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "#@ initialdir = " << dir << "\n#@ queue\n";
        JobManagement* jm = nullptr;
        Job* job = nullptr;
        CvError* err = nullptr;
        EXPECT_EQ(cv_submit_xtnd(path.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1), 0);
        const int number = job ? job->number() : -1;
        if (job) job->rel_ref(__PRETTY_FUNCTION__);
        delete jm;
        delete err;
        return number;
    }
    std::string jobId(int job) const { return host + "." + std::to_string(job); }
    std::string stepId(int job) const { return jobId(job) + ".0"; }
    std::string logs() { return log("ScheddLog") + log("StartdLog") + log("NegotiatorLog"); }

    // cvq's status column of the step, "" while cvq does not list it; waits
    // (at most 30 s) until `want` is shown.
    bool cvqShows(const std::string& step, const std::string& want) {
        for (int i = 0; i < 300; ++i) {
            const Outcome q = command("cvq", {step});
            std::string status;
            if (q.out.find(step) != std::string::npos) {
                const std::string row = q.out.substr(q.out.find(step));
                // id, owner, date, time, then the status column
                std::istringstream words(row);
                std::string w;
                for (int k = 0; k < 5 && words >> w; ++k) status = w;
            }
            if (status == want) return true;
            usleep(100000);
        }
        return false;
    }

    std::string host;
};

const char* const kNotAuthorised =
    "You are not authorized to issue this command. Only the owner of the job or the Corvane administrator may issue the";

// An idle step held by its owner shows held in cvq; another user's release
// is refused and changes nothing; the owner's release lets it run.
TEST_F(JobControlProgramTest, AHeldIdleStepIsReleasedAndRuns) {
    startCM();
    const pid_t sd = startSchedd();
    const int job = submit("held.cmd", "echo ran > ran.txt\n");
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " handed to the central manager."))
        << logs();
    ASSERT_TRUE(cvqShows(stepId(job), "I")) << logs();

    Outcome r = command("cvhold", {jobId(job)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "cvhold: Hold command has been sent to the central manager.\n");
    EXPECT_TRUE(cvqShows(stepId(job), "H")) << logs();

    r = command("cvhold", {"-r", jobId(job)}, "cloudsdk");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("cvhold: ") + kNotAuthorised + " cvhold command."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cvhold: 2512-231 Hold command has not been sent to the central manager."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(cvqShows(stepId(job), "H"));

    const pid_t st = startStartd();
    r = command("cvhold", {"-r", jobId(job)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(waitForLog(st, "StartdLog", "step " + stepId(job) + ": started")) << logs();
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
    const pid_t st = startStartd();
    const int job = submit("long.cmd", "sleep 120\n");
    ASSERT_TRUE(waitForLog(st, "StartdLog", "step " + stepId(job) + ": started")) << logs();
    ASSERT_TRUE(cvqShows(stepId(job), "R")) << logs();

    Outcome r = command("cvcancel", {stepId(job)}, "cloudsdk");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("cvcancel: ") + kNotAuthorised + " cvcancel command."), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cvcancel: 2512-283 Cancel command has not been sent to the central manager."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(log("ScheddLog").find("terminate order"), std::string::npos);

    r = command("cvcancel", {stepId(job)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "cvcancel: Cancel command has been sent to the central manager.\n");
    EXPECT_TRUE(waitForLog(sd, "ScheddLog", "terminate order 0 for step " + stepId(job) + " by root")) << logs();
    EXPECT_TRUE(waitForLog(st, "StartdLog", "killing step " + stepId(job))) << logs();
    EXPECT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " removed; it moved to the history."))
        << logs();
    EXPECT_TRUE(cvqShows(stepId(job), "CA")) << logs();
    EXPECT_TRUE(cvqShows(stepId(job), "")) << logs();
}

// A waiting step cancelled goes at once.
TEST_F(JobControlProgramTest, ACancelledWaitingStepIsRemoved) {
    startCM();
    const pid_t sd = startSchedd();
    const int job = submit("idle.cmd", "echo never > never.txt\n");
    ASSERT_TRUE(cvqShows(stepId(job), "I")) << logs();
    const Outcome r = command("cvcancel", {jobId(job)});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(waitForLog(sd, "ScheddLog", "job " + std::to_string(job) + " removed; it moved to the history."))
        << logs();
    EXPECT_TRUE(cvqShows(stepId(job), "")) << logs();
    EXPECT_NE(access((dir + "/never.txt").c_str(), F_OK), 0);
}

}  // namespace
