#ifndef CM_PREEMPTRESOURCESTRACKER_H
#define CM_PREEMPTRESOURCESTRACKER_H

#include <set>
#include <string>
#include <vector>

#include "job/CvNetworkUsage.h"
#include "thread/WorkItem.h"

class CvAdapter;
class CvCluster;
class Node;
class NodeMachineUsage;
class cmMachine;
class cmStep;

// Keeps the resource counters right while steps are placed, started and
// preempted: a step's footprint is first collected in the requirement
// amounts of every counter it touches, then applied. Static operations only.
class PreemptResourcesTracker {
public:
    enum _backfill_preempt_method { SUSPEND = 0, TERMINATE = 1, ASSIGN_STEP = 2, ASSIGN_SUSPENDED_STEP = 3 };
    using JobPreemptMethod_t = _backfill_preempt_method;
    // Names of the machines already locked by a caller.
    using MachineTable = std::set<std::string>;

    PreemptResourcesTracker() = delete;

    // "SUSPEND", ..., "UNDEFINED" for any other value.
    static const char* toString(int method);

    // Write-locks the step's machines in node order, each machine once even
    // when two nodes share it (or, with a table, once over several calls:
    // a machine named in the table is skipped, a locked one is entered).
    // `coschedule` with a null table locks nothing.
    static void lockMachinesOf(cmStep* step, MachineTable* table, bool coschedule);
    static void unlockMachinesOf(cmStep* step);
    static void lockMachinesOf(const std::vector<cmMachine*>& machines);
    static void unlockMachinesOf(const std::vector<cmMachine*>& machines);

    static void initializeRequirementsOnResources(cmStep* step, JobPreemptMethod_t method, bool use_migrate_nodes);
    static void increaseRequirementsOnResourcesBy(cmStep* step, JobPreemptMethod_t method, bool use_migrate_nodes);
    static void StepResourcesFRAmount(bool must_change, int flag, CvCluster* cluster, int totalInitiators,
                                      cmStep* step);

    // The method's flags.
    static bool mustChangeRes(JobPreemptMethod_t m) { return m == TERMINATE || m == ASSIGN_STEP; }
    static int stepsAmount(JobPreemptMethod_t m) { return m == SUSPEND || m == TERMINATE ? 1 : 0; }
    // Adapter preemption is off in this build.
    static bool updateAdapters(JobPreemptMethod_t m) { return m == TERMINATE || m == ASSIGN_STEP; }

private:
    // The machines of the step in node order, each once.
    static std::vector<cmMachine*> distinctMachines(cmStep* step);
};

// The adapters of `machine` that `usage` uses: the adapter named after the
// machine for a default network; every aggregate adapter for network id 0;
// the first adapter of the usage's network type for an unbound usage; the
// first aggregate adapter of that switch network otherwise.
std::vector<CvAdapter*> adapters_of_usage(cmMachine* machine, const CvNetworkUsage& usage);

// The base of the tracker's pool items: the step (with a reference), the
// machines it handles (owned vector) and the method. A null step or vector
// is fatal.
class PreemptResourcesTrackerWorkItem : public WorkItem {
public:
    PreemptResourcesTrackerWorkItem(cmStep* step, std::vector<cmMachine*>* mlist,
                                    PreemptResourcesTracker::JobPreemptMethod_t pm);
    ~PreemptResourcesTrackerWorkItem() override;
    ResultItem* do_work() override { return nullptr; }

protected:
    cmStep* cm_step = nullptr;
    std::vector<cmMachine*>* machine_list = nullptr;
    PreemptResourcesTracker::JobPreemptMethod_t preemptMethod;
};

class InitializeRequirementsWorkItem : public PreemptResourcesTrackerWorkItem {
public:
    using PreemptResourcesTrackerWorkItem::PreemptResourcesTrackerWorkItem;
    ResultItem* do_work() override;
};

class IncreaseRequirementsByStepWorkItem : public PreemptResourcesTrackerWorkItem {
public:
    IncreaseRequirementsByStepWorkItem(cmStep* step, std::vector<cmMachine*>* mlist,
                                       std::vector<NodeMachineUsage*>* nmulist,
                                       PreemptResourcesTracker::JobPreemptMethod_t pm, Node* n);
    ~IncreaseRequirementsByStepWorkItem() override;
    ResultItem* do_work() override;

private:
    std::vector<NodeMachineUsage*>* machine_usage_list = nullptr;
    Node* node = nullptr;
};

#endif
