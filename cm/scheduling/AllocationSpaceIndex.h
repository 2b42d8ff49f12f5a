#ifndef CM_ALLOCATIONSPACEINDEX_H
#define CM_ALLOCATIONSPACEINDEX_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "AllocationSpaceSlot.h"
#include "util/SimpleVector.h"

class ResourceAllocation;

// The cycle's allocations ordered by the space of the time line they
// occupy, for the stretches of a cycle in which the time line moves its
// spaces again and again (a top-dog search, the restoring of the
// persistent top dogs): a renumbering costs about the square root of the
// count of occupied spaces and writes no allocation, and whether a space is
// occupied is a look-up, where both would scan the whole list.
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
//
// The allocations it holds read their space from its slots, one slot per
// occupied space (AllocationSpaceSlot), and the slots lie in runs of about
// the square root of their count, each run with a shift of its own: a
// renumbering writes the slots of the runs it enters or leaves part-way and
// the shift of each run it passes whole, however many allocations it
// passes. The slots stay in the order of their numbers: a renumbering by
// one can make two slots meet but never cross.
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

    AllocationSpaceIndex() = default;
    AllocationSpaceIndex(const AllocationSpaceIndex&) = delete;
    AllocationSpaceIndex& operator=(const AllocationSpaceIndex&) = delete;
    // The allocations keep the numbers they read last.
    ~AllocationSpaceIndex();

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
    using Slot = AllocationSpaceSlot;
    // A stretch of consecutive slots; a slot's number is its local one plus
    // the run's shift.
    struct Run {
        int shift = 0;
        std::vector<Slot*> slots;
    };
    // A slot's place: its run and its index in the run; {runs, 0} is past
    // the last slot.
    struct Place {
        size_t run;
        size_t at;
    };
    // An allocation and the slot it was taken in at.
    struct Entry {
        Slot* slot;
        ResourceAllocation* allocation;
    };
    struct Placed {
        int space;
        ResourceAllocation* allocation;
    };

    // Orders the list afresh: a slot for each space, every allocation read
    // from its own.
    void orderAfresh(const List& list);
    // Sorts `placed` by space, stably.
    void orderBySpace(std::vector<Placed>& placed);
    // Lays the ordered slots out in runs.
    void layOut(const std::vector<Slot*>& ordered);
    // The first slot whose number is at least `space`, or past `space`.
    Place firstAt(int space) const;
    Place firstAfter(int space) const;
    Slot* slotAt(Place p) const { return runs_[p.run]->slots[p.at]; }
    Place next(Place p) const;
    // The slot of `space`, made when no slot has that number.
    Slot* slotFor(int space);
    // Splits a run grown to twice its length.
    void splitIfLong(size_t run);
    // Adds `by` to slots [from, to) of one run.
    void shiftSlots(size_t run, size_t from, size_t to, int by);
    // Lays the slots out again in the order of their numbers, after a
    // shift by more than one.
    void reorderSlots();
    // Whether the index holds `a`: its number is read from a slot of this
    // index.
    bool holds(const ResourceAllocation* a) const;
    // Whether the list holds the allocations kept at the last close, in
    // their order and at their spaces.
    bool keptDescribes(const List& list);
    // Whether the list's slots are those the kept allocations were read
    // from, empty ones included.
    bool holdsKept(const List& list) const;
    // The same, each at its space in in_list_order_.
    bool holdsKeptAtTheirSpaces(const List& list) const;
    // The kept allocations read from their slots again (a number written
    // with the slot's own number lets the slot go).
    void readKeptFromTheirSlots();
    // Debug builds: the index taken up is the one a fresh ordering builds.
    void checkTakenUp(const List& list) const;
    // Gives every slot up: each keeps its number for whoever still reads
    // it and is renumbered no more.
    void freezeSlots();
    // Forgets everything, the kept state too.
    void drop();

    std::vector<std::unique_ptr<Run>> runs_;
    size_t run_length_ = 0;
    // The list's allocations, null entries left out, in the list's order,
    // each with the slot it was taken in at.
    std::vector<Entry> in_list_order_;
    // The list's slots in_list_order_ was read from, and each allocation
    // appended since.
    std::vector<ResourceAllocation*> kept_slots_;
    // While open: every entry of in_list_order_ is one the index holds
    // (none left since the opening). After a close: the index and
    // in_list_order_ describe the list as it was then.
    bool mirrors_ = false;
    bool kept_ = false;
    // The count of changes to marked allocations' spaces
    // (AllocationSpaceNumber) read at the last opening and close: the same
    // figure at both says the last stretch moved none but by renumbering.
    uint64_t changes_at_open_ = 0;
    uint64_t changes_at_close_ = 0;
    std::vector<Placed> placed_;
    std::vector<Placed> ordered_;
    std::vector<int> space_counts_;
    const List* list_ = nullptr;
    int list_size_ = 0;
};

#endif
