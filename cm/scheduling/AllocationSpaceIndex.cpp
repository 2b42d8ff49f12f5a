// The allocations of a cycle by the space they occupy: built from the
// daemon's allocation list when a stretch of time-line moves begins, kept
// up by the time line's renumbering and by the allocations that join and
// leave the list meanwhile. The allocations read their space from the
// index's slots, which lie in runs with a shift each: a renumbering shifts
// one range of slots by one, writing whole runs' shifts and the slots of
// the two runs at its ends. What a stretch ends with is kept for the next:
// the spaces of the list are compared at the next opening, and only a list
// changed since is ordered afresh. A slot the index gives up keeps its
// number for the allocations still reading it.
#include "AllocationSpaceIndex.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ResourceAllocation.h"
#include "SchedulingServices.h"
#include "util/Printer.h"

namespace {

// Runs no shorter than this, however few the slots.
constexpr size_t kShortestRun = 16;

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

AllocationSpaceIndex::~AllocationSpaceIndex() { freezeSlots(); }

void AllocationSpaceIndex::open(const List& list) {
    list_ = &list;
    list_size_ = list.size();
    mirrors_ = true;
    if (kept_ && keptDescribes(list)) {
        checkTakenUp(list);
        changes_at_open_ = AllocationSpaceNumber::changes();
        return;
    }
    orderAfresh(list);
    changes_at_open_ = AllocationSpaceNumber::changes();
}

void AllocationSpaceIndex::orderAfresh(const List& list) {
    freezeSlots();
    kept_ = false;
    kept_slots_.clear();
    placed_.clear();
    for (int i = 0; i < list.size(); ++i) {
        kept_slots_.push_back(list[i]);
        if (ResourceAllocation* a = list[i]) {
            a->virtual_space.mark();
            placed_.push_back({a->virtual_space, a});
        }
    }
    orderBySpace(placed_);
    std::vector<Slot*> ordered;
    bool twice = false;
    for (const Placed& p : placed_) {
        if (ordered.empty() || ordered.back()->local != p.space) {
            ordered.push_back(new Slot);
            ordered.back()->local = p.space;
            ordered.back()->owner = this;
        }
        // The same allocation twice in the list reads from this ordering's
        // slot already.
        if (holds(p.allocation)) {
            twice = true;
            continue;
        }
        ++ordered.back()->members;
        p.allocation->virtual_space.readFrom(ordered.back());
    }
    layOut(ordered);
    for (int i = 0; i < list.size(); ++i)
        if (ResourceAllocation* a = list[i]) in_list_order_.push_back({a->virtual_space.slot(), a});
    if (twice) drop();
}

void AllocationSpaceIndex::orderBySpace(std::vector<Placed>& placed) {
    if (placed.empty()) return;
    const auto by_space = [](const Placed& x, const Placed& y) { return x.space < y.space; };
    const auto [low, high] = std::minmax_element(placed.begin(), placed.end(), by_space);
    const long range = static_cast<long>(high->space) - low->space + 1;
    if (range > 2 * static_cast<long>(placed.size()) + 64) {
        // Spaces far apart (a stale or foreign number): sort by comparison.
        std::stable_sort(placed.begin(), placed.end(), by_space);
        return;
    }
    // Spaces are the line's numbers, about one per allocation: count them.
    const int base = low->space;
    std::vector<int>& first_of = space_counts_;
    first_of.assign(static_cast<size_t>(range) + 1, 0);
    for (const Placed& p : placed) ++first_of[static_cast<size_t>(p.space - base) + 1];
    for (size_t k = 1; k < first_of.size(); ++k) first_of[k] += first_of[k - 1];
    ordered_.resize(placed.size());
    for (const Placed& p : placed) ordered_[static_cast<size_t>(first_of[static_cast<size_t>(p.space - base)]++)] = p;
    placed.swap(ordered_);
}

void AllocationSpaceIndex::layOut(const std::vector<Slot*>& ordered) {
    runs_.clear();
    const auto root = static_cast<size_t>(std::sqrt(static_cast<double>(ordered.size())));
    run_length_ = std::max(kShortestRun, root);
    for (size_t from = 0; from < ordered.size(); from += run_length_) {
        auto run = std::make_unique<Run>();
        const size_t to = std::min(ordered.size(), from + run_length_);
        run->slots.assign(ordered.begin() + static_cast<long>(from), ordered.begin() + static_cast<long>(to));
        for (Slot* s : run->slots) {
            s->local = s->number();
            s->shift = &run->shift;
        }
        runs_.push_back(std::move(run));
    }
}

bool AllocationSpaceIndex::keptDescribes(const List& list) {
    // Every kept allocation is marked, so an unchanged count says none of
    // them moved or ended since the close; nor in the last stretch, but by
    // the index's own renumbering. Then the list needs to hold them only.
    const bool last_stretch_untouched = changes_at_close_ == changes_at_open_;
    if (last_stretch_untouched && AllocationSpaceNumber::changes() == changes_at_close_) return holdsKept(list);
    if (!holdsKeptAtTheirSpaces(list)) return false;
    readKeptFromTheirSlots();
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
        if (kept == end || kept->allocation != a || kept->slot->number() != a->virtual_space) return false;
        ++kept;
    }
    return kept == end;
}

