// Booking the requirements a step's placement collected on a machine: into
// the virtual spaces of its window, out of them again, or into the real
// amounts when the step starts now; and taking one step's share back out of
// the collected requirement. A machine that runs tasks also reports where it
// stopped or started being completely idle and, through its run-class
// records, how each class's available nodes and initiators changed; the
// caller adds those to the cluster's and classes' totals afterwards.
#include <array>

#include "BookingPrefetch.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineStarterRooms.h"
#include "records/ClassRec.h"
#include "records/RunClassRec.h"
#include "steps/cmStep.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

enum class Booking { RELEASE_VIRTUAL, TAKE_VIRTUAL, TAKE_REAL };

void extend(std::vector<int>& v, size_t n) {
    if (v.size() < n) v.resize(n, 0);
}

// The positions of a booking's range and the amount of a counter at each.
struct Range {
    Booking booking;
    int current;
    int last;

    size_t size() const {
        const int n = booking == Booking::TAKE_REAL ? last + 2 : last + 1 - current;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    int amountAt(const ResourceAmount<int>& a, size_t j) const {
        if (booking != Booking::TAKE_REAL) return a.getVirtual(current + static_cast<int>(j));
        return j == 0 ? a.getReal() : a.getVirtual(static_cast<int>(j) - 1);
    }
    // Free starters at every position, into `free`: `starters` less what
    // `used` holds.
    void freeStarters(std::vector<int>& free, int starters, const ResourceAmount<int>& used) const {
        free.resize(size());
        for (size_t j = 0; j < free.size(); ++j) free[j] = starters - amountAt(used, j);
    }
    // The same once the booking has changed `used`, from the free starters
    // it read before: a virtual booking changes every space of its range
    // alike, so the spaces need not be read again.
    void freeStartersAfter(std::vector<int>& free, const std::vector<int>& before, int starters,
                           const ResourceAmount<int>& used) const {
        if (booking == Booking::TAKE_REAL) return freeStarters(free, starters, used);
        const bool give_back = booking == Booking::RELEASE_VIRTUAL;
        free.resize(before.size());
        for (size_t j = 0; j < free.size(); ++j)
            free[j] = starters - used.afterRequirement(starters - before[j], give_back);
    }
};

// The free starters of one booking before and after the machine's counters
// change, overall and for data staging. A booking runs on the dispatching
// thread and on pool threads alike, many times a cycle for one top dog: each
// thread keeps its own vectors, so that a booking allocates nothing once
// they are as long as its range.
struct FreeStarters {
    std::vector<int> old_tasks, new_tasks;
    std::vector<int> old_dstg, new_dstg;
};

FreeStarters& thread_free_starters() {
    thread_local FreeStarters free;
    return free;
}

// The index of machines with a starter free hears of every change of the
// ordinary tasks, space by space (a real booking's first position is the
// real amount, then the spaces from 0).
void note_starter_rooms(const cmMachine& m, const Range& range, const FreeStarters& free) {
    const size_t first_space = range.booking == Booking::TAKE_REAL ? 1 : 0;
    if (free.new_tasks.size() <= first_space) return;
    machine_starter_rooms().noteChange(m, range.booking == Booking::TAKE_REAL ? 0 : range.current,
                                       free.old_tasks.data() + first_space, free.new_tasks.data() + first_space,
                                       free.new_tasks.size() - first_space);
}

// Only a data-staging class's record reads the data-staging free starters.
bool has_dstg_record(const cmMachine& m) {
    for (const auto& [name, rec] : m.runclasstree)
        if (rec->class_rec && rec->class_rec->data_stage) return true;
    return false;
}

void apply(ResourceAmount<int>& a, Booking booking) {
    switch (booking) {
        case Booking::RELEASE_VIRTUAL: a.increaseVirtualResourcesByRequirements(); break;
        case Booking::TAKE_VIRTUAL: a.decreaseVirtualResourcesByRequirements(); break;
        case Booking::TAKE_REAL: a.decreaseRealResourcesByRequirements(); break;
    }
}

void applyRunClass(RunClassRec& rec, Booking booking, std::vector<int>& free_old, std::vector<int>& free_new,
                   RunClassRec::Adjustments& node_avail, RunClassRec::Adjustments& init_avail) {
    switch (booking) {
        case Booking::RELEASE_VIRTUAL:
            rec.increaseVirtualResourcesByRequirements(free_old, free_new, node_avail, init_avail);
            break;
        case Booking::TAKE_VIRTUAL:
            rec.decreaseVirtualResourcesByRequirements(free_old, free_new, node_avail, init_avail);
            break;
        case Booking::TAKE_REAL:
            rec.decreaseRealResourcesByRequirements(free_old, free_new, node_avail, init_avail);
            break;
    }
}

// A virtual booking reads and changes the machine's counters and its classes'
// one after another, and each first reads its list of changes where its last
// search ended: with thousands of machines, mostly memory no cache holds.
// Asking for all of those first lets the waits overlap instead of adding up.
// The counters' own fields are asked for first, all at once, since the
// address of their changes is read from them.
std::array<const ResourceAmount<int>*, 4> booked_counters(const cmMachine& m) {
    return {&m.steps_running, &m.exclusive_use, &m.tasks_running, &m.dstg_tasks_running};
}

void prefetch_counters(const cmMachine& m) {
    const auto counters = booked_counters(m);
    for (const ResourceAmount<int>* c : counters) c->prefetchVirtualFields();
    for (const ResourceAmount<int>* c : counters) c->prefetchVirtual();
    for (const auto& [name, rec] : m.runclasstree) rec->_count.prefetchVirtual();
}

// A release counts the positions where the machine became completely idle,
// a booking those where it stopped being so.
bool idleChanged(Booking booking, int starters, int free_old, int free_new) {
    if (booking == Booking::RELEASE_VIRTUAL) return free_old < starters && free_new == starters;
    return free_old == starters && free_new < free_old;
}

}  // namespace

