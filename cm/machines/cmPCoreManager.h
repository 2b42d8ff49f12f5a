#ifndef CM_CMPCOREMANAGER_H
#define CM_CMPCOREMANAGER_H

#include "cmPCore.h"
#include "config/CpuUsage.h"
#include "config/PCoreManager.h"

// Applies the core booking family to every core in order; a usage goes only
// to the cores whose CPUs it touches.
class cmPCoreManager : public PCoreManager {
public:
    cmPCoreManager() = default;
    cmPCoreManager(const cmPCoreManager&) = default;
    cmPCoreManager& operator=(const cmPCoreManager&) = default;
    static PCoreManager* allocPCoreMgr() { return new cmPCoreManager; }

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(const CpuUsage* usage, const PCoreReq& req);
    void decreaseRequirementsOnResources(const CpuUsage* usage, const PCoreReq& req);
    void initializeVirtualResources(int space);
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void decreaseRealResources(const CpuUsage* usage, const PCoreReq& req);
    void increaseRealResources(const CpuUsage* usage, const PCoreReq& req);

private:
    template <class Op>
    void each(Op op);
    template <class Op>
    void eachTouched(const CpuUsage* usage, Op op);
};

#endif
