#ifndef CM_ALLOCATIONSPACESLOT_H
#define CM_ALLOCATIONSPACESLOT_H

class AllocationSpaceIndex;

// One occupied space of the time line as the allocation index holds it:
// the allocations it took in at that space read their number here
// (AllocationSpaceNumber), so a renumbering writes the slots it passes, or
// one shift for a whole run of them, and never the allocations.
//
// The number is `local` plus the shift of the run the slot sits in; a slot
// the index gave up (frozen) keeps its last number in `local` and reads a
// shift of zero. A frozen slot lives while some number still reads it and
// is freed by the last one to let it go; the index frees the ones nobody
// reads.
struct AllocationSpaceSlot {
    static inline const int kNoShift = 0;

    int number() const { return local + *shift; }

    int local = 0;
    const int* shift = &kNoShift;
    // The numbers reading this slot.
    int readers = 0;
    // The index's allocations at this slot (a number written by anyone but
    // the index stops reading it, while the index still counts it here).
    int members = 0;
    // The index that renumbers the slot; null once frozen.
    const AllocationSpaceIndex* owner = nullptr;
};

#endif
