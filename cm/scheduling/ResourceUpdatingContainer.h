#ifndef CM_RESOURCEUPDATINGCONTAINER_H
#define CM_RESOURCEUPDATINGCONTAINER_H

#include <ctime>
#include <vector>

#include "booking/PreemptResourcesTracker.h"
#include "util/string.h"

class SchedWindowAllocation;
class StartingCMStepContainer;
class TopDog;
class cmStep;

enum _resourceUpdatingContainerType {
    LIST = 0,
    CM_STEP = 1,
    STARTING_CM_STEP = 2,
    TOP_DOG_STEP = 3,
    CM_RESERVATION = 4,
    SCHED_WINDOW = 5
};
using ResourceUpdatingContainer_t = _resourceUpdatingContainerType;

// One thing that holds cluster resources from its start time to its
// expected end: it gives them back to the virtual spaces it covers
// (increase, as if it had ended) or books them there again (decrease). It
// keeps no accounting of its own: every change goes through the preemption
// resource tracker with the container's step and method. The two-argument
// forms set the time line's current and last interfering spaces to the
// range and restore them, so they run on the dispatching cycle's thread
// only. While resource updating is off all four do nothing.
class ResourceUpdatingContainer {
public:
    using JobPreemptMethod_t = PreemptResourcesTracker::JobPreemptMethod_t;

    ResourceUpdatingContainer() = default;
    ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
    ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;
    virtual ~ResourceUpdatingContainer() = default;

    virtual time_t getStartTime() = 0;
    virtual time_t getExpectedEndTime() = 0;
    // Over the spaces the container covers: from its first space (0, or
    // the allocation's own) to the last space that begins before its end,
    // at least space 0.
    virtual void increaseVirtualResources() = 0;
    virtual void decreaseVirtualResources() = 0;
    // Over spaces from..to; nothing when from > to.
    virtual void increaseVirtualResources(int from, int to) = 0;
    virtual void decreaseVirtualResources(int from, int to) = 0;
    virtual const char* name() = 0;
    virtual ResourceUpdatingContainer_t type() = 0;
    // One trace line (D_SCHED) with the name and times.
    virtual void dprintfMe() = 0;

    void turnOffResourceUpdating() { resourceUpdating = false; }
    void turnOnResourceUpdating() { resourceUpdating = true; }
    bool isResourceUpdatingOn() const { return resourceUpdating; }

protected:
    // The last space that begins before `end`; 0 when even space 0 does not.
    static int lastSpaceBefore(time_t end);
    // The tracker call `apply` with the time line's window set to from..to,
    // which is given back afterwards; nothing while updating is off.
    template <class Apply>
    void inWindow(int from, int to, Apply apply);

    bool resourceUpdating = true;
};

// A group of containers (coscheduled steps) applied together in list
// order; owns its members.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
public:
    ResourceUpdatingContainerList(time_t start, time_t end) : _start_time(start), _end_time(end) {}
    ~ResourceUpdatingContainerList() override;

    time_t getStartTime() override { return _start_time; }
    time_t getExpectedEndTime() override { return _end_time; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int from, int to) override;
    void decreaseVirtualResources(int from, int to) override;
    const char* name() override { return "ResourceUpdatingContainerList"; }
    ResourceUpdatingContainer_t type() override { return LIST; }
    void dprintfMe() override;

    // Takes ownership of the member.
    void append(ResourceUpdatingContainer* member) { members.push_back(member); }
    const std::vector<ResourceUpdatingContainer*>& getMembers() const { return members; }

private:
    std::vector<ResourceUpdatingContainer*> members;
    time_t _start_time;
    time_t _end_time;
};

// A running (or ending) step; holds one reference on it. Its step's
// machines are kept prepared across its replays (the availability space
// replays it at every move it crosses), as a top dog's are: the container
// lives within the cycle that collected it and is replayed on that cycle's
// thread only.
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingCMStepContainer(cmStep* step, time_t endTime, time_t startTime, JobPreemptMethod_t method);
    ~ResourceUpdatingCMStepContainer() override;

    time_t getStartTime() override { return _start_time; }
    time_t getExpectedEndTime() override { return _end_time; }
    void increaseVirtualResources() override { increaseVirtualResources(0, lastSpaceBefore(_end_time)); }
    void decreaseVirtualResources() override { decreaseVirtualResources(0, lastSpaceBefore(_end_time)); }
    void increaseVirtualResources(int from, int to) override;
    void decreaseVirtualResources(int from, int to) override;
    const char* name() override;
    ResourceUpdatingContainer_t type() override { return CM_STEP; }
    void dprintfMe() override;

    cmStep* getCMStep() const { return cm_step; }
    JobPreemptMethod_t getPreemptMethod() const { return preemptMethod; }

private:
    cmStep* cm_step;
    time_t _end_time;
    time_t _start_time;
    JobPreemptMethod_t preemptMethod;
    PreparedMachines replay_machines_;
};

