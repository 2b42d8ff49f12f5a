// The kept count of the cycle's top dogs under the global limit.
#include "TopDogTally.h"

#include <algorithm>
#include <cassert>
#include <typeinfo>

#include "ResourceAllocation.h"
#include "SchedulerRequests.h"
#include "TopDog.h"

namespace {

// A top dog's start stays what it was set to; any other allocation's is the
// time of its space.
bool start_is_kept(const ResourceAllocation* a) { return typeid(*a) == typeid(TopDog); }

// The starts of the list's allocations, sorted.
std::vector<time_t> sorted_starts(const TopDogTally::List& list) {
    // Null entries are skipped, so the result can be shorter than the list.
    std::vector<time_t> starts;
    for (int k = 0; k < list.size(); ++k)
        if (list[k]) starts.push_back(list[k]->getStartTime());
    std::sort(starts.begin(), starts.end());
    return starts;
}

}  // namespace

int TopDogTally::count(const List& list) {
    // Outside a walk nothing is stored, so the members keep no count for a later read to trust by
    // mistake.
    if (walks_ == 0) return scheduling::countOfTopDogs(list);
    if (!keeps(list)) {
        count_ = scheduling::countOfTopDogs(list);
        list_ = &list;
        length_ = list.size();
    }
    // With asserts on, each read inside a walk still counts the whole list, which shows a change
    // that was not told.
    assert(count_ == scheduling::countOfTopDogs(list));
    return count_;
}

void TopDogTally::added(const List& list, const ResourceAllocation* a) {
    // The list already holds `a`, so starts kept for 3 entries match a list that is now 4 long.
    if (keepsStarts(list, list.size() - 1) && start_is_kept(a)) {
        const time_t start = a->getStartTime();
        starts_.insert(std::upper_bound(starts_.begin(), starts_.end(), start), start);
        ++starts_length_;
    } else {
        forgetStarts();
    }
    if (list_ != &list || length_ + 1 != list.size()) {
        forget();
        return;
    }
    // The length follows any allocation, the count only those countsAsTopDog accepts; otherwise
    // keeps() would fail at the next read.
    ++length_;
    if (scheduling::countsAsTopDog(a)) ++count_;
}

void TopDogTally::removed(const List& list, const ResourceAllocation* a) {
    // Equal starts are interchangeable, so the first is erased: {10, 20, 20} without a 20 becomes
    // {10, 20}.
    const auto at = std::lower_bound(starts_.begin(), starts_.end(), a->getStartTime());
    if (keepsStarts(list, list.size() + 1) && at != starts_.end() && *at == a->getStartTime()) {
        starts_.erase(at);
        --starts_length_;
    } else {
        forgetStarts();
    }
    if (list_ != &list || length_ - 1 != list.size()) {
        forget();
        return;
    }
    --length_;
    if (scheduling::countsAsTopDog(a)) --count_;
}

bool TopDogTally::keepsStarts(const List& list, int length) const {
    return starts_list_ == &list && starts_length_ == length && starts_set_ == TopDog::startsSet();
}

const std::vector<time_t>& TopDogTally::starts(const List& list) {
    if (walks_ == 0 || !keepsStarts(list, list.size())) collectStarts(list);
    assert(starts_ == sorted_starts(list));
    return starts_;
}

void TopDogTally::collectStarts(const List& list) {
    starts_ = sorted_starts(list);
    bool only_top_dogs = true;
    for (int k = 0; k < list.size(); ++k)
        if (list[k] && !start_is_kept(list[k])) only_top_dogs = false;
    // Only the list pointer is cleared. starts_ stays filled for the caller of starts(), even when
    // the result is not kept for the next read.
    forgetStarts();
    if (walks_ == 0 || !only_top_dogs) return;
    starts_list_ = &list;
    // This is the list's size with its null entries, not starts_.size().
    starts_length_ = list.size();
    starts_set_ = TopDog::startsSet();
}
