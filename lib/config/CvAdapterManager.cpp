// An aggregate adapter places each usage whole on one member: the first
// ready member of the request's network with room for all its tasks. The
// requirement operations go to every member, so that each member applies
// what was placed on it.
#include "config/CvAdapterManager.h"

#include <algorithm>

// The raw pointer goes straight into a unique_ptr, so the same member must not be added twice or
// deleted elsewhere. Members are tried in the order they were added.
void CvAdapterManager::addMember(CvSwitchAdapter* member) { members_.emplace_back(member); }

void CvAdapterManager::removeMember(CvSwitchAdapter* member) {
    for (auto it = members_.begin(); it != members_.end(); ++it)
        if (it->get() == member) {
            // Erasing destroys the unique_ptr and with it the member, so the caller's pointer is
            // dead afterwards. The return follows at once because erase invalidates the iterator.
            members_.erase(it);
            return;
        }
}

int CvAdapterManager::traverse(AdapterFunctor& visit) const {
    int answer = 1;
    for (const auto& member : members_) {
        answer = visit(member.get());
        if (answer == 0) break;
    }
    return answer;
}

bool CvAdapterManager::serves(const AdapterUse& req) const {
    for (const auto& member : members_)
        if (member->serves(req)) return true;
    return false;
}

CvSwitchAdapter* CvAdapterManager::placeFor(const AdapterUse& req, int tasks, _can_service_when when) const {
    // With 4 tasks and members that can take 2 and 4, the first is passed over and the second is
    // returned.
    for (const auto& member : members_)
        if (member->canService(req, tasks, when) >= tasks) return member.get();
    return nullptr;
}

CvSwitchAdapter* CvAdapterManager::holderOf(const AdapterUse& req, int tasks) const {
    for (const auto& member : members_) {
        // A request with network 0 is bound to no network, so every member stays a candidate.
        if (req.network_id != 0 && member->networkId() != req.network_id) continue;
        // The holder is worked out from the real amounts: 3 tasks at 2 windows each need a member
        // with at least 6 windows in use. Outside user space windowsFor is 0, so the use count
        // alone decides.
        if (member->windowsUsed().getReal() >= req.windowsFor(tasks) && member->useCount().getReal() > 0)
            return member.get();
    }
    return nullptr;
}

// The most tasks one member takes: a usage is never split across members.
int CvAdapterManager::canService(const AdapterUse& req, int tasks, _can_service_when when) const {
    // Members with room for 2 and 3 tasks answer 3, not 5.
    int best = 0;
    for (const auto& member : members_) best = std::max(best, member->canService(req, tasks, when));
    return best;
}

bool CvAdapterManager::charge(const AdapterUse& req, int tasks) {
    // Without a fitting member the answer is false and nothing is booked; otherwise the member's
    // own charge decides.
    CvSwitchAdapter* member = placeFor(req, tasks, NOW);
    return member && member->charge(req, tasks);
}

void CvAdapterManager::release(const AdapterUse& req, int tasks) {
    if (CvSwitchAdapter* member = holderOf(req, tasks)) member->release(req, tasks);
}

void CvAdapterManager::resetRequirement() {
    for (const auto& member : members_) member->resetRequirement();
}

void CvAdapterManager::increaseRequirement(const AdapterUse& req, int tasks) {
    // Placement is tested at SOMETIME here, whereas charge tests NOW, so the two can choose
    // different members.
    if (CvSwitchAdapter* member = placeFor(req, tasks, SOMETIME)) member->increaseRequirement(req, tasks);
}

void CvAdapterManager::decreaseRequirement(const AdapterUse& req, int tasks) {
    for (const auto& member : members_) {
        // The match is made on the collected requirement, not on real use, and the return keeps a
        // second matching member from being reduced as well.
        if (member->windowsUsed().getAmountRequirement() >= req.windowsFor(tasks) &&
            member->useCount().getAmountRequirement() > 0) {
            member->decreaseRequirement(req, tasks);
            return;
        }
    }
}

void CvAdapterManager::initializeVirtualResources(int space) {
    for (const auto& member : members_) member->initializeVirtualResources(space);
}

void CvAdapterManager::increaseVirtualResourcesByRequirements() {
    for (const auto& member : members_) member->increaseVirtualResourcesByRequirements();
}

void CvAdapterManager::decreaseVirtualResourcesByRequirements() {
    for (const auto& member : members_) member->decreaseVirtualResourcesByRequirements();
}

void CvAdapterManager::decreaseRealResourcesByRequirements() {
    for (const auto& member : members_) member->decreaseRealResourcesByRequirements();
}

void CvAdapterManager::increaseRealResourcesByRequirements() {
    for (const auto& member : members_) member->increaseRealResourcesByRequirements();
}