// A start of the job-start collection that waits for its preemptions: its
// requirement less what the steps it preempts give back.
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* entry, time_t startTime, time_t endTime);

    time_t getStartTime() override { return _start_time; }
    time_t getExpectedEndTime() override { return expectedEndTime; }
    void increaseVirtualResources() override { increaseVirtualResources(0, lastSpaceBefore(expectedEndTime)); }
    void decreaseVirtualResources() override { decreaseVirtualResources(0, lastSpaceBefore(expectedEndTime)); }
    void increaseVirtualResources(int from, int to) override;
    void decreaseVirtualResources(int from, int to) override;
    const char* name() override;
    ResourceUpdatingContainer_t type() override { return STARTING_CM_STEP; }
    void dprintfMe() override;

    StartingCMStepContainer* getStartingCMStepContainer() const { return s_step_c; }
    JobPreemptMethod_t getPreemptMethod() const { return preemptMethod; }
    void setPreemptMethod(JobPreemptMethod_t m) { preemptMethod = m; }

private:
    StartingCMStepContainer* s_step_c;
    time_t _start_time;
    time_t expectedEndTime;
    JobPreemptMethod_t preemptMethod;
};

// A top dog: its start is the top dog's start, and its end its step's
// expected end when started then. Covers the spaces from the top dog's
// own. The start is taken when the container is made (or given another top
// dog): a top dog's start is set before it joins the cycle's lists, where
// its containers are made, and does not change while it is on them (its
// space, occupied, never moves). The replay reads it at every move, for
// every top dog, so it is kept beside the container's other fields.
class ResourceUpdatingTopDogContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingTopDogContainer(TopDog* top_dog, JobPreemptMethod_t method);

    time_t getStartTime() override;
    time_t getExpectedEndTime() override;
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int from, int to) override;
    void decreaseVirtualResources(int from, int to) override;
    const char* name() override;
    ResourceUpdatingContainer_t type() override { return TOP_DOG_STEP; }
    void dprintfMe() override;
    // The expected end of `step` were it started at the top dog's start.
    virtual time_t getExpectedEndTime(cmStep* step);

    TopDog* getTopDog() const { return top_dog; }
    void setTopDog(TopDog* td);
    JobPreemptMethod_t getPreemptMethod() const { return preemptMethod; }
    void setPreemptMethod(JobPreemptMethod_t m) { preemptMethod = m; }

private:
    TopDog* top_dog;
    time_t start_time_ = 0;
    JobPreemptMethod_t preemptMethod;
};

// An advance reservation: it only marks a time point; its resources are
// never changed through the space.
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingCMReservationContainer(time_t endTime, time_t startTime, const string& reservationID)
        : expectedEndTime(endTime), startTime(startTime), reservationID(reservationID) {}

    time_t getStartTime() override { return startTime; }
    time_t getExpectedEndTime() override { return expectedEndTime; }
    void increaseVirtualResources() override {}
    void decreaseVirtualResources() override {}
    void increaseVirtualResources(int, int) override {}
    void decreaseVirtualResources(int, int) override {}
    const char* name() override { return reservationID.data(); }
    ResourceUpdatingContainer_t type() override { return CM_RESERVATION; }
    void dprintfMe() override;

    const string& getReservationId() const { return reservationID; }

private:
    time_t expectedEndTime;
    time_t startTime;
    string reservationID;
};

// A data-staging window allocation: its start is its window's expected
// start, read at each call (the current time when it has no window). An
// allocation without a window names no step, so it changes nothing and is
// traced as "(no window)".
class ResourceUpdatingSchedWindowAllocationContainer : public ResourceUpdatingContainer {
public:
    ResourceUpdatingSchedWindowAllocationContainer(SchedWindowAllocation* allocation, time_t endTime)
        : schedWindowAllocation(allocation), expectedEndTime(endTime) {}

    time_t getStartTime() override;
    time_t getExpectedEndTime() override { return expectedEndTime; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int from, int to) override;
    void decreaseVirtualResources(int from, int to) override;
    const char* name() override;
    ResourceUpdatingContainer_t type() override { return SCHED_WINDOW; }
    void dprintfMe() override;

    SchedWindowAllocation* getSchedWindowAllocation() const { return schedWindowAllocation; }
    JobPreemptMethod_t getPreemptMethod() const { return preemptMethod; }

private:
    // The window's step, null without a window.
    cmStep* windowStep() const;
    // From the allocation's space to the last space before the end.
    int firstSpace() const;

    SchedWindowAllocation* schedWindowAllocation;
    time_t expectedEndTime;
    JobPreemptMethod_t preemptMethod = PreemptResourcesTracker::TERMINATE;
};

// Orders containers by expected end time.
struct ResourceUpdatingContainerEndTimeLessThan {
    bool operator()(ResourceUpdatingContainer* a, ResourceUpdatingContainer* b) const {
        return a->getExpectedEndTime() < b->getExpectedEndTime();
    }
};

#endif
