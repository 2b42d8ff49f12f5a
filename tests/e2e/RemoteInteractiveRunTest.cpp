// cvrun's remote run on two real machines (TwoHostClusterFixture): the
// interactive step gets the second machine, cvrun on the first has that
// machine's startd start an sshd for the step (cvspawn.sshd) and runs the
// system's ssh client to it, where cvrunproxy runs the command inside the
// step. The test user gets a key pair of its own, its authorized_keys entry
// and a known_hosts file in its private home; nothing of the system's ssh
// configuration changes. Needs openssh-client and openssh-server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "e2e/TwoHostClusterFixture.h"

namespace {

using e2e::kFirst;
using e2e::kSecond;
using test_support::NamespaceHosts;

class RemoteInteractiveRunTest : public e2e::TwoHostClusterFixture {
protected:
    void SetUp() override {
        for (const char* program : {"/usr/bin/ssh", "/usr/sbin/sshd", "/usr/bin/ssh-keygen"})
            if (access(program, X_OK) != 0)
                GTEST_SKIP() << program << " is missing: the remote run needs the openssh-client and openssh-server "
                             << "packages (.ci/run installs them)";
        TwoHostClusterFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // cvrun's steps carry no wall-clock limit, which the backfill
        // scheduler refuses: the hold-and-defer scheduler runs them.
        writeChangedConfiguration(config(), {{"SCHEDULER_TYPE", "HOLD_AND_DEFER"}});
        // The test user's own home and a login shell that finds the build's
        // commands (cvrunproxy) on the search path of an ssh session.
        const std::string bin = dir + "/bin";
        writeScript(bin + "/loginsh", "PATH=" + bin + ":/usr/bin:/bin; export PATH\nexec /bin/sh \"$@\"\n");
        ASSERT_EQ(std::system(("usermod -d " + home + " -s " + bin + "/loginsh " + user.name).c_str()), 0);
        for (const char* name : {"cvrun", "cvspawn", "cvrunproxy"}) commandPath(name);
        ASSERT_EQ(std::system(("ln -sf cvspawn " + bin + "/cvspawn.sshd").c_str()), 0);
        // A key pair, its authorized_keys entry, and a client configuration
        // that asks nothing: the hosts' addresses, the key, a known_hosts file
        // of its own that takes each sshd's fresh host key.
        const std::string ssh = home + "/.ssh";
        ASSERT_EQ(std::system(("runuser -u " + user.name + " -- sh -c 'mkdir -m 700 " + ssh +
                               " && ssh-keygen -q -t ed25519 -N \"\" -f " + ssh + "/id_ed25519 </dev/null && cp " +
                               ssh + "/id_ed25519.pub " + ssh + "/authorized_keys'")
                                  .c_str()),
                  0);
        std::ofstream(ssh + "/config") << "Host " << kFirst << "\n    HostName " << NamespaceHosts::address(1)
                                       << "\nHost " << kSecond << "\n    HostName " << NamespaceHosts::address(2)
                                       << "\nHost *\n    IdentityFile " << ssh << "/id_ed25519\n    UserKnownHostsFile "
                                       << ssh << "/known_hosts\n    StrictHostKeyChecking accept-new\n"
                                       << "    BatchMode yes\n    LogLevel ERROR\n";
        ASSERT_EQ(std::system(("chown -R " + user.name + ": " + ssh + " && chmod 600 " + ssh + "/config").c_str()), 0);
    }

    // cvrun as the test user on the first machine, in its home.
    e2e::Output cvrunOn(const std::string& args) {
        const std::string bin = dir + "/bin";
        return lineOn(kFirst, "cd " + home + " && runuser -u " + user.name + " -- env PATH=" + bin +
                                  ":/usr/bin:/bin CORV_CONFIG=" + config() + " NLSPATH=" + bin + "/%N " + bin +
                                  "/cvrun " + args + " 2>&1");
    }
};

TEST_F(RemoteInteractiveRunTest, TheCommandRunsOnTheStepsMachineThroughSshAndCvrunEndsWithItsStatus) {
    startMaster();
    ASSERT_FALSE(HasFatalFailure());
    startSecondStartd();
    ASSERT_FALSE(HasFatalFailure());
    std::ofstream(home + "/remote.cmd") << "#@ job_name = remote\n#@ initialdir = " << home
                                        << "\n#@ requirements = (Machine == \"" << kSecond << "\")\n#@ queue\n";
    std::system(("chown " + user.name + ": " + home + "/remote.cmd").c_str());

    const std::string step = std::string(kFirst) + ".1.0";
    const e2e::Output run = cvrunOn("-f remote.cmd -c \"sh -c 'hostname; echo step \\$CORV_STEP_ID; exit 5'\"");
    EXPECT_EQ(run.status, 5) << run.text << allLogs();
    EXPECT_EQ(run.text, std::string(kSecond) + "\nstep " + step + "\n") << allLogs();
    EXPECT_TRUE(logHas(dir + "/second/StartdLog", "step " + step + ": an sshd for " + user.name))
        << peer_test::readAll(dir + "/second/StartdLog");
    // The job ended with the run, and its sshd with the step.
    EXPECT_TRUE(waitUntil([&] { return history(1).rows == 1; })) << allLogs();
}

}  // namespace
