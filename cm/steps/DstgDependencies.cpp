// The data-staging dependencies of a job's steps. A step of a staging job
// names in its step variables' dependency text the steps it waits for (the
// application step its inbound staging step, the outbound staging step the
// application step). The queues ask here whether a step may be queued, and
// tell here every step that ends: the steps that waited for it are queued
// again once nothing is left in their text, or removed when the inbound
// staging step they waited for failed. Everything here runs under the
// Queues lock that the callers hold.

#include <cctype>
#include <vector>

#include "DstgSchedHelper.h"
#include "JobControlServices.h"
#include "StepQueueHelpers.h"
#include "base/OrderSender.h"
#include "cmJob.h"
#include "cmStep.h"
#include "config/CvCluster.h"
#include "records/AuxClassRec.h"
#include "util/Printer.h"

using namespace stepq;

namespace {

bool is_inbound(cmStep* step) { return step->stepVars().flagIsSet(STEPVARS_FLAG_STAGE_IN_STEP); }

bool is_outbound(cmStep* step) { return step->stepVars().flagIsSet(STEPVARS_FLAG_STAGE_OUT_STEP); }

// Steps whose ids leave the dependency texts of their job's steps.
bool has_ended(int state) {
    switch (state) {
        case Step::STATE_COMPLETED:
        case Step::STATE_CANCELED:
        case Step::STATE_PREEMPTED:
        case Step::STATE_TERMINATED:
        case Step::STATE_NOTRUN:
        case Step::STATE_REMOVED:
            return true;
        default:
            return false;
    }
}

// An inbound staging step that ends so takes its dependents with it.
bool has_failed(int state) {
    return state == Step::STATE_REJECTED || (has_ended(state) && state != Step::STATE_COMPLETED);
}

// A dependent step in one of these states loses the id but stays where it is.
bool stays_unqueued(int state) { return has_ended(state) && state != Step::STATE_COMPLETED; }

// The states in which a step that is not a staging step has not ended:
// its outbound staging step goes on waiting.
bool changes_nothing(int state) {
    switch (state) {
        case Step::STATE_REJECTED:
        case Step::STATE_VACATED:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_IDLE:
        case Step::STATE_HOLD:
            return true;
        default:
            return false;
    }
}

int dstg_time() { return CvConfig::this_cluster ? CvConfig::this_cluster->get_dstg_time() : DSTG_JIT; }

// A character that may be part of a step id ("host.12.3", "node-1.example.5.0").
bool in_id(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }

// Where `id` stands whole in `text` (not as the start of a longer id: "h.1.1"
// is not found in "h.1.10"), or -1.
int find_whole_id(const string& text, const string& id) {
    if (id.empty()) return -1;
    for (int at = text.find(id.data()); at >= 0; at = text.find(id.data(), at + 1)) {
        const int end = at + id.length();
        const bool starts = at == 0 || !in_id(text[at - 1]);
        const bool ends = end == text.length() || !in_id(text[end]);
        if (starts && ends) return at;
    }
    return -1;
}

// Takes the first whole occurrence of `id` out of the step's dependency
// text (a text names each step once); false when it is not there.
bool remove_id(cmStep* step, const string& id) {
    const string& text = step->stepVars().dstgDependency();
    const int at = find_whole_id(text, id);
    if (at < 0) return false;
    string rest = substr(text, 0, at);
    rest += substr(text, at + id.length(), text.length() - at - id.length());
    step->stepVars().setDstgDependency(rest);
    return true;
}

bool names(cmStep* step, const string& id) { return find_whole_id(step->stepVars().dstgDependency(), id) >= 0; }

// The dependency text without its surrounding white space.
string stripped_dependency(cmStep* step) {
    string text = step->stepVars().dstgDependency();
    text.strip();
    return text;
}

// The other steps of the step's job, in job order, each with a reference
// the caller gives back (release_all).
std::vector<cmStep*> other_steps_of_job(cmStep* step) {
    std::vector<cmStep*> out;
    cmJob* job = job_of(step);
    if (!job) return out;
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
        auto* other = dynamic_cast<cmStep*>(s);
        if (!other || other == step) continue;
        other->get_ref(__func__);
        out.push_back(other);
    }
    return out;
}

void release_all(const std::vector<cmStep*>& steps) {
    for (cmStep* s : steps) s->rel_ref("other_steps_of_job");
}

// The job's owner, in whose name a failed inbound step's dependents go.
string owner_of(cmStep* step) {
    cmJob* job = job_of(step);
    return job ? job->credential().uname() : string();
}

// The queue routines of a dependent step want its write lock; the step that
// ended comes before its dependents in its job, as in the job-step
// dependencies the ended-step handling releases.
void lock_dependent(cmStep* step) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for step %s in DstgSchedHelper\n", id_of(step));
    step->lock();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for step %s in DstgSchedHelper\n", id_of(step));
}

// A step that is gone or going: removing it again would send its schedd
// a second order for it.
bool already_ending(int state) { return is_completed_like(state) || state == Step::STATE_TERMINATED; }

