/*
 * Takes in the jobs a schedd sends and passes them on to be scheduled. receive_steps decodes them
 * into cm_job_list, checks that the schedd still counts as up, then moves them to the shared
 * new_jobs_list and acknowledges. Each entry carries one reference, which is either moved on with
 * the job or dropped by destroyJobs, so the list is emptied without a release after a hand-over.
 * log_trans_start has to run first, because it sets the refused flag that receive_steps tests
 * before it uses the peer's machine.
 */
#include "InboundScheddTransAction.h"

#include "base/SchedulerNotices.h"
#include "steps/JobControlServices.h"
#include "steps/StepsState.h"
#include "steps/cmJob.h"
#include "machines/cmMachine.h"
#include "sdo/CvStream.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {
constexpr const char* kStartLabel = "virtual void InboundScheddTransAction::log_trans_start()";
constexpr const char* kReceiveLabel = "virtual void InboundScheddTransAction::receive_steps(bool)";

// Both ends count, and the test relies on the codes of the forwarded reports lying together
// between them.
bool isRemoteReport(int code) { return code >= RemoteJobRejectedCmd && code <= RemoteJobStartingCmd; }
}  // namespace

InboundScheddTransAction::~InboundScheddTransAction() {
    if (JobControlServices* daemon = JobControlServices::current()) daemon->tapNegotiator();
    // The entries' references were handed on, or the jobs destroyed.
    cm_job_list.clear();
}

cmMachine* InboundScheddTransAction::scheddMachine() const { return dynamic_cast<cmMachine*>(machine()); }

void InboundScheddTransAction::log_trans_start() {
    TransAction::log_trans_start();
    cmMachine* schedd = scheddMachine();
    if (!schedd) {
        dprintfx(D_ALWAYS, "%s: %s from a peer that is no machine of the cluster is not served.\n", kStartLabel,
                 transaction_name(command()));
        // The start returns nothing and so cannot stop the command itself; receive_steps sees this
        // flag and does no work.
        refused = true;
        setStatus(0);
        return;
    }
    // A fenced schedd is not marked up by its own transaction. The command still runs, as refused
    // stays false, and receive_steps then goes by the SCHEDD_UP flag.
    if (schedd->schedd_fenced) return;
    // Reports forwarded across clusters come with multicluster scheduling.
    if (!isRemoteReport(command())) schedd->schedd_up();
}

// Needs a peer machine, which the refused test in receive_steps ensures. The answer holds for the
// moment of the call, since the lock is gone on return.
bool InboundScheddTransAction::scheddMarkedUp() {
    cmMachine* schedd = scheddMachine();
    lockMachineWrite(schedd->machine_lock(), schedd->name.data(), kReceiveLabel, __LINE__);
    const bool up = schedd->flagIsSet(cmMachine::SCHEDD_UP);
    unlockMachine(schedd->machine_lock(), schedd->name.data(), kReceiveLabel, __LINE__);
    return up;
}

void InboundScheddTransAction::destroyJobs(const char* why) {
    for (int i = 0; i < cm_job_list.size(); ++i) {
        // The id is logged before the release, which may be the last one and end the job.
        if (why) dprintfx(D_CM, "receive_steps:Deleting cm job %s %s\n", cm_job_list[i]->id().data(), why);
        cm_job_list[i]->rel_ref(kReceiveLabel);
    }
    cm_job_list.clear();
}

// The jobs go to the negotiator thread with their references; under the
// external scheduler they are merged here and now.
void InboundScheddTransAction::handOver() {
    JobControlServices* daemon = JobControlServices::current();
    StepsState* steps_state = steps::state();
    for (int i = 0; i < cm_job_list.size(); ++i) {
        // The lock is taken anew for each job, so other threads can get at the list between two
        // insertions.
        LOCK_TRACE(lockNamedWrite, &steps_state->new_jobs_lock, "new_jobs_list");
        steps_state->new_jobs_list.insert(cm_job_list[i]);
        LOCK_TRACE(unlockNamed, &steps_state->new_jobs_lock, "new_jobs_list");
    }
    cm_job_list.clear();
    SchedulerNotices* scheduler = base::scheduler();
    if (!scheduler || scheduler->algo_type() != API_ALGO) return;
    daemon->lockQueues("InboundScheddTransAction::receive_steps");
    // This is the shared list itself, so jobs left there by other transactions are filed here too.
    // The Queues lock is taken before the list's lock.
    Vector<cmJob*>& jobs = steps_state->new_jobs_list;
    LOCK_TRACE(lockNamedWrite, &steps_state->new_jobs_lock, "new_jobs_list");
    daemon->fileReceivedJobs(&jobs);
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(kReceiveLabel);
    jobs.clear();
    LOCK_TRACE(unlockNamed, &steps_state->new_jobs_lock, "new_jobs_list");
    daemon->unlockQueues("InboundScheddTransAction::receive_steps");
    steps_state->let_ended_jobs_go();
}

// No reservation is kept yet: every recurring job finds none and its
// occurrence number stays -1. The answer's first int is written into the
// reply record the acknowledgement ends.
void InboundScheddTransAction::sendOccurrence() {
    for (int i = 0; i < cm_job_list.size(); ++i)
        dprintfx(D_CM, "receive_steps: Can not find Reservation: %s for job %s \n", "",
                 cm_job_list[i]->id().data());
    finish_request();
    stream->encode();
    int occurrence = -1;
    if (!stream->route(occurrence)) dprintfx(D_CM, "receive_steps: Get error occurrence_id.\n");
}

void InboundScheddTransAction::receive_steps(bool recurring) {
    JobControlServices* daemon = JobControlServices::current();
    if (refused || !daemon) return;
    const int code = recurring ? RecurringJobArrivedCmd : JobNewCmd;
    const int result = daemon->receiveJobs(*stream, &cm_job_list, code, machine());
    setStatus(result);
    if (result != 1) {
        destroyJobs(nullptr);
        return;
    }
    if (!scheddMarkedUp()) {
        destroyJobs("because schedd is down");
        if (!send_ack(0)) setStatus(0);
        return;
    }
    if (recurring) sendOccurrence();
    // Comes after sendOccurrence, which still walks cm_job_list, and before the acknowledgement: a
    // schedd that reads 1 has its jobs already handed over. If the acknowledgement fails they are
    // not taken back.
    handOver();
    if (!noteResult(send_ack(1))) return;
    dprintfx(0x40, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
}
