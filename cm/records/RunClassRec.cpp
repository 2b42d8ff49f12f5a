// A machine's run-class records and what their bookings report: a booking
// changes the class's count over its range and tells, position by
// position, how the class's available nodes and initiators moved, bounded
// by the machine's free starters before and after. A top dog's replay books
// the class on every machine of it at every move, so the passes allocate
// nothing once the thread's vectors and the maps' entries are long enough.
#include "RunClassRec.h"

#include <algorithm>

#include "ClassRec.h"
#include "util/VirtualSpaces.h"

RunClassRec::RunClassRec(ClassRec* cls) : class_rec(cls) {}

const char* RunClassRec::name() const { return class_rec ? class_rec->name : ""; }

RunClassRec::Adjustments& RunClassRec::Adjustments::operator=(const Adjustments& other) {
    Map::operator=(other);
    forget();
    return *this;
}

RunClassRec::Adjustments& RunClassRec::Adjustments::operator=(Adjustments&& other) noexcept {
    Map::operator=(std::move(other));
    forget();
    other.forget();
    return *this;
}

// A new entry is made at its length at once: lengthening an empty vector
// costs a replay's every first booking of a class more than making it.
std::vector<int>& RunClassRec::Adjustments::findEntry(const char* key, size_t length) {
    if (!last_ || key != last_key_) {
        const auto [found, made] = try_emplace(key, length, 0);
        last_ = &found->second;
        last_key_ = key;
        if (made) return *last_;
    }
    if (last_->size() < length) last_->resize(length, 0);
    return *last_;
}

void RunClassRec::Adjustments::clear() noexcept {
    Map::clear();
    forget();
}

namespace {

int at(const std::vector<int>& v, size_t i) { return i < v.size() ? v[i] : 0; }

// One position: the class's free initiators before and after, bounded by
// the machine's free starters before and after, into the class's entries
// of the two maps (which hold the position). A release (`frees`) counts a
// node that gained an initiator and the initiators gained, a booking one
// that lost its last and those lost. Inline: a replay books the class on
// every machine of a top dog at every move, and the call cost more than
// the count.
inline void count_position(size_t pos, int before, int after, int free_old, int free_new, bool frees,
                           std::vector<int>& node_avail, std::vector<int>& init_avail) {
    const int x = std::min(free_old, before);
    const int y = std::min(free_new, after);
    const int moved = frees ? y - x : x - y;
    const bool crossed = frees ? x <= 0 && y > 0 : x > 0 && y <= 0;
    if (crossed) node_avail[pos] += 1;
    init_avail[pos] += std::max(moved, 0);
}

// The class's counts before the change, for a pass over several positions:
// one vector a thread, since a top dog's replay books every machine of it
// at every move.
std::vector<int>& thread_counts_before() {
    thread_local std::vector<int> before;
    return before;
}

}  // namespace

// The class's entries in both maps are found once for the whole range.
void RunClassRec::virtualPass(std::vector<int>& free_old, std::vector<int>& free_new, Adjustments& node_avail,
                              Adjustments& init_avail, Direction dir) {
    const VirtualSpaces& vs = virtual_spaces();
    const int first = vs.getCurrentVirtualSpace();
    const int last = vs.getLastInterferingVirtualSpace();
    const bool frees = dir == Direction::FREE;
    // Almost every replay books a single space: that pass needs no vector
    // of the counts before.
    if (first == last) {
        const int count = _count.getVirtual(first);
        if (frees)
            _count.increaseVirtualResourcesByRequirements();
        else
            _count.decreaseVirtualResourcesByRequirements();
        const int after = max_count - _count.afterRequirement(count, frees);
        count_position(0, max_count - count, after, at(free_old, 0), at(free_new, 0), frees,
                       node_avail.entry(class_rec->name, 1), init_avail.entry(class_rec->name, 1));
        return;
    }
    // The booking changes every space of the range alike: the counts after
    // are worked out from those read before, not read again.
    std::vector<int>& before = thread_counts_before();
    before.clear();
    for (int s = first; s <= last; ++s) before.push_back(_count.getVirtual(s));
    if (frees)
        _count.increaseVirtualResourcesByRequirements();
    else
        _count.decreaseVirtualResourcesByRequirements();
    const size_t length = before.size();
    if (!length) return;
    std::vector<int>& node_entry = node_avail.entry(class_rec->name, length);
    std::vector<int>& init_entry = init_avail.entry(class_rec->name, length);
    for (size_t pos = 0; pos < length; ++pos) {
        const int after = max_count - _count.afterRequirement(before[pos], frees);
        count_position(pos, max_count - before[pos], after, at(free_old, pos), at(free_new, pos), frees, node_entry,
                       init_entry);
    }
}

void RunClassRec::increaseVirtualResourcesByRequirements(std::vector<int>& free_old, std::vector<int>& free_new,
                                                         Adjustments& node_avail, Adjustments& init_avail) {
    virtualPass(free_old, free_new, node_avail, init_avail, Direction::FREE);
}

void RunClassRec::decreaseVirtualResourcesByRequirements(std::vector<int>& free_old, std::vector<int>& free_new,
                                                         Adjustments& node_avail, Adjustments& init_avail) {
    virtualPass(free_old, free_new, node_avail, init_avail, Direction::TAKE);
}

// Position 0 is the real amount, position s + 1 virtual space s. The
// counts before the change are kept in the thread's vector, the counts
// after read as they are counted.
void RunClassRec::decreaseRealResourcesByRequirements(std::vector<int>& free_old, std::vector<int>& free_new,
                                                      Adjustments& node_avail, Adjustments& init_avail) {
    const int last = virtual_spaces().getLastInterferingVirtualSpace();
    std::vector<int>& before = thread_counts_before();
    before.clear();
    before.push_back(_count.getReal());
    for (int s = 0; s <= last; ++s) before.push_back(_count.getVirtual(s));
    _count.decreaseRealResourcesByRequirements();
    std::vector<int>& node_entry = node_avail.entry(class_rec->name, before.size());
    std::vector<int>& init_entry = init_avail.entry(class_rec->name, before.size());
    for (size_t pos = 0; pos < before.size(); ++pos) {
        const int after = pos == 0 ? _count.getReal() : _count.getVirtual(static_cast<int>(pos) - 1);
        count_position(pos, max_count - before[pos], max_count - after, at(free_old, pos), at(free_new, pos), false,
                       node_entry, init_entry);
    }
}
