#ifndef CM_TOPDOGTALLY_H
#define CM_TOPDOGTALLY_H

#include "util/SimpleVector.h"

class ResourceAllocation;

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

    // A queue walk: the count may be kept for its life, and is forgotten
    // at its start and its end. Walks may nest.
    class Walk {
    public:
        explicit Walk(TopDogTally& tally) : tally_(tally) {
            ++tally_.walks_;
            tally_.forget();
        }
        ~Walk() {
            --tally_.walks_;
            tally_.forget();
        }
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

    private:
        TopDogTally& tally_;
    };

private:
    // Kept for `list`, and `list` still `length_` long.
    bool keeps(const List& list) const { return list_ == &list && length_ == list.size(); }

    int walks_ = 0;
    const List* list_ = nullptr;
    int length_ = 0;
    int count_ = 0;
};

#endif