void AllocationSpaceIndex::readKeptFromTheirSlots() {
    for (const Entry& e : in_list_order_)
        if (e.allocation->virtual_space.slot() != e.slot) e.allocation->virtual_space.readFrom(e.slot);
}

void AllocationSpaceIndex::checkTakenUp([[maybe_unused]] const List& list) const {
#ifndef NDEBUG
    if (!matches(list)) cvexcept("AllocationSpaceIndex: the kept order no longer describes the allocation list");
#endif
}

void AllocationSpaceIndex::close() {
    if (!isOpen()) return;
    kept_ = mirrors_;
    if (!kept_) freezeSlots();
    changes_at_close_ = AllocationSpaceNumber::changes();
    list_ = nullptr;
    list_size_ = 0;
}

void AllocationSpaceIndex::freezeSlots() {
    for (const auto& run : runs_) {
        for (Slot* s : run->slots) {
            s->local = s->number();
            s->shift = &Slot::kNoShift;
            s->owner = nullptr;
            if (s->readers == 0) delete s;
        }
    }
    runs_.clear();
    in_list_order_.clear();
}

void AllocationSpaceIndex::drop() {
    list_ = nullptr;
    list_size_ = 0;
    mirrors_ = false;
    kept_ = false;
    freezeSlots();
}

bool AllocationSpaceIndex::describes(const List& list) {
    if (!isOpen()) return false;
    if (&list == list_ && list.size() == list_size_) return true;
    drop();
    return false;
}

bool AllocationSpaceIndex::holds(const ResourceAllocation* a) const {
    const Slot* slot = a->virtual_space.slot();
    return slot && slot->owner == this;
}

AllocationSpaceIndex::Place AllocationSpaceIndex::firstAt(int space) const {
    // The first run whose last slot reaches `space`, then the slot in it.
    const auto run = std::partition_point(runs_.begin(), runs_.end(), [space](const std::unique_ptr<Run>& r) {
        return r->slots.back()->number() < space;
    });
    if (run == runs_.end()) return {runs_.size(), 0};
    const auto at = std::partition_point((*run)->slots.begin(), (*run)->slots.end(),
                                         [space](const Slot* s) { return s->number() < space; });
    return {static_cast<size_t>(run - runs_.begin()), static_cast<size_t>(at - (*run)->slots.begin())};
}

AllocationSpaceIndex::Place AllocationSpaceIndex::firstAfter(int space) const {
    const auto run = std::partition_point(runs_.begin(), runs_.end(), [space](const std::unique_ptr<Run>& r) {
        return r->slots.back()->number() <= space;
    });
    if (run == runs_.end()) return {runs_.size(), 0};
    const auto at = std::partition_point((*run)->slots.begin(), (*run)->slots.end(),
                                         [space](const Slot* s) { return s->number() <= space; });
    return {static_cast<size_t>(run - runs_.begin()), static_cast<size_t>(at - (*run)->slots.begin())};
}

AllocationSpaceIndex::Place AllocationSpaceIndex::next(Place p) const {
    if (++p.at < runs_[p.run]->slots.size()) return p;
    return {p.run + 1, 0};
}

void AllocationSpaceIndex::shiftSlots(size_t run, size_t from, size_t to, int by) {
    std::vector<Slot*>& slots = runs_[run]->slots;
    for (size_t k = from; k < to; ++k) slots[k]->local += by;
}

