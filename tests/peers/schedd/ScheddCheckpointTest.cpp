// The schedd's part in checkpoints, against peer kits as the startd and the
// central manager: who may ask, the order to the step's startd, the
// notices from the startd and the master passed on to the central manager,
// the outcome the waiting request gets, and what ends a checkpoint early.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "util/FileDesc.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "security/DaemonSocket.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "job/CkptParms.h"
#include "job/CkptUpdateData.h"
#include "job/JobStep.h"
#include "job/Node.h"
#include "PeerKit.h"
#include "peers/DaemonFixture.h"
#include "support/Bounds.h"
#include "support/Eventually.h"
#include "support/PlainXdr.h"
#include "support/RawXdr.h"

namespace {

// What the schedd answered a checkpoint request.
struct Answer {
    int answer = -1;
    std::string text;
    bool has_outcome = false;
    int rc = 0;
    std::string outcome;
};

class ScheddCheckpointTest : public peer_test::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        chmod(dir.c_str(), 0755);
        useConfiguration("MACHINE_UPDATE_INTERVAL = 3600\n");
        cm = std::make_unique<PeerKit>(CV_XactCM);
        ASSERT_EQ(cm->listenUnix(dir + "/Corv_negotiator_stream"), 0);
        for (unsigned int code : {JobNewCmd, JobStartedCmd, JobCompletedCmd, JobRemovedCmd, JobVacatedCmd})
            cm->onCode(code, PeerReply::acknowledge(1));
        startd = std::make_unique<PeerKit>(CV_XactStartd);
        ASSERT_EQ(startd->listenUnix(dir + "/Corv_startd_stream"), 0);
        startd->onCode(InitiateJobCmd, PeerReply::withRecords({{raw(1), raw(std::string())}}));
        startd->onCode(KillJobCmd, PeerReply::acknowledge(1));
        const pid_t pid = start(program("peers/schedd/Corv_schedd"), {"Corv_schedd", "-f", "-c", dir});
        ASSERT_TRUE(waitForLog(pid, "ScheddLog", "Corv_schedd: started, 2 listeners open.")) << log("ScheddLog");
        here = official_hostname().data();
    }
    void TearDown() override {
        cm.reset();
        startd.reset();
        CvConfig::clear_configuration();
        unsetenv("CORV_CONFIG");
        DaemonFixture::TearDown();
        Machine::clear_machine_table();
    }

    // A job of one step (with `keywords`), started on this machine and
    // reported running; its step id.
    // A job of one step (with `keywords`), not started; its step id.
    std::string queuedStep(const std::string& keywords = "") {
        std::ofstream(dir + "/job.cmd") << "#!/bin/sh\n" << keywords << "#@ initialdir = " << dir << "\n#@ queue\n";
        const int job = peer_test::submit_job_file(dir + "/job.cmd");
        ++jobs;
        EXPECT_TRUE(eventually([&] { return receivedAt(*cm, JobNewCmd) >= jobs; })) << log("ScheddLog");
        return here + "." + std::to_string(job) + ".0";
    }
    std::string runningStep(const std::string& keywords = "") {
        const std::string id = queuedStep(keywords);
        EXPECT_EQ(ack(JobStartCmd, CV_XactCM, [&](CvStream& s) {
                      auto* step = new JobStep;
                      step->id(string(id.c_str()));
                      step->dispatchTime(5);
                      auto* node = new Node;
                      node->addMachine(string(here.c_str()), 1);
                      step->addNode(node);
                      string sid(id.c_str());
                      s.set_route_flag(0x32000000u | JobStartCmd);
                      const bool ok = s.route(sid) && s.route(static_cast<Element&>(*step));
                      discard_new_element(step);
                      return ok;
                  }),
                  1);
        EXPECT_EQ(ack(JobStatusCmd, CV_XactStartd, [&](CvStream& s) {
                      string sid(id.c_str()), machine(here.c_str()), line("started 4242");
                      return s.route(sid) && s.route(machine) && s.route(line);
                  }),
                  1);
        return id;
    }

    bool exchange(unsigned int code, CV_RouteDaemon as, const std::function<bool(CvStream&)>& payload,
                  const std::function<bool(CvStream&)>& answer) {
        SecuritySettings settings;
        string error;
        const int fd = connect_daemon_socket((dir + "/Corv_schedd_stream").c_str(), settings, error);
        if (fd < 0) return false;
        FileDesc desc(fd);
        CvStream s(&desc, XDR_ENCODE);
        s.set_timeout(test_support::scaledMs(30000));
        TransactionHeader header;
        header.route = make_route_flag(code, as, 3);
        header.host = official_hostname();
        if (!header.encode(s) || !payload(s) || !s.endofrecord(TRUE)) return false;
        s.decode();
        return answer(s);
    }
    int ack(unsigned int code, CV_RouteDaemon as, const std::function<bool(CvStream&)>& payload) {
        int value = -1;
        exchange(code, as, payload, [&](CvStream& s) { return s.route(value) != 0; });
        return value;
    }
    // cvckpt's request (as root, an administrator here).
    Answer request(const std::string& id, int kind, bool wait) {
        Answer a;
        exchange(
            CheckpointJobCmd, CV_XactCM,
            [&](CvStream& s) {
                string sid(id.c_str());
                int w = wait ? 1 : 0;
                return s.route(sid) && s.route(kind) && s.route(w);
            },
            [&](CvStream& s) {
                string text, outcome;
                if (!s.route(a.answer) || !s.route(text) || !s.skiprecord()) return false;
                a.text = text.data();
                if (a.answer != 0 || !wait) return true;
                a.has_outcome = s.route(a.rc) && s.route(outcome);
                a.outcome = outcome.data();
                return true;
            });
        return a;
    }
    // A checkpoint notice as the master of this machine sends it.
    void notice(const std::string& id, int event, int rc = 0, const std::string& text = "") {
        auto* d = new CkptUpdateData(static_cast<CkptUpdateData::event_code>(event));
        d->stepId = id.c_str();
        d->ckptStartTime = 1000;
        d->ckptEndTime = 1010;
        d->ckptReturnCode = rc;
        d->ckptErrmsg = text.c_str();
        const PeerSendResult sent =
            master.send(PeerAddress::unixSocket(dir + "/Corv_schedd_stream"), CkptUpdateCmd, {peer_element(d)}, false);
        ASSERT_TRUE(sent.sent) << sent.error;
    }
    // The next notice the central manager received.
    std::shared_ptr<CkptUpdateData> forwarded(int wait_ms = test_support::scaledMs(20000)) {
        auto t = cm->waitFor(CkptUpdateCmd, wait_ms);
        if (!t || t->payload.elements.empty()) return nullptr;
        auto* d = dynamic_cast<CkptUpdateData*>(t->payload.elements[0].get());
        if (!d) return nullptr;
        auto copy = std::make_shared<CkptUpdateData>(static_cast<CkptUpdateData::event_code>(d->event));
        copy->stepId = d->stepId;
        copy->ckptReturnCode = d->ckptReturnCode;
        copy->ckptStartTime = d->ckptStartTime;
        copy->ckptEndTime = d->ckptEndTime;
        return copy;
    }
    int receivedAt(PeerKit& kit, unsigned int code) {
        int n = 0;
        for (auto& t : kit.received()) n += t->code == code;
        return n;
    }
    bool logShows(const std::string& text) {
        return eventually([&] { return log("ScheddLog").find(text) != std::string::npos; });
    }

    std::unique_ptr<PeerKit> cm, startd;
    PeerKit master{CV_XactMaster};
    std::string here;
    int jobs = 0;
    struct MachineTableClearer {
        ~MachineTableClearer() { Machine::clear_machine_table(); }
    } clearer;
};

