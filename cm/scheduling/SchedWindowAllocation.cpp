// A data-staging window on the backfill time line: the virtual space at the
// window's start, the step scheduled there, and the bookkeeping that makes
// the rest of the cycle see the window's resources as taken.
#include <algorithm>

#include "ClusterAvailabilityVSpace.h"
#include "Hard.h"
#include "ResourceUpdatingContainer.h"
#include "SchedStructs.h"
#include "SchedWindow.h"
#include "SchedulingServices.h"
#include "base/SchedulingState.h"
#include "WindowKeeper.h"
#include "booking/MachineChunks.h"
#include "job/Node.h"
#include "job/Task.h"
#include "machines/cmMachine.h"
#include "steps/DstgSchedHelper.h"
#include "steps/cmStep.h"
#include "thread/Clock.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr const char* kPlacementLabel = "int SchedWindowAllocation::computeNewStartTime()";

time_t now() { return Clock::current()->now().tv_sec; }

Hard* the_hard() {
    SchedulingState* state = scheduling::state();
    return state ? dynamic_cast<Hard*>(state->the_scheduler) : nullptr;
}

int as_int(time_t t) { return static_cast<int>(t); }

// The machines assigned to the step's node requirements, in node order and
// then machine order; a machine serving two requirements comes twice.
std::vector<cmMachine*> assigned_machines(cmStep* step) {
    std::vector<cmMachine*> machines;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(n)) machines.push_back(nm.machine);
    return machines;
}

// The placement's machines for each node requirement in order.
void append_placement_hosts(cmStep* step, Accumulator* acc) {
    size_t k = 0;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n && k < acc->run_list.size(); n = step->cmGetNextNode(link), ++k)
        for (Machine_Allocation* ma : acc->run_list[k])
            if (ma && ma->cm_machine) step->host_list.push_back(ma->cm_machine->name);
}

}  // namespace

SchedWindowAllocation::SchedWindowAllocation(SchedWindow* window) : _schedWindow(window) { virtual_space = -1; }

SchedWindowAllocation::~SchedWindowAllocation() {
    removeUsage();
    start_time = 0;
}

time_t SchedWindowAllocation::expectedEndTime() const { return _schedWindow ? _schedWindow->endTime() : 0; }

time_t SchedWindowAllocation::getStartTime() const { return _schedWindow ? _schedWindow->startTime() : now(); }

ResourceUpdatingContainer* SchedWindowAllocation::createResourceUpdatingContainer() {
    auto* c = new ResourceUpdatingSchedWindowAllocationContainer(this, expectedEndTime());
    c->turnOnResourceUpdating();
    return c;
}

