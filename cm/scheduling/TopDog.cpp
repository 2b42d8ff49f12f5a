// A top dog's record: its place in the cycle's lists, the machines it holds
// and the availability space, and how it leaves them again.
#include "TopDog.h"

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
        for (const NodeMachine& nm : node_machines(n)) visit(nm.machine);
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

time_t TopDog::expectedEndTime() const { return cm_step->expectedEndTime(static_cast<long>(getStartTime())); }

ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer() {
    return new ResourceUpdatingTopDogContainer(this, PreemptResourcesTracker::TERMINATE);
}

bool TopDog::countedInClass() const { return cm_step->class_rec && !cm_step->secondary_coschedule_step; }

void TopDog::recordUsage(Hard& hard) {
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
