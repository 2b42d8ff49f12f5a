// The allocations of a cycle by the space they occupy: built from the
// daemon's allocation list when a stretch of time-line moves begins, kept
// up by the time line's renumbering and by the allocations that join and
// leave the list meanwhile, dropped when the stretch ends. Entries stay
// ordered by space: a renumbering shifts one run of spaces by one, which
// can make two runs meet but never cross. What a stretch ends with is kept
// for the next: the spaces of the list are compared at the next opening,
// and only a list changed since is ordered afresh.
#include "AllocationSpaceIndex.h"

#include <algorithm>
#include <cstdlib>

#include "ResourceAllocation.h"
#include "SchedulingServices.h"
#include "util/Printer.h"

namespace {

bool by_space_then_address(int space_a, const ResourceAllocation* a, int space_b, const ResourceAllocation* b) {
    if (space_a != space_b) return space_a < space_b;
    return a < b;
}

}  // namespace

AllocationSpaceIndex::Scope::Scope(AllocationSpaceIndex& index) : index_(index) {
    SchedulingServices* services = SchedulingServices::current();
    if (!services || index_.isOpen()) return;
    index_.open(services->resourceAllocations());
    opened_ = index_.isOpen();
}

AllocationSpaceIndex::Scope::~Scope() {
    if (opened_) index_.close();
}

void AllocationSpaceIndex::open(const List& list) {
    list_ = &list;
    list_size_ = list.size();
    mirrors_ = true;
    if (kept_ && keptDescribes(list)) {
        checkTakenUp(list);
        changes_at_open_ = AllocationSpaceNumber::changes();
        return;
    }
    kept_ = false;
    in_list_order_.clear();
    kept_slots_.clear();
    for (int i = 0; i < list.size(); ++i) {
        kept_slots_.push_back(list[i]);
        if (ResourceAllocation* a = list[i]) {
            a->virtual_space.mark();
            in_list_order_.push_back({a->virtual_space, static_cast<int>(in_list_order_.size()), a});
        }
    }
    orderBySpace(in_list_order_);
    if (!noneTwice()) drop();
    changes_at_open_ = AllocationSpaceNumber::changes();
}

bool AllocationSpaceIndex::keptDescribes(const List& list) {
    // Every kept allocation is marked, so an unchanged count says none of
    // them moved or ended since the close; nor in the last stretch, but by
    // the index's own renumbering. Then the list needs to hold them only.
    const bool last_stretch_untouched = changes_at_close_ == changes_at_open_;
    if (last_stretch_untouched && AllocationSpaceNumber::changes() == changes_at_close_) return holdsKept(list);
    for (const Entry& e : by_space_) in_list_order_[static_cast<size_t>(e.at)].space = e.space;
    if (!holdsKeptAtTheirSpaces(list)) return false;
    // The same allocations, perhaps with empty entries elsewhere.
    kept_slots_.clear();
    if (const int n = list.size(); n > 0) kept_slots_.assign(&list[0], &list[0] + n);
    return true;
}

bool AllocationSpaceIndex::holdsKept(const List& list) const {
    // The list's slots are one array: compared as a whole with the slots
    // the kept allocations were read from. An empty entry moved meanwhile
    // fails it, and the spaces are then compared as well. Both of one
    // element type, the comparison is one of memory.
    const int n = list.size();
    if (static_cast<size_t>(n) != kept_slots_.size()) return false;
    return n == 0 || std::equal(kept_slots_.begin(), kept_slots_.end(), &list[0]);
}

bool AllocationSpaceIndex::holdsKeptAtTheirSpaces(const List& list) const {
    // The list's length is read once: size() is virtual, and this loop
    // runs over every allocation.
    const int n = list.size();
    auto kept = in_list_order_.cbegin();
    const auto end = in_list_order_.cend();
    for (int i = 0; i < n; ++i) {
        const ResourceAllocation* a = list[i];
        if (!a) continue;
        if (kept == end || kept->allocation != a || kept->space != a->virtual_space) return false;
        ++kept;
    }
    return kept == end;
}

void AllocationSpaceIndex::checkTakenUp([[maybe_unused]] const List& list) const {
#ifndef NDEBUG
    if (!matches(list)) cvexcept("AllocationSpaceIndex: the kept order no longer describes the allocation list");
#endif
}

void AllocationSpaceIndex::orderBySpace(const Entries& entries) {
    by_space_.clear();
    if (entries.empty()) return;
    const auto [low, high] = std::minmax_element(entries.begin(), entries.end(),
                                                 [](const Entry& x, const Entry& y) { return x.space < y.space; });
    const long range = static_cast<long>(high->space) - low->space + 1;
    if (range > 2 * static_cast<long>(entries.size()) + 64) {
        // Spaces far apart (a stale or foreign number): sort by comparison.
        by_space_ = entries;
        std::sort(by_space_.begin(), by_space_.end(), [](const Entry& x, const Entry& y) { return x.space < y.space; });
        return;
    }
    // Spaces are the line's numbers, about one per allocation: count them.
    const int base = low->space;
    std::vector<int>& first_of = space_counts_;
    first_of.assign(static_cast<size_t>(range) + 1, 0);
    for (const Entry& e : entries) ++first_of[static_cast<size_t>(e.space - base) + 1];
    for (size_t k = 1; k < first_of.size(); ++k) first_of[k] += first_of[k - 1];
    by_space_.resize(entries.size());
    for (const Entry& e : entries) by_space_[static_cast<size_t>(first_of[static_cast<size_t>(e.space - base)]++)] = e;
}

