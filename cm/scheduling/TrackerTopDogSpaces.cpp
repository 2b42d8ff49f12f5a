// The top dogs' part of a new virtual space: each top dog of the cycle's
// resource allocations starts the space from its amount at the space
// before. Defined beside the top dog, so that booking includes nothing of
// scheduling.
#include "ResourceAllocation.h"
#include "SchedulingServices.h"
#include "TopDog.h"
#include "booking/PreemptResourcesTracker.h"

void PreemptResourcesTracker::initializeTopDogsFromVirtualSpace(int space) {
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    // Windows and other allocations keep nothing on the time line here.
    SimpleVector<ResourceAllocation*>& allocations = services->resourceAllocations();
    for (int i = 0; i < allocations.size(); ++i)
        if (auto* top_dog = dynamic_cast<TopDog*>(allocations[i])) top_dog->instances.resetVirtual(space);
}
