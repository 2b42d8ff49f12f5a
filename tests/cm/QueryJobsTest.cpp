/*
 * Runs the job query handler over a Unix socket pair and checks which jobs and steps it sends for
 * each selection. The fixture files the steps of two jobs in the global step path; the query is
 * served on the calling thread while a reader thread decodes jobs until the ending integer
 * arrives. Further tests cover returned references, thread control, query copies and the field
 * list. The last test needs no daemon and takes a request through encoding and decoding in memory.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "JobsFixture.h"
#include "queries/QueryJobs.h"
#include "sdo/CvStream.h"
#include "job/CvQueryJobs.h"
#include "job/QueryParms.h"
#include "sdo/Element.h"
#include "thread/Thread.h"
#include "util/FileDesc.h"

namespace {

// One answered query: the jobs in order, each with the ids and states of
// the steps it carried, and the ending integer.
struct Answer {
    // steps and states run parallel to jobs, with one inner list for each job.
    std::vector<std::string> jobs;
    std::vector<std::vector<std::string>> steps;
    std::vector<std::vector<int>> states;
    // classes and names hold one entry for each step, across all jobs, so a job with two steps
    // puts its name in twice.
    std::vector<std::string> classes;
    std::vector<std::string> names;
    int ending = -1;
};

class QueryJobsTest : public JobsFixture {
protected:
    // The cluster is not started here, because each test passes its own extra configuration to
    // setUpCluster().
    void SetUp() override { JobsFixture::SetUp(); }
    // Builds the two jobs the selections tell apart: node1.1 with two steps, the second in class
    // long, and node1.2 with one step, owned by bob. Naming boss as administrator leaves the
    // requester an ordinary user, on which the expected ending integer of 0 rests.
    void setUpCluster(const std::string& extra = "") {
        startWith("machine node1 {\n}\nmachine node2 {\n}\nADMINISTRATOR_LIST = boss\n" + extra);
        ann = newJob(1, 2);
        bob = newJob(2, 1);
        bob->credential().uname("bob");
        stepOf(ann, 1)->stepVars().jobClass = "long";
        // The job keeps its id node1.2 while its schedd host becomes node2, so the host selection
        // is shown to go by the schedd host and not by the name in the id.
        bob->scheddHost("node2");
        for (cmJob* job : {ann, bob})
            for (int i = 0; i < job->stepCount(); ++i) file(stepOf(job, i));
    }
    // The steps are taken out of the global path before the base fixture is torn down, each under
    // the id it was filed with.
    void TearDown() override {
        for (cmStep* step : filed) {
            string key = step->id();
            daemon->global_steppath.dequeue(&key);
        }
        JobsFixture::TearDown();
    }
    void file(cmStep* step) {
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        filed.push_back(step);
    }

    // Runs one QueryJobs over a socket pair: the request is `parms`, the
    // answer is read back as cvq reads it.
    Answer ask(QueryParms& parms, unsigned int code = QueryJobsCmd) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        FileDesc client_fd(fds[0]), server_fd(fds[1]);
        CvStream client(&client_fd, XDR_ENCODE);
        EXPECT_TRUE(client.route(static_cast<Element&>(parms)));
        EXPECT_TRUE(client.endofrecord(TRUE));
        Answer answer;
        // Decoding runs beside the query so that a long answer cannot fill the socket buffer and
        // block the sender. The answer is complete only after the join.
        std::thread reader([&] {
            client.decode();
            for (;;) {
                // A null pointer makes route_decode() create the element, which this loop must
                // then discard itself. A failed or empty decode ends the loop with the ending
                // integer still at -1.
                Element* e = nullptr;
                if (!Element::route_decode(client, e) || !e) break;
                auto* job = dynamic_cast<Job*>(e);
                // Whatever is not a job is taken as the ending integer, and nothing is read after
                // it.
                if (!job) {
                    e->to_int(answer.ending);
                    discard_new_element(e);
                    break;
                }
                answer.jobs.push_back(job->id().data());
                answer.steps.emplace_back();
                answer.states.emplace_back();
                UiLink<JobStep>* link = nullptr;
                for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
                    answer.steps.back().push_back(s->id().data());
                    answer.states.back().push_back(s->state());
                    answer.classes.push_back(s->stepVars().jobClass.data());
                    answer.names.push_back(job->name().data());
                }
                discard_new_element(job);
            }
        });
        CvStream server(&server_fd, XDR_DECODE);
        server.set_route_flag(code);
        QueryJobs q(server, nullptr);
        q.set_thread_control();
        // Sampled after the query has settled its thread control and before the command runs.
        control_while_running = Thread::hasControl();
        q.do_command();
        reader.join();
        return answer;
    }

    cmJob* ann = nullptr;
    cmJob* bob = nullptr;
    std::vector<cmStep*> filed;
    // Starts true, so the check for false passes only if a query has really been served.
    bool control_while_running = true;
};

TEST_F(QueryJobsTest, SelectionModes) {
    setUpCluster();
    std::vector<int> refs_before;
    // The reference counts before any query, compared after all cases have run: a reference the
    // query failed to return would show as a higher count.
    for (cmStep* s : filed) refs_before.push_back(s->display_ref());
    struct Case {
        const char* what;
        int flags;
        std::vector<std::string> users, classes, hosts, steps, jobs;
        std::vector<std::string> expected_jobs;
        std::vector<std::vector<std::string>> expected_steps;
    };
    // User and class flags must both match on the same step: ann with long gives only node1.1.1,
    // and bob with long gives nothing. Step and job lists add up instead, without sending a job
    // twice. A flag with an empty list, or an id that is not there, selects nothing and still gets
    // the ending integer.
    const std::vector<Case> cases = {
        {"all", QUERY_ALL, {}, {}, {}, {}, {}, {"node1.1", "node1.2"}, {{"node1.1.0", "node1.1.1"}, {"node1.2.0"}}},
        // all wins over lists
        {"all with a list", QUERY_ALL, {}, {}, {}, {"node1.2.0"}, {}, {"node1.1", "node1.2"},
         {{"node1.1.0", "node1.1.1"}, {"node1.2.0"}}},
        {"one step", 0, {}, {}, {}, {"node1.1.1"}, {}, {"node1.1"}, {{"node1.1.1"}}},
        // a job and one of its steps: the job goes once
        {"job and its step", 0, {}, {}, {}, {"node1.1.0"}, {"node1.1"}, {"node1.1"}, {{"node1.1.0", "node1.1.1"}}},
        {"user", QUERY_USER, {"bob"}, {}, {}, {}, {}, {"node1.2"}, {{"node1.2.0"}}},
        {"user without names", QUERY_USER, {}, {}, {}, {}, {}, {}, {}},
        {"user and class", QUERY_USER | QUERY_CLASS, {"ann"}, {"long"}, {}, {}, {}, {"node1.1"}, {{"node1.1.1"}}},
        {"user and class apart", QUERY_USER | QUERY_CLASS, {"bob"}, {"long"}, {}, {}, {}, {}, {}},
        {"host", QUERY_HOST, {}, {}, {"node2"}, {}, {}, {"node1.2"}, {{"node1.2.0"}}},
        {"unknown step", 0, {}, {}, {}, {"node1.9.0"}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueryParms parms(CMD_FROM_USER);
        parms.setFlag(c.flags);
        for (const std::string& u : c.users) parms.user_list.insert(string(u.c_str()));
        for (const std::string& u : c.classes) parms.class_list.insert(string(u.c_str()));
        for (const std::string& u : c.hosts) parms.host_list.insert(string(u.c_str()));
        for (const std::string& u : c.steps) parms.step_list.insert(string(u.c_str()));
        for (const std::string& u : c.jobs) parms.job_list.insert(string(u.c_str()));
        const Answer a = ask(parms);
        EXPECT_EQ(a.jobs, c.expected_jobs);
        EXPECT_EQ(a.steps, c.expected_steps);
        EXPECT_EQ(a.ending, 0);   // the requester is no administrator
    }
    // Every reference the query took went back.
    for (size_t i = 0; i < filed.size(); ++i) EXPECT_EQ(filed[i]->display_ref(), refs_before[i]) << filed[i]->id().data();
}

TEST_F(QueryJobsTest, TheQueryRunsWithoutTheProcessWideControl) {
    setUpCluster();
    // Control is taken first, so that the query has something to give up; otherwise the check
    // could pass without testing it.
    Thread::gainControl();
    QueryParms parms(CMD_FROM_USER);
    parms.setFlag(QUERY_ALL);
    ask(parms);
    EXPECT_FALSE(control_while_running);
}

// With query copies kept, the answer shows the copies: what the step was
// when its copy was last refreshed, not a change made since under its lock.
TEST_F(QueryJobsTest, QueryCopiesAreSentWhenTheClusterKeepsThem) {
    setUpCluster("COPY_STEP_FOR_QUERY = true\n");
    cmStep* step = stepOf(bob, 0);
    // The order matters: the copy is made while the step is idle, and only then does the step
    // start running. An answer showing idle must therefore come from the copy.
    step->lock();
    step->copyStepForQuery(1);
    step->state(Step::STATE_RUNNING);
    step->unlock();
    QueryParms parms(CMD_FROM_USER);
    parms.setFlag(QUERY_USER);
    parms.user_list.insert(string("bob"));
    Answer a = ask(parms);
    ASSERT_EQ(a.states.size(), 1u);
    EXPECT_EQ(a.states[0], std::vector<int>{Step::STATE_IDLE});
    // Refreshing the copy under the lock brings it up to the running state, which the next query
    // must show.
    step->lock();
    step->copyStepForQuery(0);
    step->unlock();
    parms.setFlag(QUERY_ALL);
    a = ask(parms);
    ASSERT_EQ(a.states.size(), 2u);
    // With QUERY_ALL node1.1 comes first, so bob's step is in the second list.
    EXPECT_EQ(a.states[1], std::vector<int>{Step::STATE_RUNNING});
}

// The request's field list limits what each job and step carries.
TEST_F(QueryJobsTest, TheFieldListLimitsTheFieldsSent) {
    setUpCluster();
    QueryParms parms(CMD_FROM_USER);
    parms.setFlag(QUERY_USER);
    parms.user_list.insert(string("bob"));
    // With an empty field list every field checked here is sent, which gives the values to compare
    // the limited answer with.
    Answer whole = ask(parms);
    ASSERT_EQ(whole.classes.size(), 1u);
    EXPECT_EQ(whole.classes[0], "batch");
    EXPECT_EQ(whole.names[0], "node1.2");
    // The list names the containers as well as the values: the job's steps and the step's
    // variables. Naming the step variables does not bring in the class inside them, which needs
    // its own entry.
    for (CV_Specification id : {CV_VarJobJobId, CV_VarJobNumber, CV_VarJobSteps, CV_VarStepID, CV_VarStepState,
                                CV_VarJobStepStepVars})
        parms.field_list.insert(id);
    Answer some = ask(parms);
    ASSERT_EQ(some.steps.size(), 1u);
    EXPECT_EQ(some.steps[0], std::vector<std::string>{"node1.2.0"});
    EXPECT_EQ(some.names[0], "");      // the job name was not asked for
    EXPECT_EQ(some.classes[0], "");    // nor the class inside the step variables
    // Adding the nested field to the same request brings the class back, so its absence before
    // came from the list alone.
    parms.field_list.insert(CV_VarStepVarsJobClass);
    EXPECT_EQ(ask(parms).classes[0], "batch");
}

// The request form as cvq's job query object writes it.
TEST(QueryParmsTest, TheRequestKeepsItsListsFlagsAndFields) {
    QueryParms sent(CMD_FROM_USER);
    sent.setName(string("joe"));
    sent.setFlag(QUERY_USER | QUERY_MEDIUM);
    sent.setOptions(QUERY_DASH_S);
    sent.user_list.insert(string("joe"));
    sent.user_list.insert(string("ann"));
    sent.step_list.insert(string("h.1.0"));
    sent.field_list.insert(CV_VarStepState);
    CvStream out(XDR_ENCODE);
    ASSERT_TRUE(out.route(static_cast<Element&>(sent)));
    ASSERT_TRUE(out.endofrecord(TRUE));
    // The second stream reads the very bytes the first one encoded, so no socket is involved.
    CvStream in(out.memory_data(), out.memory_size());
    QueryParms got(CMD_FROM_USER);
    // Pointing at an existing object makes route_decode() fill it in place, unlike the null
    // pointer in the job reader, which asks for a new element.
    Element* into = &got;
    ASSERT_TRUE(Element::route_decode(in, into));
    EXPECT_STREQ(got.getName().data(), "joe");
    EXPECT_EQ(got.getFlag(), QUERY_USER | QUERY_MEDIUM);
    EXPECT_EQ(got.getOptions(), QUERY_DASH_S);
    ASSERT_EQ(got.user_list.size(), 2);
    EXPECT_STREQ(got.user_list[1].data(), "ann");
    ASSERT_EQ(got.step_list.size(), 1);
    ASSERT_EQ(got.field_list.size(), 1);
    EXPECT_EQ(got.field_list[0], CV_VarStepState);
    // A list that was never filled must arrive empty and not pick up entries from its neighbours.
    EXPECT_EQ(got.class_list.size(), 0);
}

}  // namespace