int SchedWindowAllocation::computeNewStartTime() {
    cmStep* step = stepInWindow();
    Hard* hard = the_hard();
    if (!step || !hard) {
        dprintfx(D_ALWAYS, "DSTG: Unable to schedule window %s: %s.\n", windowName(),
                 step ? "no backfill scheduler" : "no step in the window");
        return 0;
    }
    const char* id = step->id().data();
    VirtualSpaces& vs = virtual_spaces();
    if (step->state() == Step::STATE_IDLE) {
        SchedulingServices* services = SchedulingServices::current();
        if (hard->vector_map_stale(step, services ? services->machineNumber() : 0)) hard->create_vector_map(step, 0);
    }
    const time_t start = getStartTime();
    dprintfx(D_SCHED, "DSTG: (%s) searchStartTime=%d\n", id, as_int(start));

    // Every way out gives the current and last interfering spaces back.
    WindowKeeper keep(vs);
    if (virtual_space < 0) {
        dprintfx(D_SCHED, "DSTG: Calling addVirtualSpace %d for step %s. Now=%d\n", as_int(start), id, as_int(now()));
        virtual_space = hard->addVirtualSpace(start);
    }
    const time_t v0 = vs.getTimeAtVirtualSpace(0);
    if (virtual_space < 1) {
        dprintfx(D_ALWAYS, "DSTG: addVirtualSpace could not create a virtual space at %d for step %s. Now=%d\n",
                 as_int(start), id, as_int(v0));
        return 0;
    }
    if (vs.getTimeAtVirtualSpace(virtual_space) <= v0) {
        dprintfx(D_CM, "DSTG: (%s)Start time=%d; current time=%d; Moving virtual space to new time\n", id,
                 as_int(vs.getTimeAtVirtualSpace(virtual_space)), as_int(v0));
        // The allocation is not on the daemon's list yet, so it follows
        // its space here.
        const int moved = hard->moveVirtualSpace(virtual_space, start);
        if (moved >= 0) virtual_space = moved;
    }
    dprintfx(D_SCHED, "DSTG: %s will be scheduled in V%d at %d\n", id, static_cast<int>(virtual_space),
             as_int(vs.getTimeAtVirtualSpace(virtual_space)));
    vs.setCurrentVirtualSpace(virtual_space);
    vs.setLastInterferingVirtualSpace(virtual_space);
    Accumulator* acc = hard->schedule_step(step, 0);
    if (!acc) {
        dprintfx(D_ALWAYS, "DSTG: Unable to schedule step %s at %d; Now=%d\n", id, as_int(start), as_int(v0));
        return 0;
    }
    // The window holds its own reference; the one that came with the
    // placement is given back.
    _schedWindow->accumulator(acc);
    acc->rel_ref(kPlacementLabel);
    // Only into an empty host list: a step that names its machines was
    // placed on them, and naming them again would double them at every plan.
    const int kind = DstgSchedHelper::dstgNodeOf(step);
    if ((kind == Task::DSTG_MASTER || kind == Task::DSTG_ALL) && step->host_list.empty())
        append_placement_hosts(step, acc);
    dprintfx(D_SCHED, "DSTG: Scheduled step %s at %d in V%d; Time at V0 is %d\n", id,
             as_int(vs.getTimeAtVirtualSpace(virtual_space)), static_cast<int>(virtual_space), as_int(v0));
    return 1;
}

void SchedWindowAllocation::recordUsage() {
    cmStep* step = stepInWindow();
    if (step) {
        _bookedMachines = assigned_machines(step);
        for (cmMachine* m : _bookedMachines) m->sched_window_allocations.push_back(this);
        _bookedStep = step;
        DstgSchedHelper::theInstance().indexAllocation(step, this);
    }
    Hard* hard = the_hard();
    if (SchedulingServices* services = SchedulingServices::current()) {
        SimpleVector<ResourceAllocation*>& list = services->resourceAllocations();
        list.insert(this);
        if (hard) hard->allocationSpaceIndex().added(list, this);
    }
    if (ClusterAvailabilityVSpace* space = hard ? hard->availabilitySpace() : nullptr)
        space->addResourceContainer(createResourceUpdatingContainer());
}

void SchedWindowAllocation::removeUsage() {
    for (cmMachine* m : _bookedMachines) {
        auto& list = m->sched_window_allocations;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    _bookedMachines.clear();
    if (_bookedStep) {
        DstgSchedHelper::theInstance().unindexAllocation(_bookedStep, this);
        _bookedStep = nullptr;
    }
    Hard* hard = the_hard();
    if (SchedulingServices* services = SchedulingServices::current()) {
        SimpleVector<ResourceAllocation*>& list = services->resourceAllocations();
        const int at = list.locate(this);
        if (at >= 0) {
            list.fast_remove(at);
            if (hard) hard->allocationSpaceIndex().removed(list, this);
        }
    }
    // Every container of the allocation: one the space made from the
    // allocation list when it was built, one the booking added.
    if (ClusterAvailabilityVSpace* space = hard ? hard->availabilitySpace() : nullptr)
        for (int at = space->findSchedWindowAllocationContainer(this); at >= 0;
             at = space->findSchedWindowAllocationContainer(this))
            if (!space->removeResourceContainer(at)) break;
    if (virtual_space >= 1) {
        if (hard) hard->removeVirtualSpace(virtual_space);
        virtual_space = -1;
    }
}
