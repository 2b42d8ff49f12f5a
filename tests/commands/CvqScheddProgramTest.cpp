// cvq -x and -x -d as a user meets them, against peer kits standing in for
// the central manager (which schedds are up, which schedd holds a job) and
// two schedds: this machine's (its Unix socket) and one on "localhost"
// (TCP). Each row: the words, what the central manager and the schedds
// answer, the expected output file (dates masked), and which schedds were
// asked for which ids.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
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

std::string expected_file(const std::string& name) {
    const std::string source = __FILE__;
    std::ifstream in(source.substr(0, source.rfind('/')) + "/cvq/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Dates depend on the zone the command runs in: "MM/DD hh:mm".
std::string masked(const std::string& text) {
    return std::regex_replace(text, std::regex("[ 0-9]?[0-9]/[0-9]{1,2} *[0-9]{2}:[0-9]{2}"), "MM/DD hh:mm");
}

constexpr const char* kTwoSteps = "#@ job_name = two\n#@ class = small\n#@ queue\n#@ class = large\n#@ queue\n";
constexpr const char* kOneStep = "#@ job_name = one\n#@ class = small\n#@ queue\n";

// A job of the schedd on `schedd`, submitted on `host`, as a schedd (or
// the central manager) answers it.
PeerElement job(const std::string& schedd, const std::string& host, int number, const char* text, const char* owner,
                bool with_file = true) {
    Vector<string> errors;
    Job* j = cv_parse_string(text, errors);
    j->number(number);
    j->id(string((host + "." + std::to_string(number)).c_str()));
    j->scheddHost(string(schedd.c_str()));
    j->queued(1700000000L + number);
    j->credential().uname(string(owner));
    if (with_file) j->commandFile(string(text));
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link)) {
        s->id(string((host + "." + std::to_string(number) + "." + std::to_string(s->number())).c_str()));
        if (number == 1 && s->number() == 0) {
            s->state(Step::STATE_RUNNING);
            s->nodes().list.first()->addMachine(string("exec1.example.com"));
        }
        if (number == 2) s->setFlag(Step::FLAG_USER_HOLD);
    }
    return peer_element(j);
}

PeerElement machine(const std::string& name, int schedd_state) {
    auto* m = new CvMachine();
    m->name = name.c_str();
    Element* state = Element::allocate_int(schedd_state);
    m->do_insert(CV_VarMachineScheddState, state);
    state->deallocate();
    return peer_element(m);
}

class CvqScheddProgramTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        // The schedd on "localhost" is reached over TCP, with a credential.
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
        writeConfiguration(std::string("MUNGE_SOCKET = ") + munge + "\n");
        host = official_hostname().data();
        cm = std::make_unique<PeerKit>(CV_XactCM, 20000);
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        here = std::make_unique<PeerKit>(CV_XactSchedd, 20000);
        ASSERT_EQ(here->listenUnix(dir + "/Corv_schedd_stream"), 0);
        there = std::make_unique<PeerKit>(CV_XactSchedd, 20000);
        there->settings().receiver.host = "localhost";  // the schedd of that machine
        ASSERT_EQ(there->listenTcp(schedd_port), schedd_port);
        here->onCode(QueryJobScheddCmd,
                     PeerReply::withRecords({{job(host, "node1", 1, kTwoSteps, "joe"),
                                              job(host, "node1", 2, kOneStep, "ann"), peer_int(0)}}));
        there->onCode(QueryJobScheddCmd,
                      PeerReply::withRecords({{job("localhost", "localhost", 5, kOneStep, "bob"), peer_int(0)}}));
    }
    void TearDown() override {
        cm.reset();
        here.reset();
        there.reset();
        Machine::clear_machine_table();
        DaemonFixture::TearDown();
    }
    CommandOutcome cvq(const V& args) {
        return command_test::runCommand(program("commands/cvq"), "cvq", args, config(), dir);
    }
    static size_t count(const PeerKit& kit, unsigned int code) {
        size_t n = 0;
        for (auto& t : kit.received()) n += t->code == code;
        return n;
    }
    // The ids the last query to `kit` named: "jobs a b; steps c".
    static std::string asked(const PeerKit& kit) {
        QueryParms parms(CMD_FROM_USER);
        if (!command_test::last_query_parms(kit, QueryJobScheddCmd, parms)) return "not asked";
        std::string text = "jobs";
        for (int i = 0; i < parms.job_list.size(); ++i) text += std::string(" ") + parms.job_list[i].data();
        text += "; steps";
        for (int i = 0; i < parms.step_list.size(); ++i) text += std::string(" ") + parms.step_list[i].data();
        if (parms.getFlag() & QUERY_ALL) text += "; all";
        return text;
    }

    std::string host;
    std::unique_ptr<PeerKit> cm, here, there;
};

