#ifndef CORV_TESTS_CM_MODIFYJOBFIXTURE_H
#define CORV_TESTS_CM_MODIFYJOBFIXTURE_H

// The modify request through the central manager's own listener, each sent
// by a child process running as the user it names: the owner of the steps
// (nobody), another user (corvother) and an administrator (root, of
// ADMINISTRATOR_LIST). The step's schedd is a recording peer kit: every
// accepted change reaches it as one modify order.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "util/FileDesc.h"
#include "thread/RASModule.h"
#include "sdo/ArrayElement.h"
#include "config/MachineQueue.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "job/CvModify.h"
#include "job/CvModifyParms.h"
#include "ListeningDaemonFixture.h"
#include "scheduling/Scheduler.h"
#include "support/Bounds.h"
#include "support/ChildRequest.h"
#include "support/ModifyOrders.h"
#include "support/OtherUser.h"

namespace modify_test {

using step_trees::holding;
using step_trees::show;

constexpr int kNoReply = -100;
constexpr long kEnd = 0x7fffffff;

inline uid_t uid_of(const char* name) {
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

inline std::string encode_answer(const CvModifyReply& r, bool answered) {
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

inline Answer decode_answer(const std::string& text) {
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
        shutdown_machine_queues();
        orders.reset();
        ListeningDaemonFixture::TearDown();
    }

    cmStep* owned(int job, Step::state_code state = Step::STATE_IDLE) {
        return fileStep(job, state, 1700000100, nullptr, "nobody");
    }

    // Sends `parms` from a child running as `user`, whose header names
    // protocol `version`; answers what came back. The request is encoded
    // and the reply decoded here: the child, forked from a process whose
    // daemon threads hold locks, makes system calls only.
    Answer ask(const char* user, CvModifyParms& parms, int version = 231) {
        const std::string reply = ask_from_child(uid_of(user), socket_path, JobModifyCmd, parms, version, relay_reply);
        if (reply.empty()) return Answer{};
        CvStream in(reply.data(), reply.size());
        CvModifyReply got;
        const bool answered = cv_read_modify_reply(in, got);
        return decode_answer(encode_answer(got, answered));
    }
    // The reply's records, copied from the socket to `to` as they come: the
    // first, and a second when the first answers -1; nothing when the
    // connection ends first. Reads and writes only.
    static void relay_reply(int from, int to) {
        unsigned char head[4] = {};
        if (!relay_record(from, to, head)) return;
        const bool refused = head[0] == 0xff && head[3] == 0xff;
        if (refused) relay_record(from, to);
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

inline Task* first_task(cmStep* step) { return step->firstNode()->getFirstTask(); }

}  // namespace modify_test

#endif
