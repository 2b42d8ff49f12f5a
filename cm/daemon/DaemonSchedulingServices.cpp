// The daemon object as the scheduling policy's services: each call is the
// daemon's own routine or member of the same concern. The services are an
// object of their own, not a base of `cm`, so that the daemon object's
// header need not see the policy's interface: a change of that interface
// recompiles the policy and this file, not every file of the daemon.
#include "cm.h"

#include <algorithm>
#include <limits>

#include "scheduling/SchedulerRequests.h"
#include "scheduling/SchedulingServices.h"
#include "steps/StepHooks.h"
#include "steps/StepQueueHelpers.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

// Holds no state: every call goes to the daemon of the moment.
class DaemonSchedulingServices final : public SchedulingServices {
public:
    MachinePath& serverPath() override { return daemon().serverpath; }
    MachinePath& reservationServerPath() override { return daemon().RESserverpath; }
    std::vector<std::pair<int, MachinePath*>> topologyGroups(TopologyKind kind) override;
    BTreeManager<ClassRec, char>& classes() override { return daemon().classpath; }
    BTreePath<cmStep, cmStep>& minimumSteps() override { return cm::minimumpath; }
    SimpleVector<ResourceAllocation*>& resourceAllocations() override { return daemon().resource_allocation_list; }
    SimpleVector<TopDog*>& persistentTopDogs() override { return daemon().persistent_top_dogs; }
    time_t longestWallClockLimit() override { return daemon().longest_wall_clock_limit; }
    int countOfTopDogs() const override { return cm::thecm->countOfTopDogs(); }
    int maxTopDogs() override { return daemon().max_top_dogs; }
    void lockQueues(const char* caller) override { daemon().lockQueues(caller); }
    void unlockQueues(const char* caller) override { daemon().unlockQueues(caller); }
    int machineNumber() override { return daemon().machineNumber(); }
    int cycleNumber() override { return daemon().cycle; }
    double basedTime() override { return daemon().get_based_time(); }
    int rescanInterval() override { return daemon().CMRescanQueue; }
    int maxStepsRunningPerMachine() override { return daemon().max_steps_running_per_machine; }
    int bookMachine(Machine_Allocation* ma, cmStep* step, Vector<cmMachine*>* loaded) override {
        return daemon().assign_step(ma, step, loaded);
    }
    void raiseLoadEstimates(Vector<cmMachine*>* machines, Vector<int>* starts) override {
        daemon().adjust_loadavg_machs(machines, starts);
    }
    void startStep(cmStep* step) override { daemon().start_step(step); }
    void raiseLoadEstimatesOf(cmStep* step) override { daemon().adjust_loadavg(step); }
    void queueCpuAssignment(cmStep* step, const char* label) override;
    bool clusterAvailabilitySpaceSet() override { return daemon()._cas != nullptr; }
    void requestNextCycle() override { daemon().cm_event.post(1); }
    void queueChangesSeen() override { daemon().queueChangesSeen(); }
    double addNegotiationTime(double seconds) override;
    void endImmediateStepsNotStarted() override { daemon().endImmediateStepsNotStarted(); }
    StepQueue& systemPreemptedSteps() override { return daemon().systempreemptedpath; }
    StepQueue& globalWaitSteps() override { return daemon().globalwaitpath; }
    StepQueue& secondaryGlobalWaitSteps() override { return daemon().secondary_globalwaitpath; }
    StepQueue& migratingSteps() override { return daemon().migrating_step_path; }
    void setLongestWallClockLimit(time_t limit) override { daemon().longest_wall_clock_limit = limit; }
    void keepClusterAvailabilitySpace(ClusterAvailabilityVSpace* space) override;
    void dropClusterAvailabilitySpace() override;
    SimpleVector<TopDog*>& lastCycleTopDogs() override { return daemon().top_dogs_from_last_dispatching_cycle; }
    void advanceCycle() override;
    void assignCpuUsages() override { daemon().assign_cpu_usages(); }

private:
    static cm& daemon() { return *cm::thecm; }
};

void DaemonSchedulingServices::queueCpuAssignment(cmStep* step, const char* label) {
    cm& d = daemon();
    lockNamedWrite(&d.assign_cpu_usages_lock, "assign_cpu_usages_list", label, __LINE__);
    step->get_ref(label);
    d.assign_cpu_usages_list.push_back(step);
    unlockNamed(&d.assign_cpu_usages_lock, "assign_cpu_usages_list", label, __LINE__);
}

std::vector<std::pair<int, SchedulingServices::MachinePath*>> DaemonSchedulingServices::topologyGroups(
    TopologyKind kind) {
    cm& d = daemon();
    cm::MachineTreeTable* table = &d.globalSuperNodePath;
    switch (kind) {
        case TopologyKind::SuperNode: table = &d.globalSuperNodePath; break;
        case TopologyKind::SuperSegment: table = &d.globalSuperSegmentPath; break;
        case TopologyKind::ShuffleSegment: table = &d.globalShuffleSegmentPath; break;
        case TopologyKind::Sector: table = &d.globalSectorPath; break;
    }
    std::vector<std::pair<int, MachinePath*>> groups;
    LOCK_TRACE(lockNamedRead, &d.globalTopologyPath_lock, "globalTopologyPath_lock");
    for (auto it = table->begin(); it != table->end(); ++it) groups.emplace_back(it.key(), *it);
    LOCK_TRACE(unlockNamed, &d.globalTopologyPath_lock, "globalTopologyPath_lock");
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return groups;
}

void DaemonSchedulingServices::keepClusterAvailabilitySpace(ClusterAvailabilityVSpace* space) {
    cm& d = daemon();
    if (d._cas != space) scheduling::destroyAvailabilitySpace(d._cas);
    d._cas = space;
}

void DaemonSchedulingServices::dropClusterAvailabilitySpace() {
    cm& d = daemon();
    scheduling::destroyAvailabilitySpace(d._cas);
    d._cas = nullptr;
}

// Raised without overflow: the cycle after the largest number is 0.
void DaemonSchedulingServices::advanceCycle() {
    int& cycle = daemon().cycle;
    cycle = cycle == std::numeric_limits<int>::max() ? 0 : cycle + 1;
}

double DaemonSchedulingServices::addNegotiationTime(double seconds) {
    double& total = daemon().total_neg_loop_time;
    total += seconds;
    return total;
}

}  // namespace

SchedulingServices* SchedulingServices::current() {
    static DaemonSchedulingServices services;
    return cm::thecm ? &services : nullptr;
}

// Machines are numbered where they are made, on any thread: read under the
// numbering's lock.
int cm::machineNumber() {
    lockMachineNumber("cm::machineNumber");
    const int number = MachineNumber;
    unlockMachineNumber("cm::machineNumber");
    return number;
}

void cm::queueChangesSeen() { inbound_updated_queue = 0; }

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
