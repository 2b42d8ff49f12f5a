#ifndef CM_STEPSSTATE_H
#define CM_STEPSSTATE_H

#include <mutex>
#include <vector>

#include "cmJob.h"
#include "cmStep.h"
#include "job/JobKeys.h"
#include "thread/Semaphore.h"
#include "thread/BTreeManager.h"
#include "util/Vector.h"
#include "util/string.h"

class TimeDelayQueue;

// What the daemon object holds for the steps and jobs: the trees of every
// step and job by name, the new jobs not yet merged, the immediate steps,
// the recovery and orphan trees, the job-key pool, and the timed queue of
// jobs with no active step left (the daemon's own, which it points at while
// it exists). A file below the daemon reaches it through steps::state().
struct StepsState {
    BTreeManager<cmStep, string> global_steppath{step_id_compare};
    BTreeManager<cmJob, string> jobpath{job_id_compare};
    JobKeys job_keys{0, 65536};
    TimeDelayQueue* inactive_jobs = nullptr;
    // Jobs received from the schedds, each with a reference, until the
    // negotiator thread merges them; guarded by new_jobs_lock.
    Vector<cmJob*> new_jobs_list;
    Semaphore new_jobs_lock{1, 0};
    // The new steps to be started at once (IMMEDIATE), each with the
    // reference its filing took.
    Vector<cmStep*> immediate_steps_list;
    // The pending and running recovery steps, by priority; the orphaned
    // steps.
    BTreeManager<cmStep, cmStep> recoverypath{step_prio_compare};
    BTreeManager<cmStep, cmStep> orphanpath{step_compare};

    // A job whose last step was terminated has left the job tree, but its
    // step list still holds its steps and each step holds the job. The job
    // is handed over here with the tree's reference; let_ended_jobs_go
    // empties its step list and gives that reference back, so the steps go
    // with their last holders and the job with its last step. The list's
    // write lock comes before step locks, so the emptying waits for a
    // caller that holds none.
    void hand_over_ended_job(cmJob* job);
    void let_ended_jobs_go();

    // The job-key pool.
    int createJobKey();
    void recordJobKey(cmStep* step, int key);
    void returnJobKey(cmStep* step, int key);

private:
    std::mutex ended_jobs_mtx;
    std::vector<cmJob*> ended_jobs;
};

namespace steps {
// The running daemon's steps state; null when there is no daemon.
StepsState* state();
}  // namespace steps

#endif
