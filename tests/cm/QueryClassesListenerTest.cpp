// The class query through the daemon's Unix listener: per class its free
// and maximum slots and constraint bits, summed over the reported machines
// that offer it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>
#include "thread/LockTrace.h"
#include "fwork/AllCommands.h"
#include "job/QueryParms.h"

#include "util/FileDesc.h"
#include "config/CvCluster.h"
#include "config/CvMCluster.h"
#include "ListeningDaemonFixture.h"
#include "queries/QueryClasses.h"
#include "records/ClassRec.h"

namespace {

struct ClassFigures {
    int free = 0, max = 0, constraints = 0;
    bool operator==(const ClassFigures& o) const {
        return free == o.free && max == o.max && constraints == o.constraints;
    }
};
std::ostream& operator<<(std::ostream& out, const ClassFigures& f) {
    return out << "{free " << f.free << ", max " << f.max << ", bits " << f.constraints << "}";
}

using Answer = std::map<std::string, ClassFigures>;

class QueryClassesListenerTest : public ListeningDaemonFixture {
protected:
    std::string extraConfig() override {
        std::string text;
        for (const char* name : {"m1", "m2", "m3", "m4", "m5"}) text += std::string("machine ") + name + " {\n}\n";
        return text;
    }

    // A machine that has reported `state` with the run policy `policy`,
    // `tasks` running and `used` steps of each class named.
    void reported(const char* name, const char* state, const std::string& policy, int tasks,
                  const std::map<std::string, int>& used = {}) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        ASSERT_NE(m, nullptr);
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        m->set_startd_state(state);
        ASSERT_TRUE(m->set_run_policy(string(policy.c_str())));
        m->set_startd_running(tasks);
        for (const auto& [cls, n] : used) m->get_runclass(classRec(cls.c_str()))->_count.setReal(n);
        m->setFlag(cmMachine::COLLECTOR_CONTACT, true);
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        m->rel_ref(nullptr);
    }
    ClassRec* classRec(const char* name) { return daemon->classpath.do_get(const_cast<char*>(name)); }

    static std::string policy(int max_tasks, const std::vector<std::string>& classes) {
        std::string text = "mode general\nstarters 20 0\ntasks " + std::to_string(max_tasks) + " -1";
        for (const std::string& c : classes) text += "\nclass " + c;
        return text + "\nstart ";
    }

    // Sends the query and reads the four vectors and the ending integer.
    Answer ask(int flags, const std::vector<std::string>& classes, bool* ended = nullptr) {
        auto* parms = new QueryParms(CMD_FROM_USER);
        parms->setFlag(flags);
        for (const std::string& c : classes) parms->class_list.insert(string(c.c_str()));
        const PeerSendResult r = report(QueryClassesCmd, {peer_element(parms)});
        EXPECT_TRUE(r.replied) << r.error;
        const std::vector<unsigned char>& b = r.reply.bytes;
        CvStream in(XDR_ENCODE);
        for (size_t i = 0; i + 4 <= b.size(); i += 4) {
            unsigned int w = (unsigned(b[i]) << 24) | (unsigned(b[i + 1]) << 16) | (unsigned(b[i + 2]) << 8) | b[i + 3];
            in.route(w);
        }
        in.endofrecord(TRUE);
        in.decode();
        Vector<string> names;
        Vector<int> max, free, constraints;
        EXPECT_TRUE(names.route(in) && max.route(in) && free.route(in) && constraints.route(in));
        int end = -1;
        const bool has_end = in.route(end) != 0;
        if (ended) *ended = has_end;
        Answer a;
        for (int i = 0; i < names.size(); ++i) a[names[i].data()] = {free[i], max[i], constraints[i]};
        return a;
    }
};

