// Module booking over every module of the machine, in the reported order.
// Every module of a central manager's machine is a cmMcm (the daemon
// registers the factory); any other is a broken invariant.
#include "cmMcmManager.h"

#include "util/Printer.h"

template <class Op>
void cmMcmManager::each(Op op) {
    for (const auto& m : mcms_) {
        auto* mcm = dynamic_cast<cmMcm*>(m.get());
        if (!mcm) cvexcept("Module of a central manager machine is not a cmMcm.");
        op(*mcm);
    }
}

void cmMcmManager::initializeRequirementsOnResources() {
    each([](cmMcm& m) { m.initializeRequirementsOnResources(); });
}
void cmMcmManager::increaseRequirementsOnResources(const CpuUsage* usage) {
    if (usage) each([&](cmMcm& m) { m.increaseRequirementsOnResources(usage); });
}
void cmMcmManager::decreaseRequirementsOnResources(const CpuUsage* usage) {
    if (usage) each([&](cmMcm& m) { m.decreaseRequirementsOnResources(usage); });
}
void cmMcmManager::initializeVirtualResources(int space) {
    each([&](cmMcm& m) { m.initializeVirtualResources(space); });
}
void cmMcmManager::increaseVirtualResourcesByRequirements() {
    each([](cmMcm& m) { m.increaseVirtualResourcesByRequirements(); });
}
void cmMcmManager::decreaseVirtualResourcesByRequirements() {
    each([](cmMcm& m) { m.decreaseVirtualResourcesByRequirements(); });
}
void cmMcmManager::increaseRealResourcesByRequirements() {
    each([](cmMcm& m) { m.increaseRealResourcesByRequirements(); });
}
void cmMcmManager::decreaseRealResourcesByRequirements() {
    each([](cmMcm& m) { m.decreaseRealResourcesByRequirements(); });
}
void cmMcmManager::decreaseRealResources(const CpuUsage* usage, bool real_only) {
    if (usage) each([&](cmMcm& m) { m.decreaseRealResources(usage, real_only); });
}
void cmMcmManager::increaseRealResources(const CpuUsage* usage, bool real_only) {
    if (usage) each([&](cmMcm& m) { m.increaseRealResources(usage, real_only); });
}
void cmMcmManager::resetResources() {
    each([](cmMcm& m) { m.resetResources(); });
}
