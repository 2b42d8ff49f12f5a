// The backfill scheduler's top-dog records across cycles: releasing a top
// dog, restoring the persistent ones at the start of a cycle, and the step
// data queries show.
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedulingServices.h"
#include "TopDog.h"
#include "WindowKeeper.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;

// The first top dog after `at` in the kept list whose run meets `td`'s.
TopDog* first_interfering(SimpleVector<TopDog*>& kept, int at, TopDog* td) {
    // The run is read from `td` as it stands, so a caller can set a trial start time first, as
    // adjust_for_late_start does.
    const time_t start = td->getStartTime();
    const time_t end = td->expectedEndTime();
    for (int j = at + 1; j < kept.size(); ++j) {
        TopDog* other = kept[j];
        // The two ends are treated differently. For a `td` running 200 to 300, another run ending
        // exactly at 200 counts as meeting it, while one starting exactly at 300 does not.
        if (other->getStartTime() < end && other->expectedEndTime() >= start) return other;
    }
    return nullptr;
}

// Moves a restored top dog whose start has come to now + 1 at the cost of
// its step's fudge; false when the fudge does not cover the delay.
bool adjust_for_late_start(SimpleVector<TopDog*>& kept, int at, TopDog* td, time_t now) {
    cmStep* step = td->cm_step;
    const time_t start = td->getStartTime();
    // The caller comes here only with a start not later than `now`, so the delay is at least 1. A
    // start of 990 with `now` at 1000 moves to 1001 and costs 11 seconds; a start equal to `now`
    // costs 1.
    const long delay = static_cast<long>(now) + 1 - static_cast<long>(start);
    const char* id = step->id().data();
    // A fudge equal to the delay still suffices and leaves 0. With a fudge of 15 and a delay of
    // 11, 4 seconds remain on the step for later delays.
    if (delay <= step->_persistent_top_dog_fudge) {
        const int left = step->_persistent_top_dog_fudge - static_cast<int>(delay);
        dprintfx(D_SCHED, "TD: adjust persistent top-dog fudge for step %s from %ds to %ds\n", id,
                 step->_persistent_top_dog_fudge, left);
        step->_persistent_top_dog_fudge = left;
        dprintfx(D_SCHED, "TD: start_time for persistent top-dog %s, %d, is %s now, %d.\n", id,
                 static_cast<int>(start), start < now ? "earlier than" : "equal to", static_cast<int>(now));
        td->setStartTime(now + 1);
        dprintfx(D_SCHED, "TD: start_time for persistent top-dog %s is adjusted to %d.\n", id,
                 static_cast<int>(now + 1));
        return true;
    }
    dprintfx(D_SCHED,
             "TD: remaining persistent fudge of %ds is not enough to account for %lds of increase in start time for "
             "step %s\n",
             step->_persistent_top_dog_fudge, delay, id);
    // Whatever was left is forfeited, although the start itself is put back below.
    step->_persistent_top_dog_fudge = 0;
    // Which later top dog it would run into, had it been moved.
    td->setStartTime(now + 1);
    if (TopDog* other = first_interfering(kept, at, td))
        dprintfx(D_SCHED, "TD: top-dog %s with new start_time=%d end_time=%d interferes with top-dog %s start_time=%d end_time=%d\n",
                 id, static_cast<int>(td->getStartTime()), static_cast<int>(td->expectedEndTime()),
                 other->cm_step->id().data(), static_cast<int>(other->getStartTime()),
                 static_cast<int>(other->expectedEndTime()));
    else
        dprintfx(D_SCHED, "TD: top-dog %s can not be moved to a new time.\n", id);
    // The trial start served only the search and its message; the caller gets the top dog back
    // with its old start.
    td->setStartTime(start);
    return false;
}

}  // namespace

