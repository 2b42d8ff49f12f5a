// The update mode against the real master: the configurator finds root's
// process of the configured master and signals it.
#include <sched.h>

#include "master/MasterFixture.h"
#include "support/ExecPlan.h"

namespace {

class MasterUpdate : public MasterProgram {
protected:
    void SetUp() override {
        // A configurator that finds no master removes the segments: only
        // those of this test's own IPC space.
        if (geteuid() != 0 || unshare(CLONE_NEWIPC) != 0) GTEST_SKIP() << "needs root for an IPC space of its own";
        MasterProgram::SetUp();
        configurator = program.substr(0, program.rfind("/master/")) + "/configurator/Corv_configurator";
        // The master runs from a copy of this test's own, which is the
        // master the configuration names: no other test's master is it.
        mkdir((dir + "/sbin").c_str(), 0755);
        const std::string copy = dir + "/sbin/Corv_master";
        ASSERT_EQ(system(("cp " + program + " " + copy).c_str()), 0);
        program = copy;
        settings["MASTER"] = copy;
        settings["ADMIN_FILE"] = dir + "/Corv_admin";
        writeFile(dir + "/Corv_admin", "machine @local {\n}\n");
    }

    Launch update(const std::string& keyword) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        test_support::ExecPlan plan(configurator, {configurator, "-u", keyword});
        plan.setenv("CORV_CONFIG", dir + "/Corv_config");
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            plan.exec(98);
        }
        close(out[1]);
        Launch r;
        r.out = drain(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    std::string configurator;
};

TEST_F(MasterUpdate, ReconfigTellsTheMasterToReconfigureAndStopStopsIt) {
    startMaster();
    const Launch reconfig = update("reconfig");
    EXPECT_EQ(reconfig.status, 0) << reconfig.out;
    EXPECT_NE(reconfig.out.find("Sending SIGHUP(reconfig) to Corv_master(" + std::to_string(master_pid) + ")"),
              std::string::npos)
        << reconfig.out;
    EXPECT_TRUE(eventually([&] {
        return readFile(dir + "/cm.hups").size() > 0 && readFile(dir + "/startd.hups").size() > 0 &&
               readFile(dir + "/schedd.hups").size() > 0;
    })) << masterLog();
    EXPECT_TRUE(alive(master_pid));
    EXPECT_EQ(countOf(reconfig.out, "Sending"), 1) << reconfig.out;

    const Launch stop = update("stop");
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_NE(stop.out.find("Sending SIGTERM(shutdown) to Corv_master(" + std::to_string(master_pid) + ")"),
              std::string::npos)
        << stop.out;
    EXPECT_EQ(waitMaster(), 0) << masterLog();
}

// A process of the master's name that is not the configured master (here
// the real master's own program, not the copy the configuration names) is
// never signalled: the configurator finds no master and removes segments.
TEST_F(MasterUpdate, AProcessThatIsNotTheConfiguredMasterIsLeftAlone) {
    const std::string named = settings["MASTER"];
    settings["MASTER"] = dir + "/sbin/other/Corv_master";
    mkdir((dir + "/sbin/other").c_str(), 0755);
    ASSERT_EQ(system(("cp " + program + " " + settings["MASTER"]).c_str()), 0);
    program = named;
    startMaster();
    const Launch reconfig = update("reconfig");
    EXPECT_EQ(reconfig.status, 0) << reconfig.out;
    EXPECT_NE(reconfig.out.find("Deleting shared memory"), std::string::npos) << reconfig.out;
    EXPECT_EQ(readFile(dir + "/cm.hups"), "");
    EXPECT_TRUE(alive(master_pid));
}

}  // namespace