// Whether the queues have initialized the step and count it in its job.
// The steps of a job that arrives are initialized and filed one after the
// other: a later step not filed yet has no queue to be taken out of.
bool active_in_job(cmStep* step) { return step->cm_step_flags & cmStep::ACTIVE_IN_JOB; }

}  // namespace

void DstgSchedHelper::verifyDstgDependencies(cmStep* stepToVerify) {
    if (is_inbound(stepToVerify)) return;
    const std::vector<cmStep*> others = other_steps_of_job(stepToVerify);
    for (cmStep* s : others) {
        if (!has_ended(s->state())) continue;
        dprintfx(D_CM, "DSTG: removing %s from dstg dependencies of %s\n", id_of(s), id_of(stepToVerify));
        remove_id(stepToVerify, s->id());
    }
    release_all(others);
}

int DstgSchedHelper::evaluateDstgDependency(cmStep* evalStep) {
    evalStep->cm_step_flags &= ~cmStep::STAGING_HELD;
    const bool staging = evalStep->isDstgStep();
    if (!staging && !evalStep->isDstgDependent()) return 1;
    verifyDstgDependencies(evalStep);
    const bool pending = !stripped_dependency(evalStep).empty();
    const bool dependent = evalStep->stepVars().flagIsSet(STEPVARS_FLAG_DSTG_DEPENDENT) && pending;
    bool waits = false;
    if (dependent && !is_outbound(evalStep)) {
        if (dstg_time() == DSTG_AT_SUBMIT) {
            if (evalStep->isQueued()) cvexcept("Unresolved dependent step %s was queued.", id_of(evalStep));
            waits = true;
        } else {
            // Just in time the application step (number 1) is queued: the
            // data-staging scheduling holds it back until its inbound step
            // has completed.
            waits = evalStep->number() > 1;
        }
    } else if (is_outbound(evalStep)) {
        waits = pending;
    }
    if (!waits) return 1;
    evalStep->cm_step_flags |= cmStep::STAGING_HELD;
    evalStep->uclass_rec->notqueuedtree.do_enqueue(evalStep);
    evalStep->gclass_rec->notqueuedtree.do_enqueue(evalStep);
    return 0;
}

int DstgSchedHelper::removeDstgDependency(cmStep* currentStep, cmStep* stepThatExited) {
    if (!active_in_job(currentStep)) return 0;
    if (!remove_id(currentStep, stepThatExited->id())) return 0;
    if (!stripped_dependency(currentStep).empty() || stays_unqueued(currentStep->state())) return 0;
    // A step in a state the queues do not file (rejected, vacated) is filed
    // again when it leaves that state, and then finds nothing to wait for.
    // A step being removed has nothing to be queued for: filing it again
    // would take its dependent counts off a second time.
    const int state = currentStep->state();
    if (!enqueue_files(state) || state == Step::STATE_REMOVE_PENDING) return 0;
    JobControlServices* daemon = JobControlServices::current();
    if (!daemon) return 0;
    daemon->leaveStateQueues(currentStep);
    if (currentStep->isQueued())
        currentStep->dequeue_usergroup();
    else
        currentStep->dequeue_usergroup_notqueued();
    daemon->fileWithUser(currentStep);
    daemon->enterStateQueues(currentStep);
    return 0;
}

int DstgSchedHelper::checkDstgDependentSteps(cmStep* stepThatExited) {
    const int state = stepThatExited->state();
    if (is_outbound(stepThatExited)) return 1;
    if (is_inbound(stepThatExited)) {
        const bool completed = state == Step::STATE_COMPLETED;
        if (completed || has_failed(state)) {
            const std::vector<cmStep*> others = other_steps_of_job(stepThatExited);
            const string owner = owner_of(stepThatExited);
            for (cmStep* s : others) {
                lock_dependent(s);
                if (completed)
                    removeDstgDependency(s, stepThatExited);
                else if (names(s, stepThatExited->id()) && active_in_job(s) && !already_ending(s->state()))
                    s->terminate(owner, TERMINATE_BY_REMOVE);
                s->unlock();
            }
            release_all(others);
        }
    } else {
        if (changes_nothing(state)) return 1;
        dprintfx(D_CM, "DSTG: %s state is %s. Removing dependency of outbound step\n", id_of(stepThatExited),
                 Step::stateName(state));
        if (cmStep* outbound = getDstgOutStep(stepThatExited)) {
            lock_dependent(outbound);
            removeDstgDependency(outbound, stepThatExited);
            outbound->unlock();
        }
    }
    if (stepThatExited->schedWindow()) removeSchedWindowForStep(stepThatExited);
    return 1;
}

bool DstgSchedHelper::namesFailedInbound(cmStep* step) {
    if (is_inbound(step)) return false;
    cmStep* in = getDstgInStep(step);
    return in && in != step && has_failed(in->state()) && names(step, in->id());
}

void DstgSchedHelper::removeForFailedInbound(cmStep* step) {
    if (!active_in_job(step) || already_ending(step->state())) return;
    cmStep* in = getDstgInStep(step);
    dprintfx(D_CM, "DSTG: %s waits for %s, which is %s: the step is removed\n", id_of(step),
             in ? id_of(in) : "", in ? Step::stateName(in->state()) : "");
    step->terminate(owner_of(step), TERMINATE_BY_REMOVE);
}
