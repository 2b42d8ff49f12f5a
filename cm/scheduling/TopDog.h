#ifndef CM_TOPDOG_H
#define CM_TOPDOG_H

#include "ResourceAllocation.h"
#include "util/ResourceAmount.h"

class cmStep;

// The reserved future start of a blocked step.
class TopDog : public ResourceAllocation {
public:
    explicit TopDog(cmStep* step) : cm_step(step) {}

    // Its step's expected end when started at the top dog's start.
    time_t expectedEndTime() const;
    // A container that gives back (books) the top dog's resources by TERMINATE.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    cmStep* cm_step;
    // Kept on the daemon's persistent top dogs from one cycle to the next.
    bool _persistent = false;
    // Task instances of the step the placement holds, real and per space.
    ResourceAmount<int> instances{ResourceAmount<int>::USED_CONNOTATION};
};

#endif
