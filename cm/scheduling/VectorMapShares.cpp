// The vector maps a cycle's builds leave for later steps of the same shape:
// a cold cycle builds one map per waiting step over every machine, and the
// steps of a queue mostly share their class and node shape, so one
// evaluation of the machines serves them all, each later step evaluating
// again only the machines changed since (the changes the scheduler is told
// of are noted here in order). The walks of steps' own maps are kept too,
// for the next step whose map held the same content while nothing changed.
// What a step's shape holds, when a build may take a kept map and how it is
// refreshed is the builder's to say (StepVectorMap.cpp); this store only
// files, stamps and notes.
#include "VectorMapShares.h"

#include <algorithm>

#include "machines/cmMachine.h"

namespace scheduling {

namespace {
constexpr const char* kShareLabel = "shared vector map";
}

SharedVectorMap::~SharedVectorMap() {
    for (AppliedAnswer& a : applied) a.machine->rel_ref(kShareLabel);
}

std::shared_ptr<const StepScheduleResult::PlacedTasksMet> SharedVectorMap::foundPlacedTasksMet() const {
    std::lock_guard<std::mutex> hold(found_placed_lock);
    return found_placed;
}

void SharedVectorMap::keepFoundPlacedTasksMet(std::shared_ptr<const StepScheduleResult::PlacedTasksMet> placed) const {
    // The records replaced are let go after the lock: their names table
    // may go with them.
    std::shared_ptr<const StepScheduleResult::PlacedTasksMet> replaced;
    {
        std::lock_guard<std::mutex> hold(found_placed_lock);
        replaced = std::exchange(found_placed, std::move(placed));
    }
}

void SharedVectorMap::addApplied(const AppliedAnswer& a) {
    a.machine->get_ref(kShareLabel);
    const auto index = static_cast<size_t>(a.index);
    if (slot_of_index.size() <= index) slot_of_index.resize(index + 1, -1);
    slot_of_index[index] = static_cast<int>(applied.size());
    applied.push_back(a);
}

int SharedVectorMap::slotOf(const cmMachine* m, int index) const {
    if (index < 0 || static_cast<size_t>(index) >= slot_of_index.size()) return -1;
    const int slot = slot_of_index[static_cast<size_t>(index)];
    return slot >= 0 && applied[static_cast<size_t>(slot)].machine == m ? slot : -1;
}

std::shared_ptr<SharedVectorMap> VectorMapShares::take(const std::string& shape, const VectorMapStamp& stamp) {
    std::vector<std::shared_ptr<SharedVectorMap>> dropped;
    std::shared_ptr<SharedVectorMap> found;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // A map whose changes were let go cannot be refreshed.
        auto stale = [&](const std::shared_ptr<SharedVectorMap>& m) {
            return !(m->stamp == stamp) || m->changes_seen < changes_base_;
        };
        for (auto& m : maps_)
            if (stale(m)) dropped.push_back(m);
        maps_.erase(std::remove_if(maps_.begin(), maps_.end(), stale), maps_.end());
        auto same = std::find_if(maps_.begin(), maps_.end(), [&](const auto& m) { return m->shape == shape; });
        if (same != maps_.end()) {
            found = std::move(*same);
            maps_.erase(same);
            found->taken_at = found->changes_seen;
            found->taken = true;
            taken_.push_back(found->taken_at);
        }
        trimChanges();
    }
    return found;
}

void VectorMapShares::handedBack(SharedVectorMap& map) {
    auto it = std::find(taken_.begin(), taken_.end(), map.taken_at);
    if (it != taken_.end()) taken_.erase(it);
    map.taken_at = -1;
}

void VectorMapShares::keep(std::shared_ptr<SharedVectorMap> map) {
    std::vector<std::shared_ptr<SharedVectorMap>> dropped;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (map->taken) ++outcomes_.refreshed;
        map->taken = false;
        handedBack(*map);
        auto replaced = [&](const std::shared_ptr<SharedVectorMap>& m) {
            return m->shape == map->shape || !(m->stamp == map->stamp);
        };
        for (auto& m : maps_)
            if (replaced(m)) dropped.push_back(m);
        maps_.erase(std::remove_if(maps_.begin(), maps_.end(), replaced), maps_.end());
        if (maps_.size() >= kKeptShapes) {
            dropped.push_back(maps_.front());
            maps_.erase(maps_.begin());
        }
        maps_.push_back(std::move(map));
        trimChanges();
    }
}

void VectorMapShares::drop(std::shared_ptr<SharedVectorMap> map) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (map->taken) ++outcomes_.given_up;
        handedBack(*map);
        trimChanges();
    }
    map.reset();  // its references go outside the mutex
}

