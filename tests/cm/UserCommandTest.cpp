#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "JobsFixture.h"
#include "inbound/UserCommand.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"

namespace {

// A request that refuses the steps named in `refused`, notes every step it
// is asked about, and, like the job query, routes only the selected steps.
class Request : public UserCommand {
public:
    using UserCommand::UserCommand;
    void do_command() override {}
    int check_step(cmStep* step) override {
        CmdStepFound = 1;
        asked.push_back(step->id().data());
        return refused.count(step->id().data()) ? 0 : 1;
    }
    int enableRoute(Element* e) override {
        auto* step = dynamic_cast<Step*>(e);
        if (!step) return 1;
        ids_while_routing = step_ids_list.size();
        route_while_routing = stream->route_flag();
        for (int i = 0; i < step_ids_list.size(); ++i)
            if (strcmpx(step_ids_list[i].data(), step->id().data()) == 0) return 1;
        return 0;
    }
    std::set<std::string> refused;
    std::vector<std::string> asked;
    int ids_while_routing = -1;
    RouteFlag_t route_while_routing = 0;
};

class UserCommandTest : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        startWith("machine node1 {\n}\nmachine node2 {\n}\nADMINISTRATOR_LIST = boss\n");
        for (const char* name : {"node1", "node2"}) machines.push_back(dynamic_cast<cmMachine*>(Machine::get_machine(name)));
        ann_job = newJob(1, 2);
        bob_job = newJob(2, 1);
        bob_job->credential().uname("bob");
        for (cmJob* job : {ann_job, bob_job})
            for (int i = 0; i < job->stepCount(); ++i) file(stepOf(job, i), machines[job == ann_job ? 0 : 1]);
        out.set_route_flag(QueryJobsCmd);
    }
    void TearDown() override {
        for (auto& [step, schedd] : filed) {
            string key = step->id();
            daemon->global_steppath.dequeue(&key);
            schedd->schedd_steppath.dequeue(step);
        }
        for (cmMachine* m : machines) m->rel_ref(nullptr);
        JobsFixture::TearDown();
    }
    // In the global step path and on the schedd path of `schedd`.
    void file(cmStep* step, cmMachine* schedd) {
        step->cm_machine = schedd;
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        schedd->schedd_steppath.enqueue(step);
        filed.push_back({step, schedd});
    }
    static std::vector<std::string> ids(Vector<cmStep*>& list) {
        std::vector<std::string> v;
        for (int i = 0; i < list.size(); ++i) v.push_back(list[i]->id().data());
        return v;
    }
    static int refs(cmStep* step) { return step->display_ref(); }

    std::vector<cmMachine*> machines;
    std::vector<std::pair<cmStep*, cmMachine*>> filed;
    cmJob* ann_job = nullptr;
    cmJob* bob_job = nullptr;
    CvStream out{XDR_ENCODE};
};

TEST_F(UserCommandTest, EachScanLogsItsEmptyListAndAddsNothing) {
    Request r(out, nullptr);
    Vector<cmStep*> list;
    r.scan_cmdsteplist(&list);
    r.scan_cmdjoblist(&list);
    r.scan_userlist(&list);
    r.scan_hostlist(&list);
    EXPECT_EQ(list.size(), 0);
    for (const char* line : {"No steps in the steplist\n", "No jobs in the joblist\n", "No users in the userlist\n",
                             "No hosts in the hostlist\n"})
        EXPECT_TRUE(logged(line)) << line;
}

// A step named twice comes twice, each entry with its own reference; a
// refused step keeps no reference; a missing one is logged. The
// references all go back with release_refs.
TEST_F(UserCommandTest, TheStepListYieldsTheNamedStepsWithOneReferenceEach) {
    cmStep* s0 = stepOf(ann_job, 0);
    cmStep* s1 = stepOf(ann_job, 1);
    const int before0 = refs(s0), before1 = refs(s1);
    Request r(out, nullptr);
    r.refused = {s1->id().data()};
    for (const char* id : {"node1.1.0", "node1.9.0", "node1.1.1", "node1.1.0"}) r.CmdStepList.insert(string(id));
    Vector<cmStep*> list;
    r.scan_cmdsteplist(&list);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"node1.1.0", "node1.1.0"}));
    EXPECT_EQ(refs(s0), before0 + 2);
    EXPECT_EQ(refs(s1), before1);
    EXPECT_TRUE(logged("Step node1.9.0 does not exist\n"));
    r.release_refs(&list);
    EXPECT_EQ(list.size(), 2);   // the entries stay
    EXPECT_EQ(refs(s0), before0);
}

// A job whose every step was refused was still met: it is not reported
// missing; an unknown job is.
TEST_F(UserCommandTest, TheJobListYieldsTheAcceptedStepsOfEachJob) {
    Request r(out, nullptr);
    r.refused = {"node1.2.0"};
    for (const char* name : {"node1.1", "node1.2", "node1.7"}) r.CmdJobList.insert(string(name));
    Vector<cmStep*> list;
    r.scan_cmdjoblist(&list);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"node1.1.0", "node1.1.1"}));
    EXPECT_TRUE(logged("Job node1.7 does not exist\n"));
    EXPECT_FALSE(logged("Job node1.2 does not exist"));
    r.release_refs(&list);
}

