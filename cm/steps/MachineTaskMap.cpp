#include "MachineTaskMap.h"

#include <algorithm>
#include <cstddef>

namespace {

bool keyBelow(const std::pair<int, int>& e, int key) { return e.first < key; }

}  // namespace

// The keys (machine numbers, group indexes) are distinct and never negative,
// so the entry of `key` is among the first key + 1, and is the key-th itself
// when every smaller key has one: a step's map over numbered machines that
// are in no group is read without a search.
const MachineTaskMap::Entry* MachineTaskMap::find(const std::vector<Entry>& v, int key) {
    if (key < 0) return nullptr;
    const size_t bound = std::min(v.size(), static_cast<size_t>(key) + 1);
    if (bound == 0) return nullptr;
    if (v[bound - 1].first == key) return &v[bound - 1];
    const auto end = v.begin() + static_cast<std::ptrdiff_t>(bound);
    auto it = std::lower_bound(v.begin(), end, key, keyBelow);
    return it != end && it->first == key ? &*it : nullptr;
}

void MachineTaskMap::put(std::vector<Entry>& v, int key, int value) {
    auto it = std::lower_bound(v.begin(), v.end(), key, keyBelow);
    if (it != v.end() && it->first == key)
        it->second = value;
    else
        v.insert(it, {key, value});
}

void MachineTaskMap::erase(std::vector<Entry>& v, int key) {
    auto it = std::lower_bound(v.begin(), v.end(), key, keyBelow);
    if (it != v.end() && it->first == key) v.erase(it);
}

int MachineTaskMap::get(int machine, int group) const {
    if (const Entry* e = find(exceptions_, machine)) return e->second;
    if (group <= 0 || !written_.test(machine)) return 0;
    const Entry* g = find(groups_, group);
    return g ? g->second : 0;
}

void MachineTaskMap::set(int machine, int group, int value) {
    if (machine < 0) return;
    if (group <= 0) {
        put(exceptions_, machine, value);
        return;
    }
    const Entry* g = find(groups_, group);
    if (!g) {
        put(groups_, group, value);
        g = find(groups_, group);
    }
    if (g->second == value) {
        erase(exceptions_, machine);
        written_.set(machine);
    } else {
        put(exceptions_, machine, value);
    }
}

void MachineTaskMap::clear() {
    groups_.clear();
    exceptions_.clear();
    written_ = BitArray();
}

size_t MachineTaskMap::bytes() const {
    return (groups_.capacity() + exceptions_.capacity()) * sizeof(Entry) +
           static_cast<size_t>((written_.size() + 31) / 32) * sizeof(unsigned);
}
