#ifndef CV_CONFIG_CPUMANAGER_H
#define CV_CONFIG_CPUMANAGER_H

#include <vector>

#include "config/CpuUsage.h"
#include "config/CvAdapter.h"
#include "config/CvConfig.h"
#include "util/ResourceAmountDiscrete.h"

// Which CPUs of a machine are in use: the machine's CPUs, and the used sets
// now, per virtual space and as the requirement of the step being booked
// (a discrete resource amount), and the last CPU freed. A program makes its
// own subclass through registerAlloc; the machine builds its manager with
// allocate(). It is a configuration object named after its machine. The
// caller holds the machine's lock.
class CpuManager : public CvConfig {
public:
    using AllocFcn = CpuManager* (*)();

    CpuManager();
    ~CpuManager() override = default;
    CpuManager(const CpuManager&) = delete;
    CpuManager& operator=(const CpuManager&) = delete;

    CV_Type sub_type() const override { return CV_CpuManagerType; }
    const char* type_name() const override { return "CpuManager"; }

    static void registerAlloc(AllocFcn fn) { alloc_fcn_ = fn; }
    static CpuManager* allocate() { return alloc_fcn_ ? alloc_fcn_() : new CpuManager; }

    // The machine's CPUs (the startd reports them).
    void setCpus(const BitArray& cpus);
    const BitArray& cpus() const { return all_cpus_; }
    // The machine's CPUs not in use now.
    BitArray availCpusBArray() const;
    // The CPUs in use at `when`: now, none (ideal), or over the planned spaces.
    BitArray usedAt(CvAdapter::_can_service_when when) const;

    // Chooses CPUs for up to `max_ins` tasks of `cpus_per_task` CPUs each,
    // lowest free CPUs first, outside `mask` (null: none), and appends one
    // usage per task (holding one reference each) to `usages`. Answers the
    // tasks placed, 0 when fewer than `min_ins` fit (and nothing appended).
    // A request of no CPUs fits every task and chooses none.
    virtual int check_usage(int cpus_per_task, int min_ins, int max_ins, std::vector<CpuUsage*>& usages,
                            const BitArray* mask, CvAdapter::_can_service_when when) const;

    int lastFreedCpu() const { return last_freed_cpu_; }

protected:
    ResourceAmountDiscrete used_;
    BitArray all_cpus_;
    int last_freed_cpu_ = -1;

private:
    static AllocFcn alloc_fcn_;
};

#endif
