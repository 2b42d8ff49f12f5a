#ifndef CM_ALLOCATIONSPACEINDEX_H
#define CM_ALLOCATIONSPACEINDEX_H

#include <cstdint>
#include <vector>

#include "util/SimpleVector.h"

class ResourceAllocation;

// The cycle's allocations ordered by the space of the time line they
// occupy, for the stretches of a cycle in which the time line moves its
// spaces again and again (a top-dog search, the restoring of the
// persistent top dogs): a renumbering touches only the allocations whose
// space it changes, and whether a space is occupied is a look-up, where
// both would scan the whole list.
//
// While it is open it is exact as long as every change to the list and to
// the spaces of its allocations goes through it: the time line's
// renumbering, and the top dogs and window allocations joining and leaving
// the list (their recordUsage and removeUsage). Whoever opens it sees to
// it that nothing else changes them until it is closed. It closes itself
// (and the callers scan the list again) when the list's length is not the
// one it expects, or when the list would hold an allocation twice. The
// list's order is not touched. Used on the dispatching cycle's thread only.
//
// What it held at its last close is kept: an opening over a list that
// holds the same allocations in the same order at the same spaces (every
// top-dog search but those after a change between two searches) takes it
// up again instead of ordering the list afresh. Anything else is ordered
// afresh. The allocations it takes in are marked (AllocationSpaceNumber):
// when no marked space changed from an opening to the next but by the
// index's own renumbering, the list's allocations are compared and their
// spaces are not read; otherwise the comparison reads every space, so it
// needs no word of what changed meanwhile.
class AllocationSpaceIndex {
public:
    using List = SimpleVector<ResourceAllocation*>;

    // Opens the index over the cycle's allocation list for its life, unless
    // it is open already (the outer scope then keeps it) or there is no
    // list.
    class Scope {
    public:
        explicit Scope(AllocationSpaceIndex& index);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        AllocationSpaceIndex& index_;
        bool opened_ = false;
    };

    // Orders the allocations of `list` by their space, or takes up what the
    // last close kept when `list` is as it was then.
    void open(const List& list);
    // Keeps what it holds for the next opening when nothing but renumbering
    // and joining changed it since it was ordered.
    void close();
    bool isOpen() const { return list_ != nullptr; }

    // Open over `list`, and `list` still of the length it knows; closes
    // the index when the length differs.
    bool describes(const List& list);

    // Adds `by` to the space of every allocation at a space in first..last.
    void renumber(int first, int last, int by);
    // Whether any allocation occupies `space`.
    bool occupied(int space) const;
    // `a` was appended to `list`, at its space.
    void added(const List& list, ResourceAllocation* a);
    // `a` was taken out of `list` (once), from its space.
    void removed(const List& list, ResourceAllocation* a);

    // Whether the index holds exactly the list's allocations at their
    // spaces; for checks in debug builds.
    bool matches(const List& list) const;

private:
    struct Entry {
        int space;
        int at;  // in in_list_order_
        ResourceAllocation* allocation;
    };
    using Entries = std::vector<Entry>;

    // The first entry at or after `space`.
    Entries::iterator firstAt(int space);
    Entries::const_iterator firstAt(int space) const;
    // The entry of `a` at `space`, or end().
    Entries::iterator find(int space, const ResourceAllocation* a);
    // Fills by_space_ with `entries` ordered by space.
    void orderBySpace(const Entries& entries);
    // False when an allocation appears twice; sorts each run of one space
    // by address on the way.
    bool noneTwice();
    // Whether the list holds the allocations kept at the last close, in
    // their order and at their spaces.
    bool keptDescribes(const List& list);
    // Whether the list's slots are those the kept allocations were read
    // from, empty ones included.
    bool holdsKept(const List& list) const;
    // The same, each at its space in in_list_order_.
    bool holdsKeptAtTheirSpaces(const List& list) const;
    // Debug builds: the index taken up is the one a fresh ordering builds.
    void checkTakenUp(const List& list) const;
    // Forgets everything, the kept state too.
    void drop();

    Entries by_space_;
    // The list's allocations, null entries left out, in the list's order;
    // each entry of by_space_ names its own. The spaces here are those of
    // the last ordering until an opening that must compare them brings
    // them up to date from by_space_.
    Entries in_list_order_;
    // The list's slots in_list_order_ was read from, and each allocation
    // appended since.
    std::vector<ResourceAllocation*> kept_slots_;
    // While open: every entry of in_list_order_ is some entry's of
    // by_space_ (none left since the opening). After a close: both
    // describe the list as it was then.
    bool mirrors_ = false;
    bool kept_ = false;
    // The count of changes to marked allocations' spaces
    // (AllocationSpaceNumber) read at the last opening and close: the same
    // figure at both says the last stretch moved none but by renumbering.
    uint64_t changes_at_open_ = 0;
    uint64_t changes_at_close_ = 0;
    std::vector<int> space_counts_;
    const List* list_ = nullptr;
    int list_size_ = 0;
};

#endif
