// cvrun against the real daemons of a one-machine cluster: the command runs
// here once the interactive step has this machine, with the step's
// environment and machine file, and cvrun ends with it; a busy machine
// makes cvrun wait, and cancelling the job ends the command and cvrun. The
// machine file is gone afterwards in every case.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"

namespace {

class InteractiveRunClusterTest : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        // One emulated machine is listed (the fixture needs one); no startd
        // plays it, so steps run only here, one at a time. cvrun's steps
        // carry no wall-clock limit, which the backfill scheduler refuses:
        // the hold-and-defer scheduler runs them.
        SetUpCluster(1, "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n"
                        "SCHEDULER_TYPE = HOLD_AND_DEFER\n");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        std::string admin = peer_test::readAll(dir + "/Corv_admin");
        const size_t open = admin.find("machine default {");
        ASSERT_NE(open, std::string::npos);
        admin.insert(open + std::string("machine default {").size(), "\n    MAX_STARTERS = 1");
        std::ofstream(dir + "/Corv_admin") << admin;
        // The machine files go to a directory every user may write, sticky
        // as /tmp is.
        execute = dir + "/execute";
        mkdir(execute.c_str(), 0755);
        chmod(execute.c_str(), 01777);
        std::istringstream in(peer_test::readAll(config()));
        std::ostringstream out;
        for (std::string line; std::getline(in, line);)
            out << (line.rfind("EXECUTE_DIRECTORY", 0) == 0 ? "EXECUTE_DIRECTORY = " + execute : line) << "\n";
        std::ofstream(config()) << out.str();
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
    }

    // cvrun's words for a local run of `command` (a shell word) in the home;
    // the machine may not have reported yet when it starts.
    std::string cvrunArgs(const std::string& command) const {
        return "-w 300 -l -k job_type=mpich initialdir=" + home + " -c " + command;
    }

    // A shell line started in the background, its output (and error) in `out`.
    pid_t startLine(const std::string& line, const std::string& out) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    int finish(pid_t pid) {
        int status = 0;
        if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "cvrun did not end" << logs();
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The machine files left in the execute directory.
    std::vector<std::string> machineFiles() const {
        std::vector<std::string> left;
        if (DIR* d = opendir(execute.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() > 12 && name.compare(name.size() - 12, 12, ".machinefile") == 0) left.push_back(name);
            }
            closedir(d);
        }
        return left;
    }

    peer_test::TestUser user;
    std::string home, execute;
};

TEST_F(InteractiveRunClusterTest, TheCommandRunsHereUnderTheStepAndCvrunEndsWithIt) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());

    // cvrun ends with the command's status.
    e2e::Output run = command(user.name, "cvrun", cvrunArgs("\"sh -c 'exit 3'\""), home);
    EXPECT_EQ(run.status, 3) << run.text << logs();
    EXPECT_EQ(machineFiles(), std::vector<std::string>{});

    // The step's variables, and a machine file that names this machine.
    run = command(user.name, "cvrun", cvrunArgs("\"sh -c 'env; echo file:; cat \\$CORV_HOSTFILE'\""), home);
    ASSERT_EQ(run.status, 0) << run.text << logs();
    const std::string me = official_hostname().data();
    const std::string text = "\n" + run.text;
    EXPECT_NE(text.find("\nCORV_STEP_ID=" + me + ".2.0\n"), std::string::npos) << run.text;
    EXPECT_NE(text.find("\nCORV_TOTAL_TASKS=1\n"), std::string::npos) << run.text;
    EXPECT_NE(text.find("\nCORV_STEP_TYPE=MPICH PARALLEL\n"), std::string::npos) << run.text;
    EXPECT_NE(text.find("\nCORV_HOSTFILE=" + execute + "/" + me + ".2.0."), std::string::npos) << run.text;
    EXPECT_NE(text.find("\nfile:\n" + me + "\n"), std::string::npos) << run.text;
    EXPECT_EQ(machineFiles(), std::vector<std::string>{});
    // A command ended by a signal ends cvrun by SIGKILL, and says so.
    run = command(user.name, "cvrun", cvrunArgs("\"sh -c 'kill -TERM \\$\\$'\""), home);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.text.find("cvrun: The program, sh -c 'kill -TERM $$', terminated with a signal 15.\n"),
              std::string::npos)
        << run.text;
    EXPECT_EQ(machineFiles(), std::vector<std::string>{});
    // The interactive jobs ended with their runs.
    ASSERT_TRUE(waitUntil([&] { return historyAll().size() == 3; })) << logs();
}

