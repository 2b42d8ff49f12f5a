// The cluster from a configuration segment: Corv_configurator builds the
// machine's segment, the master's daemons and the commands take their
// configuration from it, and a class changed in the files reaches the
// cluster after the configurator runs again and the master reconfigures.
#include <gtest/gtest.h>

#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "e2e/ClusterFixture.h"
#include "support/PrivateEtc.h"

namespace {

class ConfiguratorCluster : public e2e::ClusterFixture {
protected:
    void SetUp() override {
        // A private /etc (its Corv.cfg) and IPC space, before any thread.
        char scratch_template[] = "/tmp/cvconfe2eXXXXXX";
        ASSERT_NE(mkdtemp(scratch_template), nullptr);
        scratch = scratch_template;
        const std::string why = test_support::isolate_etc_and_ipc(scratch);
        if (!why.empty()) GTEST_SKIP() << "private /etc and IPC: " << why;
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set (scripts/munge-test-env.sh)";
        setUpClusterDirectory();
        if (HasFatalFailure()) return;
        // The master runs from a copy only this test's configuration names,
        // so that the configurator signals no other test's master.
        masterCopy = dir + "/bin/Corv_master";
        ASSERT_EQ(std::system(("install -m 0755 " + program("master/Corv_master") + " " + masterCopy).c_str()), 0);
        writeClusterConfiguration(10);
        setenv("CORV_CONFIG", config().c_str(), 1);
        setenv("NLSPATH", (build + "/%N").c_str(), 1);
        std::ofstream("/etc/Corv.cfg") << "CorvConfig = " << config() << "\n";
    }

    void TearDown() override {
        e2e::ClusterFixture::TearDown();
        if (!scratch.empty()) std::system(("rm -rf " + scratch).c_str());
    }

    pid_t launchMaster() override { return start(masterCopy, {"Corv_master", "-f"}); }

    // The etc/ configuration on this test's master, with a class "batch"
    // of the priority given.
    void writeClusterConfiguration(int priority) {
        writeConfiguration("MASTER = " + masterCopy + "\nNEGOTIATOR = " + program("cm/Corv_negotiator") +
                           "\nSCHEDD = " + program("peers/schedd/Corv_schedd") + "\nSTARTD = " + startdProgram() +
                           "\nSTARTER = " + program("peers/starter/Corv_starter") + "\nMAIL = " + dir +
                           "/bin/mail\nMASTER_DGRAM_PORT = " + std::to_string(dgram_port) +
                           "\nSCHEDD_STATUS_PORT = " + std::to_string(status_port) + "\nMUNGE_SOCKET = " +
                           getenv("CORV_MUNGE_SOCKET") + "\n");
        std::string admin = peer_test::readAll(dir + "/Corv_admin");
        const std::string local = "machine @local {\n";
        const size_t at = admin.find(local);
        ASSERT_NE(at, std::string::npos) << admin;
        admin.insert(at + local.size(), "    CLASS = batch\n");
        std::ofstream(dir + "/Corv_admin") << admin << "class batch {\n    PRIORITY = " << priority << "\n}\n";
    }

    e2e::Output configurator(const std::string& args) {
        return runLine("env CORV_CONFIG=" + config() + " " + program("configurator/Corv_configurator") + " " + args +
                       " 2>&1");
    }

    // The segment under the seed-1 key of /etc/Corv.cfg: its mode and the
    // pid that last attached or detached it.
    bool segment(int& mode, pid_t& last_pid, time_t& attached) {
        const int id = shmget(ftok("/etc/Corv.cfg", 1), 0, 0);
        shmid_ds ds{};
        if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return false;
        mode = ds.shm_perm.mode & 0777;
        last_pid = ds.shm_lpid;
        attached = ds.shm_atime;
        return true;
    }

    std::string scratch;
    std::string masterCopy;
    int dgram_port = freePort(), status_port = freePort();
};

TEST_F(ConfiguratorCluster, TheClusterRunsFromTheSegmentAndTakesAChangedClassAfterReconfiguration) {
    const e2e::Output built = configurator("");
    ASSERT_EQ(built.status, 0) << built.text;
    int mode = 0;
    pid_t last = 0;
    time_t attached = 0;
    ASSERT_TRUE(segment(mode, last, attached));
    EXPECT_EQ(mode, 0744);
    const pid_t writer = last;  // the configurator, the last to detach

    startMaster();
    // The daemons attached the segment to take their configuration.
    ASSERT_TRUE(segment(mode, last, attached));
    EXPECT_GT(attached, 0);
    const std::vector<pid_t> daemons = daemonPids();
    const std::vector<pid_t> readers{master, daemons.at(0), daemons.at(1), daemons.at(2)};
    EXPECT_NE(last, writer);
    EXPECT_NE(std::find(readers.begin(), readers.end(), last), readers.end()) << last;

    // cvq reads it too (it is the last to attach).
    const e2e::Output queue = command("", "cvq", "");
    EXPECT_EQ(queue.status, 0) << queue.text;
    ASSERT_TRUE(segment(mode, last, attached));
    EXPECT_EQ(std::find(readers.begin(), readers.end(), last), readers.end()) << last;

    ASSERT_TRUE(waitUntil([&] { return command("", "cvclass", "-l batch").text.find("Priority: 10") != std::string::npos; }))
        << command("", "cvclass", "-l batch").text;

    // The class changes in the files; the segment follows, then the cluster.
    writeClusterConfiguration(20);
    const e2e::Output rebuilt = configurator("");
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.text;
    const e2e::Output reconfig = configurator("-u reconfig");
    ASSERT_EQ(reconfig.status, 0) << reconfig.text;
    EXPECT_NE(reconfig.text.find("Sending SIGHUP(reconfig) to Corv_master(" + std::to_string(master) + ")"),
              std::string::npos)
        << reconfig.text;
    EXPECT_TRUE(waitUntil([&] { return command("", "cvclass", "-l batch").text.find("Priority: 20") != std::string::npos; }))
        << command("", "cvclass", "-l batch").text << logs();
}

}  // namespace
