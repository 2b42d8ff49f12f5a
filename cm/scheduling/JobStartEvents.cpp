// The collection's side of the schedd's reports on a step: a started,
// resumed, preempted or ended step releases the starts that waited for it,
// and the starts that still wait keep an extra in line with what is left.

#include <algorithm>

#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "Scheduler.h"
#include "base/SchedulingState.h"
#include "TopDog.h"
#include "base/NotYetBuilt.h"
#include "booking/PreemptResourcesTracker.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kPreempt = 0x100000;
constexpr uint64_t kFloating = 0x500000000ULL;
// Helper traces and the reservation's release carry the signature of terminateSuccessEventHandler,
// whose work dropFromFloatingLists does, instead of the helper's own name.
const char* const kTerminateSignature =
    "JobStartPreemptCollection::starting_list_iterator "
    "JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*)";

NotYetBuilt quazel_block_cleanup{"JobStartPreemptCollection::terminateSuccessEventHandler: a Quazel step's block"};

using Tracker = PreemptResourcesTracker;

// Every virtual change of an event applies to now only; the caller's
// spaces come back afterwards, so that a release it makes next (the step's
// resume, its end) covers the spaces its booking covered.
class OnlySpaceZero {
public:
    // Members are initialised in the order they are declared, so vs must stay declared before
    // current and last: both saved values are read through it.
    OnlySpaceZero()
        : vs(virtual_spaces()), current(vs.getCurrentVirtualSpace()), last(vs.getLastInterferingVirtualSpace()) {
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
    }
    ~OnlySpaceZero() {
        vs.setCurrentVirtualSpace(current);
        vs.setLastInterferingVirtualSpace(last);
    }
    // A copy would put the saved spaces back a second time, at the end of its own scope.
    OnlySpaceZero(const OnlySpaceZero&) = delete;
    OnlySpaceZero& operator=(const OnlySpaceZero&) = delete;

private:
    VirtualSpaces& vs;
    const int current;
    const int last;
};

const char* idOf(cmStep* s) { return s->id().data(); }
const char* stateOf(cmStep* s) { return Step::stateName(s->state()); }

// Used for a start that lost a dependency but still waits for others. The flag goes back to true
// when the start is dispatched.
void markWaitListStale(StartingCMStepContainer* s_step_c) { s_step_c->cm_step->_waiting_on_steps_uptodate = false; }

bool has_quazel_block(cmStep* step) { return step->mode() == Step::QUAZEL && step->stepVars().qzBlock().length() > 0; }

}  // namespace

// Acts only on a step that was to be preempted as soon as it ran. The entry leaves toBePreempted
// and its flag is cleared before the order goes out, so a second start report finds nothing and
// sends no second order.
void JobStartPreemptCollection::startSuccessEventHandler(cmStep* cm_step) {
    if (toBePreempted.empty()) return;
    dprintfx(kPreempt, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", idOf(cm_step),
             static_cast<int>(toBePreempted.size()));
    to_be_preempted_iterator found = findToBePreemptedStep(cm_step);
    if (found == toBePreempted.end()) return;
    PreemptPendingCMStepContainer* p_step_c = *found;
    changing("startSuccessEventHandler");
    toBePreempted.erase(found);
    p_step_c->on_to_be_preempted_vector = false;
    dprintfx(kPreempt, "BF PR: startSuccessEventHandler() will preempt %s\n", idOf(cm_step));
    // Running now: the order goes out.
    p_step_c->preempt(nullptr);
}

// Shared by the preempt and terminate handlers for a step that was itself still waiting to start.
// Its claims on preempted windows go first, then its extra, then its list entry, and the placement
// last; s_step_c is not used once the entry is removed.
void JobStartPreemptCollection::removeEndedStartingStep(cmStep* cm_step, starting_list_iterator s_step_li) {
    StartingCMStepContainer* s_step_c = *s_step_li;
    dprintfx(kPreempt, "BF PR:   located step %s state %s in starting list\n", idOf(cm_step), stateOf(cm_step));
    // A preempted step was waiting to resume, so it gives back the windows it was to retake. A
    // step in another state gives up the preempted windows of others that it was to use.
    if (cm_step->state() == Step::STATE_PREEMPTED)
        cm_step->emptyPreemptedStep();
    else
        cm_step->removeStartingPreemptingStep(nullptr);
    Tracker::increaseVirtualResourcesWithLockingByExtra(s_step_c, cm_step);
    removeStartingCMStep(s_step_c, s_step_li);
    // What its own preemption gave back already took the placement with it.
    if (!cm_step->resources_preempted && hard) hard->virtual_unassign_step(cm_step);
}

