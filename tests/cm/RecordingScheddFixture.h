#ifndef CORV_TESTS_CM_RECORDINGSCHEDDFIXTURE_H
#define CORV_TESTS_CM_RECORDINGSCHEDDFIXTURE_H

#include <memory>
#include <string>

#include "ListeningDaemonFixture.h"
#include "config/MachineQueue.h"
#include "support/Bounds.h"
#include "support/PlainXdr.h"

// The listening daemon under the scheduler kind `kind()`, whose orders to
// the schedd of its steps go through the real schedd queue to a recording
// schedd that answers each of them 1; the reports come back through the
// daemon's real listener.
class RecordingScheddFixture : public ListeningDaemonFixture {
protected:
    virtual const char* kind() = 0;
    std::string extraConfig() override { return std::string("SCHEDULER_TYPE = ") + kind() + "\n"; }
    void SetUp() override {
        ListeningDaemonFixture::SetUp();
        recorder = std::make_unique<PeerKit>(CV_XactSchedd, kKitTimeoutMs);
        ASSERT_EQ(recorder->listenUnix(dir + "/recorder"), 0);
        for (AllCommands code : {JobPreemptCmd, JobResumeCmd, JobTerminateCmd, JobFlagsCmd, JobEligibleCmd})
            recorder->onCode(code, PeerReply::acknowledge(1));
        MachineQueue* q = machine_queue(here, MachineQueue::SCHEDD_QUEUE);
        q->setTarget({"127.0.0.1"}, 1, string((dir + "/recorder").c_str()));
        q->setRetryDelay(1);
        q->setTimeout(2000);
    }
    void TearDown() override {
        shutdown_machine_queues();
        recorder.reset();
        ListeningDaemonFixture::TearDown();
    }
    bool backfill() { return std::string(kind()) == "BACKFILL"; }
    static std::string id(int number) { return "node1." + std::to_string(number) + ".0"; }
    // The step suspended for `preempting` as the job-start collection does.
    void preemptNohold(cmStep* step, const char* preempting) {
        daemon->lockQueues("test");
        step->lock();
        step->preemptingStepId(string(preempting));
        step->preempt_nohold();
        step->unlock();
        daemon->unlockQueues("test");
    }
    void book(cmStep* step) {
        step->lock();
        step->increment_count();
        step->unlock();
    }
    bool releasesDone(cmStep* step) {
        return eventually([&] { return step->releases_pending.load() == 0; });
    }
    // The preempt order's three fields.
    struct PreemptOrder {
        std::string preempted, preempting;
        int adapters = -1;
        unsigned int route_top = 0;
    };
    bool nextPreemptOrder(PreemptOrder& order) {
        auto got = recorder->waitFor(JobPreemptCmd, test_support::scaledMs(10000));
        if (!got) return false;
        order.route_top = got->route >> 24;
        plain_xdr::Reader r(got->payload.bytes);
        return r.text(order.preempted) && r.text(order.preempting) && r.integer(order.adapters) && r.left() == 0;
    }

    std::unique_ptr<PeerKit> recorder;
};

#endif
