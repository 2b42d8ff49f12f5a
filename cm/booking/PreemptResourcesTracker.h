#ifndef CM_PREEMPTRESOURCESTRACKER_H
#define CM_PREEMPTRESOURCESTRACKER_H

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "MachineChunks.h"
#include "job/CvNetworkUsage.h"
#include "machines/cmMachine.h"
#include "records/RunClassRec.h"
#include "steps/cmStep.h"
#include "thread/ResultItem.h"
#include "thread/WorkItem.h"

class CvAdapter;
class CvCluster;
class Node;
class NodeMachineUsage;
class StartingCMStepContainer;
class cmMachine;
class cmReservation;
class cmStep;

// Keeps the resource counters right while steps are placed, started and
// preempted: a step's footprint is first collected in the requirement
// amounts of every counter it touches, then applied. Static operations only.
class PreemptResourcesTracker {
public:
    enum _backfill_preempt_method { SUSPEND = 0, TERMINATE = 1, ASSIGN_STEP = 2, ASSIGN_SUSPENDED_STEP = 3 };
    using JobPreemptMethod_t = _backfill_preempt_method;
    // Names of the machines (and "machine:adapter" keys) already handled.
    using MachineTable = std::set<std::string>;

    PreemptResourcesTracker() = delete;

    // "SUSPEND", ..., "UNDEFINED" for any other value.
    static const char* toString(int method);

    // A space that joins the time line starts from the one before it (space
    // 0 from the real amounts) in every counter the tracker keeps: records
    // (not class-group ones), the server path's machines (each under its
    // lock), the idle machines, the cluster's resources, the top dogs'
    // instances and the islands.
    static void initializeVirtualResourcesFromVirtualSpace(const int& virtualSpace);
    // The instances of every top dog among the cycle's resource allocations
    // (cm/scheduling/TrackerTopDogSpaces.cpp).
    static void initializeTopDogsFromVirtualSpace(int space);

    // Set or clear the mark of every machine of every node of the step.
    static void markMachinesOf(cmStep* step);
    static void unmarkMachinesOf(cmStep* step);

    // Write-locks the step's machines in node order, each machine once even
    // when two nodes share it (or, with a table, once over several calls:
    // a machine named in the table is skipped, a locked one is entered).
    // `coschedule` with a null table locks nothing.
    static void lockMachinesOf(cmStep* step, MachineTable* table, bool coschedule);
    static void unlockMachinesOf(cmStep* step);
    static void lockMachinesOf(const std::vector<cmMachine*>& machines);
    static void unlockMachinesOf(const std::vector<cmMachine*>& machines);

    static void initializeRequirementsOnResources(cmStep* step, JobPreemptMethod_t method, bool use_migrate_nodes);
    // The same over the step's machines as the caller found and cut them
    // (the nodes `use_migrate_nodes` selects).
    static void initializeRequirementsOnResources(cmStep* step, JobPreemptMethod_t method, bool use_migrate_nodes,
                                                  const NodeShares& shares);
    // The counters a requirement test of some steps reads: the steps'
    // records, schedd machines, top-dog instances and reservations (by
    // identity) and their machines.
    struct RequirementScope {
        std::unordered_set<const void*> records;
        std::unordered_set<const cmMachine*> machines;
    };
    static RequirementScope requirementScopeOf(const std::vector<cmStep*>& steps);
    // Within `scope`, resets what `step`'s requirements raise (whatever the
    // method) as initializeRequirementsOnResources does for the scope's own
    // steps, and every floating resource of the cluster: after the scope's
    // steps were reset in full, resetting each step raised since leaves the
    // scope's counters as a full reset would, at the cost of that step's
    // machines alone. Counters outside the scope are left as they are. The
    // caller holds the write locks of the scope's machines that `step` uses.
    static void resetRequirementsRaisedBy(cmStep* step, const RequirementScope& scope);
    static void increaseRequirementsOnResourcesBy(cmStep* step, JobPreemptMethod_t method, bool use_migrate_nodes);
    static void increaseRequirementsOnResourcesBy(cmStep* step, JobPreemptMethod_t method, bool use_migrate_nodes,
                                                  const NodeShares& shares);
    // initializeRequirementsOnResources then increaseRequirementsOnResourcesBy
    // over the kept machines, with what the collection looks up on them (run
    // classes, resources, adapters, processor managers) found once and kept
    // in `kept` while it stays current: the same machines and method, and
    // no machine's lookup stamp moved. The amounts are computed afresh at
    // every call. The step's own class, network usages and requirements are
    // taken as they were found: a step changes only under Queues, which the
    // cycle that keeps the machines holds, and a cycle starts with none
    // kept. Runs on the calling thread; the caller holds the step and the
    // write locks of its machines.
    static void collectRequirementsOnResources(cmStep* step, JobPreemptMethod_t method, PreparedMachines& kept);
    // Takes the footprint of `p_step` (one the step being placed would
    // preempt) back out of the collected requirements, so that what is
    // left is the placed step's net need. Visits the step's own nodes.
    static void decreaseRequirementsOnResourcesBy(cmStep* p_step, JobPreemptMethod_t method);
    // The step's own floating requirements raised (`totalInitiators` above
    // 0) or lowered, each times |totalInitiators|: in `reservation` when
    // the step draws on one (a resource it lacks changes nothing), else in
    // the cluster.
    static void StepResourcesFRAmount(bool must_change, int flag, CvCluster* cluster, int totalInitiators,
                                      cmReservation* reservation, cmStep* step);

