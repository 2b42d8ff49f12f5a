#ifndef CM_CMPCORE_H
#define CM_CMPCORE_H

#include "config/CvPCore.h"
#include "config/RSetReq.h"

// The central manager's physical core: the booking operations on its task
// count. They count only for a core request that counts on cores (core type
// non-zero, no CPUs per core); the core manager hands a usage only to the
// cores it touches. The caller holds the machine's lock.
class cmPCore : public CvPCore {
public:
    cmPCore() = default;
    static CvPCore* allocPCore() { return new cmPCore; }

    void initializeRequirementsOnResources() { tasks_.resetRequirement(); }
    void increaseRequirementsOnResources(const PCoreReq& req) {
        if (req.countsOnCores()) tasks_.increaseRequirement(1);
    }
    void decreaseRequirementsOnResources(const PCoreReq& req) {
        if (req.countsOnCores()) tasks_.decreaseRequirement(1);
    }
    void initializeVirtualResources(int space) { tasks_.resetVirtual(space); }
    void increaseVirtualResourcesByRequirements() { tasks_.increaseVirtualResourcesByRequirements(); }
    void decreaseVirtualResourcesByRequirements() { tasks_.decreaseVirtualResourcesByRequirements(); }
    void increaseRealResourcesByRequirements() { tasks_.increaseRealResourcesByRequirements(); }
    void decreaseRealResourcesByRequirements() { tasks_.decreaseRealResourcesByRequirements(); }
    void decreaseRealResources(const PCoreReq& req) {
        if (req.countsOnCores()) tasks_.increaseReal(1);
    }
    void increaseRealResources(const PCoreReq& req) {
        if (req.countsOnCores()) tasks_.decreaseReal(1);
    }
};

#endif
