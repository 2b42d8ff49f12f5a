// The resource-updating containers: what holds resources over time, as the
// availability spaces apply and undo it. Each change is the preemption
// resource tracker's; a container only chooses the spaces and the method.
#include "ResourceUpdatingContainer.h"

#include "JobStartPreemptCollection.h"
#include "SchedWindow.h"
#include "TopDog.h"
#include "steps/cmStep.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

using Tracker = PreemptResourcesTracker;

// Keeps no answer of its own: the time line is asked at each call, so a container's covered range
// is worked out anew for every replay.
int ResourceUpdatingContainer::lastSpaceBefore(time_t end) {
    return virtual_spaces().computeLastInterferingVirtualSpace(end);
}

// The tracker calls take no range, so from..to reaches them only through the shared time line's
// two fields. The template's body is in this .cpp, so only code here can instantiate it.
template <class Apply>
void ResourceUpdatingContainer::inWindow(int from, int to, Apply apply) {
    // The single containers have no other check of the switch. It comes before the time line is
    // touched, so a container that is switched off leaves the window as it found it.
    if (!resourceUpdating) return;
    VirtualSpaces& vs = virtual_spaces();
    const int saved_current = vs.getCurrentVirtualSpace();
    const int saved_last = vs.getLastInterferingVirtualSpace();
    // With the window at 0..7 and a call for 2..4, `apply` runs with current 2 and last 4, and 0
    // and 7 are put back below. Without that, later work in the cycle would go on from this
    // container's range.
    vs.setCurrentVirtualSpace(from);
    vs.setLastInterferingVirtualSpace(to);
    apply();
    vs.setCurrentVirtualSpace(saved_current);
    vs.setLastInterferingVirtualSpace(saved_last);
}

// ---- list ----

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
    // Members must come from new and be appended once only, since a pointer held twice would be
    // deleted twice.
    for (ResourceUpdatingContainer* m : members) delete m;
}

void ResourceUpdatingContainerList::increaseVirtualResources() {
    // The list's switch is separate from its members': off here stops the whole group, while on
    // here still leaves out a member whose own switch is off.
    if (!resourceUpdating) return;
    // Each member works out its own range. In a list ending at 500, a member ending at 300 is
    // changed only up to the last space that begins before 300.
    for (ResourceUpdatingContainer* m : members) m->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
    if (!resourceUpdating) return;
    for (ResourceUpdatingContainer* m : members) m->decreaseVirtualResources();
}

void ResourceUpdatingContainerList::increaseVirtualResources(int from, int to) {
    if (!resourceUpdating) return;
    // Here the members share the caller's range, whatever their own start and end.
    for (ResourceUpdatingContainer* m : members) m->increaseVirtualResources(from, to);
}

void ResourceUpdatingContainerList::decreaseVirtualResources(int from, int to) {
    if (!resourceUpdating) return;
    for (ResourceUpdatingContainer* m : members) m->decreaseVirtualResources(from, to);
}

void ResourceUpdatingContainerList::dprintfMe() {
    for (ResourceUpdatingContainer* m : members) m->dprintfMe();
}

// ---- running step ----

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(cmStep* step, time_t endTime, time_t startTime,
                                                                 JobPreemptMethod_t method)
    : cm_step(step), _end_time(endTime), _start_time(startTime), preemptMethod(method) {
    // The reference keeps the step alive for the tracker calls and name(), and the destructor
    // gives it back. The step must not be null.
    cm_step->get_ref(nullptr);
}

ResourceUpdatingCMStepContainer::~ResourceUpdatingCMStepContainer() { cm_step->rel_ref(nullptr); }

// Step, method and prepared machines are the same ones the decrease passes, and the method has no
// setter, so the two calls differ only in direction.
void ResourceUpdatingCMStepContainer::increaseVirtualResources(int from, int to) {
    inWindow(from, to,
             [this] { Tracker::increaseVirtualResourcesWithLockingBy(cm_step, preemptMethod, replay_machines_); });
}

void ResourceUpdatingCMStepContainer::decreaseVirtualResources(int from, int to) {
    inWindow(from, to,
             [this] { Tracker::decreaseVirtualResourcesWithLockingBy(cm_step, preemptMethod, replay_machines_); });
}

const char* ResourceUpdatingCMStepContainer::name() { return cm_step->id().data(); }

void ResourceUpdatingCMStepContainer::dprintfMe() {
    dprintfx(D_SCHED, "BF PR: end time of %s (r) is at %d\n", name(), static_cast<int>(_end_time));
}

// ---- starting step ----

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* entry,
                                                                                 time_t startTime, time_t endTime)
    : s_step_c(entry), _start_time(startTime), expectedEndTime(endTime), preemptMethod(entry->preemptMethod) {}

// Works from the collection's entry, not the bare step. The container takes no reference on the
// entry, so the entry must outlive it. The method was copied at construction: a later change in
// the entry is not seen, and a setPreemptMethod between an increase and its decrease makes them
// use different methods.
void ResourceUpdatingStartingCMStepContainer::increaseVirtualResources(int from, int to) {
    inWindow(from, to,
             [this] { Tracker::increaseVirtualResourcesWithLockingByExtra(s_step_c, preemptMethod, nullptr); });
}

void ResourceUpdatingStartingCMStepContainer::decreaseVirtualResources(int from, int to) {
    inWindow(from, to,
             [this] { Tracker::decreaseVirtualResourcesWithLockingByExtra(s_step_c, preemptMethod, nullptr); });
}

const char* ResourceUpdatingStartingCMStepContainer::name() { return s_step_c->cm_step->id().data(); }

