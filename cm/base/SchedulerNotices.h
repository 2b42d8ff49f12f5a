#ifndef CM_SCHEDULERNOTICES_H
#define CM_SCHEDULERNOTICES_H

#include <ctime>
#include <utility>
#include <vector>

#include "util/ResourceAmount.h"
#include "util/string.h"

class cmMachine;
class cmStep;

// The kinds of scheduling algorithm (Scheduler::internal_scheduler).
enum SchedulerAlgo { HOLD_AND_DEFER_ALGO = 0, HARD_ALGO = 1, API_ALGO = 2 };

// What the steps, the machines and the booking tell the configured scheduler
// of their changes, and ask of its kind and its idle machines. A file below the scheduling folder
// includes this header, never the scheduler's; the scheduler implements it.
class SchedulerNotices {
public:
    virtual ~SchedulerNotices() = default;

    // A machine's status, initiators or server-path position changed.
    virtual void inform_changes(cmMachine* m) = 0;
    // The step's state asks for it on the wall-clock queues, or off them.
    virtual void manage_wallclockqueue(cmStep* s) = 0;
    // The step's release: it holds no floating resources any more.
    virtual void remove_floating_step(cmStep* step) = 0;
    virtual SchedulerAlgo algo_type() const = 0;
    // Adapter preemption is in force: the cluster's preemption support is FULL.
    virtual bool isAdptPmpt() const = 0;
    // The idle machines of the cluster, real and virtual, as the preemption
    // tracker counts them.
    virtual ResourceAmount<int>& idleMachines() = 0;

    // Whether some (name, amount) of `requests` cannot be had over [start,
    // end) beside what reservations and steps take or give back then; the
    // reservation `reservation` names (none when null) is left out. Only the
    // backfill scheduler looks ahead in time: the others see no overlap.
    virtual bool checkOverlapFR(time_t, time_t, const string*, std::vector<std::pair<string, unsigned long>>&) {
        return false;
    }
    // Files a machine whose startd report was applied into the group of its
    // like. Only the backfill scheduler groups machines. Called without the
    // machine's lock.
    virtual void groupMachine(cmMachine*) {}
};

namespace base {
// The running daemon's configured scheduler; null when there is no daemon or
// no scheduler yet.
SchedulerNotices* scheduler();
// Whether the configured scheduler is the backfill scheduler.
bool backfillScheduling();
}  // namespace base

#endif