    // ---- virtual accounting of a step (PreemptResourcesTrackerVirtual.cpp) ----
    // The requirement forms apply the requirements already collected to the
    // spaces from the current to the last interfering one: increase gives
    // them back, decrease books them. With `consider_all_coschedule` and a
    // coscheduled step, every coscheduled step of its job is applied, each
    // record, schedd machine and machine once. `V0_step` goes to each
    // machine's virtually preempted steps. The caller holds the step and the
    // write locks of the machines applied.
    static void increaseVirtualResourcesByRequirements(cmStep* step, JobPreemptMethod_t method, int V0_step_increment,
                                                       bool consider_all_coschedule);
    static void decreaseVirtualResourcesByRequirements(cmStep* step, JobPreemptMethod_t method, int V0_step_decrement,
                                                       bool consider_all_coschedule);
    // Collect the step's requirements, then the requirement form; nothing
    // when the current space lies after the last interfering one.
    static void increaseVirtualResourcesBy(cmStep* step, JobPreemptMethod_t method, bool consider_all_coschedule);
    static void decreaseVirtualResourcesBy(cmStep* step, JobPreemptMethod_t method, bool consider_all_coschedule);
    // The decrease for the step alone over its machines as `kept` holds
    // them, prepared again when they no longer describe the step's
    // assignment: a top dog's booking leaves them, and what its collection
    // looked up there, for its replays. The caller holds the locks as for
    // the form above, owns `kept` and keeps it to one thread.
    static void decreaseVirtualResourcesBy(cmStep* step, JobPreemptMethod_t method, PreparedMachines& kept);
    // The step forms for the step alone, under the step's read lock and its
    // machines' write locks (step first, then machines).
    static void increaseVirtualResourcesWithLockingBy(cmStep* step, JobPreemptMethod_t method);
    static void decreaseVirtualResourcesWithLockingBy(cmStep* step, JobPreemptMethod_t method);
    // The same with the step's machines as `kept` holds them, prepared
    // again (under the step's lock) when they no longer describe the step's
    // assignment. The caller owns `kept` and keeps it to one thread.
    static void increaseVirtualResourcesWithLockingBy(cmStep* step, JobPreemptMethod_t method, PreparedMachines& kept);
    static void decreaseVirtualResourcesWithLockingBy(cmStep* step, JobPreemptMethod_t method, PreparedMachines& kept);

