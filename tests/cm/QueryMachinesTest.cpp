#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "queries/QueryMachines.h"
#include "RecordsFixture.h"
#include "machines/cmMachine.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/CvQueryMachines.h"
#include "job/QueryParms.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/FileDesc.h"

namespace {

struct Answer {
    std::vector<std::string> names;
    std::vector<double> loads;
    std::vector<int> tasks;
    int rc = -1;
};

// node1 and node2 are in the group "rack", node3 and node4 in none; node4
// never reports and "rack" is also a machine's name.
class QueryMachinesTest : public RecordsFixture {
protected:
    void SetUp() override {
        RecordsFixture::SetUp();
        startWith("machine node1 {\n}\nmachine node2 {\n}\nmachine node3 {\n}\nmachine node4 {\n}\nmachine rack {\n}\n"
                  "machine_group rack {\n  MACHINE_LIST = node1 node2\n}\n");
        for (const char* name : {"node1", "node2", "node3", "rack"}) reported(name, true);
        reported("node4", false);
    }
    void reported(const char* name, bool on) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        ASSERT_NE(m, nullptr);
        m->setFlag(cmMachine::COLLECTOR_CONTACT, on);
        m->set_load_average(1.5);
        m->rel_ref("test");
    }

    // One QueryMachines over a socket pair, read back as cvstatus reads it.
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
        std::thread reader([&] {
            client.decode();
            CvQueryMachines query;
            answer.rc = query.readAnswer(client);
            // readAnswer keeps what it read; walk it as getObjs would hand it.
            for (CvMachine* m = query.nextObj(); m; m = query.nextObj()) {
                answer.names.push_back(m->name.data());
                answer.loads.push_back(m->get_load_average());
                answer.tasks.push_back(m->status().tasks_running);
            }
        });
        CvStream server(&server_fd, XDR_DECODE);
        server.set_route_flag(QueryMachinesCmd);
        QueryMachines q(server, nullptr);
        q.set_thread_control();
        control_while_running = Thread::hasControl();
        q.do_command();
        reader.join();
        return answer;
    }

    bool control_while_running = true;
};

TEST_F(QueryMachinesTest, SelectionByAllMachinesGroupsAndOthers) {
    struct Case {
        const char* what;
        int flags;
        std::vector<std::string> hosts;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // node4 never reported to the collector
        {"all", QUERY_ALL, {}, {"node1", "node2", "node3", "rack"}},
        {"one machine", QUERY_HOST, {"node3"}, {"node3"}},
        {"a group wins over a machine of its name", QUERY_HOST, {"rack"}, {"node1", "node2"}},
        {"others in any case: the machines of no group", QUERY_HOST, {"OThers"}, {"node3", "rack"}},
        {"a machine named twice goes once", QUERY_HOST, {"node1", "rack"}, {"node1", "node2"}},
        {"unknown and unreported names add nothing", QUERY_HOST, {"nosuch", "node4"}, {}},
        {"neither flag", 0, {"node1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = ask(c.flags, c.hosts);
        EXPECT_EQ(a.rc, 0);
        std::vector<std::string> names = a.names;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.expected);
        for (double load : a.loads) EXPECT_DOUBLE_EQ(load, 1.5);
    }
    EXPECT_FALSE(control_while_running);
    EXPECT_TRUE(logged("Unknown query machines command type"));
}

TEST_F(QueryMachinesTest, AnUndecodableRequestGetsNoAnswer) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FileDesc client_fd(fds[0]), server_fd(fds[1]);
    CvStream client(&client_fd, XDR_ENCODE);
    int junk = 12345;
    ASSERT_TRUE(client.route(junk));
    ASSERT_TRUE(client.endofrecord(TRUE));
    CvStream server(&server_fd, XDR_DECODE);
    QueryMachines q(server, nullptr);
    q.do_command();
    EXPECT_TRUE(logged("QueryMachines cannot receive QueryParms."));
}

// A machine written under its write lock while queries run: every answer
// shows the machine's load and its task count from the same update.
TEST_F(QueryMachinesTest, AQueryDuringAnUpdateNeverShowsAHalfUpdatedMachine) {
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine("node3"));
    ASSERT_NE(m, nullptr);
    m->set_load_average(0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 1; !stop; ++i) {
            LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
            m->set_load_average(i);
            std::this_thread::yield();
            m->tasks_running.setReal(i);
            LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
        }
    });
    for (int round = 0; round < 50; ++round) {
        const Answer a = ask(QUERY_HOST, {"node3"});
        ASSERT_EQ(a.names.size(), 1u);
        EXPECT_EQ(static_cast<int>(a.loads[0]), a.tasks[0]);
    }
    stop = true;
    writer.join();
    m->rel_ref("test");
}

}  // namespace

namespace {

// A reader that goes away before the answer: the routing fails, the query
// logs it and ends without the ending integer, and nothing is left locked.
TEST_F(QueryMachinesTest, AReaderThatLeavesEndsTheAnswer) {
    // Enough configured machines that the answer outgrows the stream's
    // buffer while the reader is gone.
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "machine many" + std::to_string(i) + " {\n}\n";
    writeConfig(text);
    daemon->init_params();
    for (int i = 0; i < 3000; ++i) reported(("many" + std::to_string(i)).c_str(), true);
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
    shutdown(fds[0], SHUT_RDWR);
    CvStream server(&server_fd, XDR_DECODE);
    QueryMachines q(server, nullptr);
    q.do_command();
    EXPECT_TRUE(logged("QueryMachines cannot send machine data."));
    // Every machine's lock is free again: a writer gets it at once.
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine("many1"));
    ASSERT_NE(m, nullptr);
    LOCK_TRACE(lockMachineWrite, m->machine_lock(), m->name.data());
    LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
    m->rel_ref("test");
}

}  // namespace
