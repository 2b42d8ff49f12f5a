// The daemon object as the scheduling policy's services: each call is the
// daemon's own routine of the same concern.
#include "cm.h"

#include <algorithm>
#include <limits>

#include "scheduling/ClusterAvailabilityVSpace.h"
#include "steps/StepHooks.h"
#include "steps/StepQueueHelpers.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

SchedulingServices* SchedulingServices::current() { return cm::thecm; }

int cm::bookMachine(Machine_Allocation* ma, cmStep* step, Vector<cmMachine*>* loaded) {
    return assign_step(ma, step, loaded);
}

void cm::raiseLoadEstimates(Vector<cmMachine*>* machines, Vector<int>* starts) {
    adjust_loadavg_machs(machines, starts);
}

void cm::startStep(cmStep* step) { start_step(step); }

void cm::raiseLoadEstimatesOf(cmStep* step) { adjust_loadavg(step); }

void cm::queueCpuAssignment(cmStep* step, const char* label) {
    lockNamedWrite(&assign_cpu_usages_lock, "assign_cpu_usages_list", label, __LINE__);
    step->get_ref(label);
    assign_cpu_usages_list.push_back(step);
    unlockNamed(&assign_cpu_usages_lock, "assign_cpu_usages_list", label, __LINE__);
}

bool cm::clusterAvailabilitySpaceSet() { return _cas != nullptr; }

void cm::requestNextCycle() { cm_event.post(1); }

// Machines are numbered where they are made, on any thread: read under the
// numbering's lock.
int cm::machineNumber() {
    lockMachineNumber("cm::machineNumber");
    const int number = MachineNumber;
    unlockMachineNumber("cm::machineNumber");
    return number;
}

std::vector<std::pair<int, cm::MachinePath*>> cm::topologyGroups(TopologyKind kind) {
    MachineTreeTable* table = &globalSuperNodePath;
    switch (kind) {
        case TopologyKind::SuperNode: table = &globalSuperNodePath; break;
        case TopologyKind::SuperSegment: table = &globalSuperSegmentPath; break;
        case TopologyKind::ShuffleSegment: table = &globalShuffleSegmentPath; break;
        case TopologyKind::Sector: table = &globalSectorPath; break;
    }
    std::vector<std::pair<int, MachinePath*>> groups;
    LOCK_TRACE(lockNamedRead, &globalTopologyPath_lock, "globalTopologyPath_lock");
    for (auto it = table->begin(); it != table->end(); ++it) groups.emplace_back(it.key(), *it);
    LOCK_TRACE(unlockNamed, &globalTopologyPath_lock, "globalTopologyPath_lock");
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return groups;
}

int cm::cycleNumber() { return cycle; }

void cm::queueChangesSeen() { inbound_updated_queue = 0; }

void cm::keepClusterAvailabilitySpace(ClusterAvailabilityVSpace* space) {
    if (_cas != space) delete _cas;
    _cas = space;
}

void cm::dropClusterAvailabilitySpace() {
    delete _cas;
    _cas = nullptr;
}

// Raised without overflow: the cycle after the largest number is 0.
void cm::advanceCycle() { cycle = cycle == std::numeric_limits<int>::max() ? 0 : cycle + 1; }

double cm::addNegotiationTime(double seconds) {
    total_neg_loop_time += seconds;
    return total_neg_loop_time;
}

// An immediate step was tried in one cycle: one that is still waiting
// after it did not get machines, whatever kept it back.
void cm::endImmediateStepsNotStarted() {
    lockQueues(__PRETTY_FUNCTION__);
    Vector<cmStep*>& list = immediate_steps_list;
    std::vector<cmStep*> listed;
    for (int i = 0; i < list.size(); ++i) listed.push_back(list[i]);
    list.clear();
    for (cmStep* step : listed) {
        if (step->num_nodes == 0 && !step->_waitingOnIdleQueue && stepq::is_idle_like(step->state())) {
            string kept;
            step->getMessages(kept);
            if (kept.length() == 0) step->setMessages(not_considered_message(step));
            remove_step(step);
        }
        // The reference the list held since the step's arrival.
        step->rel_ref("void cm::check_new_steps(UiList<string>*)");
    }
    unlockQueues(__PRETTY_FUNCTION__);
}
