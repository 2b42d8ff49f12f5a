// The walk of one queue of waiting steps in a backfill cycle: each step in
// queue order decided in turn, new arrivals merged between two decisions,
// and the walk ended by the cycle's time limit or by a step that left the
// queue under it.
#include "ClusterAvailabilityVSpace.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedulingServices.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

using StepQueue = SchedulingServices::StepQueue;

constexpr const char* kQueueLock = "idle_queue.lock";
constexpr const char* kHeld = "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, time_t&, cmReservation*, "
                              "BTreeManager<cmStep, cmStep>*)";

// A coscheduled partner reached in an earlier walk is no partner of this
// one's decision.
void clear_partner_marks(StepQueue& queue) {
    LOCK_TRACE(lockNamedRead, &queue.lock, kQueueLock);
    StepQueue::Cursor_t cursor(0, 5);
    for (cmStep* step = queue.first(cursor); step; step = queue.next(cursor)) {
        LOCK_TRACE(lockStepWrite, &step->stepLock(), step->id().data());
        step->secondary_coschedule_step = false;
        LOCK_TRACE(unlockStep, &step->stepLock(), step->id().data());
    }
    LOCK_TRACE(unlockNamed, &queue.lock, kQueueLock);
}

// The queue's first step with a reference for the caller, or null.
cmStep* first_held(StepQueue& queue) {
    LOCK_TRACE(lockNamedRead, &queue.lock, kQueueLock);
    cmStep* step = queue.first();
    if (step) step->get_ref(kHeld);
    LOCK_TRACE(unlockNamed, &queue.lock, kQueueLock);
    return step;
}

// Takes `step` for its decision and answers the next step to take, with a
// reference (null: none). With a secondary queue the step moves there and
// the next is the queue's new first; without one the next is the step
// after it, and `gone` tells that the step left the queue meanwhile.
cmStep* take(StepQueue& queue, StepQueue* secondary, cmStep* step, bool& gone) {
    gone = false;
    cmStep* next = nullptr;
    LOCK_TRACE(lockNamedWrite, &queue.lock, kQueueLock);
    if (secondary) {
        if (queue.do_dequeue(step)) secondary->do_enqueue(step);
        next = queue.first();
    } else {
        StepQueue::Cursor_t cursor(0, 5);
        cmStep* at = queue.first(cursor);
        if (at != step) {
            at = queue.do_find(cursor, step);
            if (at) at->rel_ref(kHeld);
        }
        if (at != step) {
            gone = true;
        } else {
            next = queue.next(cursor);
        }
    }
    if (next) next->get_ref(kHeld);
    LOCK_TRACE(unlockNamed, &queue.lock, kQueueLock);
    return next;
}

}  // namespace

// The space is built from the running and starting steps, the cycle's
// allocations and the reservations, with the collection held as its
// retrieval expects and no step held (the step path's lock comes before a
// step's).
void Hard::ensureCycleAvailabilitySpace() {
    if (availability_space) return;
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    auto* space = new ClusterAvailabilityVSpace(nullptr, this);
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    collection->locksem();
    space->initialize();
    collection->unlocksem();
    services->keepClusterAvailabilitySpace(space);
    useAvailabilitySpace(space);
}

void Hard::do_dispatching(StepQueue& idle_queue, time_t& bailout_time, cmReservation* cm_res,
                          StepQueue* secondary_list) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    const TopDogTally::Walk tallied(top_dog_tally);
    clear_partner_marks(idle_queue);
    if (cm_res)
        dprintfx(D_RESERVATION, "RES: scheduling inside reservation %s\n", cm_res->getReservationID().data());
    else
        dprintfx(D_RESERVATION, "RES: scheduling outside reservation.\n");
    // The decision's own time_t, which it does not read.
    time_t now = 0;
    int i = 0;
    cmStep* step = first_held(idle_queue);
    while (step) {
        bool gone = false;
        cmStep* next = take(idle_queue, secondary_list, step, gone);
        if (gone) {
            step->rel_ref(kHeld);
            break;
        }
        if (step->stepVars().coschedule() && !isStepPrimaryCoSchedule(step, idle_queue, secondary_list)) {
            noteQueryChange(step);
            step->rel_ref(kHeld);
            step = next;
            ++i;
            continue;
        }
        ensureCycleAvailabilitySpace();
        // For write: a step that starts now is handed to the collection
        // within its decision, and the availability space's retrieval
        // gives the collection up and takes it back for write; the lock
        // cannot be raised under the step's, which comes after it.
        collection->locksem();
        lockStepReadToPromote(&step->stepLock(), step->id().data(), __PRETTY_FUNCTION__, __LINE__);
        do_dispatching_schedule_step(step, i, now, cm_res);
        do_dispatching_post_schedule_step(step);
        unlockStep(&step->stepLock(), step->id().data(), __PRETTY_FUNCTION__, __LINE__);
        collection->unlocksem();
        noteQueryChange(step);
        step->rel_ref(kHeld);
        if (do_dispatching_time_is_up(bailout_time, "")) {
            if (next) next->rel_ref(kHeld);
            break;
        }
        processNewJobs(nullptr);
        if (secondary_list) {
            // Steps that arrived meanwhile come in their order: a step of
            // higher priority is taken next.
            if (next) next->rel_ref(kHeld);
            next = first_held(idle_queue);
        }
        step = next;
        ++i;
    }
}
