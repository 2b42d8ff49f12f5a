/*
 * Asks a schedd for its jobs, reads them back on the same connection and files them in the
 * daemon's queues. do_command receives without taking the queue locks, enters the jobs under them,
 * drops its job references, sets the status and then taps the negotiator. A failed exchange is
 * repeated for as long as reInit finds the schedd up.
 */
#include "SendAllJobsCommand.h"

#include "steps/JobControlServices.h"
#include "steps/StepsState.h"
#include "steps/cmJob.h"
#include "machines/cmMachine.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {
constexpr const char* kLabel = "virtual void SendAllJobsCommand::do_command()";
}

// Counts the commands that exist, not just those being delivered: the constructor raises it and
// the destructor lowers it, so an order waiting in a queue is included.
std::atomic<int> SendAllJobsCommand::in_progress_{0};

SendAllJobsCommand::SendAllJobsCommand(cmMachine* schedd, AllCommands code)
    : OutboundTransAction(code, CvStreamSocket), schedd_(schedd) {
    setDaemonKind(2);
    schedd_->get_ref("SendAllJobsCommand::SendAllJobsCommand(cmMachine*, AllCommands)");
    ++in_progress_;
}

SendAllJobsCommand::~SendAllJobsCommand() {
    --in_progress_;
    schedd_->rel_ref("virtual SendAllJobsCommand::~SendAllJobsCommand()");
}

// Clusters are not joined yet, so a remote resend names no cluster.
int SendAllJobsCommand::receiveJobs(Vector<cmJob*>& jobs) {
    const char* name = transaction_name(command());
    if (command() == RemoteSendAllJobsCmd) {
        dprintfx(D_ALWAYS, "%s: Unable to find local cluster information to send with transaction %s to schedd at %s.\n",
                 kLabel, name, schedd_->name.data());
        string cluster;
        if (!stream->route(cluster)) return 0;
    }
    if (!stream->endofrecord(TRUE)) return 0;
    dprintfx(D_CM, "Sent SEND_ALL_JOBS (%d) to %s\n", static_cast<int>(command()), schedd_->name.data());
    // The request is complete, so the same stream is turned round to read the reply.
    stream->decode();
    const int received = JobControlServices::current()->receiveJobs(*stream, &jobs, command(), schedd_);
    // Success needs both an answer of exactly 1 from receiveJobs and a skip to the end of the
    // record; anything else becomes 0.
    return received == 1 && stream->skiprecord() ? 1 : 0;
}

void SendAllJobsCommand::enterJobs(Vector<cmJob*>& jobs, int& result) {
    JobControlServices* daemon = JobControlServices::current();
    daemon->lockQueues("SendAllJobsCommand::do_command");
    // Checked again under the locks, since the schedd may have gone down during the receipt. In
    // that case nothing is filed and the result becomes 1, even if the receipt had failed.
    if (!schedd_->check_schedd()) {
        dprintfx(D_ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n", schedd_->name.data());
        result = 1;
    } else if (result == 1) {
        if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
            dprintfx(D_QUEUE_DUMP, "User and group queues before send all jobs\n");
            daemon->showAllQueues();
        }
        daemon->fileReceivedJobs(&jobs);
        // Runs after the filing, so the steps just received are already in place when the schedd's
        // steps are verified.
        schedd_->verify_steps();
        if (dprintf_flag_is_set(D_QUEUE_DUMP)) {
            dprintfx(D_QUEUE_DUMP, "User and group queues after send all jobs\n");
            daemon->showAllQueues();
        }
    }
    daemon->unlockQueues("SendAllJobsCommand::do_command");
    // Called only after the queue locks are released.
    steps::state()->let_ended_jobs_go();
}

void SendAllJobsCommand::do_command() {
    Vector<cmJob*> jobs(0, 5);
    int result = receiveJobs(jobs);
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->receivedFromSendAllJobs(true);
    enterJobs(jobs, result);
    // Each received job is released on every path, filed or not, so the vector's pointers must not
    // be used after this loop.
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(kLabel);
    jobs.clear();
    setStatus(result);
    JobControlServices::current()->tapNegotiator();
}

int SendAllJobsCommand::reInit(int) {
    JobControlServices* daemon = JobControlServices::current();
    daemon->lockQueues("SendAllJobsCommand::reInit");
    int answer = DEQUEUE;
    if (schedd_->check_schedd()) {
        // Verification is switched on again for the schedd's steps before the resend, under the
        // queue locks, so the next verify_steps finds it set.
        schedd_->schedd_steppath.scan(cmMachine::set_verify_on, nullptr, nullptr);
        dprintfx(D_ALWAYS, "Resending SendAllJobs to %s\n", schedd_->name.data());
        answer = RETRY;
    } else {
        dprintfx(D_ALWAYS, "Canceling SendAllJobs because schedd on %s is down\n", schedd_->name.data());
    }
    daemon->unlockQueues("SendAllJobsCommand::reInit");
    return answer;
}