TEST_F(InteractiveRunClusterTest, ACvrunWaitingForABusyMachineStartsWhenItFrees) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    // A batch job holds the only starter until the test lets it go.
    const std::string path = home + "/hold.cmd";
    std::ofstream(path) << "#!/bin/sh\n#@ job_name = hold\n#@ initialdir = " << home
                        << "\n#@ queue\ntouch held\nwhile [ ! -e " << home << "/go ]; do sleep 0.1; done\n";
    std::system(("chown " + user.name + ": " + path).c_str());
    const int held = submittedJob(command(user.name, "cvsubmit", "hold.cmd", home));
    ASSERT_GT(held, 0);
    ASSERT_TRUE(waitUntil([&] { return access((home + "/held").c_str(), F_OK) == 0; })) << logs();

    const std::string out = dir + "/waiting.out";
    const pid_t cvrun = startLine(commandLine(user.name, "cvrun", cvrunArgs("\"echo ran\""), home), out);
    ASSERT_TRUE(waitUntil([&] { return logHas(dir + "/ScheddLog", "interactive session of job 2 open."); })) << logs();
    // The central manager has taken the waiting step while the machine is busy.
    ASSERT_TRUE(waitUntil([&] {
        return logHas(dir + "/ScheddLog", "JobEligibleCmd for step " + stepId(2) + " noted.");
    })) << logs();
    EXPECT_FALSE(logHas(dir + "/ScheddLog", "step " + stepId(2) + " of " + user.name + " starts")) << logs();
    EXPECT_EQ(peer_test::readAll(out), "");

    std::ofstream(home + "/go").close();
    EXPECT_EQ(finish(cvrun), 0) << peer_test::readAll(out);
    EXPECT_EQ(peer_test::readAll(out), "ran\n");
    EXPECT_EQ(machineFiles(), std::vector<std::string>{});
}

TEST_F(InteractiveRunClusterTest, CancellingTheJobEndsTheCommandAndCvrun) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    const std::string out = dir + "/cancelled.out", pid_file = home + "/cmd.pid";
    const pid_t cvrun = startLine(
        commandLine(user.name, "cvrun", cvrunArgs("\"sh -c 'echo \\$\\$ > " + pid_file + "; exec sleep 300'\""), home),
        out);
    ASSERT_TRUE(waitUntil([&] { return !peer_test::readAll(pid_file).empty(); })) << peer_test::readAll(out) << logs();
    const pid_t cmd = std::atoi(peer_test::readAll(pid_file).c_str());
    ASSERT_GT(cmd, 0);
    EXPECT_EQ(machineFiles().size(), 1u);
    // The central manager knows the step for an interactive one.
    const e2e::Output listing = command(user.name, "cvq", "-l " + stepId(1));
    const size_t type_at = listing.text.find("Step Type: ");
    ASSERT_NE(type_at, std::string::npos) << listing.text;
    EXPECT_NE(listing.text.substr(type_at, listing.text.find('\n', type_at) - type_at).find("(Interactive)"),
              std::string::npos)
        << listing.text;

    const e2e::Output cancel = command(user.name, "cvcancel", stepId(1));
    EXPECT_EQ(cancel.status, 0) << cancel.text;
    EXPECT_NE(finish(cvrun), 0);
    const std::string said = peer_test::readAll(out);
    EXPECT_NE(said.find("2544-257 Unexpected job step state"), std::string::npos) << said;
    EXPECT_NE(said.find("cvrun: Sending SIGKILL to child program, sh -c"), std::string::npos) << said;
    // Gone, or only waiting to be reaped by whoever took it over.
    EXPECT_TRUE(waitUntil([&] {
        const std::string stat = peer_test::readAll("/proc/" + std::to_string(cmd) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    })) << "the command "
        << cmd << " still runs";
    EXPECT_EQ(machineFiles(), std::vector<std::string>{});
}

}  // namespace
