#ifndef CM_ALLOCATIONSPACENUMBER_H
#define CM_ALLOCATIONSPACENUMBER_H

#include <atomic>
#include <cstdint>

#include "AllocationSpaceSlot.h"

class AllocationSpaceIndex;

// The number of the time-line space an allocation occupies; it reads as an
// int. Once the allocation index has taken the allocation in (marked it),
// every later change of the number by anyone but the index's own
// renumbering, and the number's end with its allocation, advances one
// process-wide count. The index reads the count at an opening and at a
// close: the same figure means none of the allocations it marked has moved
// or gone meanwhile, without reading them. A mark is never taken off, so
// no change of a marked allocation can pass uncounted.
//
// While the index holds the allocation the number is read from the index's
// slot of its space (AllocationSpaceSlot), which the index's renumbering
// keeps right; any write of the number lets the slot go and keeps the
// number written.
class AllocationSpaceNumber {
public:
    AllocationSpaceNumber() = default;
    AllocationSpaceNumber(const AllocationSpaceNumber&) = delete;
    // Takes the other's number, not its mark.
    AllocationSpaceNumber& operator=(const AllocationSpaceNumber& other) { return *this = static_cast<int>(other); }
    ~AllocationSpaceNumber() {
        if (marked_) noteChange();
        leaveSlot();
    }

    operator int() const { return slot_ ? slot_->number() : value_; }
    AllocationSpaceNumber& operator=(int space) {
        leaveSlot();
        value_ = space;
        if (marked_) noteChange();
        return *this;
    }
    AllocationSpaceNumber& operator+=(int by) { return *this = static_cast<int>(*this) + by; }

    // The count of changes to marked numbers so far.
    static uint64_t changes() { return changes_.load(std::memory_order_relaxed); }

private:
    friend class AllocationSpaceIndex;

    static void noteChange() { changes_.fetch_add(1, std::memory_order_relaxed); }
    void mark() { marked_ = true; }
    // Reads the number from `slot` from now on (the slot holds it already).
    void readFrom(AllocationSpaceSlot* slot) {
        leaveSlot();
        slot_ = slot;
        ++slot->readers;
    }
    // Keeps the slot's number as its own; frees a frozen slot nobody reads.
    void leaveSlot() {
        AllocationSpaceSlot* slot = slot_;
        if (!slot) return;
        value_ = slot->number();
        slot_ = nullptr;
        if (--slot->readers == 0 && !slot->owner) delete slot;
    }
    AllocationSpaceSlot* slot() const { return slot_; }

    AllocationSpaceSlot* slot_ = nullptr;
    int value_ = 0;
    bool marked_ = false;
    static inline std::atomic<uint64_t> changes_{0};
};

#endif