TEST_F(QueryClassesListenerTest, SlotsAndConstraintsOverTheMachines) {
    // small: 3 free on m1, 5 on m2; m3 drained adds its maximum only; m4
    // down adds nothing.
    reported("m1", "Idle", policy(-1, {"small 0 4 1", "big 0 10 0"}), 1, {{"small", 1}});
    reported("m2", "Running", policy(-1, {"small 0 6 1"}), 1, {{"small", 1}});
    reported("m3", "Drain", policy(-1, {"small 0 2 0"}), 0);
    reported("m4", "Down", policy(-1, {"small 0 7 0"}), 0);
    // m5: a task limit of 5 under big's per-machine maximum of 10.
    reported("m5", "Idle", policy(5, {"big 0 10 0", "none 0 3 0", "open 0 2 0"}), 0);
    classRec("none")->max_steps_running = 0;
    classRec("open")->max_steps_running = -1;
    const Answer all = ask(QUERY_ALL, {});
    const Answer expected = {
        {"small", {8, 12, 0}},
        {"big",
         {10 + 5, 10 + 5,
          QueryClassesInboundTransaction::FREE_HELD_BY_STARTERS |
              QueryClassesInboundTransaction::MAX_HELD_BY_STARTERS}},
        {"none", {0, 3, QueryClassesInboundTransaction::FREE_HELD_BY_MAXJOBS}},
        {"open", {2, 2, 0}},
    };
    EXPECT_EQ(all, expected);

    // QUERY_CLASS names the classes; with an empty list, none: four empty
    // vectors and the ending integer.
    EXPECT_EQ(ask(QUERY_CLASS, {"open", "nosuch"}), (Answer{{"open", {2, 2, 0}}}));
    bool ended = false;
    EXPECT_EQ(ask(QUERY_CLASS, {}, &ended), Answer{});
    EXPECT_TRUE(ended);
}

// On the main cluster of a scale-across multicluster the figures are the
// class records' task limits, whatever the machines offer.
class QueryClassesScaleAcrossTest : public RecordsFixture {
protected:
    void TearDown() override {
        CvMCluster::clearClusters();
        RecordsFixture::TearDown();
    }
    Answer ask() {
        QueryParms parms(CMD_FROM_USER);
        parms.setFlag(QUERY_ALL);
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        FileDesc client_fd(fds[0]), server_fd(fds[1]);
        CvStream client(&client_fd, XDR_ENCODE);
        EXPECT_TRUE(client.route(static_cast<Element&>(parms)));
        EXPECT_TRUE(client.endofrecord(TRUE));
        CvStream server(&server_fd, XDR_DECODE);
        server.set_route_flag(QueryClassesCmd);
        QueryClassesInboundTransaction q(server, nullptr);
        q.do_command();
        client.decode();
        Vector<string> names;
        Vector<int> max, free, constraints;
        EXPECT_TRUE(names.route(client) && max.route(client) && free.route(client) && constraints.route(client));
        Answer a;
        for (int i = 0; i < names.size(); ++i) a[names[i].data()] = {free[i], max[i], constraints[i]};
        return a;
    }
};

TEST_F(QueryClassesScaleAcrossTest, TheClassRecordsTaskLimits) {
    startWith("cluster east {\n LOCAL = true\n MAIN_SCALE_ACROSS_CLUSTER = true\n}\ncluster west {\n}\n");
    ASSERT_TRUE(CvConfig::this_cluster->isScaleAcrossMain());
    cls->max_total_tasks = 10;
    cls->cur_total_tasks.setReal(12);  // more running than the limit: a negative free count
    ClassRec* full = daemon->classpath.do_get(const_cast<char*>("full"));
    full->max_total_tasks = 4;
    full->max_steps_running = 2;
    full->steps_running.setReal(2);
    const Answer a = ask();
    EXPECT_EQ(a.at("batch"), (ClassFigures{-2, 10, 0}));
    EXPECT_EQ(a.at("full"), (ClassFigures{0, 4, QueryClassesInboundTransaction::FREE_HELD_BY_MAXJOBS}));
}

}  // namespace