// A checkpoint that ends the step: the order carries the step, the kind,
// the checkpoint directory under the initial directory and the step as the
// tool's job id; the start and the end go on to the central manager; the
// waiting request gets the tool's code, and the step is killed after it.
TEST_F(ScheddCheckpointTest, AGoodCheckpointReachesTheCentralManagerAndTheCallerAndEndsTheStep) {
    startd->onCode(JobCkptCmd, PeerReply::withRecords({{raw(1), raw(std::string())}}));
    const std::string id = runningStep("#@ ckpt_dir = ck\n#@ ckpt_time_limit = 600,300\n");
    auto waiting = std::async(std::launch::async, [&] { return request(id, CKPT_AND_TERMINATE, true); });
    auto order = startd->waitFor(JobCkptCmd, test_support::scaledMs(20000));
    ASSERT_NE(order, nullptr) << log("ScheddLog");
    plain_xdr::Reader in(order->payload.bytes);
    std::string step, ckpt_dir, tool_id;
    int kind = 0;
    ASSERT_TRUE(in.text(step) && in.integer(kind) && in.text(ckpt_dir) && in.text(tool_id));
    EXPECT_EQ(step, id);
    EXPECT_EQ(kind, CKPT_AND_TERMINATE);
    EXPECT_EQ(ckpt_dir, dir + "/ck");
    EXPECT_EQ(tool_id, id);
    EXPECT_EQ(in.left(), 16u);   // the two limits, 64-bit each

    // A second request while it runs is refused.
    const Answer again = request(id, CKPT_AND_CONTINUE, false);
    EXPECT_EQ(again.answer, 1);
    EXPECT_EQ(again.text, "A checkpoint of job step " + id + " is under way already.");

    notice(id, CkptUpdateData::CKPT_START);
    auto start = forwarded();
    ASSERT_NE(start, nullptr) << log("ScheddLog");
    EXPECT_EQ(start->event, CkptUpdateData::CKPT_START);
    EXPECT_EQ(std::string(start->stepId.data()), id);
    notice(id, CkptUpdateData::CKPT_STATUS, 0, "");
    auto end = forwarded();
    ASSERT_NE(end, nullptr) << log("ScheddLog");
    EXPECT_EQ(end->event, CkptUpdateData::CKPT_STATUS);
    EXPECT_EQ(end->ckptEndTime - end->ckptStartTime, 10);
    const Answer a = waiting.get();
    EXPECT_EQ(a.answer, 0) << a.text;
    EXPECT_TRUE(a.has_outcome);
    EXPECT_EQ(a.rc, 0);
    EXPECT_NE(startd->waitFor(KillJobCmd, test_support::scaledMs(20000)), nullptr) << log("ScheddLog");
}

