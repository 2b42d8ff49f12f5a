#include "MachineTaskMap.h"

#include <algorithm>
#include <cstddef>

namespace {

bool keyBelow(const std::pair<int, int>& e, int key) { return e.first < key; }

}  // namespace

MachineTaskMap::MachineTaskMap(const MachineTaskMap& o) { shareWith(o); }

MachineTaskMap::MachineTaskMap(MachineTaskMap&& o) noexcept
    : answers_(std::move(o.answers_)), shared_(o.shared_.load(std::memory_order_relaxed)) {
    o.shared_.store(false, std::memory_order_relaxed);
}

MachineTaskMap& MachineTaskMap::operator=(const MachineTaskMap& o) {
    if (this != &o) shareWith(o);
    return *this;
}

MachineTaskMap& MachineTaskMap::operator=(MachineTaskMap&& o) noexcept {
    if (this == &o) return *this;
    answers_ = std::move(o.answers_);
    shared_.store(o.shared_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    o.shared_.store(false, std::memory_order_relaxed);
    return *this;
}

void MachineTaskMap::shareWith(const MachineTaskMap& o) {
    answers_ = o.answers_;
    const bool shared = answers_ != nullptr;
    if (shared && !o.shared_.load(std::memory_order_relaxed)) o.shared_.store(true, std::memory_order_relaxed);
    shared_.store(shared, std::memory_order_relaxed);
}

MachineTaskMap::Answers& MachineTaskMap::own() {
    if (!answers_) {
        answers_ = std::make_shared<Answers>();
    } else if (shared_.load(std::memory_order_relaxed)) {
        answers_ = std::make_shared<Answers>(*answers_);
    }
    shared_.store(false, std::memory_order_relaxed);
    return *answers_;
}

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

bool MachineTaskMap::Answers::isWritten(int machine) const {
    if (machine < 0) return false;
    const size_t word = static_cast<size_t>(machine) >> 5;
    return word < written.size() && (written[word] >> (machine & 31) & 1u) != 0;
}

void MachineTaskMap::Answers::markWritten(int machine) {
    const size_t word = static_cast<size_t>(machine) >> 5;
    if (word >= written.size()) written.resize(word + 1, 0u);
    written[word] |= 1u << (machine & 31);
}

int MachineTaskMap::get(int machine, int group) const {
    const Answers* a = answers_.get();
    if (!a) return 0;
    if (const Entry* e = find(a->exceptions, machine)) return e->second;
    if (group <= 0 || !a->isWritten(machine)) return 0;
    const Entry* g = find(a->groups, group);
    return g ? g->second : 0;
}

void MachineTaskMap::set(int machine, int group, int value) {
    if (machine < 0) return;
    Answers& a = own();
    if (group <= 0) {
        put(a.exceptions, machine, value);
        return;
    }
    const Entry* g = find(a.groups, group);
    if (!g) {
        put(a.groups, group, value);
        g = find(a.groups, group);
    }
    if (g->second == value) {
        erase(a.exceptions, machine);
        a.markWritten(machine);
    } else {
        put(a.exceptions, machine, value);
    }
}

void MachineTaskMap::clear() {
    // Dropped, not cleared: the storage goes too, and a map sharing the
    // answers keeps them.
    answers_.reset();
    shared_.store(false, std::memory_order_relaxed);
}

size_t MachineTaskMap::bytes() const {
    if (!answers_) return 0;
    return (answers_->groups.capacity() + answers_->exceptions.capacity()) * sizeof(Entry) +
           answers_->written.size() * sizeof(uint32_t);
}
