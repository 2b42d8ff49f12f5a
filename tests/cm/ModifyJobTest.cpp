// The modify request through the central manager's own listener, each sent
// by a child process running as the user it names: the owner of the steps
// (nobody), another user (corvother) and an administrator (root, of
// ADMINISTRATOR_LIST). The step's schedd is a recording peer kit: every
// accepted change reaches it as one modify order.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "util/FileDesc.h"
#include "util/RASModule.h"
#include "sdo/ArrayElement.h"
#include "fwork/MachineQueue.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "job/CvModify.h"
#include "job/CvModifyParms.h"
#include "ListeningDaemonFixture.h"
#include "scheduling/Scheduler.h"
#include "support/Bounds.h"
#include "support/ModifyOrders.h"
#include "support/OtherUser.h"

namespace {

using step_trees::holding;
using step_trees::show;

constexpr int kNoReply = -100;
constexpr long kEnd = 0x7fffffff;

uid_t uid_of(const char* name) {
    const passwd* pw = getpwnam(name);
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// What came back to a request, as the requester read it.
struct Answer {
    int reply = kNoReply;
    bool vectors = false;
    bool texts_sent = false;
    std::vector<int> codes;
    std::vector<std::string> names;
    std::vector<std::string> texts;
};

std::string encode_answer(const CvModifyReply& r, bool answered) {
    std::ostringstream out;
    out << (answered ? r.reply : kNoReply) << '\n' << r.refusal_read << '\n' << r.texts_sent << '\n';
    out << r.codes.size() << '\n';
    for (int i = 0; i < r.codes.size(); ++i) out << const_cast<Vector<int>&>(r.codes)[i] << '\n';
    out << r.names.size() << '\n';
    for (int i = 0; i < r.names.size(); ++i) out << const_cast<Vector<string>&>(r.names)[i].data() << '\n';
    out << r.texts.size() << '\n';
    for (int i = 0; i < r.texts.size(); ++i) out << const_cast<Vector<string>&>(r.texts)[i].data() << '\n';
    return out.str();
}

Answer decode_answer(const std::string& text) {
    std::istringstream in(text);
    Answer a;
    int count = 0;
    in >> a.reply >> a.vectors >> a.texts_sent >> count;
    for (int i = 0; i < count; ++i) a.codes.push_back(0), in >> a.codes.back();
    std::string line;
    std::getline(in, line);
    in >> count;
    std::getline(in, line);
    for (int i = 0; i < count && std::getline(in, line); ++i) a.names.push_back(line);
    in >> count;
    std::getline(in, line);
    for (int i = 0; i < count && std::getline(in, line); ++i) a.texts.push_back(line);
    return a;
}

class ModifyJobTest : public ListeningDaemonFixture {
protected:
    std::string extraConfig() override {
        return "ADMINISTRATOR_LIST = root\nFLOATING_RESOURCES = licA(4)\n"
               "class batch {\nmax_resources = ConsumableCpus(4)\n}\n"
               "class short {\n}\n"
               "class private {\ninclude_users = corvother\ninclude_groups = other\n}\n";
    }
    void SetUp() override {
        if (geteuid() != 0 || uid_of("nobody") == static_cast<uid_t>(-1) ||
            uid_of(other_test_user()) == static_cast<uid_t>(-1))
            GTEST_SKIP() << "needs root and the users nobody and corvother";
        ListeningDaemonFixture::SetUp();
        chmod(dir.c_str(), 0755);
        orders = std::make_unique<PeerKit>(CV_XactSchedd, kKitTimeoutMs);
        const std::string path = dir + "/schedd-orders";
        ASSERT_EQ(orders->listenUnix(path), 0);
        orders->onCode(JobModifyCmd, PeerReply::acknowledge(1));
        orders->onCode(JobFlagsCmd, PeerReply::acknowledge(1));
        MachineQueue* q = machine_queue(here, MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string(path.c_str()));
        q->setRetryDelay(1);
        q->setTimeout(2000);
    }
    void TearDown() override {
        if (!daemon || !orders) {
            if (daemon) ListeningDaemonFixture::TearDown();
            return;
        }
        daemon->wallclockhardqueue.stop();
        daemon->wallclocksoftqueue.stop();
        for (cmStep* s : filed) {
            daemon->wallclockhardqueue.dequeue(s);
            daemon->wallclocksoftqueue.dequeue(s);
        }
        daemon->the_scheduler = nullptr;
        shutdown_machine_queues();
        orders.reset();
        ListeningDaemonFixture::TearDown();
    }

    cmStep* owned(int job, Step::state_code state = Step::STATE_IDLE) {
        return fileStep(job, state, 1700000100, nullptr, "nobody");
    }

    // Sends `parms` from a child running as `user`, whose header names
    // protocol `version`; answers what the child read back.
    Answer ask(const char* user, CvModifyParms& parms, int version = 231) {
        int pipe_fds[2];
        EXPECT_EQ(pipe(pipe_fds), 0);
        const uid_t uid = uid_of(user);
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fds[0]);
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
            string error;
            const int fd = connect_daemon_socket(socket_path.c_str(), security_settings(), error);
            if (fd < 0) _exit(4);
            FileDesc conn(fd);
            CvStream s(&conn, XDR_ENCODE);
            s.set_timeout(kKitTimeoutMs);
            TransactionHeader h;
            h.route = JobModifyCmd;
            h.protocol_version = version;
            h.host = official_hostname();
            CvModifyReply reply;
            const bool answered =
                h.encode(s) && s.route(parms) && s.endofrecord(TRUE) && cv_read_modify_reply(s, reply);
            const std::string text = encode_answer(reply, answered);
            if (write(pipe_fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(5);
            _exit(0);
        }
        close(pipe_fds[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(pipe_fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        return decode_answer(text);
    }

    // A request of `op` with `values` for `steps`.
    static std::unique_ptr<CvModifyParms> request(int op, std::vector<Element*> values,
                                                  std::vector<std::string> steps) {
        auto p = std::make_unique<CvModifyParms>();
        p->op_list.insert(op);
        for (Element* v : values) p->addValue(v);
        for (const std::string& s : steps) p->step_list.insert(string(s.c_str()));
        return p;
    }
    static Element* I(int v) { return Element::allocate_int(v); }
    static Element* L(long v) { return Element::allocate_int64(v); }
    static Element* S(const char* v) { return Element::allocate_string(string(v)); }

    // Runs `change` on the step under the Queues lock and its write lock,
    // out of its queues.
    void edit(cmStep* step, const std::function<void(cmStep*)>& change) {
        daemon->lockQueues("test");
        step->lock();
        change(step);
        step->unlock();
        daemon->unlockQueues("test");
    }
    template <class T>
    T read(cmStep* step, const std::function<T(cmStep*)>& get) {
        step->lockRead();
        T v = get(step);
        step->unlock();
        return v;
    }
    std::set<std::string> trees(cmStep* step) {
        daemon->lockQueues("test");
        std::set<std::string> where = holding(*daemon, step, {here, node2});
        daemon->unlockQueues("test");
        return where;
    }
    bool in(cmStep* step, const char* tree) { return trees(step).count(tree) > 0; }
    // The next modify order the schedd kit received, read back.
    std::unique_ptr<CvModifyParms> nextOrder() {
        auto got = orders->waitFor(JobModifyCmd, test_support::scaledMs(10000));
        return got ? modify_parms_of(got->payload.bytes) : nullptr;
    }
    // No further modify order comes (the daemon had the time to send one).
    bool noMoreOrders() { return orders->waitFor(JobModifyCmd, test_support::scaledMs(300)) == nullptr; }
    bool served(const char* line) { return loggedEventually(line); }
    static unsigned long cpus(Task* task) {
        CvResourceReq* r = task->getResourceReq(string("ConsumableCpus"), 0);
        return r ? r->amount() : 0;
    }

    std::unique_ptr<PeerKit> orders;
};

Task* first_task(cmStep* step) { return step->firstNode()->getFirstTask(); }

// Requests the central manager answers without changing anything, one
// step each: the code, the name it concerns (the step's id unless given)
// and a text the explanation carries.
TEST_F(ModifyJobTest, RefusedRequestsAnswerTheirCodeAndChangeNothing) {
    struct Case {
        const char* what;
        const char* user;
        int op;
        std::function<std::vector<Element*>()> values;
        std::function<void(cmStep*)> before;
        int code;
        const char* name;  // null: the step's id
        const char* text;  // a part of the explaining text, or ""
        Step::state_code state = Step::STATE_IDLE;
    };
    auto none = [](cmStep*) {};
    const Case cases[] = {
        {"SYSPRIO by the owner", "nobody", SYSPRIO, [] { return std::vector<Element*>{I(50)}; }, none, -13, nullptr,
         ""},
        {"STARTDATE by the owner", "nobody", STARTDATE, [] { return std::vector<Element*>{I(1800000000)}; }, none, -13,
         nullptr, ""},
        {"ACCOUNT_NO by another user", "corvother", ACCOUNT_NO, [] { return std::vector<Element*>{S("a9")}; }, none,
         -14, nullptr, ""},
        {"JOB_CLASS refused to both user and group names the user", "nobody", JOB_CLASS,
         [] { return std::vector<Element*>{S("private")}; }, none, -17, "nobody", ""},
        {"JOB_CLASS to data_stage", "nobody", JOB_CLASS, [] { return std::vector<Element*>{S("data_stage")}; }, none,
         -33, nullptr, ""},
        {"CLUSTER_OPTION other than none", "nobody", CLUSTER_OPTION,
         [] { return std::vector<Element*>{S("scale_across")}; }, none, -30, nullptr, "2512-577"},
        {"ACCOUNT_NO of a running step", "nobody", ACCOUNT_NO, [] { return std::vector<Element*>{S("a9")}; }, none, -12,
         nullptr, "", Step::STATE_RUNNING},
        {"WALL_CLOCK_LIMIT equal to the hard limit", "root", WALL_CLOCK_LIMIT,
         [] {
             return std::vector<Element*>{L(3600), L(3500)};
         },
         [](cmStep* s) { s->stepVars().wallClockLimit.set(3600, 3000); }, -35, nullptr, ""},
        {"WCLIMIT_ADD_MIN 0", "root", WCLIMIT_ADD_MIN, [] { return std::vector<Element*>{I(0)}; },
         [](cmStep* s) { s->stepVars().wallClockLimit.set(3600, 3000); }, -35, nullptr, ""},
        {"WCLIMIT_ADD_MIN -5", "root", WCLIMIT_ADD_MIN, [] { return std::vector<Element*>{I(-5)}; },
         [](cmStep* s) { s->stepVars().wallClockLimit.set(3600, 3000); }, -35, nullptr, ""},
        {"WCLIMIT_ADD_MIN by the owner", "nobody", WCLIMIT_ADD_MIN, [] { return std::vector<Element*>{I(10)}; }, none,
         -13, nullptr, ""},
        {"WALL_CLOCK_LIMIT with one value", "root", WALL_CLOCK_LIMIT, [] { return std::vector<Element*>{L(7200)}; },
         none, -15, nullptr, ""},
        {"an empty value list", "nobody", ACCOUNT_NO, [] { return std::vector<Element*>{}; }, none, -15, nullptr, ""},
        {"a Quazel attribute of a step that is not a Quazel step", "nobody", QZ_SIZE,
         [] { return std::vector<Element*>{I(128)}; }, none, -23, nullptr, ""},
        {"NODE_RESOURCES naming a floating resource", "nobody", NODE_RESOURCES,
         [] { return std::vector<Element*>{S("licA(1)")}; }, none, -28, nullptr, "2512-589"},
        {"RESOURCES of a resource the node level has", "nobody", RESOURCES,
         [] { return std::vector<Element*>{S("ConsumableMemory(10)")}; },
         [](cmStep* s) { s->firstNode()->resourceReqs().add(string("ConsumableMemory"), 20); }, -28, nullptr,
         "2512-590"},
        {"RESOURCES above the class's maximum", "nobody", RESOURCES,
         [] { return std::vector<Element*>{S("ConsumableCpus(5)")}; }, none, -28, nullptr, "2512-596"},
        {"RESOURCES that do not parse", "nobody", RESOURCES, [] { return std::vector<Element*>{S("ConsumableCpus")}; },
         none, -28, nullptr, "2512-355"},
        {"DSTG_RESOURCES of an ordinary step", "nobody", DSTG_RESOURCES,
         [] { return std::vector<Element*>{S("ConsumableCpus(1)")}; }, none, -28, nullptr, "dstg_resources"},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = owned(++job, c.state);
        edit(step, c.before);
        const std::string id = step->id().data();
        const std::string account = read<std::string>(step, [](cmStep* s) { return s->stepVars().account.data(); });
        const std::string cls = read<std::string>(step, [](cmStep* s) { return s->stepVars().jobClass.data(); });
        const long hard = read<long>(step, [](cmStep* s) { return s->stepVars().wallClockLimit.hard(); });
        auto parms = request(c.op, c.values(), {id});
        const Answer a = ask(c.user, *parms);
        EXPECT_EQ(a.reply, -1);
        ASSERT_TRUE(a.vectors);
        EXPECT_EQ(a.codes, std::vector<int>{c.code});
        EXPECT_EQ(a.names, std::vector<std::string>{c.name ? c.name : id});
        ASSERT_EQ(a.texts.size(), 1u);
        EXPECT_NE(a.texts[0].find(c.text), std::string::npos) << a.texts[0];
        EXPECT_EQ(read<std::string>(step, [](cmStep* s) { return s->stepVars().account.data(); }), account);
        EXPECT_EQ(read<std::string>(step, [](cmStep* s) { return s->stepVars().jobClass.data(); }), cls);
        EXPECT_EQ(read<long>(step, [](cmStep* s) { return s->stepVars().wallClockLimit.hard(); }), hard);
        EXPECT_EQ(cpus(first_task(step)), 0u);
    }
    EXPECT_TRUE(noMoreOrders());
}

// Accepted changes, one step each: the reply 0, the change, and the one
// order to the schedd with the operation list it carries (or none).
TEST_F(ModifyJobTest, AcceptedChangesReachTheScheddAsOneOrder) {
    struct Case {
        const char* what;
        const char* user;
        int op;
        std::function<std::vector<Element*>()> values;
        std::function<void(cmStep*)> before;
        std::function<bool(cmStep*)> changed;
        bool order;
        std::vector<int> ops;  // the order's operation list
        Step::state_code state = Step::STATE_IDLE;
    };
    auto none = [](cmStep*) {};
    const Case cases[] = {
        {"ACCOUNT_NO by the owner",
         "nobody",
         ACCOUNT_NO,
         [] { return std::vector<Element*>{S("a9")}; },
         none,
         [](cmStep* s) { return s->stepVars().account == "a9"; },
         true,
         {ACCOUNT_NO}},
        {"JOB_TRACE by the owner of a running step",
         "nobody",
         JOB_TRACE,
         [] { return std::vector<Element*>{I(1)}; },
         none,
         [](cmStep* s) { return s->getTrace() == 1; },
         true,
         {JOB_TRACE},
         Step::STATE_RUNNING},
        {"STEP_PREEMPTABLE 2 changes nothing and is still forwarded",
         "root",
         STEP_PREEMPTABLE,
         [] { return std::vector<Element*>{I(2)}; },
         none,
         [](cmStep* s) { return s->isPreemptable(); },
         true,
         {STEP_PREEMPTABLE}},
        {"STEP_PREEMPTABLE 0",
         "root",
         STEP_PREEMPTABLE,
         [] { return std::vector<Element*>{I(0)}; },
         none,
         [](cmStep* s) { return !s->isPreemptable(); },
         true,
         {STEP_PREEMPTABLE}},
        {"SYSPRIO by an administrator is fixed",
         "root",
         SYSPRIO,
         [] { return std::vector<Element*>{I(77)}; },
         none,
         [](cmStep* s) { return s->sysprio() == 77 && (s->flags() & Step::FLAG_SYSPRIO_FIXED); },
         true,
         {SYSPRIO}},
        {"CLUSTER_OPTION equal to the current one, in another letter case",
         "nobody",
         CLUSTER_OPTION,
         [] { return std::vector<Element*>{S("none")}; },
         [](cmStep* s) { s->stepVars().clusterOption = "NONE"; },
         [](cmStep* s) { return s->stepVars().clusterOption == "NONE"; },
         false,
         {}},
        {"WCLIMIT_ADD_MIN 10 grows both pairs",
         "root",
         WCLIMIT_ADD_MIN,
         [] { return std::vector<Element*>{I(10)}; },
         [](cmStep* s) {
             s->stepVars().wallClockLimit.set(3600, 3000);
             s->stepVars().wallClockLimitSubmitted.set(3600, 3000);
         },
         [](cmStep* s) {
             const StepVars& v = s->stepVars();
             return v.wallClockLimit.hard() == 4200 && v.wallClockLimit.soft() == 3600 &&
                    v.wallClockLimitSubmitted.hard() == 4200 && v.wallClockLimitSubmitted.soft() == 3600;
         },
         true,
         {WCLIMIT_ADD_MIN | MODIFY_HARD_LIMIT_GREW | MODIFY_SOFT_LIMIT_GREW}},
        {"a sum past the end of time is the end of time",
         "root",
         WCLIMIT_ADD_MIN,
         [] { return std::vector<Element*>{I(10)}; },
         [](cmStep* s) {
             s->stepVars().wallClockLimit.set(kEnd - 60, kEnd - 60);
             s->stepVars().wallClockLimitSubmitted.set(kEnd - 60, kEnd - 60);
         },
         [](cmStep* s) {
             return s->stepVars().wallClockLimit.hard() == kEnd && s->stepVars().wallClockLimit.soft() == kEnd;
         },
         true,
         {WCLIMIT_ADD_MIN | MODIFY_HARD_LIMIT_GREW | MODIFY_SOFT_LIMIT_GREW}},
        {"WALL_CLOCK_LIMIT with no soft limit grows only the hard pair",
         "root",
         WALL_CLOCK_LIMIT,
         [] {
             return std::vector<Element*>{L(7200), L(7000)};
         },
         [](cmStep* s) {
             s->stepVars().wallClockLimit.set(3600, -1);
             s->stepVars().wallClockLimitSubmitted.set(3600, -1);
         },
         [](cmStep* s) {
             const StepVars& v = s->stepVars();
             return v.wallClockLimit.hard() == 7200 && v.wallClockLimit.soft() == -1 &&
                    v.wallClockLimitSubmitted.hard() == 7200;
         },
         true,
         {WALL_CLOCK_LIMIT | MODIFY_HARD_LIMIT_GREW}},
        {"WALL_CLOCK_LIMIT of both: the soft bit is in entry 1",
         "root",
         WALL_CLOCK_LIMIT,
         [] {
             return std::vector<Element*>{L(7200), L(7000)};
         },
         [](cmStep* s) { s->stepVars().wallClockLimit.set(3600, 3000); },
         [](cmStep* s) { return s->stepVars().wallClockLimit.soft() == 7000; },
         true,
         {WALL_CLOCK_LIMIT | MODIFY_HARD_LIMIT_GREW, MODIFY_SOFT_LIMIT_GREW}},
        {"CONSUMABLE_CPUS sets every task",
         "nobody",
         CONSUMABLE_CPUS,
         [] { return std::vector<Element*>{I(2)}; },
         none,
         [](cmStep* s) { return cpus(first_task(s)) == 2; },
         true,
         {CONSUMABLE_CPUS}},
        {"RESOURCES up to the class's maximum",
         "nobody",
         RESOURCES,
         [] { return std::vector<Element*>{S("ConsumableCpus(4)")}; },
         none,
         [](cmStep* s) { return cpus(first_task(s)) == 4; },
         true,
         {RESOURCES}},
        {"JOB_CLASS to another class",
         "nobody",
         JOB_CLASS,
         [] { return std::vector<Element*>{S("short")}; },
         none,
         [](cmStep* s) {
             return s->stepVars().jobClass == "short" && s->class_rec && std::string(s->className()) == "short";
         },
         true,
         {JOB_CLASS}},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = owned(++job, c.state);
        edit(step, c.before);
        const std::string id = step->id().data();
        auto parms = request(c.op, c.values(), {id});
        sink.clear();
        const Answer a = ask(c.user, *parms);
        EXPECT_EQ(a.reply, 0);
        EXPECT_TRUE(read<bool>(step, c.changed));
        if (!c.order) {
            EXPECT_TRUE(served("Do nothing, because the specified cluster option is the same"));
            EXPECT_TRUE(noMoreOrders());
            continue;
        }
        auto order = nextOrder();
        ASSERT_NE(order, nullptr);
        ASSERT_EQ(order->step_list.size(), 1);
        EXPECT_STREQ(order->step_list[0].data(), id.c_str());
        std::vector<int> ops;
        for (int i = 0; i < order->op_list.size(); ++i) ops.push_back(order->op_list[i]);
        EXPECT_EQ(ops, c.ops);
    }
    EXPECT_TRUE(noMoreOrders());
}

// The class change moves the step to the new class's queue and records.
TEST_F(ModifyJobTest, AClassChangeFilesTheStepInTheNewClass) {
    cmStep* step = owned(1);
    ASSERT_TRUE(in(step, "class_wait"));
    auto parms = request(JOB_CLASS, {S("short")}, {step->id().data()});
    ASSERT_EQ(ask("nobody", *parms).reply, 0);
    EXPECT_TRUE(in(step, "class_wait"));
    daemon->lockQueues("test");
    EXPECT_STREQ(step->class_rec->name, "short");
    EXPECT_NE(step->uclass_rec, uclass);
    EXPECT_EQ(step->uclass_rec->stepsQueued(), 1);
    EXPECT_EQ(uclass->stepsQueued(), 0);
    daemon->unlockQueues("test");
    EXPECT_NE(nextOrder(), nullptr);
}

// A request naming several steps changes the first one only.
TEST_F(ModifyJobTest, SeveralStepsNamedChangeOnlyTheFirst) {
    cmStep* first = owned(1);
    cmStep* second = owned(2);
    auto parms = request(ACCOUNT_NO, {S("a9")}, {first->id().data(), second->id().data()});
    EXPECT_EQ(ask("nobody", *parms).reply, 0);
    auto account = [](cmStep* s) { return std::string(s->stepVars().account.data()); };
    EXPECT_EQ(read<std::string>(first, account), "a9");
    EXPECT_NE(read<std::string>(second, account), "a9");
    auto order = nextOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_STREQ(order->step_list[0].data(), first->id().data());
    EXPECT_TRUE(noMoreOrders());
}

// Unknown operations get no reply; requests that name nothing to change,
// and steps that do not exist, are refused with -15.
TEST_F(ModifyJobTest, UnknownOperationsGetNoReplyAndMissingPartsAre15) {
    cmStep* step = owned(1);
    const std::string id = step->id().data();
    for (int op : {0, 19, 20, 25, 99}) {
        SCOPED_TRACE(op);
        sink.clear();
        auto parms = request(op, {S("x")}, {id});
        EXPECT_EQ(ask("root", *parms).reply, kNoReply);
        EXPECT_TRUE(served("Unknown modify command type"));
    }
    // A request in another user's name is not served: the requester is the
    // user the connection proved.
    sink.clear();
    auto claimed = request(SYSPRIO, {I(1)}, {id});
    claimed->setName("root");
    EXPECT_EQ(ask("nobody", *claimed).reply, kNoReply);
    EXPECT_TRUE(served("Error found processing Modify command"));
    struct Case {
        const char* what;
        std::vector<int> ops;
        bool value;
        std::vector<std::string> steps;
        const char* name;
    };
    const Case cases[] = {
        {"no operation", {}, true, {id}, id.c_str()},
        {"no step", {ACCOUNT_NO}, true, {}, ""},
        {"no value", {ACCOUNT_NO}, false, {id}, id.c_str()},
        {"a step that does not exist", {ACCOUNT_NO}, true, {"node1.99.0"}, "node1.99.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CvModifyParms p;
        for (int op : c.ops) p.op_list.insert(op);
        if (c.value) p.addValue(S("a9"));
        for (const std::string& s : c.steps) p.step_list.insert(string(s.c_str()));
        const Answer a = ask("nobody", p);
        EXPECT_EQ(a.reply, -1);
        EXPECT_EQ(a.codes, std::vector<int>{-15});
        EXPECT_EQ(a.names, std::vector<std::string>{c.name});
    }
    EXPECT_NE(read<std::string>(step, [](cmStep* s) { return std::string(s->stepVars().account.data()); }), "a9");
    EXPECT_TRUE(noMoreOrders());
}

// A requester at protocol 149 or below reads the codes and names only.
TEST_F(ModifyJobTest, AnOldRequesterGetsTheVectorsWithoutTexts) {
    cmStep* step = owned(1);
    for (int version : {149, 150}) {
        SCOPED_TRACE(version);
        auto parms = request(CLUSTER_OPTION, {S("scale_across")}, {step->id().data()});
        const Answer a = ask("nobody", *parms, version);
        EXPECT_EQ(a.reply, -1);
        EXPECT_EQ(a.codes, std::vector<int>{-30});
        EXPECT_EQ(a.texts_sent, version > 149);
    }
}

// Every node is checked before any changes: the second node's own
// ConsumableCpus refuses the request and the first node keeps its amount.
TEST_F(ModifyJobTest, ConsumableCpusRefusedOnTheSecondNodeChangesNoNode) {
    cmStep* step = owned(1);
    Node* second = nullptr;
    edit(step, [&](cmStep* s) {
        first_task(s)->addResourceReq(string("ConsumableCpus"), 1);
        second = new Node;
        second->addTask(new Task);
        second->resourceReqs().add(string("ConsumableCpus"), 3);
        s->addNode(second);
    });
    auto parms = request(CONSUMABLE_CPUS, {I(2)}, {step->id().data()});
    const Answer a = ask("nobody", *parms);
    EXPECT_EQ(a.codes, std::vector<int>{-28});
    ASSERT_EQ(a.texts.size(), 1u);
    EXPECT_NE(a.texts[0].find("2512-590"), std::string::npos);
    EXPECT_EQ(read<unsigned long>(step, [](cmStep* s) { return cpus(first_task(s)); }), 1u);
    EXPECT_EQ(read<unsigned long>(step, [&](cmStep*) { return cpus(second->getFirstTask()); }), 0u);
    EXPECT_TRUE(noMoreOrders());
}

// An empty RESOURCES value clears every task's requirements but those of a
// parallel step's master task.
TEST_F(ModifyJobTest, EmptyResourcesClearEveryTaskButAParallelMaster) {
    cmStep* step = owned(1);
    Task* master = nullptr;
    edit(step, [&](cmStep* s) {
        s->mode(Step::PARALLEL);
        master = new Task;
        master->parallelType(Task::PARALLEL_TYPE_MASTER);
        master->addResourceReq(string("ConsumableCpus"), 1);
        s->firstNode()->addTask(master);
        first_task(s)->addResourceReq(string("ConsumableCpus"), 2);
    });
    auto parms = request(RESOURCES, {S("")}, {step->id().data()});
    EXPECT_EQ(ask("nobody", *parms).reply, 0);
    EXPECT_TRUE(read<bool>(step, [](cmStep* s) { return first_task(s)->getFirstResourceReq() == nullptr; }));
    EXPECT_EQ(read<unsigned long>(step, [&](cmStep*) { return cpus(master); }), 1u);
    EXPECT_NE(nextOrder(), nullptr);
}

// A step held for its requirements leaves the hold once they are replaced:
// it is a candidate of its class again and its schedd learns its flags.
TEST_F(ModifyJobTest, AStepOnModifyHoldLeavesItWithItsFlagsSent) {
    cmStep* step = owned(1);
    edit(step, [&](cmStep* s) {
        daemon->dequeue_step(s);
        s->setFlag(Step::FLAG_MODIFY_HOLD);
        daemon->enqueue_step(s);
    });
    ASSERT_FALSE(in(step, "class_wait"));
    auto parms = request(RESOURCES, {S("ConsumableCpus(1)")}, {step->id().data()});
    EXPECT_EQ(ask("nobody", *parms).reply, 0);
    EXPECT_EQ(read<unsigned int>(step, [](cmStep* s) { return s->flags() & Step::FLAG_MODIFY_HOLD; }), 0u);
    EXPECT_TRUE(in(step, "class_wait")) << show(trees(step));
    EXPECT_NE(orders->waitFor(JobFlagsCmd, test_support::scaledMs(10000)), nullptr);
    EXPECT_NE(nextOrder(), nullptr);
}

// A running step's hard limit and expected end grow, and it moves on the
// wall-clock queue; a soft limit that expired already stays.
TEST_F(ModifyJobTest, ARunningStepWithAnExpiredSoftLimitGrowsOnlyTheHardLimit) {
    cmStep* step = owned(1, Step::STATE_RUNNING);
    const int end = static_cast<int>(time(nullptr)) + 100000;
    edit(step, [&](cmStep* s) {
        s->stepVars().wallClockLimit.set(3600, 3000);
        s->stepVars().wallClockLimitSubmitted.set(3600, 3000);
        s->expected_end_time = end;
        s->soft_limit_end_time = end - 600;
        s->soft_wall_clock_limit_expired = true;
        daemon->wallclockhardqueue.enqueue(s);
    });
    sink.clear();
    auto parms = request(WCLIMIT_ADD_MIN, {I(10)}, {step->id().data()});
    EXPECT_EQ(ask("root", *parms).reply, 0);
    EXPECT_EQ(read<int>(step, [](cmStep* s) { return s->expected_end_time; }), end + 600);
    EXPECT_EQ(read<int>(step, [](cmStep* s) { return s->soft_limit_end_time; }), end - 600);
    EXPECT_EQ(read<long>(step, [](cmStep* s) { return s->stepVars().wallClockLimit.hard(); }), 4200);
    EXPECT_EQ(read<long>(step, [](cmStep* s) { return s->stepVars().wallClockLimit.soft(); }), 3000);
    EXPECT_TRUE(served("removed Step node1.1.0 from wallclockhardqueue"));
    EXPECT_TRUE(served("added Step node1.1.0 with end_time of"));
    EXPECT_TRUE(served("Soft Wall Clock Limit is already expired for step node1.1.0"));
    auto order = nextOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->op_list[0], WCLIMIT_ADD_MIN | MODIFY_HARD_LIMIT_GREW);
    EXPECT_EQ(daemon->wallclockhardqueue.dequeue(step), 1) << "the step is back on the hard queue";
}

// Under the external scheduler the steps are not on the wall-clock queues:
// only the limits and end times grow, and the order says so.
TEST_F(ModifyJobTest, UnderTheExternalSchedulerTheQueuesAreLeftAlone) {
    API_scheduler external;
    daemon->the_scheduler = &external;
    cmStep* step = owned(1, Step::STATE_RUNNING);
    const int end = static_cast<int>(time(nullptr)) + 100000;
    edit(step, [&](cmStep* s) {
        s->stepVars().wallClockLimit.set(3600, 3000);
        s->expected_end_time = end;
        s->soft_limit_end_time = end - 600;
    });
    sink.clear();
    auto parms = request(WCLIMIT_ADD_MIN, {I(10)}, {step->id().data()});
    EXPECT_EQ(ask("root", *parms).reply, 0);
    EXPECT_EQ(read<int>(step, [](cmStep* s) { return s->expected_end_time; }), end + 600);
    EXPECT_EQ(read<int>(step, [](cmStep* s) { return s->soft_limit_end_time; }), end);
    EXPECT_FALSE(sink.contains("wallclockhardqueue"));
    EXPECT_FALSE(sink.contains("Wall Clock Limit queue"));
    auto order = nextOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->op_list[0],
              WCLIMIT_ADD_MIN | MODIFY_EXTERNAL_SCHEDULER | MODIFY_HARD_LIMIT_GREW | MODIFY_SOFT_LIMIT_GREW);
    EXPECT_EQ(daemon->wallclockhardqueue.dequeue(step), 0);
    daemon->the_scheduler = nullptr;
}

// The trace window is an administrator's: anyone else is refused and the
// window stays; an administrator's request sets it and is answered -3.
TEST_F(ModifyJobTest, TheDynamicTraceWindowIsAnAdministratorsSetting) {
    auto* ras = new RASModule((dir + "/CM.RAS").c_str(), 10, 0, "", "", "w");
    RASModule::setDefRASModule(ras);
    auto trace = [] {
        Vector<int> window(0, 5);
        window.insert(1800000000);
        window.insert(600);
        return request(DYNAMIC_TRACE, {Element::allocate_array(CV_IntegerType, window)}, {});
    };
    auto by_user = trace();
    const Answer refused = ask("nobody", *by_user);
    EXPECT_EQ(refused.reply, -1);
    EXPECT_EQ(refused.codes, std::vector<int>{-13});
    EXPECT_EQ(RASModule::getDefRASModule()->getStartTime(), 0);
    auto by_admin = trace();
    EXPECT_EQ(ask("root", *by_admin).reply, -3);
    EXPECT_EQ(RASModule::getDefRASModule()->getStartTime(), 1800000000);
    EXPECT_EQ(RASModule::getDefRASModule()->getEndTime(), 1800000600);
    RASModule::setDefRASModule(nullptr);
    EXPECT_TRUE(noMoreOrders());
}

// The Quazel block attributes of a waiting Quazel step: each refused value
// leaves the step as it was; accepted ones change what they name.
TEST_F(ModifyJobTest, QuazelBlockAttributes) {
    struct Case {
        const char* what;
        int op;
        std::function<Element*()> value;
        std::function<void(StepVars&)> before;
        int reply;  // 0, or the refusal code
        std::function<bool(StepVars&)> after;
    };
    auto none = [](StepVars&) {};
    auto unchanged = [](StepVars& v) { return v.qzSize == 0 && v.qzBlock.length() == 0; };
    const Case cases[] = {
        {"QZ_SIZE 0", QZ_SIZE, [] { return I(0); }, none, -24, unchanged},
        {"QZ_SIZE -3", QZ_SIZE, [] { return I(-3); }, none, -24, unchanged},
        {"QZ_SIZE 128 on a step that named a block", QZ_SIZE, [] { return I(128); },
         [](StepVars& v) {
             v.qzBlock = "B1";
             v.qzRequirements = "Memory > 0";
             v.setFlag(STEPVARS_FLAG_QZ_ROTATE, false);
         },
         0,
         [](StepVars& v) {
             return v.qzSize == 128 && v.qzBlock.length() == 0 && v.qzRequirements.length() == 0 && v.qzRotate() &&
                    v.qzShape.conn_mode == 0 && v.qzShape.connectivity[0] == Shape5D::QZR_MESH;
         }},
        {"QZ_SHAPE with three numbers", QZ_SHAPE, [] { return S("1x1x1"); }, none, -22, unchanged},
        {"QZ_SHAPE with a 0", QZ_SHAPE, [] { return S("2x0x1x1"); }, none, -22, unchanged},
        {"QZ_SHAPE on a step with a named block sets mesh per dimension", QZ_SHAPE, [] { return S("2x1x1x1"); },
         [](StepVars& v) { v.qzBlock = "B1"; }, 0,
         [](StepVars& v) { return v.qzShape.extent[0] == 2 && v.qzShape.conn_mode == 1 && v.qzBlock.length() == 0; }},
        {"QZ_CONNECTIVITY Torus for all", QZ_CONNECTIVITY, [] { return S("Torus"); }, none, 0,
         [](StepVars& v) { return v.qzShape.connectivity[3] == Shape5D::QZR_TORUS && v.qzShape.conn_mode == 0; }},
        {"QZ_CONNECTIVITY per dimension", QZ_CONNECTIVITY, [] { return S("torus:mesh torus:mesh"); }, none, 0,
         [](StepVars& v) {
             return v.qzShape.connectivity[0] == Shape5D::QZR_TORUS && v.qzShape.connectivity[1] == Shape5D::QZR_MESH &&
                    v.qzShape.conn_mode == 1;
         }},
        {"QZ_CONNECTIVITY per dimension with either", QZ_CONNECTIVITY, [] { return S("torus either torus mesh"); },
         none, -25, unchanged},
        {"QZ_CONNECTIVITY per dimension on a step with a size", QZ_CONNECTIVITY,
         [] { return S("torus mesh torus mesh"); }, [](StepVars& v) { v.qzSize = 32; }, -36,
         [](StepVars& v) { return v.qzShape.conn_mode == 0; }},
        {"QZ_BLOCK empty", QZ_BLOCK, [] { return S(""); }, none, -26, unchanged},
        {"QZ_ROTATE on a step with a named block", QZ_ROTATE, [] { return I(0); },
         [](StepVars& v) { v.qzBlock = "B1"; }, -27, [](StepVars& v) { return v.qzRotate(); }},
        {"QZ_REQUIREMENTS empty", QZ_REQUIREMENTS, [] { return S(""); }, none, -28, unchanged},
        {"QZ_NODE_CONFIGURATION empty is the default", QZ_NODE_CONFIGURATION, [] { return S(""); }, none, 0,
         [](StepVars& v) { return v.qzNodeConfiguration == "JASPODefault"; }},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = owned(++job);
        edit(step, [&](cmStep* s) {
            s->mode(Step::QUAZEL);
            c.before(s->stepVars());
        });
        auto parms = request(c.op, {c.value()}, {step->id().data()});
        const Answer a = ask("nobody", *parms);
        if (c.reply == 0) {
            EXPECT_EQ(a.reply, 0);
            EXPECT_NE(nextOrder(), nullptr);
        } else {
            EXPECT_EQ(a.reply, -1);
            EXPECT_EQ(a.codes, std::vector<int>{c.reply});
        }
        EXPECT_TRUE(read<bool>(step, [&](cmStep* s) { return c.after(s->stepVars()); }));
    }
    EXPECT_TRUE(noMoreOrders());
}

}  // namespace
