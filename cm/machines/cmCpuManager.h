#ifndef CM_CMCPUMANAGER_H
#define CM_CMCPUMANAGER_H

#include "config/CpuManager.h"

// The central manager's CPU manager: the booking operations of the backfill
// scheduler on the machine's CPU sets. "Real" operations change the real set
// and the virtual spaces 0 .. last interfering; "virtual" ones the planned
// spaces (current .. last interfering); a requirement collects what a step
// is about to book. increase... frees CPUs, decrease... takes them. A null
// usage does nothing. The caller holds the machine's lock.
class cmCpuManager : public CpuManager {
public:
    cmCpuManager() = default;
    static CpuManager* allocCpuMgr() { return new cmCpuManager; }

    void initializeRequirementsOnResources();
    void increaseRequirementsOnResources(const CpuUsage* usage);
    void decreaseRequirementsOnResources(const CpuUsage* usage);
    void initializeVirtualResources(int space);
    void increaseVirtualResourcesByRequirements();
    void decreaseVirtualResourcesByRequirements();
    void increaseRealResourcesByRequirements();
    void decreaseRealResourcesByRequirements();
    // Takes the usage's CPUs in the booked spaces (the real set alone when
    // `real_only`: a booking that plans nothing, whatever the time line's
    // last interfering space is meanwhile).
    void decreaseRealResources(const CpuUsage* usage, bool real_only = false);
    // Frees them; the last freed CPU becomes the usage's highest.
    void increaseRealResources(const CpuUsage* usage, bool real_only = false);
    void resetResources();
    // True when no required CPU and no CPU of `usage` is in use in a planned
    // space and the usage does not overlap the requirement.
    bool test_schedule_with_requirements(const CpuUsage* usage) const;

    const BitArray& realUsed() const { return used_.getReal(); }
    const BitArray& virtualUsed(int space) const { return used_.getVirtual(space); }
    const BitArray& requirement() const { return used_.getRequirement(); }
    const BitArray& usedInSpace(int space) const { return used_.getVirtual(space); }

    BitArray _acc_cpus_ba;
};

#endif
