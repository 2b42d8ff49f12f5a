#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "PeerKit.h"
#include "config/ConfigKeywords.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "fwork/ElementRecord.h"
#include "sdo/datum.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "peers/DaemonFixture.h"

namespace {

std::string ownUserName() {
    const passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// Corv_negotiator from the build tree, reached over TCP with MUNGE by a
// peer kit that plays this machine's schedd.
class JobArrivalProgramTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
        schedd_port = schedd.listenTcp(0, "0.0.0.0");
        ASSERT_GT(schedd_port, 0);
        schedd.onCode(SendAllJobsCmd, PeerReply::withRecords({{peer_int(0)}}));
        schedd.onCode(EnableNegotiatorQueue, PeerReply::acknowledge(1));
        schedd.onCode(SendAllReservationsCmd, PeerReply::withRecords({{peer_int(0)}}));
        writeConfiguration(std::string("MUNGE_SOCKET = ") + munge + "\nDAEMON_USER = " + ownUserName() +
                           "\nDEBUGFLAGS = D_CM D_QUEUE_DUMP\n");
        pid = start(program("cm/Corv_negotiator"), {"Corv_negotiator"});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitForLog(pid, "NegotiatorLog", "CORV_NEGOTIATOR STARTING UP")) << log("NegotiatorLog");
    }
    void TearDown() override {
        Machine::clear_machine_table();   // the kit put this host in it
        DaemonFixture::TearDown();
    }

    PeerAddress cm() const { return PeerAddress::tcp("127.0.0.1", cm_port); }
    PeerAddress collector() const { return PeerAddress::tcp("127.0.0.1", collector_port); }

    // Sends once the listener takes connections (the banner comes before
    // the listeners are open); waits up to 30 s.
    PeerSendResult sendWhenListening(const PeerAddress& to, AllCommands code, const PeerElements& elements,
                                     bool await_reply) {
        PeerSendResult r;
        for (int i = 0; i < 3000; ++i) {
            r = schedd.send(to, code, elements, await_reply);
            if (r.sent) break;
            usleep(10000);
        }
        return r;
    }

    // This machine's schedd record, as a schedd reports it.
    void reportSchedd() {
        auto* m = new CvMachine;
        m->init(official_hostname());
        PeerSendResult r = sendWhenListening(collector(), ScheddInfoCmd, {peer_element(m)}, false);
        ASSERT_TRUE(r.sent) << r.error;
        ASSERT_TRUE(waitForLog(pid, "NegotiatorLog", "Schedd on machine ")) << log("NegotiatorLog");
        ASSERT_NE(log("NegotiatorLog").find(" is up"), std::string::npos) << log("NegotiatorLog");
    }

    // Job `number` of `steps` steps from the schedd on `host`.
    static PeerElement job(int number, int steps, const std::string& host) {
        std::string text;
        for (int i = 0; i < steps; ++i) text += "#@ queue\n";
        Vector<string> errors;
        Job* j = cv_parse_string(text.c_str(), errors);
        const std::string id = host + "." + std::to_string(number);
        j->id(string(id.c_str()));
        j->number(number);
        j->scheddHost(string(host.c_str()));
        j->submitHost(string(host.c_str()));
        j->queued(1700000000 + number);
        j->credential().setFromUid(geteuid());
        UiLink<JobStep>* link = nullptr;
        for (JobStep* s = j->getFirstJobStep(link); s; s = j->getNextJobStep(link))
            s->id(string((id + "." + std::to_string(s->number())).c_str()));
        return peer_element(j);
    }

    // The dump after `step` was filed shows it in its user's and its
    // group's queued queues and its class's waiting queue.
    bool filedInItsQueues(const std::string& step) {
        const std::string text = log("NegotiatorLog");
        const size_t added = text.find("Adding new step " + step + " to system");
        if (added == std::string::npos) return false;
        const size_t after = text.find("Queues after adding new step", added);
        if (after == std::string::npos) return false;
        const size_t end = std::min(text.find("Adding new step", after), text.size());
        const std::string dump = text.substr(after, end - after);
        for (const char* queue : {" queued queue\n", " waiting queue\n"}) {
            size_t at = 0;
            int found = 0;
            while ((at = dump.find(queue, at)) != std::string::npos) {
                const size_t next = dump.find("queue\n", at + std::strlen(queue));
                const std::string section = dump.substr(at, next == std::string::npos ? std::string::npos : next - at);
                if (section.find("Found step " + step + "\n") != std::string::npos) ++found;
                at += 1;
            }
            if (found < (queue[1] == 'q' ? 2 : 1)) return false;
        }
        return true;
    }

    PeerKit schedd{CV_XactSchedd};
    pid_t pid = -1;
};

