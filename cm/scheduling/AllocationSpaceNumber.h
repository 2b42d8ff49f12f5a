#ifndef CM_ALLOCATIONSPACENUMBER_H
#define CM_ALLOCATIONSPACENUMBER_H

#include <atomic>
#include <cstdint>

class AllocationSpaceIndex;

// The number of the time-line space an allocation occupies; it reads as an
// int. Once the allocation index has taken the allocation in (marked it),
// every later change of the number by anyone but the index's own
// renumbering, and the number's end with its allocation, advances one
// process-wide count. The index reads the count at an opening and at a
// close: the same figure means none of the allocations it marked has moved
// or gone meanwhile, without reading them. A mark is never taken off, so
// no change of a marked allocation can pass uncounted.
class AllocationSpaceNumber {
public:
    AllocationSpaceNumber() = default;
    AllocationSpaceNumber(const AllocationSpaceNumber&) = delete;
    // Takes the other's number, not its mark.
    AllocationSpaceNumber& operator=(const AllocationSpaceNumber& other) { return *this = other.value_; }
    ~AllocationSpaceNumber() {
        if (marked_) noteChange();
    }

    operator int() const { return value_; }
    AllocationSpaceNumber& operator=(int space) {
        value_ = space;
        if (marked_) noteChange();
        return *this;
    }
    AllocationSpaceNumber& operator+=(int by) { return *this = value_ + by; }

    // The count of changes to marked numbers so far.
    static uint64_t changes() { return changes_.load(std::memory_order_relaxed); }

private:
    friend class AllocationSpaceIndex;

    static void noteChange() { changes_.fetch_add(1, std::memory_order_relaxed); }
    // The index's own renumbering, which it keeps track of itself.
    void shiftUncounted(int by) { value_ += by; }
    void mark() { marked_ = true; }

    int value_ = 0;
    bool marked_ = false;
    static inline std::atomic<uint64_t> changes_{0};
};

#endif
