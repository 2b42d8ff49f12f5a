/*
 * Supplies the base scheduler's behaviour; processNewJobs empties the daemon's list of new jobs
 * under that list's write lock, either merging the jobs into the queues or passing them on.
 */
#include "Scheduler.h"

#include "NotYetBuilt.h"
#include "cm.h"
#include "thread/LockTrace.h"

namespace {

NotYetBuilt scheduling_domains{"Scheduler::scheduler_init: the scheduling domains"};
NotYetBuilt dispatching{"Scheduler::do_dispatching: the dispatching cycle"};

}  // namespace

void Scheduler::scheduler_init() { note_not_yet_built(scheduling_domains); }

int Scheduler::do_dispatching() {
    note_not_yet_built(dispatching);
    return -1;
}

void Scheduler::processNewJobs(std::vector<cmJob*>* out) {
    cm* daemon = cm::thecm;
    Vector<cmJob*>& jobs = daemon->new_jobs_list;
    LOCK_TRACE(lockNamedWrite, &daemon->new_jobs_lock, "new_jobs_list");
    if (out) {
        // The list's reference on each job passes to the caller with the pointer, so none is
        // released here.
        for (int i = 0; i < jobs.size(); ++i) out->push_back(jobs[i]);
    } else {
        daemon->process_received_steps(&jobs);
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(__PRETTY_FUNCTION__);
    }
    jobs.clear();
    LOCK_TRACE(unlockNamed, &daemon->new_jobs_lock, "new_jobs_list");
}
