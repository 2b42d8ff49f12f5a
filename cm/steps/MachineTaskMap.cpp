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

bool MachineTaskMap::isWritten(int machine) const {
    if (machine < 0) return false;
    const size_t word = static_cast<size_t>(machine) >> 5;
    return word < written_.size() && (written_[word] >> (machine & 31) & 1u) != 0;
}

void MachineTaskMap::markWritten(int machine) {
    const size_t word = static_cast<size_t>(machine) >> 5;
    if (word >= written_.size()) written_.resize(word + 1, 0u);
    written_[word] |= 1u << (machine & 31);
}

int MachineTaskMap::get(int machine, int group) const {
    if (const Entry* e = find(exceptions_, machine)) return e->second;
    if (group <= 0 || !isWritten(machine)) return 0;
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
        markWritten(machine);
    } else {
        put(exceptions_, machine, value);
    }
}

void MachineTaskMap::clear() {
    groups_.clear();
    exceptions_.clear();
    // Assigned, not cleared, so that the words' storage goes too.
    written_ = std::vector<uint32_t>();
}

size_t MachineTaskMap::bytes() const {
    return (groups_.capacity() + exceptions_.capacity()) * sizeof(Entry) +
           written_.size() * sizeof(uint32_t);
}
