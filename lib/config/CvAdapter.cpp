// The base adapter: a count of the tasks that use it over the virtual
// spaces. An exclusive use books kExclusiveUse, so any other use then finds
// the adapter full, and an exclusive use needs an adapter nobody uses.
#include "config/CvAdapter.h"

#include <algorithm>

CvAdapter::CvAdapter() = default;

bool CvAdapter::serves(const AdapterUse& req) const { return !req.user_space || req.windows_per_task == 0; }

int CvAdapter::canService(const AdapterUse& req, int tasks, _can_service_when when) const {
    if (!serves(req) || tasks <= 0) return 0;
    const int in_use = when == NOW ? use_count_.getReal() : when == IDEAL ? 0 : use_count_.getVirtual();
    if (in_use >= kExclusiveUse) return 0;
    if (req.exclusive) return in_use == 0 ? tasks : 0;
    return tasks;
}

bool CvAdapter::charge(const AdapterUse& req, int tasks) {
    if (canService(req, tasks, NOW) < tasks) return false;
    use_count_.increaseReal(useOf(req, tasks));
    return true;
}

void CvAdapter::release(const AdapterUse& req, int tasks) {
    const int use = std::min(useOf(req, tasks), use_count_.getReal());
    if (use > 0) use_count_.decreaseReal(use);
}

void CvAdapter::resetRequirement() { use_count_.resetRequirement(); }
void CvAdapter::increaseRequirement(const AdapterUse& req, int tasks) { use_count_.increaseRequirement(useOf(req, tasks)); }
void CvAdapter::decreaseRequirement(const AdapterUse& req, int tasks) { use_count_.decreaseRequirement(useOf(req, tasks)); }
void CvAdapter::initializeVirtualResources(int space) { use_count_.resetVirtual(space); }
void CvAdapter::increaseVirtualResourcesByRequirements() { use_count_.increaseVirtualResourcesByRequirements(); }
void CvAdapter::decreaseVirtualResourcesByRequirements() { use_count_.decreaseVirtualResourcesByRequirements(); }
void CvAdapter::decreaseRealResourcesByRequirements() { use_count_.decreaseRealResourcesByRequirements(); }
void CvAdapter::increaseRealResourcesByRequirements() { use_count_.increaseRealResourcesByRequirements(); }
