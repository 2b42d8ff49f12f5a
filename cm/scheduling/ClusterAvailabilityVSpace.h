#ifndef CM_CLUSTERAVAILABILITYVSPACE_H
#define CM_CLUSTERAVAILABILITYVSPACE_H

#include <ctime>
#include <unordered_map>
#include <vector>

#include "ClusterAvailabilitySpace.h"
#include "FuturesByStart.h"

class SchedWindowAllocation;
class StartingCMStepContainer;
class TopDog;

// The central manager's picture of the future in one dispatching cycle: a
// container for every running and starting step, top dog, data-staging
// window allocation and reservation in setup or active, ordered by
// expected end time. Index k stands for the end of container k; moving the
// index moves the time line's current space to that time and corrects its
// amounts: what has ended by then gives its resources back, the future
// allocations that have begun by then book theirs. A run of equal end
// times counts as one: moving into it applies all of it.
class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
public:
    ClusterAvailabilityVSpace(cmStep* step, Hard* scheduler) : ClusterAvailabilitySpace(step, scheduler) {}
    ~ClusterAvailabilityVSpace() override;

    ClusterAvailabilitySpace_t type() override { return VS; }
    // The current space moves to container k's end (V0's time for -1).
    void setCurrentIndex(iterator k) override { setCurrentIndex(k, -1); }
    // The current space moves to time t (-1: as above) and the index to k;
    // nothing changes when t is the current space's time.
    virtual void setCurrentIndex(iterator k, int t);
    // Rebuilds the containers from the daemon's state. Entered with the
    // job-start collection's lock held for write and, with a step, the
    // step's lock; returns holding them again (see the source for the
    // order in which they are retaken).
    void retrieveResourceContainers() override;
    // Forgets the future containers; the rest stays until the destructor.
    void freeAllocatedData() override;
    // Takes ownership of x and files it after every container that ends no
    // later; nothing is applied and the index stays.
    void addResourceContainer(ResourceUpdatingContainer* x) override;
    // False for an index out of range; else container i is deleted.
    virtual bool removeResourceContainer(int i);
    // The first container of that kind for the step (of a starting entry),
    // top dog or allocation; -1 when there is none. A list never matches.
    virtual int findStartingCMStepContainer(cmStep* step);
    virtual int findCMStepContainer(cmStep* step);
    virtual int findTopDogContainer(TopDog* top_dog);
    virtual int findCMReservationContainer(time_t start, const string& id);
    virtual int findSchedWindowAllocationContainer(SchedWindowAllocation* allocation);
    // The last index whose container ends no later than t; -1 when none
    // does. The iterator carries no space.
    virtual iterator computeIndexAtTime(time_t t);

    // Every container's trace line and the totals (D_SCHED).
    void printResourceContainers();
    // The containers, in order, in the step's top-dog RAS text.
    void printRASMsg();

    // The containers' expected ends, in their order, as one array: the
    // top-dog search reads them at every sub-interval and probe, and each
    // read through a container costs a call and, for a top dog, its step.
    // Kept from one search to the next as containers join and leave; read
    // again in full when a container other than a top dog's joined (a
    // start, whose hand-over may change the step's end; a reservation; a
    // staging window) or a listed top dog's start was set
    // (TopDog::startsSet) since they were kept. What else changes a top
    // dog's end (its step's wall-clock limit, preemption times, fudge and
    // state) changes under the Queues lock, which the cycle that owns the
    // space holds, or in the restoring of persistent top dogs, which comes
    // before the cycle's space is made.
    const std::vector<time_t>& expectedEnds();
    // Whether those ends never decrease along the list.
    bool expectedEndsInOrder() {
        expectedEnds();
        return ends_in_order_;
    }
    // The first index at or after `start` whose end plus `duration` is
    // later than `limit`, as nextInterference answers, from the kept ends.
    int nextInterferenceOfEnds(int start, time_t duration, time_t limit);

    int getTotalUniqueEndTimes() const { return total_unique_end_times; }
    int getTotalRunningSteps() const { return total_running_steps; }
    const std::vector<ResourceUpdatingContainer*>& getFutureResourceContainers() const {
        return futures_by_start.list();
    }
    // Whether every future container is a top dog's.
    bool onlyTopDogsBeginLater() const { return futures_by_start.onlyTopDogs(); }

private:
    // What a container is found by in the find operations; null for none.
    static const void* subjectOf(ResourceUpdatingContainer* c);
    // The index of container c: by its end time, then along its run.
    int indexOf(ResourceUpdatingContainer* c);
    int findBySubject(const void* subject, ResourceUpdatingContainer_t kind);
    void index(ResourceUpdatingContainer* c);
    void unindex(ResourceUpdatingContainer* c);
    // The last index of the run of equal end times that holds i.
    int groupEnd(int i, const char* adjusted_line);
    // Collectors of the retrieval, in order.
    // The starts also give, for each step a start preempts directly, the
    // latest end of such a start: the step holds its resources, now the
    // start's, until then.
    using HeldUntil = std::unordered_map<const cmStep*, time_t>;
    void collectStartingSteps(my_vector_type& out, time_t now, HeldUntil& held_until);
    void collectRunningSteps(my_vector_type& out, time_t now, const HeldUntil& held_until);
    void collectAllocations(my_vector_type& out);
    void collectReservations(my_vector_type& out);
    // Gives back containers after..to that began by `since` and books the
    // future ones that begin in (since, until] and outlast it, in space v.
    void replayForward(int after, time_t since, int to, time_t until, int v, bool futures);
    // Moves space v back from container a's end at `from` to container b's
    // at `to` when no other space lies between the two times.
    void moveBackInPlace(int a, int b, time_t from, time_t to, int v);

    // The ends kept for expectedEnds(): read in full (ends_kept_ set) or
    // no longer followed.
    void keepEnds();
    void forgetEnds() { ends_kept_ = false; }
    bool endsKept() const;
    // The kept ends when they are still followed, else null: what the
    // moves read an end from, with no keeping of their own.
    const std::vector<time_t>* keptEnds();

    FuturesByStart futures_by_start;
    std::vector<time_t> ends_;
    bool ends_kept_ = false;
    // The kept ends never decrease along the list.
    bool ends_in_order_ = false;
    unsigned ends_starts_set_ = 0;  // TopDog::startsSet() when kept
    int total_unique_end_times = 0;
    int total_running_steps = 0;
    std::unordered_multimap<const void*, ResourceUpdatingContainer*> by_subject;
};

#endif