    // ---- a start's extra and reserved machines (scheduling/TrackerExtraAccounting.cpp) ----
    // What a start needs beyond what the steps it preempts directly give
    // back (its requirement, every coscheduled step's for a coscheduled
    // one, less each directly preempted step's under that step's method),
    // given back to or booked into the spaces current..last interfering,
    // with no machine's virtually preempted count changed. Nothing when the
    // current space lies after the last interfering one. The caller holds
    // the starting step, the directly preempted steps and the starting
    // step's machines.
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* s_step_c, JobPreemptMethod_t method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* s_step_c, JobPreemptMethod_t method);
    // With the entry's own method, and its "extra booked" mark: the
    // decrease form books only an extra not booked yet and sets the mark,
    // the increase form gives back only a booked extra, over the spaces it
    // was booked in, and clears it.
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer* s_step_c);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer* s_step_c);
    // The same under the starting step's write lock, the directly preempted
    // steps' and the starting step's machines' (in that order), none taken
    // for `locked_step`, which the caller holds.
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* s_step_c, JobPreemptMethod_t method,
                                                           cmStep* locked_step);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* s_step_c, JobPreemptMethod_t method,
                                                           cmStep* locked_step);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* s_step_c, cmStep* locked_step);
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer* s_step_c, cmStep* locked_step);
    // One unit of `reserved` given back to, or booked on, each machine over
    // the spaces current..last interfering; the caller holds the machines.
    static void increaseVirtualResourcesBy(const std::vector<cmMachine*>& machines);
    static void decreaseVirtualResourcesBy(const std::vector<cmMachine*>& machines);
    // ---- real accounting of a step (PreemptResourcesTrackerReal.cpp) ----
    // The step starts (or resumes) on its machines now: its requirements are
    // collected again and taken out of the real amounts (and every space up
    // to the last interfering one) of every counter it counts against, and
    // the booking is recorded on the step (its booked record, the "booked"
    // mark and bit TRACKER_BOOKED) so that the release gives back exactly
    // that. A step already counted is not booked again (logged). With
    // `use_migrate_nodes` only the machines of its migration nodes are
    // charged. The caller holds the step and the write locks of its
    // machines.
    static void decreaseRealResourcesBy(cmStep* step, JobPreemptMethod_t method, bool use_migrate_nodes);
    // The same with the requirements already collected for this step,
    // method and flag.
    static void decreaseRealResourcesByRequirements(cmStep* step, JobPreemptMethod_t method, bool use_migrate_nodes);

    // The method's flags.
    // ---- the daemon-information dumps (scheduling/TrackerDumps.cpp) ----
    // The caller holds the server path for read and Queues (nothing else
    // of the daemon's); nothing is changed.
    // Each machine's steps_running, tasks_running and dstg_tasks_running
    // recomputed from the steps that hold it and compared with its real
    // amounts; true when one differs. Logged always.
    static bool printAnalysis();
    // Every step with its part in the job-start collection ("s" starting,
    // "p" preempt pending, "r" neither) and, under D_SCHED, its machines.
    static void printGlobalStepPath();
    static void printMachineList(cmStep* cm_step);
    // The real and every virtual amount of the records, the machines and
    // the cluster, the time line and the top dogs. Logged always.
    static void printInventory();
    // The real amount, then that of each virtual space: with spacing 1
    // each two wide after ", ", else unpadded after ",".
    static std::string resourceAmountToString(ResourceAmount<int>& amount, int spacing);
    static std::string resourceAmountToString(ResourceAmount<unsigned long>& amount);

    static bool mustChangeRes(JobPreemptMethod_t m) { return m == TERMINATE || m == ASSIGN_STEP; }
    static int stepsAmount(JobPreemptMethod_t m) { return m == SUSPEND || m == TERMINATE ? 1 : 0; }
    // Adapter preemption is off in this build.
    static bool updateAdapters(JobPreemptMethod_t m) { return m == TERMINATE || m == ASSIGN_STEP; }

private:
    // The machines of the step in node order, each once: the calling
    // thread's kept list (PreemptResourcesTrackerLocks.cpp), good until its
    // next call.
    static const std::vector<cmMachine*>& distinctMachines(cmStep* step);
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

// What a tracker item changed beyond its own machines, for the creating
// thread to apply: the machines and adapters it applied, and per position
// of its range the machines whose idle state changed (overall and by
// island) and the class nodes and initiators whose availability did. Every
// count is positive; the kind of item gives the direction.
class PreemptResourcesTrackerResultItem : public ResultItem {
public:
    PreemptResourcesTracker::MachineTable mach_adapter_tab;
    cmMachine::IdleAdjustments adj_num_idle_machines;
    cmMachine::IslandAdjustments adj_island_num_idle_machines;
    RunClassRec::Adjustments adj_class_num_node_avail;
    RunClassRec::Adjustments adj_class_num_init_avail;
};

// Gives the collected requirement back to (increase) or books it into
// (decrease) the virtual spaces of each of its machines: their counters,
// run-class records, consumable resources, processor managers (unless the
// step does not share its nodes) and adapters. A machine or adapter named
// in the creating operation's table (applied by an earlier batch) is
// skipped. Runs on a pool thread under locks the creator holds.
class ApplyVirtualWorkItem : public PreemptResourcesTrackerWorkItem {
public:
    enum class Direction { INCREASE, DECREASE };
    ApplyVirtualWorkItem(Direction direction, cmStep* step, std::vector<cmMachine*>* mlist,
                         PreemptResourcesTracker::JobPreemptMethod_t pm,
                         const PreemptResourcesTracker::MachineTable& mach_adapter_tab, int V0_step);
    ResultItem* do_work() override;

private:
    Direction direction_;
    const PreemptResourcesTracker::MachineTable& mach_adapter_tab;
    int V0_step_;
};

