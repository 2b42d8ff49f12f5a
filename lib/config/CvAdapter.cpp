// The base adapter: a count of the tasks that use it and a count of its
// exclusive uses, each over the virtual spaces. An exclusive use needs an
// adapter nobody uses, and while it lasts no other use fits.
#include "config/CvAdapter.h"

#include <algorithm>

#include "config/CvConfig.h"

CvAdapter::CvAdapter() : reported_generation_(CvConfig::global_config_count) {}

bool CvAdapter::isCurrent() const { return reported_generation_ == CvConfig::global_config_count; }

void CvAdapter::markReported() { reported_generation_ = CvConfig::global_config_count; }

bool CvAdapter::serves(const AdapterUse& req) const { return !req.user_space || req.windows_per_task == 0; }

namespace {

// The amount in place at `when`: now, none at the ideal moment, or the most
// over the planned spaces.
int inPlace(const ResourceAmount<int>& amount, CvAdapter::_can_service_when when) {
    if (when == CvAdapter::IDEAL) return 0;
    return when == CvAdapter::NOW ? amount.getReal() : amount.getVirtual();
}

// Gives back up to `n` of what is really in use, never below none.
void giveBack(ResourceAmount<int>& amount, int n) {
    const int back = std::min(n, amount.getReal());
    if (back > 0) amount.decreaseReal(back);
}

}  // namespace

bool CvAdapter::roomFor(const AdapterUse& req, _can_service_when when) const {
    if (inPlace(exclusive_use_, when) > 0) return false;
    return !req.exclusive || inPlace(use_count_, when) == 0;
}

int CvAdapter::canService(const AdapterUse& req, int tasks, _can_service_when when) const {
    if (!serves(req) || tasks <= 0 || !roomFor(req, when)) return 0;
    return tasks;
}

bool CvAdapter::charge(const AdapterUse& req, int tasks) {
    if (canService(req, tasks, NOW) < tasks) return false;
    use_count_.increaseReal(tasks);
    if (req.exclusive) exclusive_use_.increaseReal(1);
    return true;
}

void CvAdapter::release(const AdapterUse& req, int tasks) {
    giveBack(use_count_, tasks);
    giveBack(exclusive_use_, exclusiveOf(req));
}

void CvAdapter::resetRequirement() {
    use_count_.resetRequirement();
    exclusive_use_.resetRequirement();
}

void CvAdapter::increaseRequirement(const AdapterUse& req, int tasks) {
    use_count_.increaseRequirement(tasks);
    exclusive_use_.increaseRequirement(exclusiveOf(req));
}

void CvAdapter::decreaseRequirement(const AdapterUse& req, int tasks) {
    use_count_.decreaseRequirement(tasks);
    exclusive_use_.decreaseRequirement(exclusiveOf(req));
}

void CvAdapter::initializeVirtualResources(int space) {
    use_count_.resetVirtual(space);
    exclusive_use_.resetVirtual(space);
}

void CvAdapter::increaseVirtualResourcesByRequirements() {
    use_count_.increaseVirtualResourcesByRequirements();
    exclusive_use_.increaseVirtualResourcesByRequirements();
}

void CvAdapter::decreaseVirtualResourcesByRequirements() {
    use_count_.decreaseVirtualResourcesByRequirements();
    exclusive_use_.decreaseVirtualResourcesByRequirements();
}

void CvAdapter::decreaseRealResourcesByRequirements() {
    use_count_.decreaseRealResourcesByRequirements();
    exclusive_use_.decreaseRealResourcesByRequirements();
}

void CvAdapter::increaseRealResourcesByRequirements() {
    use_count_.increaseRealResourcesByRequirements();
    exclusive_use_.increaseRealResourcesByRequirements();
}
