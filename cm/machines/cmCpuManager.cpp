// The CPU booking family on the discrete CPU amount of the library base.
#include "cmCpuManager.h"

#include "util/Printer.h"
#include "util/VirtualSpaces.h"

void cmCpuManager::initializeRequirementsOnResources() { used_.resetRequirement(); }

void cmCpuManager::increaseRequirementsOnResources(const CpuUsage* usage) {
    if (usage) used_.increaseRequirement(usage->cpuBArray);
}

void cmCpuManager::decreaseRequirementsOnResources(const CpuUsage* usage) {
    if (usage) used_.decreaseRequirement(usage->cpuBArray);
}

void cmCpuManager::initializeVirtualResources(int space) { used_.resetVirtual(space); }
void cmCpuManager::increaseVirtualResourcesByRequirements() { used_.increaseVirtualResourcesByRequirements(); }
void cmCpuManager::decreaseVirtualResourcesByRequirements() { used_.decreaseVirtualResourcesByRequirements(); }
void cmCpuManager::increaseRealResourcesByRequirements() { used_.increaseRealResourcesByRequirements(); }
void cmCpuManager::decreaseRealResourcesByRequirements() { used_.decreaseRealResourcesByRequirements(); }

namespace {

// With real_only the last space is -1, so the range of virtual spaces from 0 upwards is empty and
// just the real set changes.
int last_booked_space(bool real_only) { return real_only ? -1 : virtual_spaces().getLastInterferingVirtualSpace(); }

}  // namespace

void cmCpuManager::decreaseRealResources(const CpuUsage* usage, bool real_only) {
    // used_ records CPUs in use, so taking CPUs away from what is available adds them to it;
    // increaseRealResources() is the mirror image.
    if (usage) used_.increaseReal(usage->cpuBArray, last_booked_space(real_only));
}

void cmCpuManager::increaseRealResources(const CpuUsage* usage, bool real_only) {
    if (!usage) return;
    int highest = -1;
    // The walk ends on the highest set CPU: for CPUs 2, 5 and 7 it leaves 7. An empty set leaves
    // -1, and last_freed_cpu_ then keeps its earlier value.
    for (int cpu = usage->cpuBArray.firstSet(); cpu >= 0; cpu = usage->cpuBArray.nextSet(cpu + 1)) highest = cpu;
    if (highest >= 0) last_freed_cpu_ = highest;
    used_.decreaseReal(usage->cpuBArray, last_booked_space(real_only));
}

void cmCpuManager::resetResources() { used_.reset(); }

bool cmCpuManager::test_schedule_with_requirements(const CpuUsage* usage) const {
    VirtualSpaces& vs = virtual_spaces();
    BitArray in_use(0, 0);
    // Collects the CPUs used in at least one planned space, as a step needs its CPUs free in all
    // of them. The slot serves just to skip spaces without a valid mapping; getVirtual() is given
    // the space number itself.
    for (int s = vs.getCurrentVirtualSpace(); s <= vs.getLastInterferingVirtualSpace(); s++) {
        const int slot = vs.vsMap(s);
        if (slot < 0 || slot >= vs.getNumberVirtualSpaces()) continue;
        in_use |= used_.getVirtual(s);
    }
    const BitArray& required = used_.getRequirement();
    const BitArray cpus = usage ? usage->cpuBArray : BitArray(0, 0);
    BitArray used_required = in_use;
    used_required &= required;
    BitArray used_by_usage = cpus;
    used_by_usage &= in_use;
    BitArray required_by_usage = cpus;
    required_by_usage &= required;
    dprintfx(D_CM, "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s req_cu_cpus %s \n",
             __PRETTY_FUNCTION__, in_use.output_vector().data(), used_required.output_vector().data(),
             used_by_usage.output_vector().data(), required_by_usage.output_vector().data());
    // With CPUs 0 and 1 in use, 2 required and a usage of 2 and 3, the first two overlaps are
    // empty but the third holds 2, so the answer is false.
    return !used_required.anySet() && !used_by_usage.anySet() && !required_by_usage.anySet();
}
