// The kept count of the cycle's top dogs under the global limit.
#include "TopDogTally.h"

#include <cassert>

#include "SchedulerRequests.h"

int TopDogTally::count(const List& list) {
    if (walks_ == 0) return scheduling::countOfTopDogs(list);
    if (!keeps(list)) {
        count_ = scheduling::countOfTopDogs(list);
        list_ = &list;
        length_ = list.size();
    }
    assert(count_ == scheduling::countOfTopDogs(list));
    return count_;
}

void TopDogTally::added(const List& list, const ResourceAllocation* a) {
    if (list_ != &list || length_ + 1 != list.size()) {
        forget();
        return;
    }
    ++length_;
    if (scheduling::countsAsTopDog(a)) ++count_;
}

void TopDogTally::removed(const List& list, const ResourceAllocation* a) {
    if (list_ != &list || length_ - 1 != list.size()) {
        forget();
        return;
    }
    --length_;
    if (scheduling::countsAsTopDog(a)) --count_;
}
