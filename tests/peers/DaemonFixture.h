#ifndef CV_TESTS_PEERS_DAEMONFIXTURE_H
#define CV_TESTS_PEERS_DAEMONFIXTURE_H

// Runs our daemons from the build tree as children, each test with its own
// configuration: the etc/ default with every directory moved into a private
// temporary one and every port a free one.

#include <gtest/gtest.h>

#include <limits.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "config/ClusterSecurity.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvError.h"
#include "job/Job.h"
#include "job/JobManagement.h"
#include "job/SubmitCall.h"
#include "support/Bounds.h"
#include "support/ChildState.h"
#include "support/ExecPlan.h"
#include "support/Sockets.h"

namespace peer_test {


inline std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A test user of our own, made when the test runs as root.
// Submits the job command file at `path` to the local schedd; answers the
// new job's number, or -1 (the test fails with the submission's error).
inline int submit_job_file(const std::string& path) {
    JobManagement* jm = nullptr;
    Job* job = nullptr;
    CvError* err = nullptr;
    EXPECT_EQ(cv_submit_xtnd(path.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1), 0)
        << (err ? err->text().data() : "");
    const int number = job ? job->number() : -1;
    if (job) job->rel_ref(__PRETTY_FUNCTION__);
    delete jm;
    delete err;
    return number;
}

class TestUser {
public:
    TestUser() {
        if (geteuid() != 0) return;
        name = "corvt" + std::to_string(getpid() % 100000);
        if (!addUser()) return;
        if (passwd* pw = getpwnam(name.c_str())) uid = pw->pw_uid, gid = pw->pw_gid, made = true;
    }
    ~TestUser() {
        if (made) std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
    }
    bool made = false;
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;

private:
    // Tests running at once add and remove users beside each other: useradd
    // answers 10 while another holds the password file's lock, and 9 for a
    // name a killed earlier run of the same pid left behind.
    bool addUser() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int status = std::system(("useradd -M -s /bin/sh " + name + " >/dev/null 2>&1").c_str());
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (code == 0) return true;
            if (code == 9) (void)!std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
            else if (code != 10) return false;
            usleep(50000);
        }
        return false;
    }
};

class DaemonFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/peerprogXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        char self[PATH_MAX] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string exe = self;
        build = exe.substr(0, exe.rfind("/tests/"));
        // A compiler cache may name the source relative to the build
        // directory, where the compiler ran; the test runs elsewhere.
        const std::string source = __FILE__;
        etc = source.substr(0, source.rfind("/tests/peers/")) + "/etc";
        if (etc[0] != '/') etc = build + "/" + etc;
    }
    void TearDown() override {
        for (pid_t pid : running) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::system(("rm -rf " + dir).c_str());
    }

    std::string program(const std::string& relative) const { return build + "/" + relative; }

    // The etc/ configuration with its directories in `dir`, its ports free
    // ones, and `extra`, whose keywords replace those of etc/.
    void writeConfiguration(const std::string& extra = "") {
        std::ifstream in(etc + "/Corv_config");
        std::ostringstream text;
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("_DIRECTORY") != std::string::npos || line.find("_PORT") != std::string::npos) continue;
            const std::string keyword = line.substr(0, line.find_first_of(" ="));
            if (!keyword.empty() && keyword[0] != '#' && extra.find(keyword + " =") != std::string::npos) continue;
            text << line << "\n";
        }
        for (const char* key : {"LOG_DIRECTORY", "SPOOL_DIRECTORY", "EXECUTE_DIRECTORY", "COMM_DIRECTORY"})
            if (extra.find(std::string(key) + " =") == std::string::npos) text << key << " = " << dir << "\n";
        text << "CM_STREAM_PORT = " << cm_port << "\nCM_COLLECTOR_STREAM_PORT = " << collector_port
             << "\nMASTER_STREAM_PORT = " << master_port << "\nSCHEDD_STREAM_PORT = " << schedd_port
             << "\nSTARTD_STREAM_PORT = " << startd_port << "\n"
             << extra;
        std::ofstream(config()) << text.str();
        std::ifstream admin(etc + "/Corv_admin");
        std::ofstream(dir + "/Corv_admin") << admin.rdbuf();
    }
    std::string config() const { return dir + "/Corv_config"; }
    // The configuration read into this process, as a submitting program
    // reads it before anything of it runs: a test that also serves peers
    // here (a peer kit) reads it before the kit listens, so the first
    // submission does not install the machines under the kit's threads.
    void readConfigurationHere() {
        ConfigErrors errors;
        ASSERT_TRUE(CvConfig::read_config(config().c_str(), errors) && CvConfig::this_cluster) << errors.text().data();
        load_security_settings(*CvConfig::this_cluster);
    }

    // The configuration written with `extra`, named by CORV_CONFIG for the
    // calls of this process that read it themselves, and read here.
    void useConfiguration(const std::string& extra = "") {
        writeConfiguration(extra);
        setenv("CORV_CONFIG", config().c_str(), 1);
        CvConfig::clear_configuration();
        readConfigurationHere();
    }

    pid_t start(const std::string& path, const std::vector<std::string>& args) {
        test_support::ExecPlan plan(path, args);
        plan.setenv("CORV_CONFIG", config());
        const pid_t pid = fork();
        if (pid == 0) plan.exec();
        if (pid > 0) running.push_back(pid);
        return pid;
    }

    std::string log(const char* name) const { return readAll(dir + "/" + name); }

    // Waits until `fragment` is in the log `name` at or after `from`, or
    // the child ends; a quiet machine sees any awaited line within `quiet`.
    // When the line does not come, says how the child ended or where it
    // waits.
    bool waitForLog(pid_t pid, const char* name, const std::string& fragment, size_t from = 0,
                    std::chrono::seconds quiet = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaledBound(quiet);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = log(name);
            if (text.size() >= from && text.find(fragment, from) != std::string::npos) return true;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                forget(pid);
                // Its last line may have come just before its end.
                const std::string last = log(name);
                if (last.size() >= from && last.find(fragment, from) != std::string::npos) return true;
                ADD_FAILURE() << "child " << pid << " " << test_support::child_end(status) << " before \""
                              << fragment << "\" was in " << name;
                return false;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "no \"" << fragment << "\" in " << name << "; " << test_support::child_threads(pid);
        return false;
    }

    int stop(pid_t pid, int sig = SIGTERM) {
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        forget(pid);
        return status;
    }
    void forget(pid_t pid) { running.erase(std::remove(running.begin(), running.end(), pid), running.end()); }

    std::string dir, etc, build;
    std::vector<pid_t> running;
    int cm_port = freePort(), collector_port = freePort(), master_port = freePort(), schedd_port = freePort(),
        startd_port = freePort();
};

}  // namespace peer_test

#endif
