#ifndef CM_TOPDOGTALLY_H
#define CM_TOPDOGTALLY_H

#include <ctime>
#include <vector>

#include "util/SimpleVector.h"

class ResourceAllocation;

// What the cycle keeps about the top dogs of its allocation list between
// the changes that move it: their number under the global limit, and the
// start times of the list's allocations in order.
//
// The number of top dogs the global MAX_TOP_DOGS limit reads
// (scheduling::countOfTopDogs: the top dogs of the cycle's allocation list
// but a coscheduled set's secondary steps), kept between the changes that
// move it. A step decision reads it up to three times, and counting the
// list each time costs a pass over every allocation of the cycle.
//
// A count is kept only during a queue walk (Walk), where the cycle's own
// code alone changes the list and the steps' marks; outside one the list
// is counted at every read. Exact as long as every top dog that joins or
// leaves the list meanwhile is told (added, removed: a top dog's
// recordUsage and removeUsage) and the kept count is forgotten whenever a
// step's partner mark changes (secondary_coschedule_step): a walk clears
// every mark at its start and a coscheduled decision marks its partners.
// The list is counted again when it is not the one the count was kept for
// or its length is not the one expected (a window allocation came or
// went). Used on the dispatching cycle's thread only.
//
// The start times: every top-dog search merges the starts of all the
// cycle's allocations into the times that cut its sub-intervals, and
// sorting them costs the whole list each time. They are kept, during a
// walk too, while the list holds top dogs only (another allocation's start
// is the time of its space, which moves) and no top dog's start was set
// since (TopDog::startsSet); the top dogs joining and leaving are told as
// above.
class TopDogTally {
public:
    using List = SimpleVector<ResourceAllocation*>;

    // The top dogs of `list` as scheduling::countOfTopDogs counts them.
    int count(const List& list);
    // `a` was appended to `list`.
    void added(const List& list, const ResourceAllocation* a);
    // `a` was taken out of `list` (once).
    void removed(const List& list, const ResourceAllocation* a);
    // The list is counted again at the next read.
    void forget() { list_ = nullptr; }

    // The start times of the allocations of `list` (null entries left
    // out), in increasing order.
    const std::vector<time_t>& starts(const List& list);

    // A queue walk: the count may be kept for its life, and is forgotten
    // at its start and its end. Walks may nest.
    class Walk {
    public:
        explicit Walk(TopDogTally& tally) : tally_(tally) {
            ++tally_.walks_;
            tally_.forget();
            tally_.forgetStarts();
        }
        ~Walk() {
            --tally_.walks_;
            tally_.forget();
            tally_.forgetStarts();
        }
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

    private:
        TopDogTally& tally_;
    };

private:
    // Kept for `list`, and `list` still `length_` long.
    bool keeps(const List& list) const { return list_ == &list && length_ == list.size(); }
    // The starts kept for `list` when it is `length` long.
    bool keepsStarts(const List& list, int length) const;
    void collectStarts(const List& list);
    void forgetStarts() { starts_list_ = nullptr; }

    int walks_ = 0;
    const List* list_ = nullptr;
    int length_ = 0;
    int count_ = 0;

    const List* starts_list_ = nullptr;
    int starts_length_ = 0;
    unsigned starts_set_ = 0;  // TopDog::startsSet() when kept
    std::vector<time_t> starts_;
};

#endif
