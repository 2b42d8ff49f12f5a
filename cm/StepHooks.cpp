// The queues' calls into the step's transactions and its job's counts,
// which come with their own subsystems; see StepHooks.h.

#include "StepHooks.h"

#include "NotYetBuilt.h"
#include "cmJob.h"
#include "cmStep.h"

void send_not_run_notice(cmStep*) {
    static NotYetBuilt not_run{"JobNotRunCommand to the schedd of a step"};
    note_not_yet_built(not_run);
}

void notify_eligible(cmStep* step, long when) {
    step->eligible(when);
    static NotYetBuilt eligible{"JobEligibleCmd to the schedd of a step"};
    note_not_yet_built(eligible);
}

void purge_step_transactions(cmStep*) {
    static NotYetBuilt purge{"cmStep::purgeTransActions"};
    note_not_yet_built(purge);
}

void job_step_completed(cmStep* step) {
    if (step->cm_job) step->cm_job->job_completed();
}

void job_step_terminated(cmStep* step) {
    if (step->cm_job) step->cm_job->job_terminated();
}
