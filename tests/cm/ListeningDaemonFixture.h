#ifndef CORV_TESTS_CM_LISTENINGDAEMONFIXTURE_H
#define CORV_TESTS_CM_LISTENINGDAEMONFIXTURE_H

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdo/datum.h"

#include "JobsFixture.h"
#include "PeerKit.h"
#include "StepTrees.h"
#include "daemon/ThreadQueues.h"
#include "machines/cmMachine.h"
#include "config/ConfigKeywords.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "support/RawXdr.h"
#include "support/Sockets.h"

// The peer kits' time-out: generous, for machines under load.
constexpr int kKitTimeoutMs = 20000;


// What `write` puts into one record, without the record mark: the content
// of a counted buffer that a peer builds with the stream routines.
template <class Write>
std::vector<char> record_bytes(Write write) {
    CvStream out(XDR_ENCODE);
    write(out);
    out.endofrecord(1);
    const char* p = out.memory_data();
    return std::vector<char>(p + 4, p + out.memory_size());
}

// The daemon object serving its real command table on its Unix socket, with
// this host (the Unix socket's peer) as the schedd "here" of the jobs, and
// a second machine "node2" to run them.
class ListeningDaemonFixture : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        here_name = official_hostname().data();
        // Ended jobs stay an hour unless a test says otherwise.
        std::string extra = extraConfig();
        if (extra.find("CM_REMOVE_COMPLETED") == std::string::npos) extra += "CM_REMOVE_COMPLETED = 3600\n";
        // Cycles are paced at 60 seconds unless a test sets its own delay.
        if (extra.find("MAX_CM_CYCLE_DELAY") == std::string::npos) extra += "MAX_CM_CYCLE_DELAY = 60\n";
        startWith("machine " + here_name + " {\n}\nmachine node2 {\n" + node2Stanza() + "}\n" + extra);
        daemon->initialize(0, nullptr);
        here = dynamic_cast<cmMachine*>(Machine::get_machine(here_name.c_str()));
        node2 = dynamic_cast<cmMachine*>(Machine::get_machine("node2"));
        ASSERT_NE(here, nullptr);
        ASSERT_NE(node2, nullptr);
        // After the daemon: the kit enters this host in the machine table,
        // which must make it the daemon's kind of machine.
        schedd_kit = std::make_unique<PeerKit>(CV_XactSchedd, kKitTimeoutMs);
        here->setFlag(cmMachine::SCHEDD_UP, true);
        socket_path = daemon->netprocessUnixPath();
        ASSERT_GE(daemon->startUnixConnectionThread(), 0);
        // The socket file is there once it is bound, before it listens: a
        // connection is the sign that it does.
        ASSERT_TRUE(eventually([&] {
            const int fd = connect_unix(socket_path);
            if (fd >= 0) close(fd);
            return fd >= 0;
        }));
    }
    void TearDown() override {
        daemon->stopServices();
        schedd_kit.reset();
        for (cmStep* step : filed) {
            for (RejectedStepMach* r = step->rejectList.first(); r; r = step->rejectList.first()) {
                step->rejectList.delete_first();
                daemon->rejectqueue.dequeue(r);
            }
            step_trees::take_out_of_every_tree(*daemon, step, {here, node2});
        }
        filed.clear();
        if (here) here->rel_ref(nullptr);
        if (node2) node2->rel_ref(nullptr);
        JobsFixture::TearDown();
    }
    virtual std::string extraConfig() { return ""; }
    // Keywords of node2's machine stanza.
    virtual std::string node2Stanza() { return ""; }

    // A step of a one-step job of this host's schedd, placed on `on` (node2
    // unless given) and
    // filed in `state` with its dispatch time.
    // `owner`, when given, owns the job: set before the step is filed, where
    // the daemon's threads can see it.
    cmStep* fileStep(int job_number, Step::state_code state, long dispatch = 1700000100, cmMachine* on = nullptr,
                     const char* owner = nullptr) {
        cmJob* job = newJob(job_number, 1);
        if (owner) job->credential().uname(owner);
        return fileStepOf(job, 0, state, dispatch, on);
    }
    // Files step `index` of `job` as fileStep does; `as`, when given, is
    // the user record the step is counted for (ann's otherwise).
    cmStep* fileStepOf(cmJob* job, int index, Step::state_code state, long dispatch = 1700000100,
                       cmMachine* on = nullptr, UserRec* as = nullptr) {
        if (!on) on = node2;
        UserRec* owner_rec = as ? as : user;
        cmStep* step = stepOf(job, index);
        step->get_ref(nullptr);
        steps.push_back(step);   // released by the records fixture
        step->user_rec = owner_rec;
        step->group_rec = group;
        step->class_rec = cls;
        step->uclass_rec = as ? as->get_uclass(cls) : uclass;
        step->gclass_rec = gclass;
        ++owner_rec->steps_total;
        ++group->steps_total;
        step->cm_job = job;
        job->get_ref(nullptr);
        job->job_new();
        step->cm_machine = here;
        step->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        here->schedd_steppath.enqueue(step);
        if (state != Step::STATE_IDLE) step->firstNode()->addMachine(on->name);
        step->first_run_mach = on;
        step->num_nodes = state == Step::STATE_IDLE ? 0 : 1;
        daemon->lockQueues("test");
        daemon->add_to_user(step);
        step->lock();
        step->state(state);
        step->dispatchTime(state == Step::STATE_IDLE ? 0 : dispatch);
        daemon->enqueue_step(step);
        step->unlock();
        daemon->unlockQueues("test");
        filed.push_back(step);
        return step;
    }
    PeerSendResult report(unsigned int code, const PeerElements& fields, PeerKit* from = nullptr) {
        PeerKit* kit = from ? from : schedd_kit.get();
        return kit->send(PeerAddress::unixSocket(socket_path), code, fields);
    }
    // A notice the daemon does not answer.
    PeerSendResult notice(unsigned int code, const PeerElements& fields, PeerKit* from = nullptr) {
        PeerKit* kit = from ? from : schedd_kit.get();
        return kit->send(PeerAddress::unixSocket(socket_path), code, fields, false);
    }
    // A report the daemon takes: answered 1, and once its first phase is
    // over, one more update waits for the negotiator thread. Answers the
    // acknowledgement.
    int reportTaken(unsigned int code, const PeerElements& fields) {
        const int before = pendingUpdates();
        const int ack = report(code, fields).ack();
        if (!eventually([&] { return pendingUpdates() > before; })) return -2;
        return ack;
    }
    // A report the daemon answers and drops with `line`.
    int reportDropped(unsigned int code, const PeerElements& fields, const char* line) {
        const int ack = report(code, fields).ack();
        if (!loggedEventually(line)) return -2;
        return ack;
    }
    // The negotiator thread's pass at the start of a cycle.
    void cycle() { daemon->processPendingWork(); }
    int pendingUpdates() {
        daemon->pending_status_update_lock.p();
        const int n = daemon->pending_status_update_steps.size();
        daemon->pending_status_update_lock.v();
        return n;
    }
    static Step::state_code realState(cmStep* step) {
        step->lockRead();
        const Step::state_code s = step->state();
        step->unlock();
        return s;
    }
    static Step::state_code shownState(cmStep* step) {
        step->lockRead();
        const Step::state_code s = step->stateForQuery();
        step->unlock();
        return s;
    }
    bool loggedEventually(const char* text) {
        return eventually([&] { return sink.contains(text); });
    }

    std::string here_name, socket_path;
    cmMachine* here = nullptr;
    cmMachine* node2 = nullptr;
    std::vector<cmStep*> filed;
    std::unique_ptr<PeerKit> schedd_kit;
};

#endif
