#include "MachineTaskMap.h"

#include <algorithm>
#include <cstddef>

namespace machine_task_map {

struct Entry {
    int key;
    int value;
};

bool keyBelow(const Entry& e, int key) { return e.key < key; }

// The search where the entry is not where a dense run would put it; out of
// line, so that the probes before it are made in the reader.
[[gnu::noinline]] const Entry* search(const Entry* begin, size_t bound, int key) {
    if (begin[bound - 1].key == key) return &begin[bound - 1];
    const Entry* end = begin + bound;
    const Entry* it = std::lower_bound(begin, end, key, keyBelow);
    return it != end && it->key == key ? it : nullptr;
}

// The entry of `key` in the sorted entries [begin, begin + n). The keys
// (machine numbers, group indexes) are distinct and never negative, so the
// entry is among the first key + 1, and is the key-th after the first key
// when every key between has one: a step's map over numbered machines in
// no group, or over groups numbered on from the process's first (group
// numbers start at 1, and a test process's start later), is read without
// a search.
inline const Entry* find(const Entry* begin, size_t n, int key) {
    if (key < 0) return nullptr;
    const size_t bound = std::min(n, static_cast<size_t>(key) + 1);
    if (bound == 0) return nullptr;
    if (key >= begin[0].key) {
        const size_t dense = static_cast<size_t>(key - begin[0].key);
        if (dense < bound && begin[dense].key == key) return &begin[dense];
    }
    return search(begin, bound, key);
}

// The entry of `key` in the sorted entries [begin, begin + n), looked for
// from `at`, where the key of the last read would go: a key above it is
// looked for in strides that double from there, one at or below it by a
// search of the entries before. `at` is left where `key` would go, for the
// next read. Any `at` gives the right entry: one beyond the entries (they
// may have been written since) is taken as their end.
[[gnu::noinline]] const Entry* search_from(const Entry* begin, size_t n, int key, size_t& at) {
    if (at > n) at = n;
    if (at > 0 && begin[at - 1].key >= key) {
        at = static_cast<size_t>(std::lower_bound(begin, begin + at, key, keyBelow) - begin);
    } else if (at < n && begin[at].key < key) {
        size_t below = at;
        size_t stride = 1;
        while (below + stride < n && begin[below + stride].key < key) {
            below += stride;
            stride *= 2;
        }
        const size_t end = std::min(n, below + stride);
        at = static_cast<size_t>(std::lower_bound(begin + below + 1, begin + end, key, keyBelow) - begin);
    }
    return at < n && begin[at].key == key ? &begin[at] : nullptr;
}

// search_from's answer where it is found without the search: where a
// dense run of keys puts it (as find looks first), where the last read's
// key went (the same group as the last machine's, or a machine in the gap
// between the same two exceptions) or just after it (the next exception).
[[gnu::always_inline]] inline const Entry* find_from(const Entry* begin, size_t n, int key, size_t& at) {
    if (n == 0) return nullptr;
    if (key >= begin[0].key) {
        const size_t dense = static_cast<size_t>(key - begin[0].key);
        if (dense < n && begin[dense].key == key) {
            at = dense;
            return &begin[dense];
        }
    }
    const size_t i = std::min(at, n - 1);
    if (begin[i].key >= key) {
        if (i == 0 || begin[i - 1].key < key) {
            at = i;
            return begin[i].key == key ? &begin[i] : nullptr;
        }
    } else if (i + 1 == n || begin[i + 1].key >= key) {
        at = i + 1;
        return at < n && begin[at].key == key ? &begin[at] : nullptr;
    }
    return search_from(begin, n, key, at);
}

}  // namespace machine_task_map

using machine_task_map::Entry;
using machine_task_map::find;
using machine_task_map::find_from;
using machine_task_map::keyBelow;

// The answers in one buffer, so that a step's map is one block besides the
// shared count: the group entries, then the exception entries (each run
// sorted by key), then the words of the members' written marks, two to an
// entry (bit machine % 32 of word machine / 32; word w is the key of entry
// w / 2 when w is even, its value when odd), reaching to the highest member
// marked.
struct MachineTaskMap::Answers {
    std::vector<Entry> cells;
    size_t group_count = 0;
    size_t exception_count = 0;

