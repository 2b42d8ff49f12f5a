#ifndef CM_RESOURCEALLOCATION_H
#define CM_RESOURCEALLOCATION_H

#include <ctime>

#include "AllocationSpaceNumber.h"

class ResourceUpdatingContainer;

// What the scheduler set aside for one step in a dispatching cycle; the
// daemon keeps the cycle's allocations in resource_allocation_list.
class ResourceAllocation {
public:
    ResourceAllocation() = default;
    ResourceAllocation(const ResourceAllocation&) = delete;
    ResourceAllocation& operator=(const ResourceAllocation&) = delete;
    virtual ~ResourceAllocation() = default;

    // The space of the time line the allocation occupies; it follows the
    // space when the space's number changes.
    AllocationSpaceNumber virtual_space;

    // The time of the allocation's space.
    virtual time_t getStartTime() const;
    // The availability space's picture of the allocation (new, the caller's),
    // or null when it has none.
    virtual ResourceUpdatingContainer* createResourceUpdatingContainer() { return nullptr; }
};

#endif
