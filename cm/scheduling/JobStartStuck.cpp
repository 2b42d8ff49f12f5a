// Starts that waited too long for their preemptions, the wait list that
// the job query shows, and the collection's dump.

#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "booking/PreemptResourcesTracker.h"
#include "steps/cmStep.h"
#include "thread/Clock.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kPreempt = 0x100000;
constexpr uint64_t kScaleAcross = 0x20000;
// Either category prints the starting entries; the headings and the
// preempt-pending entries are an administrator's request and always show.
constexpr uint64_t kStartingDump = D_SCHED | D_CM;
constexpr uint64_t kDump = D_ALWAYS;

const char* idOf(cmStep* s) { return s->id().data(); }

}  // namespace

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
    // The time is read once, so every entry in the sweep is measured against the same moment.
    const time_t now = static_cast<time_t>(Clock::current()->now().tv_sec);
    dprintfx(kPreempt, "BF PR: removeStuckStartingCMSteps()\n");
    locksem();
    for (auto it = startingCMStepContainerList.begin(); it != startingCMStepContainerList.end();) {
        // The successor is taken first because removing a stuck entry erases its list node; the
        // other nodes of a std::list stay valid.
        auto next = std::next(it);
        StartingCMStepContainer* s_step_c = *it;
        cmStep* step = s_step_c->cm_step;
        if (step->scaleAcross())
            dprintfx(kScaleAcross, "SA: consider step, %s, if it is stuck starting.\n", idOf(step));
        // The comparison is strict: an entry created at 1000 is kept at 2800 (difference 1800) and
        // removed at 2801.
        if (s_step_c->isStuck(now)) {
            dprintfx(kPreempt, "BF PR:   removing stuck starting step %s (created=%ld, now=%ld, diff=%ld, max=%ld)\n",
                     idOf(step), static_cast<long>(s_step_c->creationTime), static_cast<long>(now),
                     static_cast<long>(now - s_step_c->creationTime),
                     static_cast<long>(StartingCMStepContainer::kStuckSeconds));
            removeStuckStartingCMStep(it);
        }
        it = next;
    }
    unlocksem();
}

// Expects the collection lock to be held, as the sweep does, and leaves `s_step_li` unusable.
void JobStartPreemptCollection::removeStuckStartingCMStep(starting_list_iterator s_step_li) {
    StartingCMStepContainer* s_step_c = *s_step_li;
    // Kept in a local because the entry is destroyed below, while its step is still needed to undo
    // the placement.
    cmStep* step = s_step_c->cm_step;
    // The extra goes back while the entry still exists, since the entry records whether it was
    // booked and in which spaces. The null argument names no step as already locked.
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(s_step_c, nullptr);
    s_step_c->removePreemptSuccessDirectDependencies();
    // Its waiting mark goes with the entry: the walk passes over a step
    // that waits for its start, and this one would wait for ever.
    removeStartingCMStep(s_step_c, s_step_li);
    // The placement kept for the start is undone, so that the next cycle
    // places the step afresh instead of over a stale assignment.
    if (hard) {
        lockStepWrite(&step->stepLock(), idOf(step), __PRETTY_FUNCTION__, __LINE__);
        // A step whose resources are preempted keeps its assignment; any other loses its virtual
        // one.
        if (!step->resources_preempted) hard->virtual_unassign_step(step);
        unlockStep(&step->stepLock(), idOf(step), __PRETTY_FUNCTION__, __LINE__);
    }
}

int JobStartPreemptCollection::buildPreemptWaitList(cmStep* cm_step) {
    // When a step has several starting entries, the one added first supplies the list.
    starting_list_iterator found = findStartingStep(cm_step);
    if (found == startingCMStepContainerList.end()) {
        // A step that is not starting gets an empty list that still counts as up to date, so a
        // stale list from an earlier start is not shown.
        cm_step->clearWaitingOnSteps();
        cm_step->_waiting_on_steps_uptodate = true;
        return 0;
    }
    return buildPreemptWaitList(*found);
}

int JobStartPreemptCollection::buildPreemptWaitList(StartingCMStepContainer* s_step_c) {
    cmStep* step = s_step_c->cm_step;
    Vector<string> waits(0, 5);
    s_step_c->buildPreemptWaitList(&waits);
    step->waitingOnSteps(waits);
    step->_waiting_on_steps_uptodate = true;
    // The length is read back from the step after the list was stored there.
    return step->waitingOnSteps().size();
}

void StartingCMStepContainer::buildPreemptWaitList(Vector<string>* waiting_on_steps) {
    // Whatever the caller's vector held is discarded, so a start without direct dependencies
    // yields an empty list.
    waiting_on_steps->clear();
    for (preempt_pending_set_iterator p : directPreemptDependenceStepList)
        waiting_on_steps->insert((*p)->cm_step->id());
}

// A preempt-pending step can show up repeatedly: one named directly by one start and indirectly by
// two others is printed three times under the starts and once more in the set.
void JobStartPreemptCollection::print() {
    dprintfx(kDump, "BF PR: StartingSet: \n");
    for (StartingCMStepContainer* s_step_c : startingCMStepContainerList) s_step_c->print();
    dprintfx(kDump, "BF PR: PreemptPendingSet: \n");
    for (PreemptPendingCMStepContainer* p_step_c : preemptPendingCMStepContainerSet) p_step_c->print();
}

void StartingCMStepContainer::print() {
    // Leaving here also skips the dependencies, which print under the always-shown category and
    // would otherwise appear without the start they belong to.
    if (!dprintf_flag_is_set(kStartingDump)) return;
    dprintfx(kStartingDump, "BF PR: starting step %s in %s\n", idOf(cm_step), Step::stateName(cm_step->state()));
    dprintfx(kStartingDump, "BF PR:   direct dep list:\n");
    for (preempt_pending_set_iterator p : directPreemptDependenceStepList) (*p)->print();
    dprintfx(kStartingDump, "BF PR:   indirect dep list:\n");
    for (preempt_pending_set_iterator p : indirectPreemptDependenceStepList) (*p)->print();
}

void PreemptPendingCMStepContainer::print() {
    dprintfx(kDump, "BF PR:     %s in state %s\n", idOf(cm_step), Step::stateName(cm_step->state()));
    // The existence test must come first: without a direct preemptor the position is the starting
    // list's end, which must not be dereferenced.
    dprintfx(kDump, "BF PR:        Direct preemptor step:   %s\n",
             directPreemptorStepExists() ? idOf((*directPreemptorStep)->cm_step) : "(none)");
    dprintfx(kDump, "BF PR:        Indirect preemptor list:\n");
    for (starting_list_iterator s : indirectPreemptorStepList)
        dprintfx(kDump, "BF PR:         - indirect preemptor step = %s\n", idOf((*s)->cm_step));
}