// Frees the starts that wait for this entry without being its direct preemptor. With starts A and
// B, where B also waits for another step, A is dispatched here while B stays listed with a stale
// wait list.
void JobStartPreemptCollection::releaseIndirectPreemptors(preempt_pending_set_iterator p, cmStep* cm_step) {
    PreemptPendingCMStepContainer* p_step_c = *p;
    // A start that goes out leaves the list: walk a copy.
    const preemptor_list_type preemptors = p_step_c->indirectPreemptorStepList;
    for (starting_list_iterator s_step_li : preemptors) {
        StartingCMStepContainer* s_step_c = *s_step_li;
        // The link is cut on both sides before the start is tested: isIndependent must not count
        // this entry, and the entry must not keep a list position that the dispatch is about to
        // erase.
        s_step_c->removeIndirectDependency(p);
        p_step_c->removeIndirectDependency(s_step_li);
        if (s_step_c->isIndependent())
            startStartableCMStep(s_step_li, cm_step);
        else
            markWaitListStale(s_step_c);
    }
    // Comes after the loop, because each turn still uses p and p_step_c.
    if (!p_step_c->directPreemptorStepExists()) destroyPreemptPendingStep(p);
}

// Looks for the step first among the preempt-pending entries, then among the starts. A direct
// preemptor is served alone; the indirect ones are released only when there is no direct one.
void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* cm_step) {
    dprintfx(kPreempt, "BF PR: preemptSuccessEventHandler(%s)\n", idOf(cm_step));
    OnlySpaceZero now;
    preempt_pending_set_iterator p = findPreemptPendingStep(cm_step);
    if (p != preemptPendingCMStepContainerSet.end()) {
        PreemptPendingCMStepContainer* p_step_c = *p;
        dprintfx(kPreempt, "BF PR:   located step %s state %s in preempt pending list\n", idOf(cm_step),
                 stateOf(cm_step));
        changing("preemptSuccessEventHandler");
        p_step_c->marked_preempted = true;
        // Left in toBePreempted, the entry would be found by a later start report of the same
        // step, which would order its preemption again.
        removeToBePreemptedStep(p_step_c);
        if (p_step_c->directPreemptorStepExists()) {
            // The entry stays, marked: the preemptor's start or the next
            // per-cycle pass folds it in.
            starting_list_iterator s_step_li = p_step_c->directPreemptorStep;
            if ((*s_step_li)->isIndependent())
                startStartableCMStep(s_step_li, cm_step);
            else
                markWaitListStale(*s_step_li);
            return;
        }
        releaseIndirectPreemptors(p, cm_step);
        return;
    }
    starting_list_iterator s_step_li = findStartingStep(cm_step);
    if (s_step_li != startingCMStepContainerList.end()) {
        removeEndedStartingStep(cm_step, s_step_li);
        return;
    }
    dprintfx(kPreempt, "BF PR:   step %s state %s not found in preempt pending or starting lists\n", idOf(cm_step),
             stateOf(cm_step));
}

// Removes the first entry that names the step and stops; null slots are skipped. The order of the
// list is not kept: with four entries and a match at index 1, entry 3 moves to slot 1 and the size
// becomes 3. A match in the last slot is simply cut off.
void JobStartPreemptCollection::dropFromPersistentTopDogs(cmStep* cm_step) {
    SchedulingState* state = scheduling::state();
    if (!state) return;
    SimpleVector<TopDog*>& top_dogs = state->persistent_top_dogs;
    for (int i = 0; i < top_dogs.size(); ++i) {
        TopDog* top_dog = top_dogs[i];
        if (!top_dog || top_dog->cm_step != cm_step) continue;
        dprintfx(kPreempt, "BF PR:   located step %s on the list of persistent top-dogs\n", idOf(cm_step));
        // Only an idle step gives back its virtual placement here; in any other state the
        // placement is left to the rest of the event's handling.
        if (cm_step->state() == Step::STATE_IDLE && hard) hard->virtual_unassign_single_step(cm_step);
        // The last entry takes its place.
        const int last = top_dogs.size() - 1;
        top_dogs[i] = top_dogs[last];
        top_dogs.resize(last);
        top_dog->_persistent = false;
        cm_step->top_dog_obj = nullptr;
        return;
    }
}

