#ifndef CM_CMMCMMANAGER_H
#define CM_CMMCMMANAGER_H

#include "cmMcm.h"
#include "config/McmManager.h"

// Applies the module booking family to every module in order; usages go to
// every module, which tests the touch itself.
class cmMcmManager : public McmManager {
public:
    cmMcmManager() = default;
    cmMcmManager(const cmMcmManager&) = default;
    cmMcmManager& operator=(const cmMcmManager&) = default;
    static McmManager* allocMcmMgr() { return new cmMcmManager; }

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(const CpuUsage* usage);
    void decreaseRequirementsOnResources(const CpuUsage* usage);
    void initializeVirtualResources(int space);
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    void decreaseRealResources(const CpuUsage* usage, bool real_only = false);
    void increaseRealResources(const CpuUsage* usage, bool real_only = false);
    void resetResources();

private:
    template <class Op>
    void each(Op op);
};

#endif
