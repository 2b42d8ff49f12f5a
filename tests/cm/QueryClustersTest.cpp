/*
 * Runs the cluster query handler over a Unix socket pair and checks the record that comes back.
 * The fixture configures five machines and gives four of them a reported state. A request is
 * written first, then a reader thread decodes the answer while the query runs on the calling
 * thread. The tests cover the counts, requests that yield no record, an undecodable request,
 * machines that change during the query and a peer that has gone.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "queries/QueryClusters.h"
#include "RecordsFixture.h"
#include "machines/cmMachine.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/CvQueryClusters.h"
#include "job/QueryParms.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/FileDesc.h"

namespace {

// Plain copy of one answered record. The counts start at -1, which no real count takes, so a field
// left unfilled cannot pass for zero.
struct Cluster {
    std::vector<std::string> machines, absent, unavailable;
    int schedd_total = -1, schedd_avail = -1, steps = -1, startd_total = -1, startd_avail = -1, tasks = -1;
    std::string central_manager;
};

// rc starts at -1, so the 0 the tests expect must have come from readAnswer().
struct Answer {
    int rc = -1;
    std::vector<Cluster> clusters;
};

std::vector<std::string> texts(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].data());
    return out;
}

// node1 is available; node2's startd is down; node3 drains with tasks and
// its schedd is drained; node4 never reported; node5 runs no schedd and
// its startd is suspended.
class QueryClustersTest : public RecordsFixture {
protected:
    // node4 gets no set() call, so its COLLECTOR_CONTACT flag is never raised here and the query
    // lists it as absent.
    void SetUp() override {
        RecordsFixture::SetUp();
        startWith("machine node1 {\n}\nmachine node2 {\n}\nmachine node3 {\n}\nmachine node4 {\n}\n"
                  "machine node5 {\n  SCHEDD_RUNS_HERE = false\n}\n");
        set("node1", "Idle", 0, 1);
        set("node2", "Down", 0, 0);
        set("node3", "Drain", 1, 2);
        set("node5", "Suspend", 7, 0);
    }
    // Puts a machine in the state its daemons would have reported. The reference from
    // get_machine() is given back at the end; a failed ASSERT leaves this helper only, not the
    // test that called it.
    void set(const char* name, const char* startd, int schedd, int tasks) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        ASSERT_NE(m, nullptr);
        m->setFlag(cmMachine::COLLECTOR_CONTACT, true);
        m->set_startd_state(startd);
        m->schedd_state = schedd;
        m->tasks_running.setReal(tasks);
        m->rel_ref("test");
    }

    // One QueryClusters over a socket pair, read back as cvstatus reads it.
    Answer ask(int flags) {
        QueryParms parms(CMD_FROM_USER);
        parms.setFlag(flags);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        FileDesc client_fd(fds[0]), server_fd(fds[1]);
        CvStream client(&client_fd, XDR_ENCODE);
        EXPECT_TRUE(client.route(static_cast<Element&>(parms)));
        EXPECT_TRUE(client.endofrecord(TRUE));
        Answer answer;
        // The reader needs its own thread: with both ends on one thread, an answer larger than the
        // socket buffer would block the sender for good. The join must come before the return,
        // since the lambda writes into the local answer.
        std::thread reader([&] { answer = read(client); });
        serve(server_fd);
        reader.join();
        return answer;
    }
    // Turns the client stream from writing to reading, then copies each record into plain values,
    // because the query object that supplies the records ends with this function.
    static Answer read(CvStream& client) {
        Answer answer;
        client.decode();
        CvQueryClusters query;
        answer.rc = query.readAnswer(client);
        for (ClusterStatusRecord* r = query.firstObj(); r; r = query.nextObj()) {
            Cluster c;
            c.machines = texts(r->machines);
            c.absent = texts(r->absent);
            for (CvMachine* m : r->unavailable()) c.unavailable.push_back(m->name.data());
            c.schedd_total = r->schedd_total;
            c.schedd_avail = r->schedd_avail;
            c.steps = r->steps_in_queue;
            c.startd_total = r->startd_total;
            c.startd_avail = r->startd_avail;
            c.tasks = r->tasks_running;
            c.central_manager = r->central_manager.data();
            answer.clusters.push_back(c);
        }
        return answer;
    }
    // Does by hand what precedes a command: sets the command code on the stream and lets the query
    // settle its thread control. The control is sampled between that step and do_command(), and
    // given up at the end so that the next call starts without it.
    void serve(FileDesc& server_fd) {
        CvStream server(&server_fd, XDR_DECODE);
        server.set_route_flag(QueryClustersCmd);
        QueryClusters q(server, nullptr);
        q.set_thread_control();
        control_while_running = Thread::hasControl();
        q.do_command();
        Thread::loseControl();
    }

    bool control_while_running = false;
};

TEST_F(QueryClustersTest, TheClusterRecordCountsReportedMachines) {
    const Answer a = ask(QUERY_ALL);
    EXPECT_EQ(a.rc, 0);
    ASSERT_EQ(a.clusters.size(), 1u);
    const Cluster& c = a.clusters[0];
    EXPECT_EQ(c.machines, (std::vector<std::string>{"node1", "node2", "node3", "node4", "node5"}));
    EXPECT_EQ(c.absent, (std::vector<std::string>{"node4"}));
    // node5 runs no schedd; node2's schedd is up though its startd is down.
    EXPECT_EQ(c.schedd_total, 3);
    // Equal to the total: node3's schedd state of 1 still counts as available.
    EXPECT_EQ(c.schedd_avail, 3);
    EXPECT_EQ(c.startd_total, 4);
    // Of the four reported startds only node2's, which is down, drops out. Draining node3 and
    // suspended node5 count here although both are in the unavailable list below.
    EXPECT_EQ(c.startd_avail, 3);
    // 1 on node1, 0 on node2, 2 on node3 and 0 on node5.
    EXPECT_EQ(c.tasks, 3);
    EXPECT_EQ(c.unavailable, (std::vector<std::string>{"node2", "node3", "node5"}));
    EXPECT_EQ(c.central_manager, official_hostname().data());
    EXPECT_EQ(CvConfig::this_cluster->get_central_manager(), official_hostname());
    // The cluster query keeps the process-wide control.
    EXPECT_TRUE(control_while_running);
}

TEST_F(QueryClustersTest, OtherRequestsAnswerTheEndingIntegerAlone) {
    struct Case {
        const char* what;
        int flags;
        const char* logged_text;
    };
    // A null logged_text means that no log message is checked for that case.
    const Case cases[] = {
        // no cluster enables energy-aware scheduling
        {"energy coefficients", QUERY_ENERGY, nullptr},
        {"neither flag", 0, "Unknown query machines command type"},
        {"a machine selection", QUERY_HOST, "Unknown query machines command type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = ask(c.flags);
        EXPECT_EQ(a.rc, 0);
        EXPECT_TRUE(a.clusters.empty());
        if (c.logged_text) {
            EXPECT_TRUE(logged(c.logged_text));
        }
    }
}

TEST_F(QueryClustersTest, AnUndecodableRequestIsAnsweredWithTheEndingInteger) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FileDesc client_fd(fds[0]), server_fd(fds[1]);
    CvStream client(&client_fd, XDR_ENCODE);
    // A bare integer stands where the encoded QueryParms belongs, so the request cannot be
    // decoded; the client must still get an ending integer instead of waiting.
    int junk = 12345;
    ASSERT_TRUE(client.route(junk));
    ASSERT_TRUE(client.endofrecord(TRUE));
    Answer answer;
    std::thread reader([&] { answer = read(client); });
    serve(server_fd);
    reader.join();
    EXPECT_EQ(answer.rc, 0);
    EXPECT_TRUE(answer.clusters.empty());
    EXPECT_TRUE(logged("Unknown query machines command type"));
}

// A machine written under its write lock while cluster queries run: every
// answer counts it from one update, down with its tasks gone or idle with
// one task running.
TEST_F(QueryClustersTest, AQueryDuringAnUpdateNeverCountsAHalfUpdatedMachine) {
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
    ASSERT_NE(m, nullptr);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            const bool down = i % 2 == 0;
            LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
            m->set_startd_state(down ? "Down" : "Idle");
            // Yielding between the two writes widens the moment when node1 is down but still has
            // its task, the mix a query reading without the lock could pick up.
            std::this_thread::yield();
            m->tasks_running.setReal(down ? 0 : 1);
            LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
        }
    });
    for (int round = 0; round < 50; ++round) {
        const Answer a = ask(QUERY_ALL);
        ASSERT_EQ(a.clusters.size(), 1u);
        const Cluster& c = a.clusters[0];
        // node3 runs 2 tasks; node1 adds one only while idle.
        const bool node1_down = c.unavailable.size() == 4;
        // With node1 down, four machines are unavailable, node3's 2 tasks remain and the startds
        // of node3 and node5 are available. With node1 idle the figures are 3 tasks and 3 startds.
        // A half-made update would show 3 tasks beside 2 startds, or the reverse.
        EXPECT_EQ(c.tasks, node1_down ? 2 : 3);
        EXPECT_EQ(c.startd_avail, node1_down ? 2 : 3);
    }
    // The flag must be set before the join, as the writer loops until it sees it; the machine
    // reference is released only after the writer has finished with it.
    stop = true;
    writer.join();
    m->rel_ref("test");
}

// A reader that goes away: the record cannot be routed, the query logs it
// and still ends, and every machine's lock is free again.
TEST_F(QueryClustersTest, AReaderThatLeavesEndsTheAnswer) {
    // The record names every machine, so 3000 more make it long enough that routing it has to
    // write to the closed socket.
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "machine many" + std::to_string(i) + " {\n}\n";
    writeConfig(text);
    daemon->init_params();
    for (int i = 0; i < 3000; ++i) set(("many" + std::to_string(i)).c_str(), "Down", 7, 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FileDesc client_fd(fds[0]), server_fd(fds[1]);
    {
        QueryParms parms(CMD_FROM_USER);
        parms.setFlag(QUERY_ALL);
        CvStream client(&client_fd, XDR_ENCODE);
        ASSERT_TRUE(client.route(static_cast<Element&>(parms)));
        ASSERT_TRUE(client.endofrecord(TRUE));
    }
    // The request already sent can still be read by the server, while anything it sends back
    // fails. No reader thread is needed, because a failing write does not block.
    shutdown(fds[0], SHUT_RDWR);
    serve(server_fd);
    EXPECT_TRUE(logged("Cannot send cluster"));
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine("many1"));
    ASSERT_NE(m, nullptr);
    // Had the query kept this machine's lock, the call would wait here instead of returning.
    LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
    LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
    m->rel_ref("test");
}

}  // namespace
