#ifndef CM_SCHEDULERREQUESTS_H
#define CM_SCHEDULERREQUESTS_H

#include <functional>
#include <vector>

#include "util/SimpleVector.h"

class ClusterAvailabilityVSpace;
class CvCluster;
class CvNetworkUsage;
class Node;
class ResourceAllocation;
class Scheduler;
class Semaphore;
class cmMachine;
class cmStep;
struct SchedulingState;

// What the daemon, its inbound reports and its queries ask of the configured
// scheduler and of the backfill scheduler's job-start collection, declared
// without the scheduler's, the placement's or the collection's types, so that
// a change of those recompiles the scheduling folder and its tests only.
// The scheduler kind is read from SchedulingState (backfillScheduling,
// externalScheduling).
namespace scheduling {

// ---- the configured scheduler ----

// Makes the scheduler the cluster's SCHEDULER_TYPE names, sets whether the
// daemon's internal scheduling is off, logs which scheduler is used and
// leaves it in `state`; the kind is chosen once.
void createScheduler(const CvCluster& cluster, SchedulingState& state);
// Ends the daemon's scheduler (null: nothing).
void destroyScheduler(Scheduler* scheduler);
// One dispatching cycle.
void runDispatchingCycle(Scheduler& scheduler);
// Merges the daemon's new jobs into its queues and gives back the list's
// references; the caller holds the Queues lock.
void mergeNewJobs(Scheduler& scheduler);
// A machine joined the daemon with its index number.
void addMachine(Scheduler& scheduler, cmMachine& machine);
// Whether the machine's adapters serve some tasks of the step's node for
// `usages` now (the scheduler's adapter check; false without a scheduler).
// The check's allocation holds a reference labelled `label`; the caller
// holds the machine's lock.
bool adaptersServeNow(cmStep* step, Node* node, cmMachine* machine, const std::vector<CvNetworkUsage*>& usages,
                      const char* label);
// Ends a cycle's cluster availability space (null: nothing).
void destroyAvailabilitySpace(ClusterAvailabilityVSpace* space);
// The top dogs among the cycle's allocations; the two steps of a
// coscheduled pair count once (the secondary one is not counted).
int countOfTopDogs(const SimpleVector<ResourceAllocation*>& allocations);
// Whether countOfTopDogs counts this allocation: a top dog of a step that is
// not a coscheduled set's secondary one, as the step's marks are now.
bool countsAsTopDog(const ResourceAllocation* allocation);

// ---- the job-start collection of the backfill scheduler ----

// Its lock, logged as "JobStartPreemptCollection"; the collection is made
// on first use.
Semaphore& jobStartCollectionLock();
// Takes it for write or for read, and gives it back, with the
// collection's own traces.
void lockJobStartCollection();
void lockJobStartCollectionRead();
void unlockJobStartCollection();
// The starting list and the preempt-pending set to the log, under the
// collection's read lock.
void printJobStartCollection();
// The schedd's reports on a step; the caller holds the collection's lock
// for write. Started or resumed; suspended, its machines given back.
void jobStartSucceeded(cmStep* step);
void jobPreemptSucceeded(cmStep* step);
// The step left the running states: the start that preempted it learns of
// it, `requeue` puts the step back in its queues, and then that start goes
// out or books its smaller extra again. The caller holds the step.
void stepLeftRunning(cmStep* step, const std::function<void(cmStep*)>& requeue);
// The step's preempt-pending entry, made when missing.
void notePreemptPending(cmStep* step);
// Fills the step's waiting_on_steps and answers its length; the caller
// holds the collection for read and the step for write.
int buildPreemptWaitList(cmStep* step);

}  // namespace scheduling

#endif
