// A machine's recovery lists of steps, indexed by step.
#include "RecoveryStepList.h"

#include "steps/cmStep.h"

void RecoveryStepList::push_back(cmStep* step) {
    entries_.push_back(step);
    // List iterators stay valid while other entries come and go, so the index can keep them.
    index_[step].push_back(std::prev(entries_.end()));
}

bool RecoveryStepList::forget(cmStep* step) {
    auto found = index_.find(step);
    if (found == index_.end()) return false;
    std::vector<std::list<cmStep*>::iterator>& where = found->second;
    entries_.erase(where.front());
    where.erase(where.begin());   // a few entries at most: one per node
    // listed() tests only for the key, so a step without entries must not keep one.
    if (where.empty()) index_.erase(found);
    return true;
}

bool RecoveryStepList::take_off(cmStep* step, const char* label) {
    if (!forget(step)) return false;
    // The entry is gone before its reference is released, so the list never holds a step it has no
    // reference on.
    step->rel_ref(label);
    return true;
}

size_t RecoveryStepList::count(const cmStep* step) const {
    auto found = index_.find(step);
    return found == index_.end() ? 0 : found->second.size();
}

void RecoveryStepList::release_all(const char* label) {
    for (cmStep* step : entries_) step->rel_ref(label);
    clear();
}

void RecoveryStepList::clear() {
    entries_.clear();
    index_.clear();
}