void VectorMapShares::noteChange(const cmMachine* m, int index) {
    std::lock_guard<std::mutex> hold(mutex_);
    changes_.emplace_back(m, index);
    // With no map kept or taken nothing reads the notes. Maps kept past
    // their cycle with no step of their shape to take them would have the
    // notes grow without end: past a bound they are let go, and the maps go
    // at the next take.
    if (maps_.empty() && taken_.empty() && refreshed_.empty()) {
        trimChanges();
    } else if (taken_.empty() && changes_.size() > kMaxChanges) {
        changes_base_ += static_cast<long>(changes_.size());
        changes_.clear();
    }
}

long VectorMapShares::changesNoted() {
    std::lock_guard<std::mutex> hold(mutex_);
    return changes_base_ + static_cast<long>(changes_.size());
}

void VectorMapShares::startRecording(SharedVectorMap& map) {
    std::lock_guard<std::mutex> hold(mutex_);
    map.changes_seen = map.taken_at = changes_base_ + static_cast<long>(changes_.size());
    taken_.push_back(map.taken_at);
}

std::vector<std::pair<const cmMachine*, int>> VectorMapShares::changesBetween(long from, long to) {
    std::lock_guard<std::mutex> hold(mutex_);
    const long first = std::max(from, changes_base_) - changes_base_;
    const long last = std::min(to - changes_base_, static_cast<long>(changes_.size()));
    if (first >= last) return {};
    return {changes_.begin() + first, changes_.begin() + last};
}

std::optional<std::vector<std::pair<const cmMachine*, int>>> VectorMapShares::keptChangesBetween(long from, long to) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (from < changes_base_) return std::nullopt;
    const long first = from - changes_base_;
    const long last = std::min(to - changes_base_, static_cast<long>(changes_.size()));
    if (first >= last) return std::vector<std::pair<const cmMachine*, int>>{};
    return std::vector<std::pair<const cmMachine*, int>>(changes_.begin() + first, changes_.begin() + last);
}

void VectorMapShares::trimChanges() {
    long floor = changes_base_ + static_cast<long>(changes_.size());
    for (const auto& m : maps_) floor = std::min(floor, m->changes_seen);
    for (long at : taken_) floor = std::min(floor, at);
    for (const auto& m : refreshed_) floor = std::min(floor, m->changes_seen);
    const long unread = floor - changes_base_;
    // A few notes are kept past what is read, so that the vector is not
    // shifted on every call.
    const bool nothing_reads = maps_.empty() && taken_.empty() && refreshed_.empty();
    if (unread <= 0 || (!nothing_reads && unread < kTrimmedChanges)) return;
    changes_.erase(changes_.begin(), changes_.begin() + unread);
    changes_base_ = floor;
}

uint64_t VectorMapShares::contentOf(const std::string& inputs) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Forgetting the inputs known only costs a later build its sharing.
    if (contents_.size() >= kKnownContents) contents_.clear();
    auto [it, added] = contents_.try_emplace(inputs, 0);
    if (added) it->second = ++last_content_;
    return it->second;
}

uint64_t VectorMapShares::newContent() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ++last_content_;
}

std::shared_ptr<const SharedVectorMap> VectorMapShares::findRefreshed(const std::string& key,
                                                                      const VectorMapStamp& stamp) {
    std::vector<std::shared_ptr<const SharedVectorMap>> dropped;
    std::shared_ptr<const SharedVectorMap> found;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto stale = [&](const std::shared_ptr<const SharedVectorMap>& m) { return !(m->stamp == stamp); };
        for (auto& m : refreshed_)
            if (stale(m)) dropped.push_back(m);
        refreshed_.erase(std::remove_if(refreshed_.begin(), refreshed_.end(), stale), refreshed_.end());
        auto same = std::find_if(refreshed_.begin(), refreshed_.end(), [&](const auto& m) { return m->shape == key; });
        if (same != refreshed_.end()) found = *same;
    }
    return found;
}

void VectorMapShares::fileRefreshed(std::shared_ptr<const SharedVectorMap> map) {
    std::vector<std::shared_ptr<const SharedVectorMap>> dropped;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto replaced = [&](const std::shared_ptr<const SharedVectorMap>& m) {
            return m->shape == map->shape || !(m->stamp == map->stamp);
        };
        for (auto& m : refreshed_)
            if (replaced(m)) dropped.push_back(m);
        refreshed_.erase(std::remove_if(refreshed_.begin(), refreshed_.end(), replaced), refreshed_.end());
        if (refreshed_.size() >= kKeptRefreshed) {
            dropped.push_back(refreshed_.front());
            refreshed_.erase(refreshed_.begin());
        }
        refreshed_.push_back(std::move(map));
        trimChanges();
    }
}

VectorMapShares::Outcomes VectorMapShares::outcomes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return outcomes_;
}

void VectorMapShares::noteOwnMapTaken() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++own_taken_;
}

long VectorMapShares::ownMapsTaken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return own_taken_;
}

std::shared_ptr<VectorMapShares> make_vector_map_shares() { return std::make_shared<VectorMapShares>(); }

}  // namespace scheduling
