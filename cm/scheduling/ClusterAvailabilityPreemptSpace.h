#ifndef CM_CLUSTERAVAILABILITYPREEMPTSPACE_H
#define CM_CLUSTERAVAILABILITYPREEMPTSPACE_H

#include <ctime>

#include "ClusterAvailabilitySpace.h"

class StartingCMStepContainer;

// What a waiting step (the preemptor) may preempt to fit now: the top dogs
// in its way, the starts the job-start collection holds and the running
// steps, each as one container, a coscheduled group as one list. Index k
// means candidates 0..k are preempted. The candidates are in the order they
// were found (top dogs, starts, running steps); the preemption search
// reorders them before it looks for the shortest preempting prefix. Lives
// for one search, on the searching function's stack.
class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
public:
    ClusterAvailabilityPreemptSpace(cmStep* preemptor, Hard* scheduler) : ClusterAvailabilitySpace(preemptor, scheduler) {}
    ~ClusterAvailabilityPreemptSpace() override = default;

    ClusterAvailabilitySpace_t type() override { return PM; }
    // Rebuilds the candidates of the space's step from the daemon's state
    // (the resource-allocation list, the collection's starting list, the
    // global step path). Entered with the job-start collection's lock held
    // for write and the preemptor's lock held; gives both up, takes the
    // step path's lock (read), the collection's (write) and the
    // preemptor's (promotable read), reads every list under them, and
    // returns holding the last two. No candidate: no solution can exist.
    void retrieveResourceContainers() override;
    // Every candidate's trace line (D_SCHED).
    void printResourceContainers();
    // With dispatching RAS records on, the candidates in the preemptor's
    // preemption RAS text.
    void printRASMsg();

    // The end a starting step's container gets: now plus its wall-clock
    // limit, or the end of time when it has none or the sum passes it.
    static time_t startingStepEnd(cmStep* step, time_t now);

private:
    void collectTopDogs();
    void collectStartingSteps(time_t now);
    void collectRunningSteps(time_t now);
};

#endif