void AllocationSpaceIndex::renumber(int first, int last, int by) {
    if (runs_.empty() || first > last) return;
    const Place from = firstAt(first);
    const Place to = firstAfter(last);
    if (from.run == to.run) {
        if (from.run < runs_.size()) shiftSlots(from.run, from.at, to.at, by);
    } else {
        shiftSlots(from.run, from.at, runs_[from.run]->slots.size(), by);
        for (size_t r = from.run + 1; r < to.run; ++r) runs_[r]->shift += by;
        if (to.run < runs_.size()) shiftSlots(to.run, 0, to.at, by);
    }
    // A shift by more than one can carry a run of slots past its neighbours.
    if (std::abs(by) > 1) reorderSlots();
}

void AllocationSpaceIndex::reorderSlots() {
    std::vector<Slot*> ordered;
    for (const auto& run : runs_) ordered.insert(ordered.end(), run->slots.begin(), run->slots.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Slot* x, const Slot* y) { return x->number() < y->number(); });
    for (Slot* s : ordered) {
        s->local = s->number();
        s->shift = &Slot::kNoShift;
    }
    layOut(ordered);
}

bool AllocationSpaceIndex::occupied(int space) const {
    for (Place p = firstAt(space); p.run < runs_.size() && slotAt(p)->number() == space; p = next(p))
        if (slotAt(p)->members > 0) return true;
    return false;
}

AllocationSpaceIndex::Slot* AllocationSpaceIndex::slotFor(int space) {
    Place p = firstAt(space);
    if (p.run < runs_.size() && slotAt(p)->number() == space) return slotAt(p);
    if (runs_.empty()) {
        runs_.push_back(std::make_unique<Run>());
        run_length_ = kShortestRun;
    }
    // Past the last slot: at the end of the last run.
    if (p.run == runs_.size()) p = {runs_.size() - 1, runs_.back()->slots.size()};
    Run& run = *runs_[p.run];
    Slot* slot = new Slot;
    slot->local = space - run.shift;
    slot->shift = &run.shift;
    slot->owner = this;
    run.slots.insert(run.slots.begin() + static_cast<long>(p.at), slot);
    splitIfLong(p.run);
    return slot;
}

void AllocationSpaceIndex::splitIfLong(size_t run) {
    Run& whole = *runs_[run];
    if (whole.slots.size() < 2 * run_length_) return;
    auto second = std::make_unique<Run>();
    second->shift = whole.shift;
    const auto half = whole.slots.begin() + static_cast<long>(whole.slots.size() / 2);
    second->slots.assign(half, whole.slots.end());
    whole.slots.erase(half, whole.slots.end());
    for (Slot* s : second->slots) s->shift = &second->shift;
    runs_.insert(runs_.begin() + static_cast<long>(run) + 1, std::move(second));
}

void AllocationSpaceIndex::added(const List& list, ResourceAllocation* a) {
    if (!isOpen()) return;
    if (&list != list_ || list.size() != list_size_ + 1 || holds(a)) {
        drop();
        return;
    }
    a->virtual_space.mark();
    Slot* slot = slotFor(a->virtual_space);
    ++slot->members;
    a->virtual_space.readFrom(slot);
    in_list_order_.push_back({slot, a});
    kept_slots_.push_back(a);
    ++list_size_;
}

void AllocationSpaceIndex::removed(const List& list, ResourceAllocation* a) {
    if (!isOpen()) return;
    if (&list != list_ || list.size() != list_size_ - 1 || !holds(a)) {
        drop();
        return;
    }
    // Its entry in list order stays behind: nothing is kept at the close.
    mirrors_ = false;
    --a->virtual_space.slot()->members;
    a->virtual_space.leaveSlot();
    --list_size_;
}

bool AllocationSpaceIndex::matches(const List& list) const {
    if (&list != list_ || list.size() != list_size_) return false;
    // The slots in the order of their numbers, each of this index.
    long members = 0;
    const Slot* before = nullptr;
    for (const auto& run : runs_) {
        for (const Slot* s : run->slots) {
            if (s->owner != this || s->shift != &run->shift || (before && before->number() > s->number()))
                return false;
            members += s->members;
            before = s;
        }
    }
    // Every listed allocation read from one of them, none listed twice.
    long listed = 0;
    for (int i = 0; i < list.size(); ++i) {
        const ResourceAllocation* a = list[i];
        if (!a) continue;
        if (!holds(a)) return false;
        ++listed;
    }
    return listed == members;
}
