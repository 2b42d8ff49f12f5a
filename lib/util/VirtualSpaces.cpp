// The time line's map of spaces to slots and the order of its marks. The
// structural operations move map entries and their marks together, so the
// marks stay in the order of the spaces; what the amounts hold is never
// touched here.
#include "util/VirtualSpaces.h"

#include <limits>

#include "util/Printer.h"

namespace {

// Room left between two neighbouring labels when they are spread out.
constexpr uint64_t kLabelGap = uint64_t{1} << 32;

}  // namespace

VirtualSpaces::VirtualSpaces()
    : systemTimeAtVirtualSpace(0, 5),
      vs_map(0, 5),
      free_vs_map_addr(0, 5),
      currentVirtualSpace(0),
      lastInterferingVirtualSpace(0),
      numberVirtualSpaces(0) {
    // Amounts built before the scheduler's first pass still find space 0.
    initialize();
}

void VirtualSpaces::initialize() {
    vs_map.resize(0);
    free_vs_map_addr.resize(0);
    marks_.clear();
    labels_.clear();
    by_label_.clear();
    ++epoch_;
    numberVirtualSpaces = 0;
    setNumberVirtualSpaces(1);
}

void VirtualSpaces::setNumberVirtualSpaces(int n) {
    // Parked entries that come into use are new spaces to the amounts.
    for (int p = numberVirtualSpaces > 1 ? numberVirtualSpaces : 1; p < n && p < vs_map.size(); p++)
        marks_[p] = markAfter(marks_[p - 1]);
    while (vs_map.size() < n) push_back();
    numberVirtualSpaces = n;
}

void VirtualSpaces::push_back() {
    const int top = free_vs_map_addr.size() - 1;
    int slot = vs_map.size();
    if (top >= 0) {
        slot = free_vs_map_addr[top];
        free_vs_map_addr.resize(top);
    }
    vs_map[vs_map.size()] = slot;
    appendMark();
    defineTimesUpTo(slot);
}

void VirtualSpaces::appendMark() {
    if (marks_.empty()) {
        labels_.push_back(0);
        by_label_.emplace(0, 0);
        marks_.push_back(0);
        return;
    }
    marks_.push_back(markAfter(marks_.back()));
}

void VirtualSpaces::vsMap(int v, int slot) {
    while (vs_map.size() <= v) push_back();
    vs_map[v] = slot;
    defineTimesUpTo(slot);
}

void VirtualSpaces::insertSpace(int position) {
    const int n = numberVirtualSpaces;
    if (position < 1 || position > n) cvexcept("VirtualSpaces: cannot insert a space at V%d of %d", position, n);
    if (vs_map.size() > n) {
        numberVirtualSpaces = n + 1;  // the parked slot at n comes into use
    } else {
        push_back();
        numberVirtualSpaces = n + 1;
    }
    const int slot = vs_map[n];
    for (int p = n; p > position; p--) {
        vs_map[p] = vs_map[p - 1];
        marks_[p] = marks_[p - 1];
    }
    vs_map[position] = slot;
    marks_[position] = markAfter(marks_[position - 1]);
}

void VirtualSpaces::removeSpace(int position) {
    const int n = numberVirtualSpaces;
    if (position < 1 || position >= n) cvexcept("VirtualSpaces: cannot remove V%d of %d", position, n);
    const int slot = vs_map[position];
    for (int p = position; p < n - 1; p++) {
        vs_map[p] = vs_map[p + 1];
        marks_[p] = marks_[p + 1];
    }
    vs_map[n - 1] = slot;
    // The parked entry lies after the last space in use; its old mark stays
    // where it was for the values the next space still reads under it.
    marks_[n - 1] = markAfter(marks_[n - 2]);
    numberVirtualSpaces = n - 1;
}

void VirtualSpaces::shiftSpace(int from, int to) {
    const int n = numberVirtualSpaces;
    if (from < 1 || from >= n || to < 1 || to >= n)
        cvexcept("VirtualSpaces: cannot shift V%d to V%d of %d", from, to, n);
    if (from == to) return;
    const int slot = vs_map[from];
    const int step = from < to ? 1 : -1;
    for (int p = from; p != to; p += step) {
        vs_map[p] = vs_map[p + step];
        marks_[p] = marks_[p + step];
    }
    vs_map[to] = slot;
    marks_[to] = markAfter(marks_[to - 1]);
}

VirtualSpaces::Mark VirtualSpaces::markAfter(Mark m) {
    for (;;) {
        const uint64_t label = labels_[m];
        auto next = by_label_.upper_bound(label);
        uint64_t fresh = 0;
        if (next == by_label_.end()) {
            if (label <= std::numeric_limits<uint64_t>::max() - kLabelGap) fresh = label + kLabelGap;
        } else if (next->first - label >= 2) {
            fresh = label + (next->first - label) / 2;
        }
        if (fresh == 0) {
            relabel();
            continue;
        }
        const Mark mark = static_cast<Mark>(labels_.size());
        labels_.push_back(fresh);
        by_label_.emplace(fresh, mark);
        return mark;
    }
}

void VirtualSpaces::relabel() {
    std::map<uint64_t, Mark> spread;
    uint64_t label = 0;
    for (const auto& [old, mark] : by_label_) {
        labels_[mark] = label;
        spread.emplace(label, mark);
        label += kLabelGap;
    }
    by_label_.swap(spread);
}

int VirtualSpaces::computeLastInterferingVirtualSpace(time_t end) {
    // The first space whose time is not before `end`.
    int low = 0;
    int high = numberVirtualSpaces;
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (getTimeAtVirtualSpace(mid) < end)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == numberVirtualSpaces) return numberVirtualSpaces - 1;
    return low == 0 ? 0 : low - 1;
}

void VirtualSpaces::noSlot(int v) const {
    cvexcept("VirtualSpaces: virtual space %d has no slot (%d spaces in use, %d allocated)", v,
             numberVirtualSpaces, vs_map.size());
}

VirtualSpaces& virtual_spaces() {
    static VirtualSpaces spaces;
    return spaces;
}