void prefetch_booking_fields(const cmMachine& m) {
    for (const ResourceAmount<int>* c : booked_counters(m)) c->prefetchVirtualFields();
}

void cmMachine::decreaseRequirementsOnResources(cmMachineType type, cmStep* cm_step, int initiatorCount,
                                                int exclusiveUseRequirement, cmStep* p_step, int dstgInitiatorCount) {
    switch (type) {
        case EXEC_MACHINE:
            steps_running.decreaseRequirement(1);
            tasks_running.decreaseRequirement(initiatorCount);
            dstg_tasks_running.decreaseRequirement(dstgInitiatorCount);
            if (exclusiveUseRequirement && exclusive_use.getAmountRequirement() > 0) exclusive_use.decreaseRequirement(1);
            if (cm_step && p_step && cm_step->class_rec && cm_step->class_rec == p_step->class_rec) {
                // The record's class is the step's: a data-staging class loses
                // data-staging initiators, whether the step staged data or not.
                const bool dstg = cm_step->class_rec->data_stage;
                get_runclass(cm_step->class_rec)->_count.decreaseRequirement(dstg ? dstgInitiatorCount : initiatorCount);
            }
            break;
        case SCHEDD_MACHINE: steps_scheduled.decreaseRequirement(1); break;
        case RESERVED_MACHINE:
            if (reserved.getAmountRequirement() > 0) reserved.decreaseRequirement(1);
            break;
    }
}

namespace {

// The one form of the three applying operations.
void apply_requirements(cmMachine& m, cmMachine::cmMachineType type, Booking booking,
                        cmMachine::IdleAdjustments* idle, cmMachine::IslandAdjustments* island_idle,
                        RunClassRec::Adjustments* node_avail, RunClassRec::Adjustments* init_avail) {
    if (type == cmMachine::SCHEDD_MACHINE) return apply(m.steps_scheduled, booking);
    if (type == cmMachine::RESERVED_MACHINE) return apply(m.reserved, booking);
    if (type != cmMachine::EXEC_MACHINE) return;
    if (!idle || !node_avail || !init_avail) cvexcept("Received NULL arguments.\n");
    if (booking != Booking::TAKE_REAL) prefetch_counters(m);
    apply(m.steps_running, booking);
    if (booking != Booking::RELEASE_VIRTUAL) apply(m.exclusive_use, booking);
    VirtualSpaces& vs = virtual_spaces();
    const Range range{booking, vs.getCurrentVirtualSpace(), vs.getLastInterferingVirtualSpace()};
    extend(*idle, range.size());
    FreeStarters& free = thread_free_starters();
    const bool dstg_read = has_dstg_record(m);
    range.freeStarters(free.old_tasks, m.max_starters, m.tasks_running);
    if (dstg_read) range.freeStarters(free.old_dstg, m.dstg_max_starters, m.dstg_tasks_running);
    apply(m.tasks_running, booking);
    apply(m.dstg_tasks_running, booking);
    range.freeStartersAfter(free.new_tasks, free.old_tasks, m.max_starters, m.tasks_running);
    note_starter_rooms(m, range, free);
    if (dstg_read) range.freeStartersAfter(free.new_dstg, free.old_dstg, m.dstg_max_starters, m.dstg_tasks_running);
    if (booking == Booking::RELEASE_VIRTUAL) apply(m.exclusive_use, booking);
    for (auto& [name, rec] : m.runclasstree) {
        const bool dstg = rec->class_rec && rec->class_rec->data_stage;
        applyRunClass(*rec, booking, dstg ? free.old_dstg : free.old_tasks, dstg ? free.new_dstg : free.new_tasks,
                      *node_avail, *init_avail);
    }
    if (!m.flagIsSet(cmMachine::ON_SERVERPATH)) return;
    std::vector<int>* island = nullptr;
    if (island_idle && !m.get_island().empty()) {
        island = &(*island_idle)[m.get_island().data()];
        extend(*island, range.size());
    }
    for (size_t j = 0; j < range.size(); ++j) {
        if (!idleChanged(booking, m.max_starters, free.old_tasks[j], free.new_tasks[j])) continue;
        (*idle)[j] += 1;
        if (island) (*island)[j] += 1;
    }
}

}  // namespace

void cmMachine::increaseVirtualResourcesByRequirements(cmMachineType type, IdleAdjustments* idle,
                                                       IslandAdjustments* island_idle,
                                                       RunClassRec::Adjustments* node_avail,
                                                       RunClassRec::Adjustments* init_avail) {
    apply_requirements(*this, type, Booking::RELEASE_VIRTUAL, idle, island_idle, node_avail, init_avail);
}

void cmMachine::decreaseVirtualResourcesByRequirements(cmMachineType type, IdleAdjustments* idle,
                                                       IslandAdjustments* island_idle,
                                                       RunClassRec::Adjustments* node_avail,
                                                       RunClassRec::Adjustments* init_avail) {
    apply_requirements(*this, type, Booking::TAKE_VIRTUAL, idle, island_idle, node_avail, init_avail);
}

void cmMachine::decreaseRealResourcesByRequirements(cmMachineType type, IdleAdjustments* idle,
                                                    IslandAdjustments* island_idle,
                                                    RunClassRec::Adjustments* node_avail,
                                                    RunClassRec::Adjustments* init_avail) {
    apply_requirements(*this, type, Booking::TAKE_REAL, idle, island_idle, node_avail, init_avail);
}
