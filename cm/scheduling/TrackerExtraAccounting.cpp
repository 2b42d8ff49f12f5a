// The tracker's virtual accounting of what a start needs beyond what the
// steps it preempts directly give back (its extra), kept booked on the time
// line while the start waits for those preemptions; and of the one unit a
// reservation holds on each of its machines.
#include <vector>

#include "JobStartPreemptCollection.h"
#include "booking/PreemptResourcesTracker.h"
#include "machines/cmMachine.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;
using Method = Tracker::JobPreemptMethod_t;

constexpr uint64_t kSched = D_SCHED;

// The steps whose requirement the extra holds: every coscheduled step of
// the job (the give-back also those that finished), or the step alone.
std::vector<cmStep*> start_steps(cmStep* step, bool give_back) {
    if (!step->stepVars().coschedule() || !step->cm_job) return {step};
    std::vector<cmStep*> steps;
    UiLink<JobStep>* link = nullptr;
    if (!give_back) {
        for (cmStep* s = step->cm_job->getFirstCoscheduleStep(link); s; s = step->cm_job->getNextCoscheduleStep(link))
            steps.push_back(s);
        return steps;
    }
    for (JobStep* s = step->cm_job->stepList().list.next(link); s; s = step->cm_job->stepList().list.next(link))
        if (auto* cs = dynamic_cast<cmStep*>(s); cs && cs->stepVars().coschedule()) steps.push_back(cs);
    return steps;
}

// Collects the extra in the requirement amounts and applies it.
void apply_extra(StartingCMStepContainer* s_step_c, Method method, bool give_back) {
    VirtualSpaces& vs = virtual_spaces();
    const int current = vs.getCurrentVirtualSpace();
    const int last = vs.getLastInterferingVirtualSpace();
    cmStep* step = s_step_c->cm_step;
    dprintfx(kSched, "BF PR: VR %ceV%d..%d(%s by %s)\n", give_back ? '+' : '-', current, last, step->id().data(),
             Tracker::toString(method));
    if (current > last) return;
    const std::vector<cmStep*> steps = start_steps(step, give_back);
    for (cmStep* s : steps) Tracker::initializeRequirementsOnResources(s, method, false);
    for (cmStep* s : steps) Tracker::increaseRequirementsOnResourcesBy(s, method, false);
    for (preempt_pending_set_iterator p : s_step_c->directPreemptDependenceStepList)
        Tracker::decreaseRequirementsOnResourcesBy((*p)->cm_step, (*p)->getPreemptMethod());
    if (give_back)
        Tracker::increaseVirtualResourcesByRequirements(step, method, 0, true);
    else
        Tracker::decreaseVirtualResourcesByRequirements(step, method, 0, true);
}

// The locks of the locking forms, taken in the collection's order (the
// starting step, the steps it preempts, its machines) around `apply`. The
// Quazel machine's lock comes with the Quazel stage.
template <class Apply>
void with_start_locks(StartingCMStepContainer* s_step_c, cmStep* locked_step, Apply apply) {
    cmStep* step = s_step_c->cm_step;
    if (step != locked_step) s_step_c->lock_step();
    s_step_c->lock_p_steps(locked_step);
    Tracker::lockMachinesOf(step, nullptr, false);
    apply();
    Tracker::unlockMachinesOf(step);
    s_step_c->unlock_p_steps(locked_step);
    if (step != locked_step) s_step_c->unlock_step();
}

void apply_reserved(const std::vector<cmMachine*>& machines, bool give_back) {
    VirtualSpaces& vs = virtual_spaces();
    if (vs.getCurrentVirtualSpace() > vs.getLastInterferingVirtualSpace()) return;
    for (cmMachine* m : machines) {
        m->reserved.resetRequirement();
        if (m->reserved.getAmountRequirement() <= 0) m->reserved.increaseRequirement(1);
        if (give_back)
            m->increaseVirtualResourcesByRequirements(cmMachine::RESERVED_MACHINE, nullptr, nullptr, nullptr, nullptr);
        else
            m->decreaseVirtualResourcesByRequirements(cmMachine::RESERVED_MACHINE, nullptr, nullptr, nullptr, nullptr);
    }
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* s_step_c, Method method) {
    apply_extra(s_step_c, method, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* s_step_c, Method method) {
    apply_extra(s_step_c, method, false);
}

// Giving back an extra that was never booked would raise what the time
// line shows free above what there is; booking one twice would hide
// resources until the cycle ends. The give-back goes to the spaces the
// booking went to: the sweep that pulls a start out has spaces of its own.
void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* s_step_c) {
    if (!s_step_c->extra_booked) {
        dprintfx(kSched, "BF PR: extra of %s is not booked: nothing to give back\n", s_step_c->cm_step->id().data());
        return;
    }
    VirtualSpaces& vs = virtual_spaces();
    const int saved_current = vs.getCurrentVirtualSpace();
    const int saved_last = vs.getLastInterferingVirtualSpace();
    vs.setCurrentVirtualSpace(s_step_c->extra_first);
    vs.setLastInterferingVirtualSpace(s_step_c->extra_last);
    apply_extra(s_step_c, s_step_c->getPreemptMethod(), true);
    vs.setCurrentVirtualSpace(saved_current);
    vs.setLastInterferingVirtualSpace(saved_last);
    s_step_c->extra_booked = false;
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* s_step_c) {
    if (s_step_c->extra_booked) {
        dprintfx(kSched, "BF PR: extra of %s is booked already\n", s_step_c->cm_step->id().data());
        return;
    }
    apply_extra(s_step_c, s_step_c->getPreemptMethod(), false);
    s_step_c->extra_booked = true;
    s_step_c->extra_first = virtual_spaces().getCurrentVirtualSpace();
    s_step_c->extra_last = virtual_spaces().getLastInterferingVirtualSpace();
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* s_step_c,
                                                                        Method method, cmStep* locked_step) {
    with_start_locks(s_step_c, locked_step, [&] { increaseVirtualResourcesByExtra(s_step_c, method); });
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* s_step_c,
                                                                        Method method, cmStep* locked_step) {
    with_start_locks(s_step_c, locked_step, [&] { decreaseVirtualResourcesByExtra(s_step_c, method); });
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* s_step_c,
                                                                        cmStep* locked_step) {
    with_start_locks(s_step_c, locked_step, [&] { increaseVirtualResourcesByExtra(s_step_c); });
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* s_step_c,
                                                                        cmStep* locked_step) {
    with_start_locks(s_step_c, locked_step, [&] { decreaseVirtualResourcesByExtra(s_step_c); });
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(const std::vector<cmMachine*>& machines) {
    apply_reserved(machines, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(const std::vector<cmMachine*>& machines) {
    apply_reserved(machines, false);
}
