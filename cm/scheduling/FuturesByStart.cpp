// The availability space's future containers and their index by start: the
// list in the space's order (appended, a removal filled by the last one),
// each container's place in it, and the fixed starts sorted, so that the
// futures beginning within a stretch of time are found by two binary
// searches and visited in list order.
#include "FuturesByStart.h"

#include <algorithm>

#include "util/Printer.h"

// The container must not be filed already: a second add would overwrite its position and leave two
// entries in the list.
void FuturesByStart::add(ResourceUpdatingContainer* c) {
    position_[c] = order_.size();
    order_.push_back(c);
    if (c->type() != TOP_DOG_STEP) ++others_;
    if (startMoves(c)) {
        moving_starts_.push_back(c);
        return;
    }
    const time_t start = c->getStartTime();
    // The upper bound puts a new start behind its equals: with 10, 20, 20, 30 filed, another 20
    // goes in at index 3.
    auto at = std::upper_bound(by_start_.begin(), by_start_.end(), start,
                               [](time_t s, const Filed& f) { return s < f.start; });
    by_start_.insert(at, Filed{start, c});
}

void FuturesByStart::remove(ResourceUpdatingContainer* c) {
    auto found = position_.find(c);
    if (found == position_.end()) return;
    const size_t at = found->second;
    position_.erase(found);
    // The last container fills the hole: removing B from A, B, C, D gives A, D, C, and D's
    // position becomes 1. When c is itself the last this is skipped, as it would file the erased
    // position again.
    if (at + 1 != order_.size()) {
        order_[at] = order_.back();
        position_[order_[at]] = at;
    }
    order_.pop_back();
    if (c->type() != TOP_DOG_STEP) --others_;
    if (startMoves(c)) {
        moving_starts_.erase(std::find(moving_starts_.begin(), moving_starts_.end(), c));
        return;
    }
    // Sought by container, not by start, so equal starts cannot take out the wrong entry; the cost
    // is a walk of the index.
    by_start_.erase(std::find_if(by_start_.begin(), by_start_.end(), [c](const Filed& f) { return f.container == c; }));
}

void FuturesByStart::clear() {
    order_.clear();
    position_.clear();
    by_start_.clear();
    moving_starts_.clear();
    others_ = 0;
}

// The result is found_ itself, so it holds only until the next call. Both searches look for the
// first start past a bound, which leaves out `since` and takes in `until`: of 10, 20, 20, 30 the
// stretch (10, 20] gives the two 20s.
const std::vector<ResourceUpdatingContainer*>& FuturesByStart::startingIn(time_t since, time_t until) {
    found_.clear();
    auto after = [](time_t s, const Filed& f) { return s < f.start; };
    auto first = std::upper_bound(by_start_.begin(), by_start_.end(), since, after);
    auto last = std::upper_bound(first, by_start_.end(), until, after);
    for (auto it = first; it != last; ++it) found_.push_back(it->container);
    if (found_.size() > 1)
        std::sort(found_.begin(), found_.end(), [this](ResourceUpdatingContainer* a, ResourceUpdatingContainer* b) {
            return position_.at(a) < position_.at(b);
        });
    return found_;
}

// One look at the first fixed start past `since` is enough: if it lies beyond `until`, so do the
// later ones.
bool FuturesByStart::anyStartingIn(time_t since, time_t until) {
    auto after = [](time_t s, const Filed& f) { return s < f.start; };
    auto first = std::upper_bound(by_start_.begin(), by_start_.end(), since, after);
    if (first != by_start_.end() && first->start <= until) return true;
    return std::any_of(moving_starts_.begin(), moving_starts_.end(), [since, until](ResourceUpdatingContainer* c) {
        const time_t start = c->getStartTime();
        return since < start && start <= until;
    });
}

void FuturesByStart::checkAgainstList(const std::vector<ResourceUpdatingContainer*>& found, time_t since,
                                      time_t until) {
    size_t at = 0;
    for (ResourceUpdatingContainer* c : order_) {
        const time_t start = c->getStartTime();
        if (start <= since || start > until) continue;
        if (at >= found.size() || found[at] != c)
            cvexcept("FuturesByStart: the index misses %s, which starts at %ld in (%ld, %ld]", c->name(),
                     static_cast<long>(start), static_cast<long>(since), static_cast<long>(until));
        ++at;
    }
    // The walk matched a prefix of `found`; what is left over has no counterpart in the list.
    if (at != found.size())
        cvexcept("FuturesByStart: the index finds %s, which does not start in (%ld, %ld]", found[at]->name(),
                 static_cast<long>(since), static_cast<long>(until));
}
