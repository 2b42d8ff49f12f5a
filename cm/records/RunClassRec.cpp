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

std::vector<int>& RunClassRec::Adjustments::findEntry(const char* key, size_t length) {
    if (!last_ || key != last_key_) {
        last_ = &(*this)[key];
        last_key_ = key;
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

}  // namespace

void RunClassRec::adjust(size_t pos, int before, int after, int free_old, int free_new, Direction dir,
                         Adjustments& node_avail, Adjustments& init_avail) {
    adjustAt(pos, before, after, free_old, free_new, dir, node_avail.entry(class_rec->name, pos + 1),
             init_avail.entry(class_rec->name, pos + 1));
}

void RunClassRec::adjustAt(size_t pos, int before, int after, int free_old, int free_new, Direction dir,
                           std::vector<int>& node_avail, std::vector<int>& init_avail) {
    const int x = std::min(free_old, before);
    const int y = std::min(free_new, after);
    int d = 0;
    bool crossed = false;
    if (dir == Direction::FREE) {
        d = std::max(y - x, 0);
        crossed = x <= 0 && y > 0;
    } else {
        d = std::max(x - y, 0);
        crossed = x > 0 && y <= 0;
    }
    if (crossed) node_avail[pos] += 1;
    init_avail[pos] += d;
}

// The class's entries in both maps are found once for the whole range; the
// free initiators before the change are kept in a vector of the thread's,
// since a top dog's replay books every machine of it at every move.
void RunClassRec::virtualPass(std::vector<int>& free_old, std::vector<int>& free_new, Adjustments& node_avail,
                              Adjustments& init_avail, Direction dir) {
    const VirtualSpaces& vs = virtual_spaces();
    const int first = vs.getCurrentVirtualSpace();
    const int last = vs.getLastInterferingVirtualSpace();
    // Almost every replay books a single space: that pass needs no vector
    // of the free initiators before, nor a read of the count after.
    if (first == last) {
        const int count = _count.getVirtual(first);
        const int before = max_count - count;
        if (dir == Direction::FREE)
            _count.increaseVirtualResourcesByRequirements();
        else
            _count.decreaseVirtualResourcesByRequirements();
        const int after = max_count - _count.afterRequirement(count, dir == Direction::FREE);
        adjustAt(0, before, after, at(free_old, 0), at(free_new, 0), dir, node_avail.entry(class_rec->name, 1),
                 init_avail.entry(class_rec->name, 1));
        return;
    }
    thread_local std::vector<int> before;
    before.clear();
    for (int s = first; s <= last; ++s) before.push_back(max_count - _count.getVirtual(s));
    if (dir == Direction::FREE)
        _count.increaseVirtualResourcesByRequirements();
    else
        _count.decreaseVirtualResourcesByRequirements();
    const size_t length = before.size();
    if (!length) return;
    std::vector<int>& node_entry = node_avail.entry(class_rec->name, length);
    std::vector<int>& init_entry = init_avail.entry(class_rec->name, length);
    for (int s = first; s <= last; ++s) {
        const size_t pos = static_cast<size_t>(s - first);
        adjustAt(pos, before[pos], max_count - _count.getVirtual(s), at(free_old, pos), at(free_new, pos), dir,
                 node_entry, init_entry);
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

// Position 0 is the real amount, position s + 1 virtual space s.
void RunClassRec::decreaseRealResourcesByRequirements(std::vector<int>& free_old, std::vector<int>& free_new,
                                                      Adjustments& node_avail, Adjustments& init_avail) {
    const int last = virtual_spaces().getLastInterferingVirtualSpace();
    std::vector<int> before{max_count - _count.getReal()};
    for (int s = 0; s <= last; ++s) before.push_back(max_count - _count.getVirtual(s));
    _count.decreaseRealResourcesByRequirements();
    std::vector<int> after{max_count - _count.getReal()};
    for (int s = 0; s <= last; ++s) after.push_back(max_count - _count.getVirtual(s));
    node_avail.entry(class_rec->name, before.size());
    init_avail.entry(class_rec->name, before.size());
    for (size_t pos = 0; pos < before.size(); ++pos)
        adjust(pos, before[pos], after[pos], at(free_old, pos), at(free_new, pos), Direction::TAKE, node_avail,
               init_avail);
}