    const Entry* groups() const { return cells.data(); }
    const Entry* exceptions() const { return cells.data() + group_count; }
    size_t marksBegin() const { return group_count + exception_count; }

    // Puts `value` under `key` in the run of `count` entries from `first`.
    void put(size_t first, size_t& count, int key, int value) {
        const auto begin = cells.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = begin + static_cast<std::ptrdiff_t>(count);
        auto it = std::lower_bound(begin, end, key, keyBelow);
        if (it != end && it->key == key) {
            it->value = value;
        } else {
            cells.insert(it, Entry{key, value});
            ++count;
        }
    }
    void erase(size_t first, size_t& count, int key) {
        const auto begin = cells.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = begin + static_cast<std::ptrdiff_t>(count);
        auto it = std::lower_bound(begin, end, key, keyBelow);
        if (it != end && it->key == key) {
            cells.erase(it);
            --count;
        }
    }
    void putGroup(int group, int value) { put(0, group_count, group, value); }
    void putException(int machine, int value) { put(group_count, exception_count, machine, value); }
    void eraseException(int machine) { erase(group_count, exception_count, machine); }

    bool isWritten(int machine) const {
        if (machine < 0) return false;
        const size_t word = static_cast<size_t>(machine) >> 5;
        const size_t cell = marksBegin() + (word >> 1);
        if (cell >= cells.size()) return false;
        const int bits = (word & 1) ? cells[cell].value : cells[cell].key;
        return (static_cast<uint32_t>(bits) >> (machine & 31) & 1u) != 0;
    }
    void markWritten(int machine) {
        const size_t word = static_cast<size_t>(machine) >> 5;
        const size_t cell = marksBegin() + (word >> 1);
        if (cell >= cells.size()) cells.resize(cell + 1, Entry{0, 0});
        int& bits = (word & 1) ? cells[cell].value : cells[cell].key;
        bits = static_cast<int>(static_cast<uint32_t>(bits) | 1u << (machine & 31));
    }
};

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
    // A build's answers are moved into the step whole and kept until the
    // next build: the room their growth left goes.
    if (answers_ && !shared_.load(std::memory_order_relaxed)) answers_->cells.shrink_to_fit();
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

int MachineTaskMap::get(int machine, int group) const {
    const Answers* a = answers_.get();
    if (!a) return 0;
    if (const Entry* e = find(a->exceptions(), a->exception_count, machine)) return e->value;
    if (group <= 0 || !a->isWritten(machine)) return 0;
    const Entry* g = find(a->groups(), a->group_count, group);
    return g ? g->value : 0;
}

int MachineTaskMap::Cursor::get(int machine, int group) {
    const Answers* a = map_.answers_.get();
    if (!a || machine < 0) return 0;
    if (const Entry* e = find_from(a->exceptions(), a->exception_count, machine, exception_at_)) return e->value;
    if (group <= 0 || !a->isWritten(machine)) return 0;
    const Entry* g = find_from(a->groups(), a->group_count, group, group_at_);
    return g ? g->value : 0;
}

void MachineTaskMap::set(int machine, int group, int value) {
    if (machine < 0) return;
    Answers& a = own();
    if (group <= 0) {
        a.putException(machine, value);
        return;
    }
    const Entry* g = find(a.groups(), a.group_count, group);
    if (!g) {
        a.putGroup(group, value);
        g = find(a.groups(), a.group_count, group);
    }
    if (g->value == value) {
        a.eraseException(machine);
        a.markWritten(machine);
    } else {
        a.putException(machine, value);
    }
}

void MachineTaskMap::clear() {
    // Dropped, not cleared: the storage goes too, and a map sharing the
    // answers keeps them.
    answers_.reset();
    shared_.store(false, std::memory_order_relaxed);
}

size_t MachineTaskMap::bytes() const { return answers_ ? answers_->cells.capacity() * sizeof(Entry) : 0; }

size_t MachineTaskMap::exceptions() const { return answers_ ? answers_->exception_count : 0; }

size_t MachineTaskMap::groups() const { return answers_ ? answers_->group_count : 0; }
