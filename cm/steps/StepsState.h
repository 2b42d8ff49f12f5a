#ifndef CM_STEPSSTATE_H
#define CM_STEPSSTATE_H

#include "cmJob.h"
#include "cmStep.h"
#include "job/JobKeys.h"
#include "util/BTreeManager.h"
#include "util/string.h"

class TimeDelayQueue;

// What the daemon object holds for the steps and jobs: the trees of every
// step and job by name, the job-key pool, and the timed queue of jobs with no
// active step left (the daemon's own, which it points at while it exists). A file below the daemon
// reaches it through steps::state().
struct StepsState {
    BTreeManager<cmStep, string> global_steppath{step_id_compare};
    BTreeManager<cmJob, string> jobpath{job_id_compare};
    JobKeys job_keys{0, 65536};
    TimeDelayQueue* inactive_jobs = nullptr;

    // The job-key pool.
    int createJobKey();
    void recordJobKey(cmStep* step, int key);
    void returnJobKey(cmStep* step, int key);
};

namespace steps {
// The running daemon's steps state; null when there is no daemon.
StepsState* state();
}  // namespace steps

#endif