TEST_F(CvqScheddProgramTest, TheScheddsAskedAndWhatTheyAnswered) {
    const struct {
        const char* what;
        V args;
        PeerElements machines;  // the central manager's machine answer (none: not scripted)
        PeerElements holders;   // its answer to which schedd holds the named jobs
        const char* expected;
        std::string here_asked, there_asked;
        int machine_queries, holder_queries;
    } rows[] = {
        {"every schedd not down, each with its own listing",
         {"-x"},
         {machine(host, 0), machine("localhost", 2), machine("down.example.com", 7), peer_int(0)},
         {},
         "x_every_schedd.txt",
         "jobs; steps; all",
         "jobs; steps; all",
         1,
         0},
        {"two jobs of one schedd and a step of another: two records; an unknown id is dropped",
         {"-x", "node1.1", "unknown.9", "node1.2", "localhost.5.0"},
         {},
         {job(host, "node1", 1, kTwoSteps, "joe"), job(host, "node1", 2, kOneStep, "ann"),
          job("localhost", "localhost", 5, kOneStep, "bob"), peer_int(0)},
         "x_by_schedd.txt",
         "jobs node1.1 node1.2; steps",
         "jobs; steps localhost.5.0",
         0,
         1},
        {"-h: one record per host, no central manager query",
         {"-x", "-h", host},
         {},
         {},
         "x_one_host.txt",
         "jobs; steps; all",
         "not asked",
         0,
         0},
        {"-d: each job's own command file",
         {"-x", "-d", "-h", host},
         {},
         {},
         "x_command_files.txt",
         "jobs; steps; all",
         "not asked",
         0,
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        cm = std::make_unique<PeerKit>(CV_XactCM, 20000);
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        if (!row.machines.empty()) cm->onCode(QueryMachinesCmd, PeerReply::withRecords({row.machines}));
        if (!row.holders.empty()) cm->onCode(QueryJobScheddCmd, PeerReply::withRecords({row.holders}));
        const size_t here_before = count(*here, QueryJobScheddCmd), there_before = count(*there, QueryJobScheddCmd);
        const CommandOutcome r = cvq(row.args);
        EXPECT_EQ(masked(r.out), expected_file(row.expected));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(count(*cm, QueryMachinesCmd), static_cast<size_t>(row.machine_queries));
        EXPECT_EQ(count(*cm, QueryJobScheddCmd), static_cast<size_t>(row.holder_queries));
        EXPECT_EQ(count(*here, QueryJobScheddCmd) > here_before ? asked(*here) : "not asked", row.here_asked);
        EXPECT_EQ(count(*there, QueryJobScheddCmd) > there_before ? asked(*there) : "not asked", row.there_asked);
    }
}

// What is left when schedds fail or know nothing: a schedd that does not
// answer is not reported; no step at all gives the no-status message, as
// does a job without its command file under -d; an unreachable central
// manager ends the command with 2512-301 and status 1.
TEST_F(CvqScheddProgramTest, FailedAndEmptyAnswers) {
    const std::string none = "cvq: There is currently no job status to report.\n";
    cm->onCode(QueryMachinesCmd, PeerReply::withRecords({{machine(host, 0), machine("localhost", 0), peer_int(0)}}));
    there.reset();
    CommandOutcome r = cvq({"-x"});
    EXPECT_EQ(masked(r.out), expected_file("x_one_schedd_failed.txt"));
    EXPECT_EQ(r.status, 0);

    here->onCode(QueryJobScheddCmd, PeerReply::withRecords({{peer_int(0)}}));
    EXPECT_EQ(cvq({"-x"}).out, none);
    here->onCode(QueryJobScheddCmd,
                 PeerReply::withRecords({{job(host, "node1", 3, kOneStep, "joe", false), peer_int(0)}}));
    EXPECT_EQ(cvq({"-x", "-d"}).out, none);
    cm->onCode(QueryMachinesCmd, PeerReply::withRecords({{machine(host, 7), peer_int(0)}}));
    EXPECT_EQ(cvq({"-x"}).out, none);

    cm.reset();
    r = cvq({"-x"});
    EXPECT_EQ(r.out.find("cvq: 2512-301 An error occurred while receiving data from the Corv_negotiator daemon"), 0u)
        << r.out;
    EXPECT_EQ(r.status, 1);
}

}  // namespace
