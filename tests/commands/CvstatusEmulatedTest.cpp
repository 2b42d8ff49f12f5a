#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "config/ConfigKeywords.h"
#include "support/Bounds.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "peers/DaemonFixture.h"
#include "support/ExecPlan.h"

// cvstatus against the central manager with 1,000 machines emulated by one
// startd (written by the bench harness) and our schedd on this machine.

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

class CvstatusEmulatedTest : public peer_test::DaemonFixture {
protected:
    static constexpr int kMachines = 1000;

    void SetUp() override {
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set: emulated machines speak TCP";
        DaemonFixture::SetUp();
        chmod(dir.c_str(), 0755);
        writeConfiguration("MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n"
                           "MUNGE_SOCKET = " + std::string(munge) + "\n");
        const std::string harness = etc + "/../bench/emulated-machines.sh";
        ASSERT_EQ(std::system((harness + " " + std::to_string(kMachines) + " " + dir + " >/dev/null").c_str()), 0);
        host = official_hostname().data();
    }
    void TearDown() override {
        if (!dir.empty()) DaemonFixture::TearDown();
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
    }

    // The built cvstatus with `args`: its standard output and exit status.
    Outcome cvstatus(const std::vector<std::string>& args) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        std::vector<std::string> argv{"cvstatus"};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::ExecPlan plan(program("commands/cvstatus"), argv);
        plan.setenv("CORV_CONFIG", config());
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            if (chdir(dir.c_str()) != 0) _exit(126);
            plan.exec();
        }
        close(out[1]);
        Outcome r;
        char buffer[65536];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) r.out.append(buffer, n);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    std::string host;
};

// The host and the counts that vary masked.
std::string masked(std::string text, const std::string& host) {
    for (size_t at; (at = text.find(host)) != std::string::npos;) text.replace(at, host.size(), "HOST");
    return std::regex_replace(text, std::regex("[ \\d]{9}\\d (job steps|running tasks)"), "<count R10> $1");
}

TEST_F(CvstatusEmulatedTest, TheClusterListingCountsEveryEmulatedMachine) {
    const pid_t cm = start(program("cm/Corv_negotiator"), {"Corv_negotiator"});
    ASSERT_TRUE(waitForLog(cm, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP")) << log("NegotiatorLog");
    const pid_t sd = start(program("peers/schedd/Corv_schedd"), {"Corv_schedd", "-f", "-c", dir});
    ASSERT_TRUE(waitForLog(sd, "ScheddLog", "listeners open.")) << log("ScheddLog");
    const pid_t st = start(program("peers/startd/Corv_startd"), {"Corv_startd", "-f", "-e", std::to_string(kMachines), "-c", dir});
    ASSERT_TRUE(waitForLog(st, "StartdLog", "Corv_startd: emulates 1000 machines, emu0001 to emu1000.")) << log("StartdLog");

    // Until our schedd and every emulated machine have reported (a deadline,
    // not a pause).
    Outcome summary;
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < deadline) {
        summary = cvstatus({});
        if (summary.out.find("Schedd         1/1001") != std::string::npos &&
            summary.out.find("Startd      1000/1001") != std::string::npos)
            break;
        usleep(50000);
    }
    // The emulated machines run no schedd of their own, and this machine
    // runs no startd.
    EXPECT_EQ(summary.status, 0);
    EXPECT_EQ(masked(summary.out, host),
              "Active      1001/1001\n"
              "Schedd         1/1001      <count R10> job steps\n"
              "Startd      1000/1001      <count R10> running tasks\n\n\n"
              "The Central Manager is defined on HOST\n\n"
              "Absent:         0\n"
              "Startd:       Down    Drained   Draining      Flush    Suspend\n"
              "                 1          0          0          0          0\n"
              "Schedd:       Down    Drained   Draining\n"
              "              1000          0          0\n\n")
        << summary.out;

    // The long listing: every unavailable machine in name order. On a
    // loaded machine our schedd's record can come late and show it down
    // for a moment, so the listing is asked again until it shows it up.
    std::string expected = "Name                      schedd   startd\n";
    char row[64];
    for (int i = 1; i <= kMachines; ++i) {
        snprintf(row, sizeof row, "emu%04d                   Down     Idle     \n", i);
        expected += row;
    }
    std::string own = host.substr(0, 25);
    own.resize(25, ' ');
    expected += (host.size() > 25 ? host : own) + " Avail    Down     \n\n\n";
    expected += "The Central Manager is defined on " + host + "\n\n";
    Outcome unavailable = cvstatus({"-l"});
    const auto listed = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(30));
    while (unavailable.out != expected && std::chrono::steady_clock::now() < listed) {
        usleep(200000);
        unavailable = cvstatus({"-l"});
    }
    EXPECT_EQ(unavailable.status, 0);
    EXPECT_EQ(unavailable.out, expected);

    // The machine listing of the machine query agrees: a header and one row
    // for each machine.
    const Outcome machines = cvstatus({"-L", "machine"});
    EXPECT_EQ(machines.status, 0);
    const std::regex emulated("emu\\d{4} {19}Down +\\d+ +\\d+ Idle +\\d+ \\S+ +\\d+ \\S+ +\\S+ *");
    int rows = 0;
    size_t from = machines.out.find('\n') + 1;
    const size_t listing_end = machines.out.find("\n\n");
    for (size_t end; (end = machines.out.find('\n', from)) != std::string::npos && end <= listing_end;
         from = end + 1, ++rows) {
        const std::string row = machines.out.substr(from, end - from);
        if (row.compare(0, 3, "emu") == 0) {
            EXPECT_TRUE(std::regex_match(row, emulated)) << row;
        }
    }
    EXPECT_EQ(rows, kMachines + 1) << machines.out.substr(0, 2000);
    // Its summary counts them all, the total line among them.
    EXPECT_NE(machines.out.find("\nTotal Machines           1001 machines"), std::string::npos)
        << machines.out.substr(listing_end == std::string::npos ? 0 : listing_end);
}

}  // namespace
