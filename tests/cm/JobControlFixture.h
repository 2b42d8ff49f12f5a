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
#include "fwork/MachineQueue.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "job/CvCancelParms.h"
#include "job/CvHoldParms.h"
#include "ListeningDaemonFixture.h"
#include "support/Bounds.h"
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
    int askFor(const char* user, unsigned int code, Element& parms, std::string* text) {
        int pipe_fds[2];
        EXPECT_EQ(pipe(pipe_fds), 0);
        const uid_t uid = uid_of(user);
        // What needs the library's process-wide state is read before the
        // fork: another thread may hold its locks at that moment, and the
        // child would wait for them for ever.
        const string host = official_hostname();
        const SecuritySettings settings = security_settings();
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipe_fds[0]);
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
            string error;
            const int fd = connect_daemon_socket(socket_path.c_str(), settings, error);
            if (fd < 0) _exit(4);
            FileDesc conn(fd);
            CvStream s(&conn, XDR_ENCODE);
            s.set_timeout(kKitTimeoutMs);
            TransactionHeader h;
            h.route = code;
            h.protocol_version = 231;
            h.host = host;
            int ack = kNoReply;
            string said;
            bool sent = h.encode(s) && s.route(parms) && s.endofrecord(TRUE);
            if (!sent) {
                ack = kNoReply;
            } else if (text) {
                s.decode();
                Element* value = nullptr;
                Element* words = nullptr;
                if (!Element::route_decode(s, value) || !value->to_int(ack) || !Element::route_decode(s, words) ||
                    !s.skiprecord())
                    ack = kNoReply;
                else
                    words->to_string(said);
            } else if (!cv_read_ack(s, ack)) {
                ack = kNoReply;
            }
            const int length = said.length();
            if (write(pipe_fds[1], &ack, sizeof ack) != sizeof ack ||
                write(pipe_fds[1], &length, sizeof length) != sizeof length ||
                (length > 0 && write(pipe_fds[1], said.data(), length) != length))
                _exit(5);
            _exit(0);
        }
        close(pipe_fds[1]);
        int ack = -999;
        int length = 0;
        // A child that never answers fails the test instead of holding it.
        pollfd ready{pipe_fds[0], POLLIN, 0};
        if (poll(&ready, 1, test_support::scaledMs(60000)) <= 0) {
            ADD_FAILURE() << "the requesting child did not answer";
            kill(pid, SIGKILL);
        }
        if (read(pipe_fds[0], &ack, sizeof ack) != sizeof ack) ack = -999;
        if (read(pipe_fds[0], &length, sizeof length) != sizeof length) length = 0;
        std::string said(length > 0 ? length : 0, '\0');
        if (length > 0 && read(pipe_fds[0], said.data(), length) != length) said.clear();
        if (text) *text = said;
        close(pipe_fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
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
