// Core booking: the requirement and virtual forms go to every core, the
// usage forms only to the cores the usage touches. Every core of a central
// manager's machine is a cmPCore (the daemon registers the factory).
#include "cmPCoreManager.h"

#include "util/Printer.h"

template <class Op>
void cmPCoreManager::each(Op op) {
    for (const auto& c : cores_) {
        auto* core = dynamic_cast<cmPCore*>(c.get());
        if (!core) cvexcept("Core of a central manager machine is not a cmPCore.");
        op(*core);
    }
}

template <class Op>
void cmPCoreManager::eachTouched(const CpuUsage* usage, Op op) {
    if (!usage) return;
    each([&](cmPCore& core) {
        BitArray shared = usage->cpuBArray;
        shared &= core.cpus();
        if (shared.anySet()) op(core);
    });
}

void cmPCoreManager::initializeRequirementsOnResources() {
    each([](cmPCore& c) { c.initializeRequirementsOnResources(); });
}
void cmPCoreManager::increaseRequirementsOnResources(const CpuUsage* usage, const PCoreReq& req) {
    eachTouched(usage, [&](cmPCore& c) { c.increaseRequirementsOnResources(req); });
}
void cmPCoreManager::decreaseRequirementsOnResources(const CpuUsage* usage, const PCoreReq& req) {
    eachTouched(usage, [&](cmPCore& c) { c.decreaseRequirementsOnResources(req); });
}
void cmPCoreManager::initializeVirtualResources(int space) {
    each([&](cmPCore& c) { c.initializeVirtualResources(space); });
}
void cmPCoreManager::increaseVirtualResourcesByRequirements() {
    each([](cmPCore& c) { c.increaseVirtualResourcesByRequirements(); });
}
void cmPCoreManager::decreaseVirtualResourcesByRequirements() {
    each([](cmPCore& c) { c.decreaseVirtualResourcesByRequirements(); });
}
void cmPCoreManager::increaseRealResourcesByRequirements() {
    each([](cmPCore& c) { c.increaseRealResourcesByRequirements(); });
}
void cmPCoreManager::decreaseRealResourcesByRequirements() {
    each([](cmPCore& c) { c.decreaseRealResourcesByRequirements(); });
}
void cmPCoreManager::decreaseRealResources(const CpuUsage* usage, const PCoreReq& req) {
    eachTouched(usage, [&](cmPCore& c) { c.decreaseRealResources(req); });
}
void cmPCoreManager::increaseRealResources(const CpuUsage* usage, const PCoreReq& req) {
    eachTouched(usage, [&](cmPCore& c) { c.increaseRealResources(req); });
}