// What ends a checkpoint without the tool's end: the startd's refusal (its
// reason is the outcome, -1), the master's failed start (its text), and the
// step's end while it runs (the request gets no outcome). A notice for a
// step without a checkpoint under way, which does not run either, is
// dropped; requests for a step that does not run or is not there are
// refused.
TEST_F(ScheddCheckpointTest, ARefusalAFailedStartOrTheStepsEndEndTheCheckpoint) {
    startd->onCode(JobCkptCmd, PeerReply::withRecords({{raw(0), raw(std::string("the step does not run here"))}}));
    const std::string id = runningStep();
    const Answer refused = request(id, CKPT_AND_CONTINUE, true);
    EXPECT_EQ(refused.answer, 0);
    EXPECT_TRUE(refused.has_outcome);
    EXPECT_EQ(refused.rc, -1);
    EXPECT_EQ(refused.outcome, "the step does not run here");

    startd->onCode(JobCkptCmd, PeerReply::withRecords({{raw(1), raw(std::string())}}));
    auto failing = std::async(std::launch::async, [&] { return request(id, CKPT_AND_HOLD, true); });
    ASSERT_TRUE(logShows("checkpoint of step " + id + " went to the startd")) << log("ScheddLog");
    notice(id, CkptUpdateData::CKPT_START_FAIL, 0, "2512-753 Checkpoint of job step failed");
    const Answer failed = failing.get();
    EXPECT_TRUE(failed.has_outcome);
    EXPECT_EQ(failed.rc, -1);
    EXPECT_EQ(failed.outcome, "2512-753 Checkpoint of job step failed");

    const size_t from = log("ScheddLog").size();
    auto cut = std::async(std::launch::async, [&] { return request(id, CKPT_AND_CONTINUE, true); });
    ASSERT_TRUE(eventually([&] {
        return log("ScheddLog").find("checkpoint of step " + id + " went to the startd", from) != std::string::npos;
    })) << log("ScheddLog");
    EXPECT_EQ(ack(JobStatusCmd, CV_XactStartd, [&](CvStream& s) {
                  string sid(id.c_str()), machine(here.c_str()), line("exited 0");
                  return s.route(sid) && s.route(machine) && s.route(line);
              }),
              1);
    const Answer ended = cut.get();
    EXPECT_EQ(ended.answer, 0);
    EXPECT_FALSE(ended.has_outcome);

    // The step completed: its late end notice goes nowhere.
    notice(id, CkptUpdateData::CKPT_STATUS, 0, "");
    ASSERT_TRUE(logShows("which has no checkpoint under way there; it is dropped."));
    EXPECT_EQ(receivedAt(*cm, CkptUpdateCmd), 0);

    // The ended job is no longer in the queue; a waiting one does not run.
    const Answer gone = request(id, CKPT_AND_CONTINUE, false);
    EXPECT_EQ(gone.answer, 1);
    EXPECT_NE(gone.text.find("2512-836"), std::string::npos) << gone.text;
    const std::string waiting = queuedStep();
    const Answer not_running = request(waiting, CKPT_AND_CONTINUE, false);
    EXPECT_EQ(not_running.answer, 1);
    EXPECT_NE(not_running.text.find("2512-838"), std::string::npos) << not_running.text;
    EXPECT_NE(not_running.text.find("current state = idle"), std::string::npos) << not_running.text;
    const Answer no_kind = request(id, CKPT_ABORT, false);
    EXPECT_EQ(no_kind.answer, 1);
}

}  // namespace
