// cvctl against the real Corv_master of this machine (with small daemon
// scripts in place of its daemons, in a private directory): it stops,
// starts and reconfigures the master, lists its versions, and an ordinary
// user's stop changes nothing.
#include "master/MasterFixture.h"

#include <pwd.h>

#include "support/OtherUser.h"
#include "support/ExecPlan.h"

namespace {

// The tests start the master through the inherited fixture and then steer it with cvctl, both
// working from the settings kept there. Effects are checked on the processes, the master's log and
// the files its daemons write, as well as on cvctl's output.
class CvctlMaster : public MasterProgram {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so without root the inherited setup is not even
        // begun.
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the master runs as root";
        MasterProgram::SetUp();
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
        settings["MUNGE_SOCKET"] = munge;
        writeFile(dir + "/Corv_admin", "machine @local {\n}\n");
        settings["ADMIN_FILE"] = dir + "/Corv_admin";
        // An ordinary user reads the configuration too.
        chmod(dir.c_str(), 0755);
        // Swaps the part from the last "/master/" on: /b/master/x becomes /b/commands/cvctl.
        // Searching from the end keeps a build directory that itself contains "/master/" intact.
        cvctl = program.substr(0, program.rfind("/master/")) + "/commands/cvctl";
    }

    // Runs cvctl as `uid` (root when 0) and waits for it.
    Launch cvctlRun(const std::vector<std::string>& args, uid_t uid = 0) {
        // Written anew for each run, so a changed setting takes effect at the next call.
        writeConfig();
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        std::vector<std::string> argv{"cvctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ExecPlan plan(cvctl, argv);
        plan.setenv("CORV_CONFIG", dir + "/Corv_config");
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            // The group is changed first, since after setuid the process may no longer do it. The
            // user's number serves as the group number too. The exit codes 99 and 97 tell which
            // step failed.
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(99);
            if (chdir(dir.c_str()) != 0) _exit(97);
            plan.exec(98);
        }
        close(out[1]);
        Launch r;
        // Returns only when every copy of the write end is closed, so a background process that
        // kept cvctl's output open would hold the test here.
        r.out = drain(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    // Takes the newest process of each kind, so after a restart it gives the second set. Each kind
    // must have started at least once, because back() on an empty vector is undefined.
    std::vector<int> daemons() { return {pids("cm").back(), pids("schedd").back(), pids("startd").back()}; }

    std::string cvctl;
};

TEST_F(CvctlMaster, StopThenStartTheMasterAndItsDaemons) {
    startMaster();
    // A failed ASSERT inside a helper leaves only that helper, so the test has to check and stop
    // itself.
    ASSERT_FALSE(HasFatalFailure());
    // Noted before the stop, because daemons() gives the new processes once cvctl has started
    // them.
    const std::vector<int> first = daemons();

    Launch r = cvctlRun({"stop"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("cvctl: Sent stop command to host "), std::string::npos) << r.out;
    EXPECT_EQ(waitMaster(), 0);
    for (int pid : first) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
    EXPECT_EQ(countOf(masterLog(), "Got SHUTDOWN command from \"root\""), 1) << masterLog();

    r = cvctlRun({"start"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("cvctl: Attempting to start Corvane on host "), std::string::npos) << r.out;
    // The master cvctl started runs in the background, adopted here.
    ASSERT_TRUE(eventually([&] { return started("cm", 2) && started("schedd", 2) && started("startd", 2); }))
        << masterLog();
    // The first master was already waited for, so the fixture's process id has to move on to the
    // new one.
    master_pid = adoptedMaster();
    ASSERT_GT(master_pid, 1);
    for (int pid : daemons()) EXPECT_TRUE(alive(pid)) << pid;
}

TEST_F(CvctlMaster, ReconfigTellsTheDaemonsAndVersionListsThem) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    Launch r = cvctlRun({"reconfig"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("cvctl: Sent reconfig command to host "), std::string::npos) << r.out;
    // cvctl may return before the signals arrive, hence the polling for a non-empty file.
    for (const char* kind : {"schedd", "startd"})
        EXPECT_TRUE(eventually([&] { return !readFile(dir + "/" + kind + ".hups").empty(); })) << kind << masterLog();

    r = cvctlRun({"version"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Corv_master"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("schedd version -v"), std::string::npos) << r.out;
}

TEST_F(CvctlMaster, AnOrdinaryUsersStopIsRefusedAndTheDaemonsKeepRunning) {
    const char* user = other_test_user();
    const passwd* pw = getpwnam(user);
    if (!pw) GTEST_SKIP() << "no user " << user;
    // Copied out at once, because getpwnam may reuse its static record on a later call.
    const uid_t uid = pw->pw_uid;
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    const Launch r = cvctlRun({"stop"}, uid);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "cvctl: 2512-025 Only the Corvane administrator is permitted to issue this command.\n");
    EXPECT_TRUE(alive(master_pid));
    for (int pid : daemons()) EXPECT_TRUE(alive(pid)) << pid;
    // Matches without a user name, so a shutdown accepted from anyone would count.
    EXPECT_EQ(countOf(masterLog(), "Got SHUTDOWN"), 0);
}

}  // namespace
