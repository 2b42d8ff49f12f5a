#include "base/SchedulingState.h"

#include <vector>

#include "Scheduler.h"
#include "machines/cmMachineGroup.h"

// The conversion to the notices base needs the whole Scheduler, which the
// daemon's files do not see.
SchedulerNotices* base::scheduler() {
    SchedulingState* state = scheduling::state();
    return state ? state->the_scheduler : nullptr;
}

bool SchedulingState::backfillScheduling() const { return the_scheduler && the_scheduler->algo_type() == HARD_ALGO; }

bool SchedulingState::externalScheduling() const { return the_scheduler && the_scheduler->algo_type() == API_ALGO; }

void SchedulingState::releaseMachineGroups() {
    std::vector<cmMachineGroup*> groups;
    for (auto it = globalMachineGroupPath.begin(); it != globalMachineGroupPath.end(); ++it) groups.push_back(*it);
    globalMachineGroupPath.clear();
    for (cmMachineGroup* group : groups) {
        // Members and group hold each other: the members leave first.
        std::vector<cmMachine*> members;
        cmMachineGroup::iterator it;
        for (cmMachine* m = group->getFirstMachine(it); m; m = group->getNextMachine(it)) members.push_back(m);
        for (cmMachine* m : members) group->delMachine(m);
        group->rel_ref("void SchedulingState::releaseMachineGroups()");
    }
}
