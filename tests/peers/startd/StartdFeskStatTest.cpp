// The startd's answer to a resource-use request (QueryFeskStatCmd) as cvq
// -w sends it: what a running step's processes use, read from /proc; the
// answer codes for a step that does not run here and for a cluster that
// does not enforce consumable resources.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CvQueryFeskStat.h"
#include "job/FeskStat.h"
#include "peers/DaemonFixture.h"
#include "peers/StartdOrder.h"
#include "support/Bounds.h"

namespace {

// Measures a step through a real startd, using the query class as a client. Each test first picks
// the configuration with startStartd(), then calls ask(), which returns the query's error and
// copies the figures out only when an object came back. One test follows a step from unknown
// through running to ended; the other leaves enforcement off.
std::string own_user() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// The figures of one answer.
struct Figures {
    // The zeros matter: a query that brings no object leaves them as they are, so a caller can
    // compare the figures without a separate check.
    long cpu_total = 0, cpu_snapshot = 0, real = 0, real_high = 0, virtual_now = 0, virtual_high = 0;
};

class StartdFeskStatTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        if (pid > 0) stop(pid);
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }
    void startStartd(const std::string& config_lines) {
        // The extra lines are appended as they stand, so each needs its own newline; an empty
        // string leaves just the interval.
        useConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n" + config_lines);
        pid = start(program("peers/startd/Corv_startd"), {"Corv_startd", "-f", "-c", dir});
        ASSERT_TRUE(waitForLog(pid, "StartdLog", "listeners open.")) << log("StartdLog");
    }
    // The figures of `step` (into `into`) and the query's error.
    int ask(const std::string& step, Figures& into) {
        CvQueryFeskStat query;
        // The list of ids ends with a null pointer, and the query takes plain char pointers, hence
        // the cast.
        char* ids[] = {const_cast<char*>(step.c_str()), nullptr};
        query.setRequest(QUERY_STEPID, ids, ALL_DATA, CMD_FROM_USER);
        int count = 0, error = 0;
        if (FeskStat* s = query.getObjs(CV_STARTD, official_hostname().data(), &count, &error)) {
            into = Figures{s->cpu_total,
                           s->cpu_snapshot,
                           s->real_memory_snapshot,
                           s->real_memory_high_water,
                           s->virtual_memory_snapshot,
                           s->virtual_memory_high_water};
            EXPECT_EQ(count, 1);
        }
        return error;
    }
    pid_t pid = -1;
};

TEST_F(StartdFeskStatTest, ARunningStepsProcessesAreMeasured) {
    startStartd("FESK = true\n");
    Figures stat;
    EXPECT_EQ(ask("h.1.0", stat), FESK_STEP_NOT_RUNNING) << "no such step yet";
    std::ofstream(dir + "/spin.sh") << "while :; do :; done\n";
    // The script loops inside the shell without ever sleeping, so its CPU time keeps growing until
    // the step is killed.
    StarterOrder o = peer_test::step_order("h.1.0", "#@ executable = /bin/sh\n#@ arguments = " + dir + "/spin.sh\n",
                                           own_user(), dir);
    ASSERT_EQ(peer_test::start_step(dir, o), 1);
    ASSERT_TRUE(waitForLog(pid, "StartdLog", "step h.1.0: started")) << log("StartdLog");
    // The spinning shell uses a CPU second within the bound.
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaledBound(std::chrono::seconds(30));
    int error = 0;
    // Any error ends the wait at once, and the assertion below reports it. The figure is a whole
    // number, so it can stay 0 over many rounds before it reaches 1.
    while ((error = ask("h.1.0", stat)) == 0 && stat.cpu_total < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(error, 0) << log("StartdLog");
    EXPECT_GE(stat.cpu_total, 1);
    EXPECT_GE(stat.cpu_total, stat.cpu_snapshot);
    EXPECT_GT(stat.real, 0);
    // These bounds hold whatever the machine's load: a high-water mark is at least the current
    // value, and resident memory is part of virtual memory.
    EXPECT_GE(stat.real_high, stat.real);
    EXPECT_GE(stat.virtual_now, stat.real);
    EXPECT_GE(stat.virtual_high, stat.virtual_now);

    string id("h.1.0");
    EXPECT_EQ(peer_test::startd_order(dir, KillJobCmd, [&](CvStream& s) { return s.route(id) != 0; }), 1);
    // Signal 15 is SIGTERM. The end must be logged before the next query, which could otherwise
    // still find the step running.
    ASSERT_TRUE(waitForLog(pid, "StartdLog", "step h.1.0: signalled 15")) << log("StartdLog");
    EXPECT_EQ(ask("h.1.0", stat), FESK_STEP_NOT_RUNNING) << "an ended step";
}

TEST_F(StartdFeskStatTest, WithoutEnforcementNothingIsMeasured) {
    startStartd("");
    Figures stat;
    // No step was started here either, yet the answer differs from the FESK_STEP_NOT_RUNNING of
    // the other test: missing enforcement is reported ahead of a missing step.
    EXPECT_EQ(ask("h.1.0", stat), FESK_NOT_ENFORCED);
}

}  // namespace
