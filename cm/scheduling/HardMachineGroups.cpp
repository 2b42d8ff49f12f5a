// Filing a machine into the group of the machines alike to it, after its
// startd report was applied. Every machine is in exactly one group of the
// daemon's group table; node selection lets one idle member's check stand
// for the others.
//
// Locks: the machine's write lock for the whole operation; inside it either
// one group's lock or the group table's lock, and under the table's lock at
// most one group's lock at a time. The table is read under its read lock and
// changed only under its write lock; the second look under the write lock
// covers the groups other threads made in between, so two machines of a new
// kind reported at once end in one group.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Hard.h"
#include "base/SchedulingState.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineGroup.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kGrouping = 0x20000000000;
constexpr const char* kTableLock = "globalMachineGroupPath_lock";

class TableHold {
public:
    TableHold(Semaphore& l, bool write, const char* purpose) : lock(l), why(purpose) {
        if (write)
            lockNamedWrite(&lock, kTableLock, why, __LINE__);
        else
            lockNamedRead(&lock, kTableLock, why, __LINE__);
    }
    ~TableHold() { unlockNamed(&lock, kTableLock, why, __LINE__); }
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;

private:
    Semaphore& lock;
    const char* why;
};

class GroupHold {
public:
    GroupHold(cmMachineGroup* g, bool write) : group(g) {
        if (write)
            lockMachineGroupWrite(&group->groupLock(), group, __PRETTY_FUNCTION__, __LINE__);
        else
            lockMachineGroupRead(&group->groupLock(), group, __PRETTY_FUNCTION__, __LINE__);
    }
    ~GroupHold() { unlockMachineGroup(&group->groupLock(), group, __PRETTY_FUNCTION__, __LINE__); }
    GroupHold(const GroupHold&) = delete;
    GroupHold& operator=(const GroupHold&) = delete;

private:
    cmMachineGroup* group;
};

std::vector<cmMachineGroup*> groupsOf(Hashtable<int, cmMachineGroup*>& table) {
    std::vector<cmMachineGroup*> groups;
    for (auto it = table.begin(); it != table.end(); ++it) groups.push_back(*it);
    return groups;
}

void join(cmMachineGroup* group, cmMachine* m) {
    GroupHold hold(group, true);
    group->addMachine(m);
}

// Step 2: the machine still alike to its group only leaves pending; else it
// leaves the group, which the caller then holds by a reference.
enum class Stay { STILL_IN, LEFT };

// The group's members change under its lock while other machines are
// filed, so its questions are asked under it too.
bool takes(cmMachineGroup* group, cmMachine* m) {
    GroupHold hold(group, false);
    return group->canGroup(m);
}

Stay testCurrentGroup(cmMachineGroup* current, cmMachine* m) {
    GroupHold hold(current, true);
    if (current->isIn(m)) {
        current->unsetPending(m);
        return Stay::STILL_IN;
    }
    current->get_ref("Hard::groupMachine, 1_isIn, begin of mg reuse protection..");
    current->delMachine(m);
    return Stay::LEFT;
}

// Step 3: the first group of the table other than `left` that takes the
// machine; every group looked at goes into `checked`.
cmMachineGroup* findGroup(SchedulingState& s, cmMachine* m, cmMachineGroup* left, std::vector<int>& checked) {
    TableHold hold(s.globalMachineGroupPath_lock, false, "globalMachineGroup_lock, canGroup others?");
    for (cmMachineGroup* g : groupsOf(s.globalMachineGroupPath)) {
        if (g == left) continue;
        checked.push_back(g->getIndex());
        if (takes(g, m)) {
            join(g, m);
            return g;
        }
    }
    return nullptr;
}

// Step 4: the group the machine left leaves the table once empty; it is
// kept for reuse when the machine found no other group. The table's
// reference goes, the caller's keeps it alive.
cmMachineGroup* dropIfEmpty(SchedulingState& s, cmMachineGroup* left, bool found) {
    TableHold hold(s.globalMachineGroupPath_lock, true, "globalMachineGroup_lock, current group reusable?");
    int members;
    {
        GroupHold group_hold(left, false);
        members = left->getCount();
    }
    if (members != 0) return nullptr;
    if (cmMachineGroup** entry = s.globalMachineGroupPath.find(left->getIndex()); entry && *entry == left) {
        s.globalMachineGroupPath.erase(left->getIndex());
        left->rel_ref("Hard::groupMachine, 2.2_regroup, remove from global machine group path.");
    }
    return found ? nullptr : left;
}

// Step 5: under the table's write lock, the groups others added since
// step 3 are tried in index order; else the machine starts a group (the
// emptied one when there is one) that the table takes.
void newOrReusedGroup(SchedulingState& s, cmMachine* m, cmMachineGroup* reuse, std::vector<int>& checked) {
    TableHold hold(s.globalMachineGroupPath_lock, true, "globalMachineGroup_lock, try reuse/new.");
    std::vector<cmMachineGroup*> now = groupsOf(s.globalMachineGroupPath);
    std::sort(now.begin(), now.end(),
              [](cmMachineGroup* a, cmMachineGroup* b) { return a->getIndex() < b->getIndex(); });
    std::sort(checked.begin(), checked.end());
    for (cmMachineGroup* g : now) {
        if (std::binary_search(checked.begin(), checked.end(), g->getIndex())) continue;
        if (takes(g, m)) {
            join(g, m);
            return;
        }
    }
    cmMachineGroup* group = reuse ? reuse : new cmMachineGroup;
    {
        GroupHold group_hold(group, true);
        group->init(*m);
        group->addMachine(m);
    }
    if (cmMachineGroup** entry = s.globalMachineGroupPath.find(group->getIndex()); entry && *entry != group) {
        cmMachineGroup* replaced = *entry;
        s.globalMachineGroupPath.erase(group->getIndex());
        replaced->rel_ref("Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine group path.");
    }
    s.globalMachineGroupPath.insert(group->getIndex(), group);
    group->get_ref("Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global machine group path.");
}

}  // namespace

void Hard::groupMachine(cmMachine* cm_machine) {
    SchedulingState* s = scheduling::state();
    if (!s || !cm_machine) return;
    dprintfx(kGrouping, "grouping machine %s entered \n", cm_machine->name.data());
    lockMachineWrite(cm_machine->machine_lock(), cm_machine->name.data(), __PRETTY_FUNCTION__, __LINE__);

    cmMachineGroup* left = nullptr;
    std::vector<int> checked;
    bool settled = false;
    if (cmMachineGroup* current = cm_machine->getMachineGroup()) {
        if (testCurrentGroup(current, cm_machine) == Stay::STILL_IN) {
            settled = true;
        } else {
            left = current;
            checked.push_back(current->getIndex());
        }
    }
    if (!settled) {
        const bool found = findGroup(*s, cm_machine, left, checked) != nullptr;
        cmMachineGroup* reuse = left ? dropIfEmpty(*s, left, found) : nullptr;
        if (!found) newOrReusedGroup(*s, cm_machine, reuse, checked);
        // An emptied group that was not reused ends with this reference.
        if (left) left->rel_ref("Hard::groupMachine, 2_group, end of mg reuse protection.");
    }

    cm_machine->cleanAllSummary();
    unlockMachine(cm_machine->machine_lock(), cm_machine->name.data(), __PRETTY_FUNCTION__, __LINE__);
    dprintfx(kGrouping, "grouping machine %s exiting.\n", cm_machine->name.data());
}
