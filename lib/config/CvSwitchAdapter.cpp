// A switch adapter books windows beside the use count of the base: a
// user-space task takes its windows per task, and a usage fits when the
// windows are free at the moment asked about (the free preempted windows
// count too while the window-id object's consider flag is set).
#include "config/CvSwitchAdapter.h"

#include <algorithm>

std::atomic<uint64_t> CvSwitchAdapter::_use_fabric_global{0};

bool CvSwitchAdapter::serves(const AdapterUse& req) const {
    return ready_ && (req.network_id == 0 || req.network_id == network_id_);
}

// IDEAL asks what an idle adapter could do, so nothing counts as used. Any value other than IDEAL
// and NOW gets the virtual amount.
int CvSwitchAdapter::windowsInUse(_can_service_when when) const {
    if (when == IDEAL) return 0;
    return when == NOW ? windows_used_.getReal() : windows_used_.getVirtual();
}

// Answers how many of the tasks fit, not just whether all do. With 10 windows available and 4 per
// task, 10 / 4 gives 2, so a request for 5 tasks gets 2.
int CvSwitchAdapter::canService(const AdapterUse& req, int tasks, _can_service_when when) const {
    if (!serves(req) || tasks <= 0 || !roomFor(req, when)) return 0;
    const int per_task = req.windowsFor(1);
    // A request that takes no windows is not limited by them; this also keeps the division below
    // from dividing by zero.
    if (per_task <= 0) return tasks;
    const int available = window_ids_.availableWindows(windowsInUse(when));
    return std::min(tasks, available / per_task);
}

bool CvSwitchAdapter::charge(const AdapterUse& req, int tasks) {
    // The base decides first, so a refused charge leaves the window count untouched.
    if (!CvAdapter::charge(req, tasks)) return false;
    windows_used_.increaseReal(req.windowsFor(tasks));
    return true;
}

void CvSwitchAdapter::release(const AdapterUse& req, int tasks) {
    CvAdapter::release(req, tasks);
    // Capped at what is in use: releasing 5 windows with 3 booked gives back 3, and the count does
    // not drop below 0.
    const int windows = std::min(req.windowsFor(tasks), windows_used_.getReal());
    if (windows > 0) windows_used_.decreaseReal(windows);
}

void CvSwitchAdapter::resetRequirement() {
    CvAdapter::resetRequirement();
    windows_used_.resetRequirement();
}

// Use count and windows grow together. decreaseRequirement undoes this only when given the same
// request and number of tasks.
void CvSwitchAdapter::increaseRequirement(const AdapterUse& req, int tasks) {
    CvAdapter::increaseRequirement(req, tasks);
    windows_used_.increaseRequirement(req.windowsFor(tasks));
}

void CvSwitchAdapter::decreaseRequirement(const AdapterUse& req, int tasks) {
    CvAdapter::decreaseRequirement(req, tasks);
    windows_used_.decreaseRequirement(req.windowsFor(tasks));
}

// The base and the windows must be set to the same space, or canService would weigh them for
// different times.
void CvSwitchAdapter::initializeVirtualResources(int space) {
    CvAdapter::initializeVirtualResources(space);
    windows_used_.resetVirtual(space);
}

void CvSwitchAdapter::increaseVirtualResourcesByRequirements() {
    CvAdapter::increaseVirtualResourcesByRequirements();
    windows_used_.increaseVirtualResourcesByRequirements();
}

void CvSwitchAdapter::decreaseVirtualResourcesByRequirements() {
    CvAdapter::decreaseVirtualResourcesByRequirements();
    windows_used_.decreaseVirtualResourcesByRequirements();
}

// Applies the requirement gathered so far to the real amounts, so the increaseRequirement calls
// have to come before it.
void CvSwitchAdapter::decreaseRealResourcesByRequirements() {
    CvAdapter::decreaseRealResourcesByRequirements();
    windows_used_.decreaseRealResourcesByRequirements();
}

void CvSwitchAdapter::increaseRealResourcesByRequirements() {
    CvAdapter::increaseRealResourcesByRequirements();
    windows_used_.increaseRealResourcesByRequirements();
}
