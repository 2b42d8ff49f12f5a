// The queues' calls into the step's transactions and its job's counts,
// which come with their own subsystems; see StepHooks.h.

#include "StepHooks.h"

#include "base/OrderSender.h"
#include "cmJob.h"
#include "cmStep.h"

void send_not_run_notice(cmStep* step) { base::orders()->sendNotRun(step); }

string not_considered_message(cmStep* step) {
    string text;
    text.sprintf("Step %s was not considered to be run in this scheduling cycle due to its relatively low priority or "
                 "because there were not enough free resources.\n",
                 step->id().data());
    return text;
}

void notify_eligible(cmStep* step, long when) {
    step->eligible(when);
    base::orders()->sendEligible(step);
}

void purge_step_transactions(cmStep* step) { step->purgeTransActions(); }

void job_step_completed(cmStep* step) {
    if (step->cm_job) step->cm_job->job_completed();
}

void job_step_terminated(cmStep* step) {
    if (step->cm_job) step->cm_job->job_terminated();
}
