// A top dog's record: its place in the cycle's lists, the machines it holds
// and the availability space, and how it leaves them again.
#include "TopDog.h"

#include <atomic>
#include <vector>

#include "ClusterAvailabilityVSpace.h"
#include "Hard.h"
#include "ResourceUpdatingContainer.h"
#include "SchedulingServices.h"
#include "booking/MachineChunks.h"
#include "job/Node.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "steps/cmStep.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

// The EndsKept scopes of all threads are numbered apart, so a kept end is
// read only in the scope that kept it; 0 on a thread outside any scope.
std::atomic<unsigned> last_ends_scope{0};
thread_local unsigned ends_scope = 0;

std::atomic<unsigned> starts_set{0};

SimpleVector<ResourceAllocation*>* allocations() {
    SchedulingServices* services = SchedulingServices::current();
    return services ? &services->resourceAllocations() : nullptr;
}

// Calls `visit` for each machine of each node of the step, in node order; a
// machine two nodes share is visited once per node.
template <class Visit>
void for_each_node_machine(cmStep* step, Visit visit) {
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link); n; n = step->cmGetNextNode(link))
        visit_node_machines(n, [&visit](const NodeMachine& nm) { visit(nm.machine); });
}

}  // namespace

TopDog::TopDog(cmStep* step) : cm_step(step) {
    cm_step->get_ref("TopDog::TopDog(cmStep*)");
    cm_step->top_dog_obj = this;
}

TopDog::~TopDog() {
    if (cm_step->top_dog_obj == this) cm_step->top_dog_obj = nullptr;
    cm_step->rel_ref("virtual TopDog::~TopDog()");
}

time_t TopDog::expectedEndTime() const {
    if (ends_scope != 0 && kept_in == ends_scope) return kept_end;
    const time_t end = cm_step->expectedEndTime(static_cast<long>(getStartTime()));
    if (ends_scope != 0) {
        kept_end = end;
        kept_in = ends_scope;
    }
    return end;
}

void TopDog::setStartTime(time_t t) {
    start_time = t;
    kept_in = 0;
    if (ever_recorded) starts_set.fetch_add(1, std::memory_order_relaxed);
}

unsigned TopDog::startsSet() { return starts_set.load(std::memory_order_relaxed); }

TopDog::EndsKept::EndsKept() : previous_(ends_scope) {
    // Never 0, however long the daemon runs.
    unsigned n = ++last_ends_scope;
    if (n == 0) n = ++last_ends_scope;
    ends_scope = n;
}

TopDog::EndsKept::~EndsKept() { ends_scope = previous_; }

ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer() {
    return new ResourceUpdatingTopDogContainer(this, PreemptResourcesTracker::TERMINATE);
}

bool TopDog::countedInClass() const { return cm_step->class_rec && !cm_step->secondary_coschedule_step; }

void TopDog::recordUsage(Hard& hard) {
    ever_recorded = true;
    if (SimpleVector<ResourceAllocation*>* list = allocations()) {
        list->insert(this);
        hard.allocationSpaceIndex().added(*list, this);
        hard.topDogTally().added(*list, this);
    }
    for_each_node_machine(cm_step, [this](cmMachine* m) { m->top_dogs.push_back(this); });
    if (countedInClass()) cm_step->class_rec->total_top_dogs++;
    instances.setReal(0, virtual_spaces().getNumberVirtualSpaces() - 1);
    replay_machines = {};
    if (ClusterAvailabilityVSpace* cas = hard.availabilitySpace())
        cas->addResourceContainer(createResourceUpdatingContainer());
    cm_step->top_dog_obj = this;
}

void TopDog::removeUsage(Hard& hard) {
    if (SimpleVector<ResourceAllocation*>* list = allocations()) {
        // The last entry takes this one's place: the list's order is not kept.
        for (int i = 0; i < list->size(); ++i) {
            if ((*list)[i] != this) continue;
            (*list)[i] = (*list)[list->size() - 1];
            list->resize(list->size() - 1);
            hard.allocationSpaceIndex().removed(*list, this);
            hard.topDogTally().removed(*list, this);
            break;
        }
    }
    for_each_node_machine(cm_step, [this](cmMachine* m) { std::erase(m->top_dogs, this); });
    if (countedInClass()) cm_step->class_rec->total_top_dogs--;
    replay_machines = {};
    if (ClusterAvailabilityVSpace* cas = hard.availabilitySpace()) {
        const int at = cas->findTopDogContainer(this);
        if (at < 0) {
            dprintfx(D_ALWAYS, "ERROR: TopDog::removeUsage() did not find %s in CAS\n", cm_step->id().data());
        } else {
            cas->removeResourceContainer(at);
            dprintfx(D_CM, "BF PR: %s (td) removed from CAS\n", cm_step->id().data());
        }
    }
    if (cm_step->top_dog_obj == this) cm_step->top_dog_obj = nullptr;
}

void TopDog::preempt(Hard& hard) {
    removeUsage(hard);
    if (hard.isEmptyVirtualSpace(virtual_space)) hard.removeVirtualSpace(virtual_space);
}
