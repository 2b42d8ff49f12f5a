// Two real machines: two hosts in UTS and network namespaces of their own
// (cvhost1 and cvhost2 on a bridge), one cluster configuration with a
// hosts file naming both. cvhost1 runs the master with the central manager,
// the schedd and a startd; cvhost2 runs a startd of its own. Needs root,
// the ip tool and a MUNGE service (the hosts speak TCP).
#ifndef CORV_TESTS_E2E_TWOHOSTCLUSTERFIXTURE_H
#define CORV_TESTS_E2E_TWOHOSTCLUSTERFIXTURE_H

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"
#include "support/NetNamespaces.h"

namespace e2e {

using test_support::NamespaceHosts;

inline constexpr const char* kFirst = "cvhost1";
inline constexpr const char* kSecond = "cvhost2";

class TwoHostClusterFixture : public ClusterFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the hosts are namespaces and steps run as their owners";
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set (scripts/munge-test-env.sh)";
        if (const std::string why = NamespaceHosts::isolate(); !why.empty())
            GTEST_SKIP() << "the hosts' namespaces cannot be made: " << why;
        ASSERT_TRUE(user.made) << "useradd failed";
        // cvspawn to the other machine sends the owner's credential.
        if (runLine("runuser -u " + user.name + " -- test -w " + munge).status != 0)
            GTEST_SKIP() << "the MUNGE socket " << munge << " is out of other users' reach (its directory's mode)";
        setUpClusterDirectory();
        if (HasFatalFailure()) return;
        std::ofstream(dir + "/hosts") << NamespaceHosts::address(1) << " " << kFirst << "\n"
                                      << NamespaceHosts::address(2) << " " << kSecond << "\n";
        std::ostringstream text;
        text << "CENTRAL_MANAGER_LIST = " << kFirst << "\nHOSTS_FILE = " << dir << "/hosts"
             << "\nMASTER = " << program("master/Corv_master") << "\nNEGOTIATOR = " << program("cm/Corv_negotiator")
             << "\nSCHEDD = " << program("peers/schedd/Corv_schedd")
             << "\nSTARTD = " << program("peers/startd/Corv_startd")
             << "\nSTARTER = " << program("peers/starter/Corv_starter") << "\nMAIL = " << dir << "/bin/mail"
             << "\nMASTER_DGRAM_PORT = " << freePort() << "\nSCHEDD_STATUS_PORT = " << freePort()
             << "\nMUNGE_SOCKET = " << munge
             << "\nMACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n";
        writeConfiguration(text.str());
        // Both machines of the cluster by name; the second runs no schedd.
        std::string admin = peer_test::readAll(dir + "/Corv_admin");
        const std::string local = "machine @local {\n}\n";
        const size_t at = admin.find(local);
        ASSERT_NE(at, std::string::npos) << admin;
        admin.replace(
            at, local.size(),
            std::string("machine ") + kFirst + " {\n}\nmachine " + kSecond + " {\n    SCHEDD_RUNS_HERE = false\n}\n");
        std::ofstream(dir + "/Corv_admin") << admin;
        // The second machine's directories are its own; the rest is the
        // cluster's configuration as it stands.
        const std::string second = dir + "/second";
        mkdir(second.c_str(), 0755);
        writeChangedConfiguration(second + "/Corv_config", {{"LOG_DIRECTORY", second},
                                                            {"SPOOL_DIRECTORY", second},
                                                            {"EXECUTE_DIRECTORY", second},
                                                            {"COMM_DIRECTORY", second}});
        ASSERT_EQ(hosts_->addHost(kFirst, 1), "");
        ASSERT_EQ(hosts_->addHost(kSecond, 2), "");
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
    }

    void TearDown() override {
        if (second_startd > 0) {
            kill(second_startd, SIGTERM);
            waitUntil([&] { return waitpid(second_startd, nullptr, WNOHANG) == second_startd; }, 30);
        }
        ClusterFixture::TearDown();
        hosts_.reset();
    }

    // The environment of a daemon started in a host, with `config`.
    std::vector<std::string> daemonEnvironment(const std::string& config_path) const {
        std::vector<std::string> env{"CORV_CONFIG=" + config_path, "NLSPATH=" + build + "/%N",
                                     "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        // A sanitizer build's daemons report where the run asks them to.
        for (const char* options : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(options)) env.push_back(std::string(options) + "=" + value);
        return env;
    }

    pid_t launchMaster() override {
        return hosts_->spawn(kFirst, {program("master/Corv_master"), "-f"}, daemonEnvironment(config()));
    }

    void startSecondStartd() {
        const std::string second = dir + "/second";
        second_startd = hosts_->spawn(kSecond, {program("peers/startd/Corv_startd"), "-f", "-c", second},
                                      daemonEnvironment(second + "/Corv_config"));
        ASSERT_GT(second_startd, 0);
        ASSERT_TRUE(waitUntil([&] { return logHas(second + "/StartdLog", "listeners open."); }, 30))
            << peer_test::readAll(second + "/StartdLog");
    }

    // Runs a command of the build as `who` on the host `name`.
    Output commandOn(const std::string& name, const std::string& who, const std::string& command_name,
                     const std::string& args, const std::string& cwd) {
        return lineOn(name, commandLine(who, command_name, args, cwd));
    }

    // Runs the shell line `line` on the host `name`: its output and status.
    Output lineOn(const std::string& name, const std::string& line) {
        int out[2];
        Output result;
        if (pipe(out) != 0) return result;
        const NamespaceHosts::Entry host = hosts_->entryOf(name);
        const pid_t pid = fork();
        if (pid == 0) {
            if (!NamespaceHosts::enter(host)) _exit(126);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char buffer[4096];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
            result.text.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
        return result;
    }

    std::string allLogs() {
        const std::string second = peer_test::readAll(dir + "/second/StartdLog");
        return logs() + "---- second StartdLog (end)\n" +
               second.substr(second.size() > 6000 ? second.size() - 6000 : 0);
    }

    std::unique_ptr<NamespaceHosts> hosts_ = std::make_unique<NamespaceHosts>();
    peer_test::TestUser user;
    std::string home;
    pid_t second_startd = -1;
};

}  // namespace e2e

#endif