void Hard::removeTopDogConsumer(TopDog* td) {
    cmStep* step = td->cm_step;
    dprintfx(D_SCHED, "TD: removeTopDogConsumer(%s) removing step from V%d\n", step->id().data(),
             static_cast<int>(td->virtual_space));
    step->previousTopDogStartTime(td->getStartTime());
    {
        WindowKeeper keep;
        VirtualSpaces& vs = virtual_spaces();
        // The window is set to the top dog's own space through the last one its expected end
        // reaches, whatever window the caller was working with.
        vs.setCurrentVirtualSpace(td->virtual_space);
        vs.setLastInterferingVirtualSpace(vs.computeLastInterferingVirtualSpace(td->expectedEndTime()));
        // An idle step is given back as terminated; a step in a different state is treated as
        // suspended.
        const auto method = step->state() == Step::STATE_IDLE ? Tracker::TERMINATE : Tracker::SUSPEND;
        // The machines are locked here around the increase, whereas the restoring below uses the
        // tracker's call that does its own locking.
        Tracker::lockMachinesOf(step, nullptr, false);
        Tracker::increaseVirtualResourcesBy(step, method, false);
        Tracker::unlockMachinesOf(step);
        td->preempt(*this);
        td->_persistent = false;
        virtual_unassign_single_step(step);
    }
}

void Hard::initializePersistentTopDogs() {
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    SimpleVector<TopDog*>& kept = services->persistentTopDogs();
    if (kept.size() == 0) return;
    WindowKeeper keep;
    const AllocationSpaceIndex::Scope indexed(allocationSpaceIndex());
    VirtualSpaces& vs = virtual_spaces();
    dprintfx(D_SCHED, "TD: Restore %d persistent top-dog step(s).\n", kept.size());
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    collection->locksem();
    // V0's time serves as now for the whole loop. V0 can't be moved, so each entry is measured
    // against the same moment.
    const time_t now = vs.getTimeAtVirtualSpace(0);
    for (int i = 0; i < kept.size(); ++i) {
        TopDog* td = kept[i];
        cmStep* step = td->cm_step;
        dprintfx(D_CM, "TD: Restore persistent top-dog %s\n", step->id().data());
        // A start still ahead is kept and costs no fudge. Past this test the start is later than
        // V0's time, which addVirtualSpace needs, since it answers -1 for an earlier one.
        if (td->getStartTime() > now || adjust_for_late_start(kept, i, td, now)) {
            td->virtual_space = addVirtualSpace(td->getStartTime());
            td->recordUsage(*this);
            // The current space must be set before calculateInterfereTime, which adds the step's
            // remaining run time to the current space's time to find the window's end.
            vs.setCurrentVirtualSpace(td->virtual_space);
            calculateInterfereTime(step);
            Tracker::decreaseVirtualResourcesWithLockingBy(step, Tracker::TERMINATE);
            continue;
        }
        // No space was added for this top dog, so only the step's assignment has to be undone.
        dprintfx(D_ALWAYS, "TD: top-dog %s can not be restored. releasing its resources.\n", step->id().data());
        LOCK_TRACE(lockStepWrite, &step->stepLock(), step->id().data());
        virtual_unassign_single_step(step);
        LOCK_TRACE(unlockStep, &step->stepLock(), step->id().data());
        td->_persistent = false;
    }
    collection->unlocksem();
    // Cleared only after the loop, because adjust_for_late_start looks at the entries behind the
    // current one. Released top dogs leave the list along with the restored ones.
    kept.clear();
}

void Hard::setTopDogData(TopDog* td) {
    cmStep* step = td->cm_step;
    LOCK_TRACE(lockStepWrite, &step->stepLock(), step->id().data());
    step->setTopDogData(td);
    LOCK_TRACE(unlockStep, &step->stepLock(), step->id().data());
}

void Hard::clearTopDogData(TopDog* td) {
    cmStep* step = td->cm_step;
    LOCK_TRACE(lockStepWrite, &step->stepLock(), step->id().data());
    step->clearTopDogData();
    LOCK_TRACE(unlockStep, &step->stepLock(), step->id().data());
}

void Hard::printTopDogData(TopDog* td) {
    cmStep* step = td->cm_step;
    // A read lock is enough here because the step's data is only printed; the two methods above
    // change it and take the write lock.
    LOCK_TRACE(lockStepRead, &step->stepLock(), step->id().data());
    step->printTopDogData(td);
    LOCK_TRACE(unlockStep, &step->stepLock(), step->id().data());
}

void Hard::formerTopDog(TopDog* td) {
    dprintfx(D_SCHED, "TD: Step %s is no longer a top dog.\n", td->cm_step->id().data());
}
