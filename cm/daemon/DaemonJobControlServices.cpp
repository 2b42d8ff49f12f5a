// The daemon object as the services of the files that change steps in their
// queues: each call is the daemon's own routine of the same concern.
#include "cm.h"
#include "scheduling/SchedulerRequests.h"

JobControlServices* JobControlServices::current() { return cm::thecm; }

void cm::leaveStateQueues(cmStep* step) { dequeue_step(step); }

void cm::enterStateQueues(cmStep* step) { enqueue_step(step); }

// The start that preempted the step learns of its end before the step is
// back in its queues, and goes out (or books its smaller extra) after.
void cm::requeueEndedStep(cmStep* step) {
    if (!backfillScheduling()) {
        enqueue_step(step);
        return;
    }
    scheduling::stepLeftRunning(step, [this](cmStep* ended) { enqueue_step(ended); });
}

bool cm::leaveUserPreemptedQueue(cmStep* step) { return dequeue_userpreempted(step) != 0; }

void cm::enterSystemPreemptedQueue(cmStep* step) { enqueue_systempreempted(step); }

bool cm::leaveSystemPreemptedQueue(cmStep* step) { return dequeue_systempreempted(step) != 0; }

void cm::enterUserPreemptedQueue(cmStep* step) { enqueue_userpreempted(step); }

bool cm::systemPreempted(cmStep* step) {
    cmStep* found = systempreemptedpath.find(step);
    if (found) found->rel_ref(__func__);
    return found == step;
}

void cm::fileWithUser(cmStep* step) { add_to_user(step); }

void cm::showQueues(cmStep* step) { show_queues(step); }

void cm::showAllQueues() { show_queues_usergroup(); }

void cm::userSteps(Vector<cmStep*>* list, UserRec* user, ScanSteps* filter) { scan_steps(list, user, filter); }

void cm::jobSteps(Vector<cmStep*>* list, string* job_name, ScanSteps* filter) { scan_steps(list, job_name, filter); }

void cm::scheddSteps(Vector<cmStep*>* list, cmMachine* schedd, ScanSteps* filter) { scan_steps(list, schedd, filter); }

UserRec* cm::userRecord(const char* name) { return do_get_user(name); }

bool cm::isAdministrator(const string& name) {
    string copy = name;
    return admin_uidcmp(copy) == 1;
}

int cm::receiveJobs(CvStream& stream, Vector<cmJob*>* jobs, int tx, Machine* sender) {
    return receive_steps(stream, jobs, tx, sender);
}

void cm::fileReceivedJobs(Vector<cmJob*>* jobs) { process_received_steps(jobs); }

void cm::numberQueues() { update_queue_info(); }

TimeDelayQueue& cm::hardWallClockQueue() { return wallclockhardqueue; }

TimeDelayQueue& cm::softWallClockQueue() { return wallclocksoftqueue; }

TimeDelayQueue& cm::rejectionQueue() { return rejectqueue; }

void cm::leaveForDispatch(cmStep* step, AllCommands code) { pendingStatusUpdate(step, code); }

void cm::markQueuesChanged() { inbound_updated_queue = 1; }

bool cm::queuesChanged() { return inbound_updated_queue != 0; }

void cm::tapNegotiator() { tapNegotiatorThread(); }

bool cm::negotiatorOnDelay() { return configuredMaxCycleDelay() > 0; }

void cm::wakeNegotiatorLoop() { cm_event.post(1); }
