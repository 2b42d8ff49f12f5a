#ifndef CM_BASE_SCHEDULINGSTATE_H
#define CM_BASE_SCHEDULINGSTATE_H

#include <atomic>

#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/SimpleVector.h"

class Scheduler;
class TopDog;
class cmMachineGroup;

// What the daemon object holds for scheduling: the configured scheduler,
// which steps, machines and booking tell of their changes, and the groups of
// like machines. A file below the daemon reaches it through
// scheduling::state(), defined with the daemon. It is declared here, below
// every folder that reads it, so that the daemon object can hold it without
// depending on the scheduling folder (its two routines are defined there,
// in SchedulingState.cpp).
struct SchedulingState {
    Scheduler* the_scheduler = nullptr;
    // Every machine group by its index, holding one reference on each;
    // changed under the write lock of globalMachineGroupPath_lock, walked
    // under its read lock.
    Hashtable<int, cmMachineGroup*> globalMachineGroupPath;
    Semaphore globalMachineGroupPath_lock{1, 0};
    // The daemon's own scheduling is off: an external scheduler places the
    // steps.
    std::atomic<int> disable_internal_scheduler{0};
    // The top dogs kept from one dispatching cycle to the next; an entry's
    // step points back to it (cmStep::top_dog_obj). Changed by the
    // negotiator thread only.
    SimpleVector<TopDog*> persistent_top_dogs;

    // Whether the configured scheduler is the backfill scheduler.
    bool backfillScheduling() const;
    // Whether it is the external (API) scheduler.
    bool externalScheduling() const;
    // Empties every group of the table and gives back the table's
    // references, which ends the groups: the daemon's teardown, while its
    // machines' other holders still exist.
    void releaseMachineGroups();
};

namespace scheduling {
// The running daemon's scheduling state; null when there is no daemon.
SchedulingState* state();
}  // namespace scheduling

#endif