// The two lists are handled one after the other, each under its own write lock, and the first lock
// is released before the second is taken.
void JobStartPreemptCollection::dropFromFloatingLists(cmStep* cm_step) {
    const char* fn = kTerminateSignature;
    Scheduler* scheduler = scheduling::state() ? scheduling::state()->the_scheduler : nullptr;
    dprintfx(kFloating, "%s: Checking step_FR_list \n", fn);
    const bool holds_floating = cm_step->check_step_has_FR();
    // With such a reservation step_FR_list is left alone: the pointer serves only as the test, and
    // its reference is released at once.
    if (cmReservation* reservation = cm_step->getCurrentReservationWithFR()) {
        reservation->rel_ref(fn);
    } else if (holds_floating && scheduler) {
        LOCK_TRACE(lockNamedWrite, &scheduler->step_FR_list_lock, "step_FR_list");
        UiList<cmStep>::cursor_t at = nullptr;
        // The list holds a reference on each of its steps.
        while (scheduler->step_FR_list.delete_elem(cm_step, at)) {
            dprintfx(kFloating, "%s: Removing step %s from step_FR_list \n", fn, idOf(cm_step));
            cm_step->rel_ref("void Scheduler::remove_floating_step(cmStep*)");
            // Each search starts again from a null cursor, so a step listed twice is removed twice
            // and gives up two references.
            at = nullptr;
        }
        dprintfx(kFloating, "%s: Number of step_FR_list left (%i) \n", fn, scheduler->step_FR_list.size());
        LOCK_TRACE(unlockNamed, &scheduler->step_FR_list_lock, "step_FR_list");
    }
    dprintfx(kFloating, "%s: Completed step_FR_list \n", fn);
    if (!holds_floating || !scheduler) return;
    dprintfx(kFloating, "%s: Checking preemptor_step_FR_list \n", fn);
    LOCK_TRACE(lockNamedWrite, &scheduler->preemptor_step_FR_list_lock, "preemptor_step_FR_list");
    UiList<cmStep>::cursor_t at = nullptr;
    // One entry at most is removed, and no reference is released with it, unlike in step_FR_list.
    if (scheduler->preemptor_step_FR_list.delete_elem(cm_step, at))
        dprintfx(kFloating, "%s: Removing preemptor step %s from preemptor_step_FR_list \n", fn, idOf(cm_step));
    dprintfx(kFloating, "%s: Number of preemptor_step_FR_list left (%i) \n", fn,
             scheduler->preemptor_step_FR_list.size());
    LOCK_TRACE(unlockNamed, &scheduler->preemptor_step_FR_list_lock, "preemptor_step_FR_list");
    dprintfx(kFloating, "%s: Completed preemptor_step_FR_list \n", fn);
}