void AllocationSpaceIndex::close() {
    if (!isOpen()) return;
    kept_ = mirrors_;
    if (!kept_) by_space_.clear();
    changes_at_close_ = AllocationSpaceNumber::changes();
    list_ = nullptr;
    list_size_ = 0;
}

void AllocationSpaceIndex::drop() {
    list_ = nullptr;
    list_size_ = 0;
    mirrors_ = false;
    kept_ = false;
    by_space_.clear();
}

bool AllocationSpaceIndex::describes(const List& list) {
    if (!isOpen()) return false;
    if (&list == list_ && list.size() == list_size_) return true;
    drop();
    return false;
}

bool AllocationSpaceIndex::noneTwice() {
    // The same allocation twice has the same space: look within each run.
    for (auto run = by_space_.begin(); run != by_space_.end();) {
        auto end = run + 1;
        while (end != by_space_.end() && end->space == run->space) ++end;
        if (end - run > 1) {
            std::sort(run, end, [](const Entry& x, const Entry& y) { return x.allocation < y.allocation; });
            for (auto it = run + 1; it != end; ++it)
                if (it->allocation == (it - 1)->allocation) return false;
        }
        run = end;
    }
    return true;
}

AllocationSpaceIndex::Entries::iterator AllocationSpaceIndex::firstAt(int space) {
    return std::lower_bound(by_space_.begin(), by_space_.end(), space,
                            [](const Entry& e, int s) { return e.space < s; });
}

AllocationSpaceIndex::Entries::const_iterator AllocationSpaceIndex::firstAt(int space) const {
    return std::lower_bound(by_space_.begin(), by_space_.end(), space,
                            [](const Entry& e, int s) { return e.space < s; });
}

AllocationSpaceIndex::Entries::iterator AllocationSpaceIndex::find(int space, const ResourceAllocation* a) {
    for (auto it = firstAt(space); it != by_space_.end() && it->space == space; ++it)
        if (it->allocation == a) return it;
    return by_space_.end();
}

void AllocationSpaceIndex::renumber(int first, int last, int by) {
    for (auto it = firstAt(first); it != by_space_.end() && it->space <= last; ++it) {
        it->space += by;
        it->allocation->virtual_space.shiftUncounted(by);
    }
    // A shift by more than one can carry a run past its neighbours.
    if (std::abs(by) > 1)
        std::stable_sort(by_space_.begin(), by_space_.end(),
                         [](const Entry& x, const Entry& y) { return x.space < y.space; });
}

bool AllocationSpaceIndex::occupied(int space) const {
    const auto it = firstAt(space);
    return it != by_space_.end() && it->space == space;
}

void AllocationSpaceIndex::added(const List& list, ResourceAllocation* a) {
    if (!isOpen()) return;
    if (&list != list_ || list.size() != list_size_ + 1 || find(a->virtual_space, a) != by_space_.end()) {
        drop();
        return;
    }
    a->virtual_space.mark();
    const int at = static_cast<int>(in_list_order_.size());
    in_list_order_.push_back({a->virtual_space, at, a});
    kept_slots_.push_back(a);
    by_space_.insert(firstAt(a->virtual_space + 1), {a->virtual_space, at, a});
    ++list_size_;
}

void AllocationSpaceIndex::removed(const List& list, ResourceAllocation* a) {
    if (!isOpen()) return;
    const auto it = find(a->virtual_space, a);
    if (&list != list_ || list.size() != list_size_ - 1 || it == by_space_.end()) {
        drop();
        return;
    }
    // Its entry in list order stays behind: nothing is kept at the close.
    mirrors_ = false;
    by_space_.erase(it);
    --list_size_;
}

bool AllocationSpaceIndex::matches(const List& list) const {
    if (&list != list_ || list.size() != list_size_) return false;
    if (!std::is_sorted(by_space_.begin(), by_space_.end(),
                        [](const Entry& x, const Entry& y) { return x.space < y.space; }))
        return false;
    Entries expected;
    for (int i = 0; i < list.size(); ++i)
        if (ResourceAllocation* a = list[i]) expected.push_back({a->virtual_space, i, a});
    Entries held = by_space_;
    const auto order = [](const Entry& x, const Entry& y) {
        return by_space_then_address(x.space, x.allocation, y.space, y.allocation);
    };
    std::sort(expected.begin(), expected.end(), order);
    std::sort(held.begin(), held.end(), order);
    return std::equal(expected.begin(), expected.end(), held.begin(), held.end(),
                      [](const Entry& x, const Entry& y) { return x.space == y.space && x.allocation == y.allocation; });
}
