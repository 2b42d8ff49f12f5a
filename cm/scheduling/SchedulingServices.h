#ifndef CM_SCHEDULINGSERVICES_H
#define CM_SCHEDULINGSERVICES_H

#include <ctime>
#include <utility>
#include <vector>

#include "thread/BTreeManager.h"
#include "thread/BTreePath.h"
#include "util/Vector.h"

class ClassRec;
class ClusterAvailabilityVSpace;
class Machine_Allocation;
class ResourceAllocation;
class TopDog;
class cmMachine;
class cmStep;

// What a scheduling policy asks of the daemon that holds the steps and the
// machines: the server path and the class records it walks, the Queues
// lock, the booking of a machine for a step and the start of the step, and
// the wake-up of the next cycle. A policy file
// includes this header and the folders below scheduling, never the daemon
// object; the daemon implements it.
class SchedulingServices {
public:
    using MachinePath = BTreeManager<cmMachine, cmMachine>;

    // The daemon while one exists, else null.
    static SchedulingServices* current();

    virtual ~SchedulingServices() = default;

    // The machines in server-path order, with the path's own lock.
    virtual MachinePath& serverPath() = 0;
    // The machines of reservations, in reservation priority order, under the
    // server path's lock.
    virtual MachinePath& reservationServerPath() = 0;
    // The topology groups of one kind, each group's index and machine path,
    // in index order; read under the topology tables' lock. A path stays
    // valid while the caller holds the server path's lock. A holder of
    // machines without topology tables has none.
    enum class TopologyKind { SuperNode, SuperSegment, ShuffleSegment, Sector };
    virtual std::vector<std::pair<int, MachinePath*>> topologyGroups(TopologyKind) { return {}; }
    // Every class record, with its lock.
    virtual BTreeManager<ClassRec, char>& classes() = 0;
    // The steps that reached their minimum machine count and wait for a
    // cycle that finds nothing better.
    virtual BTreePath<cmStep, cmStep>& minimumSteps() = 0;
    // What the scheduler set aside in this cycle, each at its virtual space.
    virtual SimpleVector<ResourceAllocation*>& resourceAllocations() = 0;
    // The top dogs kept from the last cycle for this one to restore.
    virtual SimpleVector<TopDog*>& persistentTopDogs() = 0;
    // The longest wall-clock limit among the cycle's steps: how far past the
    // last known end a top dog's start is searched for.
    virtual time_t longestWallClockLimit() = 0;
    // The cycle's top dogs, a coscheduled set counted once, and the
    // cluster's limit on them (MAX_TOP_DOGS).
    virtual int countOfTopDogs() const = 0;
    virtual int maxTopDogs() = 0;

    // The Queues lock, for write, traced with the caller's name.
    virtual void lockQueues(const char* caller) = 0;
    virtual void unlockQueues(const char* caller) = 0;

    // One more than the highest machine index handed out, and the number of
    // the dispatching cycle under way.
    virtual int machineNumber() = 0;
    virtual int cycleNumber() = 0;

    // Microseconds since the daemon's time base.
    virtual double basedTime() = 0;
    // Seconds after which a class searched without success is searched again.
    virtual int rescanInterval() = 0;
    // Steps a machine that enforces resource usage may run at once.
    virtual int maxStepsRunningPerMachine() = 0;

    // Books the machine of `ma` for the step: 1 when it is to start now.
    virtual int bookMachine(Machine_Allocation* ma, cmStep* step, Vector<cmMachine*>* loaded) = 0;
    // Raises each machine's load estimate by its starts (1 each without
    // `starts`) and moves it on the server path, whose lock the caller holds.
    virtual void raiseLoadEstimates(Vector<cmMachine*>* machines, Vector<int>* starts) = 0;
    // Makes a placed step PENDING and queues its start order; the caller
    // holds the step's write lock.
    virtual void startStep(cmStep* step) = 0;
    // The load estimates of the step's machines, one start per task of
    // each, raised as raiseLoadEstimates does (the caller holds the server
    // path).
    virtual void raiseLoadEstimatesOf(cmStep* step) = 0;
    // The step gets its CPUs at the end of the dispatching cycle: it joins
    // the daemon's CPU-assignment list with a reference labelled `label`,
    // under that list's own lock.
    virtual void queueCpuAssignment(cmStep* step, const char* label) = 0;
    // Whether the cycle has its cluster availability search space now.
    virtual bool clusterAvailabilitySpaceSet() = 0;

    // Another cycle is to follow this one.
    virtual void requestNextCycle() = 0;
    // The cycle has seen every queue change reported before it.
    virtual void queueChangesSeen() = 0;
    // Adds one cycle's seconds to the cumulative negotiation time; answers
    // the new total.
    virtual double addNegotiationTime(double seconds) = 0;
    // After the cycle: every immediate step that did not get machines in it
    // is not run, and its schedd told so; the immediate list is emptied.
    virtual void endImmediateStepsNotStarted() = 0;

    // For the dispatching cycle
    using StepQueue = BTreeManager<cmStep, cmStep>;
    // The steps the system preempted, the global wait queue, the queue its
    // walk moves each step it takes into (emptied back by the cycle's
    // post-processing) and the migrating steps: each in priority order
    // under its own lock, the cycle holding Queues.
    virtual StepQueue& systemPreemptedSteps() = 0;
    virtual StepQueue& globalWaitSteps() = 0;
    virtual StepQueue& secondaryGlobalWaitSteps() = 0;
    virtual StepQueue& migratingSteps() = 0;
    virtual void setLongestWallClockLimit(time_t limit) = 0;
    // The cycle's cluster availability space: kept from its first use to
    // the end of the cycle (the daemon owns it once handed over), then
    // destroyed, when there is one.
    virtual void keepClusterAvailabilitySpace(ClusterAvailabilityVSpace* space) = 0;
    virtual void dropClusterAvailabilitySpace() = 0;
    // The top dogs of the last finished cycle, which the list owns.
    virtual SimpleVector<TopDog*>& lastCycleTopDogs() = 0;
    // Raises the cycle number by one; the largest int is followed by 0.
    virtual void advanceCycle() = 0;
    // Every step queued for CPU assignment in the cycle gets its CPUs.
    virtual void assignCpuUsages() = 0;
};

#endif
