// cvq -w as a user meets it, against peer kits standing in for the central
// manager and the startds of three machines (127.0.0.2 to 127.0.0.4, over
// TCP): a running step over the three machines, a step not running, a
// machine or a cluster that does not enforce consumable resources, and a
// startd that does not answer.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "config/Machine.h"
#include "job/FeskStat.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "job/Node.h"
#include "job/QueryParms.h"
#include "CommandRun.h"
#include "PeerKit.h"
#include "QueryRequest.h"
#include "peers/DaemonFixture.h"

namespace {

using command_test::CommandOutcome;
using V = std::vector<std::string>;

const char* const kMachines[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

std::string expected_file(const std::string& name) {
    const std::string source = __FILE__;
    std::ifstream in(source.substr(0, source.rfind('/')) + "/cvq/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Job node1.1: step 0 runs on the three machines, step 1 waits.
PeerElement job_running_on_three() {
    Vector<string> errors;
    Job* j = cv_parse_string("#@ job_type = parallel\n#@ node = 3\n#@ queue\n#@ queue\n", errors);
    j->number(1);
    j->id(string("node1.1"));
    j->scheddHost(string("node1"));
    j->credential().uname(string("joe"));
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link))
        s->id(string(("node1.1." + std::to_string(s->number())).c_str()));
    JobStep* running = j->getFirstJobStep(link);
    running->state(Step::STATE_RUNNING);
    for (const char* m : kMachines) running->nodes().list.first()->addMachine(string(m));
    return peer_element(j);
}

// A FeskStat whose figures start at `base`.
PeerElement figures(int base) {
    auto* s = new FeskStat;
    s->cpu_snapshot = base, s->cpu_total = base + 1L;
    s->real_memory_snapshot = base + 2, s->real_memory_high_water = base + 3L;
    s->virtual_memory_snapshot = base + 4L, s->virtual_memory_high_water = 5000000000L + base;
    s->large_page_memory_snapshot = base + 6;
    return peer_element(s);
}

class CvqFeskProgramTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
        munge_line = std::string("MUNGE_SOCKET = ") + munge + "\n";
        writeConfiguration(munge_line + "FESK = true\n");
        cm = std::make_unique<PeerKit>(CV_XactCM, 20000);
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        cm->onCode(QueryJobsCmd, PeerReply::withRecords({{job_running_on_three(), peer_int(0)}}));
        for (int i = 0; i < 3; ++i) {
            startds.push_back(std::make_unique<PeerKit>(CV_XactStartd, 20000));
            startds[i]->settings().receiver.host = kMachines[i];
            ASSERT_EQ(startds[i]->listenTcp(startd_port, kMachines[i]), startd_port) << kMachines[i];
            startds[i]->onCode(QueryFeskStatCmd, PeerReply::withRecords({{figures(10 * (i + 1)), peer_int(0)}}));
        }
    }
    void TearDown() override {
        cm.reset();
        startds.clear();
        Machine::clear_machine_table();
        DaemonFixture::TearDown();
    }
    CommandOutcome cvq(const V& args) {
        return command_test::runCommand(program("commands/cvq"), "cvq", args, config(), dir);
    }
    // The step the last request to startd `i` named; "" when none came.
    std::string askedFor(int i) {
        QueryParms parms(CMD_FROM_USER);
        if (!command_test::last_query_parms(*startds[i], QueryFeskStatCmd, parms) || parms.step_list.size() != 1)
            return "";
        return parms.step_list[0].data();
    }

    std::string munge_line;
    std::unique_ptr<PeerKit> cm;
    std::vector<std::unique_ptr<PeerKit>> startds;
};

// The blocks follow the machine list of the step as the answer carries it.
TEST_F(CvqFeskProgramTest, ARunningStepShowsOneBannerAndABlockPerMachine) {
    const CommandOutcome r = cvq({"-w"});
    EXPECT_EQ(r.out, expected_file("w_three_machines.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(askedFor(i), "node1.1.0") << kMachines[i];
}

// What each answer of the startd of -h prints, and a startd that does not
// answer among the machines of a step.
TEST_F(CvqFeskProgramTest, TheAnswersOfOneStartd) {
    const std::string failed =
        "cvq: 2512-301 An error occurred while receiving data from the Corv_startd daemon on host 127.0.0.3.\n";
    const struct {
        const char* what;
        PeerElements answer;  // of the startd on 127.0.0.3
        V args;
        std::string out;
        int status;
    } rows[] = {
        {"a step not running",
         {peer_int(2)},
         {"-w", "-h", "127.0.0.3", "-j", "node1.1.1"},
         "127.0.0.3:\n\tStep node1.1.1 is not currently running.\n",
         0},
        {"a machine without enforcement",
         {peer_int(3)},
         {"-w", "-h", "127.0.0.3", "-j", "node1.1.0"},
         "127.0.0.3:\n\tConsumable Resources are not being enforced.\n",
         0},
        {"no figures",
         {peer_int(0)},
         {"-w", "-h", "127.0.0.3", "-j", "node1.1.0"},
         "cvq: There is currently no job status to report.\n",
         0},
        {"the figures",
         {figures(7), peer_int(0)},
         {"-w", "-h", "127.0.0.3", "-j", "node1.1.0"},
         "===== Job Step node1.1.0 =====\n" + expected_file("w_one_block.txt"),
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        startds[1]->onCode(QueryFeskStatCmd, PeerReply::withRecords({row.answer}));
        const CommandOutcome r = cvq(row.args);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(askedFor(0), "") << "only the startd of -h is asked";
    }
    // A startd that cannot be reached is named; among the step's machines
    // the others still show.
    startds[1]->stopListening();
    const CommandOutcome alone = cvq({"-w", "-h", "127.0.0.3", "-j", "node1.1.0"});
    EXPECT_EQ(alone.out, failed);
    EXPECT_EQ(alone.status, 1);
    const CommandOutcome r = cvq({"-w"});
    EXPECT_NE(r.out.find("127.0.0.2:\n\tResource: CPU\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(failed), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("127.0.0.4:\n\tResource: CPU\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
}

TEST_F(CvqFeskProgramTest, NoRunningStepOrNoEnforcementInTheCluster) {
    cm->onCode(QueryJobsCmd, PeerReply::withRecords({{peer_int(0)}}));
    EXPECT_EQ(cvq({"-w"}).out, "cvq: There is currently no job status to report.\n");
    writeConfiguration(munge_line);
    const CommandOutcome r = cvq({"-w"});
    EXPECT_EQ(r.out, "cvq: Consumable resources are not being enforced for this cluster.\n");
    EXPECT_EQ(r.status, 0);
    cm.reset();
    writeConfiguration(munge_line + "FESK = true\n");
    const CommandOutcome down = cvq({"-w"});
    EXPECT_EQ(down.out.find("cvq: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon"), 0u)
        << down.out;
    EXPECT_EQ(down.status, 1);
}

}  // namespace