// Returns the direct preemptor that the caller must pass to postTerminateSuccessEventHandler after
// requeueing the ended step, or the list's end when nothing is left to do. No branch returns
// early, since the scale-across and floating clean-up applies whichever list held the step.
starting_list_iterator JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* cm_step) {
    preempt_pending_set_iterator p = findPreemptPendingStep(cm_step);
    dprintfx(kPreempt, "BF PR: terminateSuccessEventHandler(%s)\n", idOf(cm_step));
    OnlySpaceZero now;
    starting_list_iterator result = startingCMStepContainerList.end();
    dropFromPersistentTopDogs(cm_step);
    // The block's clean-up comes with the Quazel stage; until then no step
    // holds a block.
    if (has_quazel_block(cm_step)) note_not_yet_built(quazel_block_cleanup);
    if (p != preemptPendingCMStepContainerSet.end()) {
        PreemptPendingCMStepContainer* p_step_c = *p;
        dprintfx(kPreempt, "BF PR:   located step %s state %s in preempt pending list\n", idOf(cm_step),
                 stateOf(cm_step));
        changing("terminateSuccessEventHandler");
        p_step_c->marked_preempted = true;
        removeToBePreemptedStep(p_step_c);
        if (p_step_c->directPreemptorStepExists()) {
            result = p_step_c->directPreemptorStep;
            StartingCMStepContainer* s_step_c = *result;
            // Unlike after a preemption, the start is not dispatched here: it is only pulled out,
            // and its list position stays valid for the second half.
            if (s_step_c->isIndependent()) {
                // Sent by postTerminateSuccessEventHandler once the step is
                // back in its queues.
                pullOutStartableCMStep(s_step_c, cm_step);
            } else {
                // The extra comes back here and is booked again, smaller,
                // after the ended step is requeued.
                s_step_c->lock_p_steps(cm_step);
                Tracker::lockMachinesOf(s_step_c->cm_step, nullptr, false);
                Tracker::increaseVirtualResourcesByExtra(s_step_c);
                s_step_c->unlock_p_steps(cm_step);
                // The dependencies go only after the extra is given back, so that the amount
                // released is still worked out with the ended step among them.
                s_step_c->removePreemptSuccessDirectDependencies();
                Tracker::unlockMachinesOf(s_step_c->cm_step);
                markWaitListStale(s_step_c);
            }
        } else {
            releaseIndirectPreemptors(p, cm_step);
        }
    } else if (starting_list_iterator s_step_li = findStartingStep(cm_step);
               s_step_li != startingCMStepContainerList.end()) {
        removeEndedStartingStep(cm_step, s_step_li);
    } else {
        dprintfx(kPreempt, "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
                 idOf(cm_step), stateOf(cm_step));
    }
    if (cm_step->scaleAcross()) {
        lockNamedWrite(&cm_step->scaleAcrossLock(), "_scale_across_lock", __PRETTY_FUNCTION__, __LINE__);
        cm_step->clearRunClusters();
        unlockNamed(&cm_step->scaleAcrossLock(), "_scale_across_lock", __PRETTY_FUNCTION__, __LINE__);
    }
    dropFromFloatingLists(cm_step);
    return result;
}

// The second half of the terminate event. The position must be the one
// terminateSuccessEventHandler returned and must still be in the list; the list's end means no
// work. The spaces are narrowed again because the first half restored them on return.
void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* cm_step, starting_list_iterator s_step_li) {
    if (s_step_li == startingCMStepContainerList.end()) return;
    OnlySpaceZero now;
    StartingCMStepContainer* s_step_c = *s_step_li;
    if (s_step_c->isIndependent()) {
        // Goes straight to the dispatch, as the first half has already pulled this start out.
        dispatchStartableCMStep(s_step_li);
        return;
    }
    s_step_c->lock_p_steps(cm_step);
    Tracker::lockMachinesOf(s_step_c->cm_step, nullptr, false);
    // Books again the extra that the first half gave back, now without the ended step. Steps are
    // locked before machines, in the same order as there.
    Tracker::decreaseVirtualResourcesByExtra(s_step_c);
    Tracker::unlockMachinesOf(s_step_c->cm_step);
    s_step_c->unlock_p_steps(cm_step);
}

// The per-cycle pass that folds in entries left marked by preemptSuccessEventHandler while their
// direct preemptor still waited.
void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
    dprintfx(kPreempt, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
    // Runs before locksem because it takes and releases the semaphore itself. Starts that became
    // independent leave first, so the loop adjusts those that remain.
    startStartableCMSteps();
    locksem();
    for (StartingCMStepContainer* s_step_c : startingCMStepContainerList) {
        const bool any_preempted =
            std::any_of(s_step_c->directPreemptDependenceStepList.begin(),
                        s_step_c->directPreemptDependenceStepList.end(),
                        [](preempt_pending_set_iterator p) { return (*p)->isPreempted(); });
        if (!any_preempted) continue;
        // The extra is released, the preempted dependencies are dropped, and the extra is booked
        // anew. For a start waiting on P1, already preempted, and P2, still running, the new
        // booking takes only P2 into account. Dropping P1 first would make the release differ from
        // what was booked.
        Tracker::increaseVirtualResourcesWithLockingByExtra(s_step_c, nullptr);
        s_step_c->removePreemptSuccessDirectDependencies();
        markWaitListStale(s_step_c);
        Tracker::decreaseVirtualResourcesWithLockingByExtra(s_step_c, nullptr);
    }
    unlocksem();
}
