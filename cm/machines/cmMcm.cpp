// A module counts the tasks whose CPUs touch it.
#include "cmMcm.h"

#include "cmCpuManager.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"

bool cmMcm::touches(const CpuUsage* usage) const {
    if (!usage) return false;
    BitArray shared = usage->cpuBArray;
    shared &= cpus_;
    return shared.anySet();
}

void cmMcm::increaseRequirementsOnResources(const CpuUsage* usage) {
    if (touches(usage)) tasks_.increaseRequirement(1);
}

void cmMcm::decreaseRequirementsOnResources(const CpuUsage* usage) {
    if (touches(usage)) tasks_.decreaseRequirement(1);
}

void cmMcm::decreaseRealResources(const CpuUsage* usage, bool real_only) {
    if (!touches(usage)) return;
    if (real_only)
        tasks_.increaseReal(1, -1);
    else
        tasks_.increaseReal(1);
}

void cmMcm::increaseRealResources(const CpuUsage* usage, bool real_only) {
    if (!touches(usage)) return;
    if (real_only)
        tasks_.decreaseReal(1, -1);
    else
        tasks_.decreaseReal(1);
}

namespace {

// The schedule-by names hold "ConsumableCpus" spelled exactly so.
bool schedulesByConsumableCpus() {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return false;
    const Vector<string>& names = cluster->get_schedule_by_resources();
    for (int i = 0; i < names.size(); i++)
        if (names[i] == "ConsumableCpus") return true;
    return false;
}

}  // namespace

cmMcm::operator string() const {
    if (schedulesByConsumableCpus()) {
        string text;
        text.sprintf("Tasks Running = %d", tasks_.getReal());
        return text;
    }
    BitArray in_use = cpus_;
    const auto* cpu_mgr = machine_ ? dynamic_cast<const cmCpuManager*>(machine_->getCpuManager()) : nullptr;
    if (cpu_mgr) {
        in_use &= cpu_mgr->realUsed();
    } else {
        in_use.reset(0);
    }
    return in_use.output_short_vector();
}
