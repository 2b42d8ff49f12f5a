// The re-filing of a step whose priority or favour mark changes.
#include "StepRefile.h"

#include "util/Printer.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "steps/JobControlServices.h"
#include "machines/cmMachine.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"

namespace {

constexpr const char* kLabel = "refile_step";

void dump(const char* title, cmStep* step) {
    if (!dprintf_flag_is_set(D_QUEUE_DUMP)) return;
    dprintfx(D_QUEUE_DUMP, "\n");
    dprintfx(D_QUEUE_DUMP, "%s", title);
    JobControlServices::current()->showQueues(step);
}

}  // namespace

bool completed_or_removed(int state) {
    return state == Step::STATE_COMPLETED || state == Step::STATE_NOTRUN || state == Step::STATE_REMOVED ||
           state == Step::STATE_REMOVE_PENDING || state == Step::STATE_CANCELED;
}

void refile_step(cmStep* step, const RefileTexts& texts, const std::function<void(cmStep*)>& change,
                 OutboundTransAction* (*make_order)(cmStep*)) {
    JobControlServices* daemon = JobControlServices::current();
    step->lock();
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) dprintfx(D_QUEUE_DUMP, "%s %s\n", texts.changing, step->id().data());
    dump(texts.before, step);
    daemon->leaveStateQueues(step);
    if (step->isQueued()) {
        step->dequeue_usergroup();
    } else {
        step->dequeue_usergroup_notqueued();
        step->clearFlag(cmStep::MAXQUEUED_FLAGS);
    }
    change(step);
    daemon->fileWithUser(step);
    daemon->enterStateQueues(step);
    daemon->markQueuesChanged();
    dump(texts.after, step);
    if (dprintf_flag_is_set(D_QUEUE_DUMP)) dprintfx(D_QUEUE_DUMP, "\n");
    // Every step belongs to a job; the reference keeps it while the step is
    // unlocked and the order is queued. A step distributed here by the main
    // cluster of a scale-across multicluster would send its job map to the
    // main cluster instead, but such steps are refused at their arrival.
    cmJob* job = step->cm_job;
    if (job) job->get_ref(kLabel);
    step->unlock();
    if (CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query()) step->copyStepForQuery(0);
    if (make_order && step->cm_machine) step->cm_machine->queueSchedd(make_order(step));
    if (job) job->rel_ref(kLabel);
}
