#ifndef CM_CMMCM_H
#define CM_CMMCM_H

#include "config/CpuUsage.h"
#include "config/CvMcm.h"

// The central manager's multi-chip module: the booking operations on its
// task count. A usage counts on the module when it shares a CPU with it; a
// null usage does nothing. The caller holds the machine's lock.
class cmMcm : public CvMcm {
public:
    cmMcm() = default;
    static CvMcm* allocMcm() { return new cmMcm; }

    // "Tasks Running = <n>" when the cluster schedules by ConsumableCpus,
    // else the machine's CPUs in use on this module.
    operator string() const override;

    bool touches(const CpuUsage* usage) const;

    void initializeRequirementsOnResources() { tasks_.resetRequirement(); }
    void increaseRequirementsOnResources(const CpuUsage* usage);
    void decreaseRequirementsOnResources(const CpuUsage* usage);
    void initializeVirtualResources(int space) { tasks_.resetVirtual(space); }
    void increaseVirtualResourcesByRequirements() { tasks_.increaseVirtualResourcesByRequirements(); }
    void decreaseVirtualResourcesByRequirements() { tasks_.decreaseVirtualResourcesByRequirements(); }
    void increaseRealResourcesByRequirements() { tasks_.increaseRealResourcesByRequirements(); }
    void decreaseRealResourcesByRequirements() { tasks_.decreaseRealResourcesByRequirements(); }
    // The booked spaces, or the real amount alone when `real_only`.
    void decreaseRealResources(const CpuUsage* usage, bool real_only = false);
    void increaseRealResources(const CpuUsage* usage, bool real_only = false);
    void resetResources() { tasks_.setReal(0); }
};

#endif
