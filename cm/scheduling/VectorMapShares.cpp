// The vector maps a cycle's builds leave for later steps of the same shape:
// a cold cycle builds one map per waiting step over every machine, and the
// steps of a queue mostly share their class and node shape, so one
// evaluation of the machines serves them all while no machine changed.
// What a step's shape holds and when a build may take a kept map is the
// builder's to say (StepVectorMap.cpp); this store only files and stamps.
#include "VectorMapShares.h"

#include <algorithm>

#include "machines/cmMachine.h"

namespace scheduling {

namespace {
constexpr const char* kShareLabel = "shared vector map";
}

SharedVectorMap::~SharedVectorMap() {
    for (auto& [m, tasks] : tasks_met) m->rel_ref(kShareLabel);
}

void SharedVectorMap::addTasksMet(cmMachine* m, int tasks) {
    m->get_ref(kShareLabel);
    tasks_met.emplace_back(m, tasks);
}

std::shared_ptr<const SharedVectorMap> VectorMapShares::find(const std::string& shape, const VectorMapStamp& stamp) {
    std::vector<std::shared_ptr<const SharedVectorMap>> dropped;
    std::shared_ptr<const SharedVectorMap> found;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto stale = [&](const std::shared_ptr<const SharedVectorMap>& m) { return !(m->stamp == stamp); };
        for (auto& m : maps_)
            if (stale(m)) dropped.push_back(m);
        maps_.erase(std::remove_if(maps_.begin(), maps_.end(), stale), maps_.end());
        for (auto& m : maps_)
            if (m->shape == shape) found = m;
    }
    return found;
}

void VectorMapShares::keep(std::shared_ptr<const SharedVectorMap> map) {
    std::vector<std::shared_ptr<const SharedVectorMap>> dropped;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto replaced = [&](const std::shared_ptr<const SharedVectorMap>& m) {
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
    }
}

std::shared_ptr<VectorMapShares> make_vector_map_shares() { return std::make_shared<VectorMapShares>(); }

}  // namespace scheduling