TEST_F(JobArrivalProgramTest, TwoJobsOfThreeStepsEnterTheQueuesAtTheNextCycle) {
    reportSchedd();
    const std::string host = official_hostname().data();
    PeerSendResult r = sendWhenListening(cm(), JobNewCmd, {job(1, 3, host), job(2, 3, host), peer_int(0)}, true);
    ASSERT_TRUE(r.sent) << r.error;
    EXPECT_EQ(r.ack(), 1) << log("NegotiatorLog");
    for (int j = 1; j <= 2; ++j)
        for (int s = 0; s < 3; ++s) {
            const std::string id = host + "." + std::to_string(j) + "." + std::to_string(s);
            ASSERT_TRUE(waitForLog(pid, "NegotiatorLog", "Queues after adding new step")) << id;
            EXPECT_TRUE(waitForLog(pid, "NegotiatorLog", "Adding new step " + id + " to system")) << id;
        }
    ASSERT_TRUE(waitForLog(pid, "NegotiatorLog", "Adding new step " + host + ".2.2 to system"));
    ASSERT_TRUE(waitForLog(pid, "NegotiatorLog", "Queues after adding new step", log("NegotiatorLog").rfind("Adding new step")));
    for (int j = 1; j <= 2; ++j)
        for (int s = 0; s < 3; ++s) {
            const std::string id = host + "." + std::to_string(j) + "." + std::to_string(s);
            EXPECT_TRUE(filedInItsQueues(id)) << id << "\n" << log("NegotiatorLog");
        }
}

// A schedd speaks for its own jobs only; what it sends wrong ends its
// transaction, never the daemon.
TEST_F(JobArrivalProgramTest, JobsOfAnotherScheddAndUnreadableJobsEndOnlyTheirTransaction) {
    reportSchedd();
    PeerSendResult foreign = sendWhenListening(cm(), JobNewCmd, {job(3, 1, "othernode.example"), peer_int(0)}, true);
    ASSERT_TRUE(foreign.sent);
    EXPECT_FALSE(foreign.replied);
    EXPECT_TRUE(waitForLog(pid, "NegotiatorLog", "Job othernode.example.3 from ")) << log("NegotiatorLog");

    PeerSendResult garbage = schedd.send(cm(), JobNewCmd, {peer_string("no job"), peer_int(0)});
    ASSERT_TRUE(garbage.sent);
    EXPECT_FALSE(garbage.replied);
    EXPECT_TRUE(waitForLog(pid, "NegotiatorLog", "Encountered unrecognized element type attempting to receive Job"));

    const std::string host = official_hostname().data();
    PeerSendResult good = schedd.send(cm(), JobNewCmd, {job(4, 1, host), peer_int(0)});
    EXPECT_EQ(good.ack(), 1) << log("NegotiatorLog");
    EXPECT_TRUE(waitForLog(pid, "NegotiatorLog", "Adding new step " + host + ".4.0 to system"));
    EXPECT_EQ(log("NegotiatorLog").find("Adding new step othernode"), std::string::npos) << log("NegotiatorLog");
}

// A list is answered whole: one job refused in the middle of it ends the
// transaction unanswered and none of the list's jobs is kept, so the
// schedd keeps them all; each sent again alone is taken.
TEST_F(JobArrivalProgramTest, AListWithARefusedJobIsAnsweredNothingAndKeepsNoneOfItsJobs) {
    reportSchedd();
    const std::string host = official_hostname().data();
    PeerSendResult list =
        sendWhenListening(cm(), JobNewCmd, {job(6, 1, host), job(7, 1, "othernode.example"), job(8, 1, host), peer_int(0)},
                          true);
    ASSERT_TRUE(list.sent) << list.error;
    EXPECT_FALSE(list.replied);
    EXPECT_TRUE(waitForLog(pid, "NegotiatorLog", "Job othernode.example.7 from ")) << log("NegotiatorLog");
    for (int number : {6, 8}) {
        PeerSendResult alone = schedd.send(cm(), JobNewCmd, {job(number, 1, host), peer_int(0)});
        EXPECT_EQ(alone.ack(), 1) << log("NegotiatorLog");
        const std::string added = "Adding new step " + host + "." + std::to_string(number) + ".0 to system";
        EXPECT_TRUE(waitForLog(pid, "NegotiatorLog", added)) << log("NegotiatorLog");
        // Filed once: the list's copy was not kept.
        const std::string text = log("NegotiatorLog");
        EXPECT_EQ(text.find(added, text.find(added) + 1), std::string::npos) << text;
        EXPECT_EQ(text.find("Job " + host + "." + std::to_string(number) + " already in jobpath"), std::string::npos)
            << text;
    }
}

// Jobs from a schedd that has not come up are not taken: answered 0, so
// that the schedd keeps them.
TEST_F(JobArrivalProgramTest, JobsBeforeTheScheddCameUpAreAnsweredZero) {
    const std::string host = official_hostname().data();
    PeerSendResult r = sendWhenListening(cm(), JobNewCmd, {job(5, 1, host), peer_int(0)}, true);
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.ack(), 0) << log("NegotiatorLog");
    EXPECT_TRUE(waitForLog(pid, "NegotiatorLog", "receive_steps:Deleting cm job " + host + ".5 because schedd is down"));
}

}  // namespace
