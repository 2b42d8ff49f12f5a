#ifndef CORV_TESTS_CM_JOBCONTROLFIXTURE_H
#define CORV_TESTS_CM_JOBCONTROLFIXTURE_H

// The daemon's real Unix listener with requests sent by child processes
// running as the user each names: the owner of the steps (nobody), another
// user (corvother) and an administrator (root, of ADMINISTRATOR_LIST). The
// steps' schedd is a recording peer kit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "util/FileDesc.h"
#include "fwork/Acknowledgement.h"
#include "config/MachineQueue.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "job/CvCancelParms.h"
#include "job/CvHoldParms.h"
#include "ListeningDaemonFixture.h"
#include "support/Bounds.h"
#include "support/ChildRequest.h"
#include "support/OtherUser.h"

namespace job_control {

using step_trees::holding;
using step_trees::show;

constexpr int kNoReply = -100;

inline uid_t uid_of(const char* name) {
    const passwd* pw = getpwnam(name);
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

class JobControlFixture : public ListeningDaemonFixture {
protected:
    std::string extraConfig() override { return "ADMINISTRATOR_LIST = root\n"; }
    void SetUp() override {
        if (geteuid() != 0 || uid_of("nobody") == static_cast<uid_t>(-1) ||
            uid_of(other_test_user()) == static_cast<uid_t>(-1))
            GTEST_SKIP() << "needs root and the users nobody and corvother";
        ListeningDaemonFixture::SetUp();
        chmod(dir.c_str(), 0755);
        orders = std::make_unique<PeerKit>(CV_XactSchedd, kKitTimeoutMs);
        const std::string path = dir + "/schedd-orders";
        ASSERT_EQ(orders->listenUnix(path), 0);
        orders->onCode(JobFlagsCmd, PeerReply::acknowledge(1));
        orders->onCode(JobTerminateCmd, PeerReply::acknowledge(1));
        orders->onCode(JobPrioCmd, PeerReply::acknowledge(1));
        orders->onCode(MoveJobCmd, PeerReply::acknowledge(1));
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
        shutdown_machine_queues();
        orders.reset();
        ListeningDaemonFixture::TearDown();
    }

    // A step of nobody's, filed in `state`.
    cmStep* owned(int job, Step::state_code state = Step::STATE_IDLE, const char* owner = "nobody") {
        return fileStep(job, state, 1700000100, nullptr, owner);
    }

    // Sends `parms` as request `code` from a child running as `user` and
    // answers the reply int, or kNoReply when the connection closed first.
    int ask(const char* user, unsigned int code, Element& parms) { return askFor(user, code, parms, nullptr); }
    // The same for a reply of an integer and a string element (`text` gets
    // the string).
    int askWithText(const char* user, unsigned int code, Element& parms, std::string& text) {
        return askFor(user, code, parms, &text);
    }
    // The request is encoded and the reply decoded here, not in the child
    // (support/ChildRequest.h).
    int askFor(const char* user, unsigned int code, Element& parms, std::string* text) {
        const std::string reply = ask_from_child(uid_of(user), socket_path, code, parms, 231, relay_one_record);
        if (reply.empty()) return kNoReply;
        CvStream in(reply.data(), reply.size());
        int ack = kNoReply;
        if (!text) return cv_read_ack(in, ack) ? ack : kNoReply;
        Element* value = nullptr;
        Element* words = nullptr;
        string said;
        const bool read = Element::route_decode(in, value) && value->to_int(ack) &&
                          Element::route_decode(in, words) && in.skiprecord();
        if (read) words->to_string(said);
        discard_new_element(value);
        discard_new_element(words);
        if (!read) return kNoReply;
        *text = said.data();
        return ack;
    }
    int hold(const char* user, int type, std::vector<std::string> steps, int cmd_flag = 0,
             std::vector<std::string> users = {}) {
        CvHoldParms p;
        p.type = type;
        p.cmd_flag = cmd_flag;
        for (auto& s : steps) p.step_list.insert(string(s.c_str()));
        for (auto& u : users) p.user_list.insert(string(u.c_str()));
        p.messages = "audit";
        return ask(user, HoldCmd, p);
    }
    int cancel(const char* user, std::vector<std::string> steps, const char* claimed = "") {
        CvCancelParms p;
        p.setName(claimed);
        for (auto& s : steps) p.step_list.insert(string(s.c_str()));
        return ask(user, RemoveCmd, p);
    }
    unsigned int flags(cmStep* step) {
        step->lockRead();
        const unsigned int f =
            step->flags() & (Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD);
        step->unlock();
        return f;
    }
    // The trees that hold `step`, read under the Queues lock the daemon's
    // threads change them under.
    std::set<std::string> trees(cmStep* step) {
        daemon->lockQueues("test");
        std::set<std::string> where = holding(*daemon, step, {here, node2});
        daemon->unlockQueues("test");
        return where;
    }
    std::string where(cmStep* step) { return show(trees(step)); }
    bool in(cmStep* step, const char* tree) { return trees(step).count(tree) > 0; }
    // The request has been served once its log line is there.
    void served(const char* line) { EXPECT_TRUE(loggedEventually(line)) << line; }

    std::unique_ptr<PeerKit> orders;
};

}  // namespace job_control

#endif