class IncreaseVirtualWorkItem : public ApplyVirtualWorkItem {
public:
    IncreaseVirtualWorkItem(cmStep* step, std::vector<cmMachine*>* mlist, PreemptResourcesTracker::JobPreemptMethod_t pm,
                            const PreemptResourcesTracker::MachineTable& tab, int V0_step_increment)
        : ApplyVirtualWorkItem(Direction::INCREASE, step, mlist, pm, tab, V0_step_increment) {}
};

class DecreaseVirtualWorkItem : public ApplyVirtualWorkItem {
public:
    DecreaseVirtualWorkItem(cmStep* step, std::vector<cmMachine*>* mlist, PreemptResourcesTracker::JobPreemptMethod_t pm,
                            const PreemptResourcesTracker::MachineTable& tab, int V0_step_decrement)
        : ApplyVirtualWorkItem(Direction::DECREASE, step, mlist, pm, tab, V0_step_decrement) {}
};

// Takes the collected requirement out of the real amounts of each of its
// machines (counters, run-class records, consumable resources, processor
// managers unless the step does not share its nodes, adapters) and records
// per machine what it took, for the creating thread to put in the step's
// booked record. A machine whose startd has not reported yet books no
// processors or adapters and puts the step on its unaccounted list. Runs
// on a pool thread under locks the creator holds.
class DecreaseRealWorkItem : public PreemptResourcesTrackerWorkItem {
public:
    DecreaseRealWorkItem(cmStep* step, std::vector<cmMachine*>* mlist, PreemptResourcesTracker::JobPreemptMethod_t pm,
                         bool use_migrate_nodes)
        : PreemptResourcesTrackerWorkItem(step, mlist, pm), use_migrate_nodes_(use_migrate_nodes) {}
    ResultItem* do_work() override;

private:
    bool use_migrate_nodes_;
};

// A real item's result: the shared adjustments and what it booked on each
// of its machines.
class DecreaseRealResultItem : public PreemptResourcesTrackerResultItem {
public:
    std::vector<std::pair<cmMachine*, cmStep::MachineBooking>> bookings;
};

class InitializeRequirementsWorkItem : public PreemptResourcesTrackerWorkItem {
public:
    using PreemptResourcesTrackerWorkItem::PreemptResourcesTrackerWorkItem;
    ResultItem* do_work() override;
};

// Adds (increase) or takes out (decrease) the step's share on the machines
// of one node to their collected requirements.
class IncreaseRequirementsByStepWorkItem : public PreemptResourcesTrackerWorkItem {
public:
    IncreaseRequirementsByStepWorkItem(cmStep* step, std::vector<cmMachine*>* mlist,
                                       std::vector<NodeMachineUsage*>* nmulist,
                                       PreemptResourcesTracker::JobPreemptMethod_t pm, Node* n);
    ~IncreaseRequirementsByStepWorkItem() override;
    ResultItem* do_work() override;

protected:
    IncreaseRequirementsByStepWorkItem(bool up, cmStep* step, std::vector<cmMachine*>* mlist,
                                       std::vector<NodeMachineUsage*>* nmulist,
                                       PreemptResourcesTracker::JobPreemptMethod_t pm, Node* n, const char* name);

private:
    bool up_ = true;
    const char* name_ = "IncreaseRequirementsByStepWorkItem";
    std::vector<NodeMachineUsage*>* machine_usage_list = nullptr;
    Node* node = nullptr;
};

class DecreaseRequirementsByStepWorkItem : public IncreaseRequirementsByStepWorkItem {
public:
    DecreaseRequirementsByStepWorkItem(cmStep* step, std::vector<cmMachine*>* mlist,
                                       std::vector<NodeMachineUsage*>* nmulist,
                                       PreemptResourcesTracker::JobPreemptMethod_t pm, Node* n)
        : IncreaseRequirementsByStepWorkItem(false, step, mlist, nmulist, pm, n,
                                             "DecreaseRequirementsByStepWorkItem") {}
};

#endif