void ResourceUpdatingStartingCMStepContainer::dprintfMe() {
    dprintfx(D_SCHED, "BF PR: end time of %s (s) is at %d\n", name(), static_cast<int>(expectedEndTime));
}

// ---- top dog ----

ResourceUpdatingTopDogContainer::ResourceUpdatingTopDogContainer(TopDog* top_dog, JobPreemptMethod_t method)
    : top_dog(top_dog), start_time_(top_dog ? top_dog->getStartTime() : 0), preemptMethod(method) {}

// Null is allowed and leaves the old start in place: a container made at 1000 still answers 1000
// from getStartTime. The end, the name, the trace and the resource changes all read the top dog,
// so they need one set.
void ResourceUpdatingTopDogContainer::setTopDog(TopDog* td) {
    top_dog = td;
    if (td) start_time_ = td->getStartTime();
}

time_t ResourceUpdatingTopDogContainer::getStartTime() {
#ifndef NDEBUG
    // Debug builds check here that the kept start still matches the top dog's; builds with NDEBUG
    // return the kept value unchecked.
    if (top_dog && top_dog->getStartTime() != start_time_)
        cvexcept("ResourceUpdatingTopDogContainer: the start of %s changed under its container", name());
#endif
    return start_time_;
}

// Unlike the start, the end is not kept but asked of the top dog at every call.
time_t ResourceUpdatingTopDogContainer::getExpectedEndTime() { return top_dog->expectedEndTime(); }

time_t ResourceUpdatingTopDogContainer::getExpectedEndTime(cmStep* step) {
    return step->expectedEndTime(static_cast<long>(getStartTime()));
}

void ResourceUpdatingTopDogContainer::increaseVirtualResources() {
    // Begins at the top dog's own space, as it holds nothing earlier. In space 3, with an end
    // after space 5 begins but not after space 6 does, it covers 3..5.
    increaseVirtualResources(top_dog->virtual_space, lastSpaceBefore(getExpectedEndTime()));
}

void ResourceUpdatingTopDogContainer::decreaseVirtualResources() {
    decreaseVirtualResources(top_dog->virtual_space, lastSpaceBefore(getExpectedEndTime()));
}

void ResourceUpdatingTopDogContainer::increaseVirtualResources(int from, int to) {
    // The prepared machines belong to the top dog, not to this container, so they stay with it
    // when setTopDog changes the pointer.
    inWindow(from, to, [this] {
        Tracker::increaseVirtualResourcesWithLockingBy(top_dog->cm_step, preemptMethod, top_dog->replayMachines());
    });
}

void ResourceUpdatingTopDogContainer::decreaseVirtualResources(int from, int to) {
    inWindow(from, to, [this] {
        Tracker::decreaseVirtualResourcesWithLockingBy(top_dog->cm_step, preemptMethod, top_dog->replayMachines());
    });
}

const char* ResourceUpdatingTopDogContainer::name() { return top_dog->cm_step->id().data(); }

void ResourceUpdatingTopDogContainer::dprintfMe() {
    dprintfx(D_SCHED, "BF PR: end time of %s (td) is at %d; start time is at %d\n", name(),
             static_cast<int>(getExpectedEndTime()), static_cast<int>(getStartTime()));
}

// ---- reservation ----

void ResourceUpdatingCMReservationContainer::dprintfMe() {
    dprintfx(D_SCHED, "BF PR: end time of %s (res) is at %d\n", name(), static_cast<int>(expectedEndTime));
}

// ---- window allocation ----

cmStep* ResourceUpdatingSchedWindowAllocationContainer::windowStep() const {
    return schedWindowAllocation->stepInWindow();
}

// Read at each call, because the allocation's number follows its space when spaces are renumbered.
int ResourceUpdatingSchedWindowAllocationContainer::firstSpace() const { return schedWindowAllocation->virtual_space; }

time_t ResourceUpdatingSchedWindowAllocationContainer::getStartTime() { return schedWindowAllocation->getStartTime(); }

void ResourceUpdatingSchedWindowAllocationContainer::increaseVirtualResources() {
    increaseVirtualResources(firstSpace(), lastSpaceBefore(expectedEndTime));
}

void ResourceUpdatingSchedWindowAllocationContainer::decreaseVirtualResources() {
    decreaseVirtualResources(firstSpace(), lastSpaceBefore(expectedEndTime));
}

void ResourceUpdatingSchedWindowAllocationContainer::increaseVirtualResources(int from, int to) {
    // The step is looked up once and captured, so the null test and the tracker call concern the
    // same step.
    cmStep* step = windowStep();
    if (!step) return;
    inWindow(from, to, [this, step] { Tracker::increaseVirtualResourcesWithLockingBy(step, preemptMethod); });
}

void ResourceUpdatingSchedWindowAllocationContainer::decreaseVirtualResources(int from, int to) {
    cmStep* step = windowStep();
    if (!step) return;
    inWindow(from, to, [this, step] { Tracker::decreaseVirtualResourcesWithLockingBy(step, preemptMethod); });
}

const char* ResourceUpdatingSchedWindowAllocationContainer::name() {
    cmStep* step = windowStep();
    // The fallback text lets the trace print an allocation that has no step.
    return step ? step->id().data() : "(no window)";
}

void ResourceUpdatingSchedWindowAllocationContainer::dprintfMe() {
    dprintfx(D_SCHED, "BF PR: end time of %s (SW) is at %d; start time is at %d\n", name(),
             static_cast<int>(expectedEndTime), static_cast<int>(getStartTime()));
}

// ---- the allocations' containers ----

time_t ResourceAllocation::getStartTime() const { return virtual_spaces().getTimeAtVirtualSpace(virtual_space); }