TEST_F(UserCommandTest, TheUserListMatchesJobOwnersExactlyAndOncePerName) {
    cmStep* b0 = stepOf(bob_job, 0);
    const int before = refs(b0);
    Request r(out, nullptr);
    for (const char* name : {"bob", "Ann", "bob"}) r.CmdUserList.insert(string(name));
    Vector<cmStep*> list;
    r.scan_userlist(&list);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"node1.2.0", "node1.2.0"}));
    EXPECT_EQ(refs(b0), before + 2);
    r.release_refs(&list);
    EXPECT_EQ(refs(b0), before);
    EXPECT_EQ(refs(stepOf(ann_job, 0)), refs(stepOf(ann_job, 1)));
}

// The host list ends at its first empty name; an unknown host is skipped
// without a message.
TEST_F(UserCommandTest, TheHostListYieldsTheStepsOfEachScheddUpToAnEmptyName) {
    const struct {
        std::vector<const char*> hosts;
        std::vector<std::string> steps;
        bool none_message;
    } cases[] = {
        {{"node2", "nowhere", "node1"}, {"node1.2.0", "node1.1.0", "node1.1.1"}, false},
        {{"node2", "", "node1"}, {"node1.2.0"}, false},
        {{"", "node1"}, {}, true},
    };
    for (const auto& c : cases) {
        sink.clear();
        Request r(out, nullptr);
        for (const char* h : c.hosts) r.CmdHostList.insert(string(h));
        Vector<cmStep*> list;
        r.scan_hostlist(&list);
        EXPECT_EQ(ids(list), c.steps);
        EXPECT_EQ(logged("No hosts in the hostlist\n"), c.none_message);
        EXPECT_FALSE(logged("nowhere"));
        r.release_refs(&list);
    }
}

// Two selected steps of one job send that job once, with both identifiers
// known while it is routed and under the query's route word; a step not
// selected stays out of it.
TEST_F(UserCommandTest, RouteJoblistSendsEachJobOnceWithOnlyTheSelectedSteps) {
    Request r(out, nullptr);
    r.CmdStepList.insert(string("node1.1.1"));
    r.CmdStepList.insert(string("node1.1.1"));
    r.CmdStepList.insert(string("node1.2.0"));
    Vector<cmStep*> list;
    r.scan_cmdsteplist(&list);
    ASSERT_EQ(list.size(), 3);
    ASSERT_EQ(r.route_joblist(&list, QueryJobsCmd | 0x5000000), 1);
    EXPECT_EQ(r.ids_while_routing, 3);
    EXPECT_EQ(r.route_while_routing, 0x31000000u | QueryJobsCmd);
    EXPECT_EQ(out.route_flag(), 0u);
    EXPECT_EQ(r.step_ids_list.size(), 0);
    EXPECT_EQ(list.size(), 3);   // the vector and its references stay
    r.release_refs(&list);
    r.send_ending_integer();

    CvStream in(out.memory_data(), out.memory_size());
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (;;) {
        Element* e = nullptr;
        ASSERT_EQ(Element::route_decode(in, e), 1);
        auto* job = dynamic_cast<Job*>(e);
        if (!job) {
            EXPECT_EQ(e->type(), CV_IntegerType);
            discard_new_element(e);
            break;
        }
        std::vector<std::string> steps;
        UiLink<JobStep>* link = nullptr;
        for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) steps.push_back(s->id().data());
        got.push_back({job->id().data(), steps});
        discard_new_element(e);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<std::string>>>{{"node1.1", {"node1.1.1"}},
                                                                                  {"node1.2", {"node1.2.0"}}}));
}

TEST_F(UserCommandTest, RouteJoblistOnAnEmptySelectionAnswersOneAndWritesNothing) {
    Request r(out, nullptr);
    Vector<cmStep*> list;
    EXPECT_EQ(r.route_joblist(&list, QueryJobsCmd), 1);
    EXPECT_EQ(out.endofrecord(1), 1);
    EXPECT_EQ(out.memory_size(), 4u);   // the record mark of an empty record
}

// The administrator bit: nobody named gives 0; a user of ADMINISTRATOR_LIST
// 1; under the security service, whose group cannot be asked here, 0.
TEST_F(UserCommandTest, TheEndingIntegerIsOneOnlyForAnAdministrator) {
    const struct {
        const char* user;
        const char* sec;
        int value;
    } cases[] = {{"", "", 0}, {"ann", "", 0}, {"boss", "", 1}, {"boss", "paxel", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        ConfigErrors errors;
        const std::string text = std::string("ADMINISTRATOR_LIST = boss\nSEC_ENABLEMENT = ") + c.sec + "\n";
        ASSERT_TRUE(CvConfig::read_config_text(text.c_str(), "sec", errors));
        CvStream reply(XDR_ENCODE);
        reply.set_route_flag(QueryJobsCmd);
        Request r(reply, nullptr);
        r.CmdUser = c.user;
        r.send_ending_integer();
        CvStream in(reply.memory_data(), reply.memory_size());
        Element* e = nullptr;
        ASSERT_EQ(Element::route_decode(in, e), 1);
        int v = -1;
        ASSERT_TRUE(e->to_int(v));
        EXPECT_EQ(v, c.value);
        discard_new_element(e);
    }
}

}  // namespace
