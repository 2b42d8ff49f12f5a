// The startd's part in checkpoints, with peer kits as the master of this
// machine and as the step's schedd: the schedd's order for a running step
// becomes the master's checkpoint order with the owner's credential; the
// master's start notice goes on to the schedd; an order for a step that
// does not run here and a notice that is not the master's are refused.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CkptParms.h"
#include "job/CkptUpdateData.h"
#include "PeerKit.h"
#include "peers/DaemonFixture.h"
#include "peers/StartdOrder.h"
#include "support/Bounds.h"

namespace {

// Runs the real Corv_startd in the fixture's directory, with two PeerKits holding the master's and
// the schedd's sockets there. order() plays the schedd by hand on a CvStream, while notice() sends
// through whichever kit it is given; both reach the startd by its Corv_startd_stream socket. The
// one test is a chain in which each stage needs the one before it: refusal, start, checkpoint
// order, notices, kill. The step id made in SetUp ties the stages together.
std::string own_user() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

class StartdCheckpointTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        chmod(dir.c_str(), 0755);
        useConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
        // Both kits listen before the startd is launched, so their sockets exist whenever it first
        // connects to them.
        ASSERT_EQ(master.listenUnix(dir + "/Corv_master_stream"), 0);
        ASSERT_EQ(schedd.listenUnix(dir + "/Corv_schedd_stream"), 0);
        schedd.onCode(JobStatusCmd, PeerReply::acknowledge(1));
        pid = start(program("peers/startd/Corv_startd"), {"Corv_startd", "-f", "-c", dir});
        ASSERT_TRUE(waitForLog(pid, "StartdLog", "listeners open.")) << log("StartdLog");
        step = std::string(official_hostname().data()) + ".1.0";
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT in SetUp; pid is then still -1 if the startd
        // was not launched, and there is nothing to stop.
        if (pid > 0) stop(pid);
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }
    // The schedd's checkpoint order: the answer and its text.
    int order(const std::string& id, int kind, std::string& reason) {
        SecuritySettings settings;
        string error;
        const int fd = connect_daemon_socket((dir + "/Corv_startd_stream").c_str(), settings, error);
        // -100 stands for a conversation that failed, which keeps it apart from the startd's own
        // answers, 0 for refused and 1 for taken.
        if (fd < 0) return -100;
        FileDesc desc(fd);
        CvStream s(&desc, XDR_ENCODE);
        s.set_timeout(test_support::scaledMs(10000));
        TransactionHeader header;
        header.route = make_route_flag(JobCkptCmd, CV_XactSchedd, 0);
        header.host = official_hostname();
        string sid(id.c_str()), ckpt_dir((dir + "/ck").c_str()), tool("kj-7");
        long soft = 300, hard = 600;
        // The startd reads these fields by position, so their order is the message format: step
        // id, kind, directory, tool, soft limit, hard limit.
        if (!header.encode(s) || !s.route(sid) || !s.route(kind) || !s.route(ckpt_dir) || !s.route(tool) ||
            !s.route(soft) || !s.route(hard) || !s.endofrecord(TRUE))
            return -100;
        // The same stream now turns to reading. The number comes before the text, and a refusal's
        // reason is in that text.
        s.decode();
        int answer = -100;
        string text;
        if (!s.route(answer) || !s.route(text)) return -100;
        reason = text.data();
        return answer;
    }
    void notice(PeerKit& from, int event) {
        auto* d = new CkptUpdateData(static_cast<CkptUpdateData::event_code>(event));
        d->stepId = step.c_str();
        d->ckptStartTime = 77;
        // A successful send says only that the message went out: the notice the startd later drops
        // passes this check too.
        const PeerSendResult sent =
            from.send(PeerAddress::unixSocket(dir + "/Corv_startd_stream"), CkptUpdateCmd, {peer_element(d)}, false);
        ASSERT_TRUE(sent.sent) << sent.error;
    }

    PeerKit master{CV_XactMaster}, schedd{CV_XactSchedd};
    pid_t pid = -1;
    std::string step;
    // Members are destroyed in reverse order, so this one, declared last, clears the machine table
    // again after TearDown while both kits still exist.
    struct MachineTableClearer {
        ~MachineTableClearer() { Machine::clear_machine_table(); }
    } clearer;
};

