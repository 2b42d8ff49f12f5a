#ifndef CM_TOPDOG_H
#define CM_TOPDOG_H

#include "ResourceAllocation.h"

class cmStep;

// The reserved future start of a blocked step.
class TopDog : public ResourceAllocation {
public:
    explicit TopDog(cmStep* step) : cm_step(step) {}

    cmStep* cm_step;
};

#endif
