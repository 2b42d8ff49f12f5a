// The data-staging scheduler's one instance and how it finds the steps of a
// data-staging job: the inbound staging step (the job's first step), the
// application step (step number 1, depending on the inbound step) and the
// outbound staging step. Every part of the scheduler asks these, so "the
// application step" means the same everywhere.
#include "DstgSchedHelper.h"
#include "cmStep.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "job/Task.h"

namespace {

// The job's steps in job order; none without a job.
template <class Match>
cmStep* first_job_step(cmStep* clientStep, Match match) {
    Job* job = clientStep ? clientStep->job() : nullptr;
    if (!job) return nullptr;
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
        auto* step = dynamic_cast<cmStep*>(s);
        if (step && match(step)) return step;
    }
    return nullptr;
}

bool is_stage_in(cmStep* step) { return step->stepVars().flagIsSet(STEPVARS_FLAG_STAGE_IN_STEP); }
bool is_stage_out(cmStep* step) { return step->stepVars().flagIsSet(STEPVARS_FLAG_STAGE_OUT_STEP); }

}  // namespace

DstgSchedHelper::DstgSchedHelper() : _schedWindowList(0, 5), _schedWindowListLock(1, 0) {}

// Never freed: windows may still be listed when the process ends.
DstgSchedHelper& DstgSchedHelper::theInstance() {
    static DstgSchedHelper* me = new DstgSchedHelper();
    return *me;
}

cmStep* DstgSchedHelper::getDstgInStep(cmStep* clientStep) {
    Job* job = clientStep ? clientStep->job() : nullptr;
    if (!job) return nullptr;
    UiLink<JobStep>* link = nullptr;
    auto* first = dynamic_cast<cmStep*>(job->getFirstJobStep(link));
    return first && is_stage_in(first) ? first : nullptr;
}

cmStep* DstgSchedHelper::getDstgOutStep(cmStep* clientStep) { return first_job_step(clientStep, is_stage_out); }

cmStep* DstgSchedHelper::getDstgAppStep(cmStep* clientStep) { return first_job_step(clientStep, isDstgAppStep); }

// A staging step is never the application, even at number 1 with a
// dependency (an outbound step straight after the inbound one).
bool DstgSchedHelper::isDstgAppStep(cmStep* step) {
    return step && !step->isDstgStep() && step->isDstgDependent() && step->number() == 1;
}

int DstgSchedHelper::dstgNodeOf(cmStep* step) {
    if (!step) return Task::DSTG_ANY;
    Task* first = nullptr;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link))
        for (Task* t : n->tasks().list) {
            if (t->isMaster()) return t->dstgNode();
            if (!first) first = t;
        }
    return first ? first->dstgNode() : Task::DSTG_ANY;
}