TEST_F(StartdCheckpointTest, TheOrderOfARunningStepGoesToTheMasterAndTheStartBackToTheSchedd) {
    std::string reason;
    // Asked before the step is started, so the same id that is refused with 0 here must be
    // answered with 1 further down.
    EXPECT_EQ(order(step, CKPT_AND_HOLD, reason), 0);
    EXPECT_EQ(reason, "the step " + step + " does not run on " + official_hostname().data());

    StarterOrder o = peer_test::step_order(step, "#@ executable = /bin/sleep\n#@ arguments = 300\n", own_user(), dir);
    ASSERT_EQ(peer_test::start_step(dir, o), 1);
    // The answer to the start order does not yet mean that the step runs; a checkpoint order is
    // sent only after this line.
    ASSERT_TRUE(waitForLog(pid, "StartdLog", "step " + step + ": started")) << log("StartdLog");
    ASSERT_EQ(order(step, CKPT_AND_HOLD, reason), 1) << reason << log("StartdLog");
    auto t = master.waitFor(CkptOrderCmd, test_support::scaledMs(20000));
    ASSERT_NE(t, nullptr) << log("StartdLog");
    // The sender's role is in bits 24 to 27 of the route word: 0xC30000E4, for example, gives 3.
    EXPECT_EQ((t->route >> 24) & 0xfu, static_cast<unsigned>(CV_XactStartd));
    // The record is read into a CkptParms, as the master reads it.
    CkptParms parms;
    CvStream in(XDR_ENCODE);
    const std::vector<unsigned char>& b = t->payload.bytes;
    // Puts the kit's raw bytes back into a stream, one big-endian word at a time: 00 00 01 2C
    // becomes 300. The stream is then closed as a record and turned to decoding.
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        unsigned int w = (unsigned(b[i]) << 24) | (unsigned(b[i + 1]) << 16) | (unsigned(b[i + 2]) << 8) | b[i + 3];
        in.route(w);
    }
    in.endofrecord(TRUE);
    in.decode();
    // Decoding goes through a pointer that already points at parms, so the fields are filled in
    // place and can be read from it afterwards.
    Element* into = &parms;
    ASSERT_TRUE(Element::route_decode(in, into));
    CkptParms* p = &parms;
    EXPECT_EQ(std::string(p->stepId.data()), step);
    EXPECT_EQ(std::string(p->requestingMachine.data()), official_hostname().data());
    EXPECT_EQ(p->ckptType, CKPT_AND_HOLD);
    EXPECT_EQ(std::string(p->yarroJobID.data()), "kj-7");
    EXPECT_EQ(std::string(p->ckptDir.data()), dir + "/ck");
    EXPECT_EQ(std::string(p->scheddHost.data()), official_hostname().data());
    EXPECT_EQ(p->ckptTimeLimit.soft(), 300);
    EXPECT_EQ(p->ckptTimeLimit.hard(), 600);
    ASSERT_TRUE(p->hasCredential);
    EXPECT_EQ(std::string(p->credential.uname().data()), own_user());
    EXPECT_EQ(p->credential.uid(), geteuid());

    // A schedd (or anyone but the master) cannot pass notices through.
    PeerKit not_master(CV_XactSchedd);
    // The foreign notice goes first and its refusal is awaited, so that the count at the end can
    // show it was not forwarded.
    notice(not_master, CkptUpdateData::CKPT_START);
    ASSERT_TRUE(waitForLog(pid, "StartdLog", "a checkpoint notice not from the master of this machine is dropped."));
    notice(master, CkptUpdateData::CKPT_START);
    auto forwarded = schedd.waitFor(CkptUpdateCmd, test_support::scaledMs(20000));
    ASSERT_NE(forwarded, nullptr) << log("StartdLog");
    EXPECT_EQ((forwarded->route >> 24) & 0xfu, static_cast<unsigned>(CV_XactStartd));
    // An empty payload gives a null pointer, which the cast passes on, so the assertion below
    // fails instead of the test reading a missing element.
    auto* d = dynamic_cast<CkptUpdateData*>(forwarded->payload.elements.empty() ? nullptr
                                                                                 : forwarded->payload.elements[0].get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->event, CkptUpdateData::CKPT_START);
    EXPECT_EQ(std::string(d->stepId.data()), step);
    EXPECT_EQ(d->ckptStartTime, 77);
    // Counts what the schedd received in total: one notice is the master's, and a second would
    // mean the dropped one had come through.
    int notices = 0;
    for (auto& r : schedd.received()) notices += r->code == CkptUpdateCmd;
    EXPECT_EQ(notices, 1);

    // The step sleeps for 300 seconds, so it is ended by order; 1 means that the startd found it.
    string id(step.c_str());
    EXPECT_EQ(peer_test::startd_order(dir, KillJobCmd, [&](CvStream& s) { return s.route(id) != 0; }), 1);
}

}  // namespace
