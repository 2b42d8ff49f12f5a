/*
 * Drives the QueryMachineGroup command directly against records held in memory and checks the
 * groups and totals it sends back. A request is encoded on one end of a Unix socket pair, the
 * command decodes and answers it on the other, and in most tests a reader thread decodes that
 * answer through CvQueryMachineGroup. Further tests rewrite a member, or look up its group, on a
 * second thread while queries run. The rest send a request that cannot be decoded, or shut the
 * client end before the answer.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "queries/QueryMachineGroup.h"
#include "RecordsFixture.h"
#include "machines/cmMachine.h"
#include "config/CvMachineGroup.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/CvQueryMachineGroup.h"
#include "job/QueryParms.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/FileDesc.h"

namespace {

// One entry of names and the entry of totals at the same index describe one group. rc stays -1
// unless readAnswer returned.
struct Answer {
    int rc = -1;
    std::vector<std::string> names;
    std::vector<MachineTotals> totals;
};

// "rack" lists node1, node2 and node6 (never reported), "edge" node3 and
// is also a machine's name; node4 is in no group; "spare" lists only
// node5, which never reported.
class QueryMachineGroupTest : public RecordsFixture {
protected:
    // node5 and node6 are configured like the others but get no set() call, and that is what makes
    // them machines that never reported.
    void SetUp() override {
        RecordsFixture::SetUp();
        startWith(machines() + "machine_group rack {\n  MACHINE_LIST = node1 node2 node6\n}\n"
                  "machine_group edge {\n  MACHINE_LIST = node3\n}\n"
                  "machine_group spare {\n  MACHINE_LIST = node5\n}\n");
        set("node1", "Idle", 0, 0);
        set("node2", "Running", 7, 2);
        set("node3", "Drain", 1, 1);
        set("node4", "Idle", 0, 0);
        set("edge", "Idle", 0, 0);
    }
    // Shared with the test that writes a new configuration, so that the same machines stay
    // configured there.
    static std::string machines() {
        std::string text;
        for (const char* name : {"node1", "node2", "node3", "node4", "node5", "node6", "edge"})
            text += std::string("machine ") + name + " {\n}\n";
        return text;
    }
    // Takes no machine lock, so it belongs before any query or writer thread starts. A failed
    // ASSERT leaves only this function, and SetUp goes on with the next machine.
    void set(const char* name, const char* startd, int schedd, int tasks) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        ASSERT_NE(m, nullptr);
        m->setFlag(cmMachine::COLLECTOR_CONTACT, true);
        m->set_startd_state(startd);
        m->schedd_state = schedd;
        m->tasks_running.setReal(tasks);
        m->rel_ref("test");
    }

    // Runs one whole query and returns what the client decoded. The request goes out first, then
    // the reader starts, then the command runs on the calling thread.
    Answer ask(int flags, const std::vector<std::string>& hosts) {
        QueryParms parms(CMD_FROM_USER);
        parms.setFlag(flags);
        for (const std::string& h : hosts) parms.host_list.insert(string(h.c_str()));
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        FileDesc client_fd(fds[0]), server_fd(fds[1]);
        CvStream client(&client_fd, XDR_ENCODE);
        EXPECT_TRUE(client.route(static_cast<Element&>(parms)));
        EXPECT_TRUE(client.endofrecord(TRUE));
        Answer answer;
        // The answer is read on a thread of its own because do_command writes it on this one; with
        // nobody reading, an answer larger than the socket buffer would block the command. The
        // stream that encoded the request is switched to decoding here.
        std::thread reader([&] {
            client.decode();
            CvQueryMachineGroup query;
            answer.rc = query.readAnswer(client);
            for (MachineGroupStatusRecord* r = query.firstObj(); r; r = query.nextObj()) {
                answer.names.push_back(r->name.data());
                answer.totals.push_back(r->totals);
            }
        });
        CvStream server(&server_fd, XDR_DECODE);
        server.set_route_flag(QueryMachineGroupCmd);
        QueryMachineGroup q(server, nullptr);
        q.set_thread_control();
        control_while_running = Thread::hasControl();
        q.do_command();
        // The reader fills answer by reference, so it must have ended before answer is looked at
        // or returned.
        reader.join();
        return answer;
    }

    // Sampled after set_thread_control and just before do_command. It starts as true so that
    // expecting false fails if ask() never ran.
    bool control_while_running = true;
};

TEST_F(QueryMachineGroupTest, SelectionByAllGroupsGroupNamesAndMachineNames) {
    struct Case {
        const char* what;
        int flags;
        std::vector<std::string> hosts;
        std::vector<std::string> expected;
    };
    // The names are compared unsorted, so the order counts. For node2, edge, rack: node2 stands
    // for rack, edge follows, and rack is already there, which gives rack, edge.
    const std::vector<Case> cases = {
        {"all, in name order", QUERY_ALL, {}, {"edge", "rack", "spare"}},
        {"a group", QUERY_HOST, {"rack"}, {"rack"}},
        {"a machine stands for its group", QUERY_HOST, {"node3"}, {"edge"}},
        {"a group wins over a machine of its name", QUERY_HOST, {"edge"}, {"edge"}},
        {"a group named twice goes once, in the order asked", QUERY_HOST, {"node2", "edge", "rack"}, {"rack", "edge"}},
        {"a machine of no group, an unreported one, an unknown name", QUERY_HOST, {"node4", "node5", "nosuch"}, {}},
        {"neither flag", 0, {"rack"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = ask(c.flags, c.hosts);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.names, c.expected);
    }
    EXPECT_FALSE(control_while_running);
    // Logged by the case without a flag, which still ends with rc 0 and an empty list.
    EXPECT_TRUE(logged("Unknown query machine group command type"));
}

// Worked from SetUp: node1 is Idle with 0 tasks and node2 Running with 2, so both startds are
// available and the tasks add up to 2. Their schedd states, 0 and 7, give one down and one
// running, hence one available.
TEST_F(QueryMachineGroupTest, AGroupIsConsolidatedOverItsReportedMembers) {
    const Answer a = ask(QUERY_HOST, {"rack", "spare"});
    ASSERT_EQ(a.names.size(), 2u);
    const MachineTotals& rack = a.totals[0];
    // node6 never reported: two machines.
    EXPECT_EQ(rack.machines, 2);
    EXPECT_EQ(rack.schedd_total, 2);
    EXPECT_EQ(rack.schedd_avail, 1);
    EXPECT_EQ(rack.startd_total, 2);
    EXPECT_EQ(rack.startd_avail, 2);
    EXPECT_EQ(rack.tasks_running, 2);
    EXPECT_EQ(rack.startd_counts[MachineTotals::S_IDLE], 1);
    EXPECT_EQ(rack.startd_counts[MachineTotals::S_RUNNING], 1);
    EXPECT_EQ(rack.schedd_counts[MachineTotals::Q_DOWN], 1);
    EXPECT_EQ(rack.schedd_counts[MachineTotals::Q_RUNNING], 1);
    // A group asked for by its own name is answered even when no member has reported, with zero
    // machines.
    EXPECT_EQ(a.totals[1].machines, 0);
    // The group keeps what it was consolidated to.
    auto* group = dynamic_cast<CvMachineGroup*>(CvConfig::find_stanza(string("rack"), CV_MachineGroupType));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->machine_totals().tasks_running, 2);
    group->rel_ref("test");
}

TEST_F(QueryMachineGroupTest, AnUndecodableRequestGetsNoAnswer) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FileDesc client_fd(fds[0]), server_fd(fds[1]);
    CvStream client(&client_fd, XDR_ENCODE);
    // A lone integer does not decode as QueryParms. It already waits in the socket when do_command
    // runs, so one thread is enough.
    int junk = 12345;
    ASSERT_TRUE(client.route(junk));
    ASSERT_TRUE(client.endofrecord(TRUE));
    CvStream server(&server_fd, XDR_DECODE);
    QueryMachineGroup q(server, nullptr);
    q.do_command();
    EXPECT_TRUE(logged("QueryMachines cannot receive QueryParms."));
}

// A member written under its write lock while group queries run: the
// group's totals always count it from one update.
TEST_F(QueryMachineGroupTest, AQueryDuringAnUpdateNeverCountsAHalfUpdatedMachine) {
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine("node3"));
    ASSERT_NE(m, nullptr);
    LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
    // SetUp left node3 in Drain with 1 task, which is neither of the writer's two pairs. Starting
    // from Down with 0 makes the checks hold even if a query comes before the first write.
    m->set_startd_state("Down");
    m->tasks_running.setReal(0);
    LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            const bool busy = i % 2 == 0;
            LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
            m->set_startd_state(busy ? "Busy" : "Down");
            // Yielding between the two writes, with the lock still held, gives a query more chance
            // to meet the half-written state.
            std::this_thread::yield();
            m->tasks_running.setReal(busy ? 4 : 0);
            LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
        }
    });
    for (int round = 0; round < 50; ++round) {
        const Answer a = ask(QUERY_HOST, {"edge"});
        ASSERT_EQ(a.totals.size(), 1u);
        const MachineTotals& t = a.totals[0];
        // edge has node3 as its only member, so the totals are that machine's own. Busy must come
        // with 4 tasks and Down with 0; available with 0, or down with 4, would mix two updates.
        EXPECT_EQ(t.tasks_running, t.startd_avail == 1 ? 4 : 0);
        EXPECT_EQ(t.startd_counts[MachineTotals::S_BUSY] + t.startd_counts[MachineTotals::S_DOWN], 1);
    }
    stop = true;
    writer.join();
    // The writer uses m until it is joined, so the reference is given back only here.
    m->rel_ref("test");
}

// A startd report asks for its machine's group under the machine's write
// lock while group queries consolidate that group: the query takes the
// group's write lock only after it has read the members, so neither waits
// for the other for good.
TEST_F(QueryMachineGroupTest, AReportUnderItsMachinesLockAndAGroupQueryBothEnd) {
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
    ASSERT_NE(m, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread report([&] {
        while (!stop) {
            LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
            if (CvConfig* group = CvConfig::find_machine_group_of(*m)) group->rel_ref("test");
            LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
            ++reports;
        }
    });
    // Nothing here times out: if the two sides blocked each other, the test would hang instead of
    // failing.
    for (int round = 0; round < 200; ++round) {
        const Answer a = ask(QUERY_HOST, {"rack"});
        ASSERT_EQ(a.names, (std::vector<std::string>{"rack"}));
    }
    stop = true;
    report.join();
    // Shows that the reporting thread got through its lock and lookup at least once.
    EXPECT_GT(reports.load(), 0);
    m->rel_ref("test");
}

// A reader that goes away before the answer: the routing fails, the query
// logs it and ends without the ending integer, and neither the group's nor
// a member's lock is left held.
TEST_F(QueryMachineGroupTest, AReaderThatLeavesEndsTheAnswer) {
    // A group listing enough names that its record outgrows the stream's
    // buffer while the reader is gone.
    std::string list;
    // The names u0 to u5999 have no machine stanza; they only add length, 34890 characters with
    // their leading blanks.
    for (int i = 0; i < 6000; ++i) list += " u" + std::to_string(i);
    writeConfig(machines() + "machine_group big {\n  MACHINE_LIST = node1" + list + "\n}\n");
    daemon->init_params();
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
    // Must follow the sending of the request: what is already queued can still be read at the
    // server end, while writes from there fail.
    shutdown(fds[0], SHUT_RDWR);
    CvStream server(&server_fd, XDR_DECODE);
    QueryMachineGroup q(server, nullptr);
    q.do_command();
    EXPECT_TRUE(logged("QueryMachineGroup cannot send machine data."));
    auto* group = dynamic_cast<CvMachineGroup*>(CvConfig::find_stanza(string("big"), CV_MachineGroupType));
    ASSERT_NE(group, nullptr);
    // Taking and releasing the lock is the check itself: had the query left it held, the test
    // would stop here.
    LOCK_TRACE(lockMachineGroupWrite, group->groupLock(), group);
    LOCK_TRACE(unlockMachineGroup, group->groupLock(), group);
    group->rel_ref("test");
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine("node1"));
    ASSERT_NE(m, nullptr);
    LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
    LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
    m->rel_ref("test");
}

}  // namespace
