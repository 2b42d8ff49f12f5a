#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs Corv_negotiator from the build tree as a child with its own
// configuration: the etc/ default with every directory moved into a private
// temporary one.
class NegotiatorProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cmprogXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const std::string source = __FILE__;
        etc = source.substr(0, source.rfind("/tests/cm/")) + "/etc";
        char self[PATH_MAX] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string exe = self;
        program = exe.substr(0, exe.rfind("/tests/")) + "/cm/Corv_negotiator";
        ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // The etc/ configuration with its directories in `dir`, and `extra`.
    void writeConfiguration(const std::string& extra) {
        std::ifstream in(etc + "/Corv_config");
        std::ostringstream text;
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("_DIRECTORY") != std::string::npos) continue;
            text << line << "\n";
        }
        for (const char* key : {"LOG_DIRECTORY", "SPOOL_DIRECTORY", "EXECUTE_DIRECTORY", "COMM_DIRECTORY"})
            text << key << " = " << dir << "\n";
        text << "DEBUGFLAGS = D_CM\n" << extra;
        std::ofstream(dir + "/Corv_config") << text.str();
        std::ifstream admin(etc + "/Corv_admin");
        std::ofstream(dir + "/Corv_admin") << admin.rdbuf();
    }

    pid_t start() {
        const std::string config = dir + "/Corv_config";
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("CORV_CONFIG", config.c_str(), 1);
            execl(program.c_str(), "Corv_negotiator", static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    std::string log() {
        std::ifstream in(dir + "/NegotiatorLog");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits for the banner's second line, or for the child to end; answers
    // true when the banner is there and the child still runs.
    bool waitForBanner(pid_t pid) {
        for (int i = 0; i < 1000; ++i) {
            if (log().find("CORV_NEGOTIATOR STARTING UP") != std::string::npos) return true;
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return false;
            usleep(10000);
        }
        return false;
    }

    int stop(pid_t pid) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    std::string dir, etc, program;
};

TEST_F(NegotiatorProgramTest, DefaultConfigurationLogsBannerAndParameters) {
    writeConfiguration("");
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForBanner(pid)) << log();
    const int status = stop(pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = log();
    for (const char* line : {"*************************************************\n",
                             "***       CORV_NEGOTIATOR STARTING UP        ***\n", "Min_CM_cycle_delay = 5\n",
                             "Max_CM_cycle_delay = 60\n",
                             "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n",
                             "CM Rescan Queue Interval = 15\n", "Negotiator Parallel Hold Interval = 300\n",
                             "CM Remove Completed Interval = 0\n", "CM Reject Defer Interval = 60\n",
                             "CM Loadavg Increment = 0.500000\n", "Machine Update Interval = 300\n",
                             "CM Recalculate sysprio Interval = 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // etc/ gives both priority expressions.
    EXPECT_EQ(text.find("expression not specified"), std::string::npos);
    EXPECT_LT(text.find("Min_CM_cycle_delay"), text.find("CORV_NEGOTIATOR STARTING UP"));
}

TEST_F(NegotiatorProgramTest, ConfigurationThatJoinsClustersIsRefused) {
    writeConfiguration("");
    std::ofstream(dir + "/Corv_admin", std::ios::app) << "cluster alpha {\n    LOCAL = true\n}\n";
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(log().find("does not serve a multicluster"), std::string::npos) << log();
    EXPECT_EQ(log().find("CORV_NEGOTIATOR STARTING UP"), std::string::npos);
}

}  // namespace
