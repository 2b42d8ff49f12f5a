// The time line's map of spaces to slots and the order of its marks. The
// structural operations move map entries and their marks together, so the
// marks stay in the order of the spaces; what the amounts hold is never
// touched here.
#include "util/VirtualSpaces.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "util/Printer.h"

namespace {

// Room left between two neighbouring labels when they are spread out.
constexpr uint64_t kLabelGap = uint64_t{1} << 32;
// Room a relabelled run leaves each of its marks at least.
constexpr uint64_t kMinSpread = uint64_t{1} << 20;

// Moves the map entries and marks of positions [first, last) to start at
// `to`, as a shift of the line moves them one position at a time, and
// keeps the count of positions holding each mark. The positions written
// give up their marks and take the run's; where the run and its new place
// overlap, the two cancel, so only the ends are counted.
void move_entries(Vector<int>& map, std::vector<VirtualSpaces::Mark>& marks, std::vector<uint32_t>& holders,
                  int first, int last, int to) {
    const int count = last - first;
    if (count <= 0 || first == to) return;
    const bool down = to < first;
    const int written_first = down ? to : std::max(last, to);
    const int written_last = down ? std::min(first, to + count) : to + count;
    const int left_first = down ? std::max(first, to + count) : first;
    const int left_last = down ? last : std::min(last, to);
    for (int p = written_first; p < written_last; ++p) holders[marks[p]]--;
    for (int p = left_first; p < left_last; ++p) holders[marks[p]]++;
    int* slots = &map[0];
    std::memmove(slots + to, slots + first, static_cast<size_t>(count) * sizeof(int));
    std::memmove(marks.data() + to, marks.data() + first, static_cast<size_t>(count) * sizeof(VirtualSpaces::Mark));
}

// The first of the spaces 0 .. n-1 whose time is not before `end`, or n;
// times never decrease with the space number, so it halves.
template <class TimeAt>
int first_not_before(int n, time_t end, TimeAt time_at) {
    int low = 0;
    int high = n;
    while (low < high) {
        const int mid = low + (high - low) / 2;
        if (time_at(mid) < end)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

}  // namespace

VirtualSpaces::VirtualSpaces()
    : systemTimeAtVirtualSpace(0, 5),
      vs_map(0, 5),
      free_vs_map_addr(0, 5),
      currentVirtualSpace(0),
      lastInterferingVirtualSpace(0),
      numberVirtualSpaces(0) {
    // Amounts built before the scheduler's first pass still find space 0.
    reset();
}

void VirtualSpaces::initialize() {
    Changing changing(*this);
    reset();
}

void VirtualSpaces::reset() {
    vs_map.resize(0);
    free_vs_map_addr.resize(0);
    marks_.clear();
    labels_.clear();
    holders_.clear();
    next_.clear();
    prev_.clear();
    epoch_.fetch_add(1, std::memory_order_relaxed);
    numberVirtualSpaces = 0;
    useSpaces(1);
}

void VirtualSpaces::setNumberVirtualSpaces(int n) {
    Changing changing(*this);
    useSpaces(n);
}

void VirtualSpaces::useSpaces(int n) {
    // Parked entries that come into use are new spaces to the amounts.
    for (int p = numberVirtualSpaces > 1 ? numberVirtualSpaces : 1; p < n && p < vs_map.size(); p++)
        placeMark(p, markAfter(marks_[p - 1]));
    while (vs_map.size() < n) appendEntry();
    numberVirtualSpaces = n;
}

void VirtualSpaces::push_back() {
    Changing changing(*this);
    appendEntry();
}

void VirtualSpaces::appendEntry() {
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
        holders_.push_back(0);
        next_.push_back(kNoMark);
        prev_.push_back(kNoMark);
    }
    const Mark mark = marks_.empty() ? 0 : markAfter(marks_.back());
    marks_.push_back(mark);
    holders_[mark]++;
}

void VirtualSpaces::vsMap(int v, int slot) {
    Changing changing(*this);
    while (vs_map.size() <= v) appendEntry();
    vs_map[v] = slot;
    defineTimesUpTo(slot);
}

void VirtualSpaces::setTimeAtVirtualSpace(int v, long t) {
    Changing changing(*this);
    systemTimeAtVirtualSpace[mappedSlot(v)] = t;
}

void VirtualSpaces::insertSpace(int position) {
    Changing changing(*this);
    const int n = numberVirtualSpaces;
    if (position < 1 || position > n) cvexcept("VirtualSpaces: cannot insert a space at V%d of %d", position, n);
    if (vs_map.size() > n) {
        numberVirtualSpaces = n + 1;  // the parked slot at n comes into use
    } else {
        appendEntry();
        numberVirtualSpaces = n + 1;
    }
    const int slot = vs_map[n];
    move_entries(vs_map, marks_, holders_, position, n, position + 1);
    vs_map[position] = slot;
    placeMark(position, markAfter(marks_[position - 1]));
}

void VirtualSpaces::removeSpace(int position) {
    Changing changing(*this);
    const int n = numberVirtualSpaces;
    if (position < 1 || position >= n) cvexcept("VirtualSpaces: cannot remove V%d of %d", position, n);
    const int slot = vs_map[position];
    move_entries(vs_map, marks_, holders_, position + 1, n, position);
    vs_map[n - 1] = slot;
    // The parked entry lies after the last space in use; its old mark stays
    // where it was for the values the next space still reads under it.
    placeMark(n - 1, markAfter(marks_[n - 2]));
    numberVirtualSpaces = n - 1;
}

void VirtualSpaces::shiftSpace(int from, int to) {
    Changing changing(*this);
    const int n = numberVirtualSpaces;
    if (from < 1 || from >= n || to < 1 || to >= n)
        cvexcept("VirtualSpaces: cannot shift V%d to V%d of %d", from, to, n);
    if (from == to) return;
    const int slot = vs_map[from];
    if (from < to)
        move_entries(vs_map, marks_, holders_, from + 1, to + 1, from);
    else
        move_entries(vs_map, marks_, holders_, to, from, to + 1);
    vs_map[to] = slot;
    placeMark(to, markAfter(marks_[to - 1]));
}

void VirtualSpaces::placeMark(int position, Mark mark) {
    holders_[marks_[position]]--;
    holders_[mark]++;
    marks_[position] = mark;
}

VirtualSpaces::Mark VirtualSpaces::markAfter(Mark m) {
    for (;;) {
        const uint64_t label = labels_[m];
        const Mark next = next_[m];
        uint64_t fresh = 0;
        if (next == kNoMark) {
            if (label <= std::numeric_limits<uint64_t>::max() - kLabelGap) fresh = label + kLabelGap;
        } else if (labels_[next] - label >= 2) {
            fresh = label + (labels_[next] - label) / 2;
        }
        if (fresh == 0) {
            relabelAround(m);
            continue;
        }
        const Mark mark = static_cast<Mark>(labels_.size());
        labels_.push_back(fresh);
        holders_.push_back(0);
        next_.push_back(next);
        prev_.push_back(m);
        next_[m] = mark;
        if (next != kNoMark) prev_[next] = mark;
        return mark;
    }
}

void VirtualSpaces::relabelAround(Mark m) {
    // Widen a run of marks around `m`, doubling, until its labels leave
    // room for every mark in it, then spread the run evenly between its two
    // ends; only when the whole line is that crowded is it spread over the
    // whole label range. Either way the order of the marks stays.
    Mark lo = m;
    Mark hi = m;
    size_t count = 1;
    // The last mark has no room after it but what a spread of the whole
    // line makes.
    const bool at_end = next_[m] == kNoMark;
    for (size_t widen = 1;; widen *= 2) {
        for (size_t k = 0; k < widen; ++k) {
            if (prev_[lo] != kNoMark) {
                lo = prev_[lo];
                ++count;
            }
            if (next_[hi] != kNoMark) {
                hi = next_[hi];
                ++count;
            }
        }
        const bool whole = at_end || (prev_[lo] == kNoMark && next_[hi] == kNoMark);
        if (!whole && labels_[hi] - labels_[lo] >= count * kMinSpread) break;
        if (whole) {
            spread(0, kNoMark, 0, std::numeric_limits<uint64_t>::max() / (labels_.size() + 1));
            return;
        }
    }
    spread(lo, next_[hi], labels_[lo], (labels_[hi] - labels_[lo]) / (count - 1));
}

void VirtualSpaces::spread(Mark from, Mark to, uint64_t first, uint64_t step) {
    uint64_t label = first;
    for (Mark m = from; m != to; m = next_[m], label += step) labels_[m] = label;
}

long VirtualSpaces::readTimeAt(int v) {
    Reading reading(*this);
    return timeAt(v);
}

int VirtualSpaces::computeLastInterferingVirtualSpace(time_t end) {
    Reading reading(*this);
    const int n = numberVirtualSpaces;
    const int low = n > 0 && n <= vs_map.size() ? firstMappedNotBefore(end) : first_not_before(n, end, [this](int v) {
        // The spaces past the map's end have no slot: their checked read is
        // fatal.
        return timeAt(v);
    });
    if (low == n) return n - 1;
    return low == 0 ? 0 : low - 1;
}

int VirtualSpaces::firstMappedNotBefore(time_t end) {
    // Straight from the arrays, one compare per read: every space in use has
    // a map entry, so only a slot without a time (which the checked read
    // gives one, growing the times) leaves the fast read.
    const int* map = &std::as_const(vs_map)[0];
    const long* times = nullptr;
    unsigned timed = 0;
    const auto see_times = [&] {
        timed = static_cast<unsigned>(systemTimeAtVirtualSpace.size());
        times = timed > 0 ? &std::as_const(systemTimeAtVirtualSpace)[0] : nullptr;
    };
    see_times();
    return first_not_before(numberVirtualSpaces, end, [&](int v) {
        const unsigned slot = static_cast<unsigned>(map[v]);
        if (slot < timed) return times[slot];
        const long t = timeAt(v);
        see_times();  // the checked read may have moved the times
        return t;
    });
}

void VirtualSpaces::noSlot(int v) const {
    cvexcept("VirtualSpaces: virtual space %d has no slot (%d spaces in use, %d allocated)", v,
             numberVirtualSpaces, vs_map.size());
}

