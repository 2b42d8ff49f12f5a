#ifndef CM_CLUSTERAVAILABILITYSPACE_H
#define CM_CLUSTERAVAILABILITYSPACE_H

#include <ctime>
#include <vector>

#include "ResourceUpdatingContainer.h"

class Accumulator;
class ClusterAvailabilitySpace;
class Hard;
class cmStep;

// An index of a space, as a random-access iterator over its indexes. The
// arithmetic and comparisons act on the index alone; dereferencing moves
// the space to the index and answers whether the step fits there.
class ClusterAvailabilitySpaceIter {
public:
    ClusterAvailabilitySpaceIter(int index = -1, ClusterAvailabilitySpace* cas = nullptr) : _index(index), _cas(cas) {}

    int operator*();
    operator int() const { return _index; }

    ClusterAvailabilitySpaceIter& operator+=(int n) {
        _index += n;
        return *this;
    }
    ClusterAvailabilitySpaceIter& operator-=(int n) {
        _index -= n;
        return *this;
    }
    ClusterAvailabilitySpaceIter operator+(int n) const { return {_index + n, _cas}; }
    ClusterAvailabilitySpaceIter operator-(int n) const { return {_index - n, _cas}; }
    int operator-(const ClusterAvailabilitySpaceIter& o) const { return _index - o._index; }
    ClusterAvailabilitySpaceIter& operator++() { return *this += 1; }
    ClusterAvailabilitySpaceIter& operator--() { return *this -= 1; }
    ClusterAvailabilitySpaceIter operator++(int) {
        ClusterAvailabilitySpaceIter before = *this;
        ++_index;
        return before;
    }
    ClusterAvailabilitySpaceIter operator--(int) {
        ClusterAvailabilitySpaceIter before = *this;
        --_index;
        return before;
    }
    bool operator==(const ClusterAvailabilitySpaceIter& o) const { return _index == o._index; }
    auto operator<=>(const ClusterAvailabilitySpaceIter& o) const { return _index <=> o._index; }
    bool operator==(int i) const { return _index == i; }
    auto operator<=>(int i) const { return _index <=> i; }

    ClusterAvailabilitySpace* space() const { return _cas; }

    int _index;
    ClusterAvailabilitySpace* _cas;
};

enum _clusterAvailabilitySpaceType { PM = 0, VS = 1 };
using ClusterAvailabilitySpace_t = _clusterAvailabilitySpaceType;

// An ordered vector of resource-updating containers with a current index:
// at index k containers 0..k are applied (their resources given back to
// the virtual values), at -1 none is. Moving the index applies or undoes
// only the containers passed. At any index the space can ask the backfill
// scheduler whether its step fits, and keeps the lowest index at which it
// did with that placement. Used by one thread at a time, the dispatching
// cycle's; it holds no lock of its own.
class ClusterAvailabilitySpace {
public:
    using iterator = ClusterAvailabilitySpaceIter;
    using my_vector_type = std::vector<ResourceUpdatingContainer*>;
    static constexpr int NO_SOLUTION = 100000000;

    ClusterAvailabilitySpace(cmStep* step, Hard* scheduler);
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
    ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;
    // Releases the best placement and deletes every container.
    virtual ~ClusterAvailabilitySpace();

    // Fresh containers, none applied: the index is -1.
    virtual void initialize();
    // Moves to index k, applying (forward) or undoing (back) the containers
    // between, in ascending order. Nothing moves while no solution can exist.
    virtual void setCurrentIndex(iterator k);
    // The index becomes k with nothing applied or undone: the caller vouches
    // that the virtual values already match it.
    virtual void setCurrentIndexNoUpdate(iterator k) { _index = k._index; }
    virtual void setStep(cmStep* step) { cm_step = step; }
    virtual cmStep* getStep() { return cm_step; }
    // Undoes every applied container: index -1.
    virtual void reset();
    // Forgets the best placement (released).
    virtual void resetSchedulingState();
    // 1 when the step fits at the current index, else 0: a scheduling
    // attempt at the current virtual space, unless the index is the best
    // one already found. The caller holds what the attempt asks for (the
    // server path).
    virtual int solutionExistsAtCurrentIndex();
    virtual void retrieveResourceContainers() = 0;
    virtual ClusterAvailabilitySpace_t type() = 0;
    // Releases the best placement and frees the containers.
    virtual void freeAllocatedData();
    virtual void addResourceContainer(ResourceUpdatingContainer*) {}

    int getTotalResourceContainers() const { return total_resource_containers; }
    void setTotalResourceContainers(int n) { total_resource_containers = n; }
    iterator getIndex() { return {_index, this}; }
    iterator getLastScheduleStepIndex() { return {lastScheduleStepIndex, this}; }
    iterator getBestSolutionIndex() { return {bestSolutionIndex, this}; }
    Accumulator* getBestSolutionAccumulator() const { return bestSolutionAccumulator; }
    time_t getBestSolutionTime() const { return bestSolutionTime; }
    bool getSolutionCannotExist() const { return solutionCannotExist != 0; }
    ResourceUpdatingContainer* getResourceUpdatingContainer(int i) { return (*resource_containers)[i]; }
    // The vector itself; its order may be rewritten while all or none of
    // the containers are applied.
    my_vector_type* getResourceUpdatingContainers() { return resource_containers; }
    // Deletes every container, then the vector (null afterwards).
    void freeResourceContainersVector();
    // The first index at or after `start` whose container's end plus
    // `duration` is later than `limit`; the end index when none is.
    iterator nextInterference(iterator start, time_t duration, time_t limit);

protected:
    // Dispatching-cycle RAS records are on.
    static bool rasOn();
    // The step's RAS text of this kind of search: preemption or top dog.
    string& rasText();
    // Appends the step's extra RAS text to it and clears the extra text.
    void moveExtraRASText();

    my_vector_type* resource_containers = nullptr;
    int solutionCannotExist = 0;
    cmStep* cm_step;
    int _index = -1;
    int lastScheduleStepIndex = -1;
    int bestSolutionIndex = NO_SOLUTION;
    time_t bestSolutionTime = 0;
    Accumulator* bestSolutionAccumulator = nullptr;
    Hard* hardScheduler;
    int total_resource_containers = 0;
};

#endif
