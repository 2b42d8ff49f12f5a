#ifndef CM_FULLSTARTERS_H
#define CM_FULLSTARTERS_H

#include "util/BitVector.h"

namespace scheduling {

// What the count of free starters before a first-look walk of the whole
// cluster found of the machines it reached: full (no starter free for the
// step over the current window) or counted (a starter free, or an
// exclusive machine). It lives on the negotiator thread from the count to
// the end of the walk that follows it, and nothing between the two changes
// the window or a machine's amounts, so the walk may pass the full ones
// over and leave the counted ones to the node check without reading their
// starters again. Not nested with another.
class FullStarters {
public:
    explicit FullStarters(int bits) : full_(bits, 0), counted_(bits, 0) { installed() = this; }
    ~FullStarters() { installed() = nullptr; }
    FullStarters(const FullStarters&) = delete;
    FullStarters& operator=(const FullStarters&) = delete;

    void addFull(int machine_index) { full_.set(machine_index); }
    // Every machine of `machines` (indexes inside the record) full.
    void addFull(const BitVector& machines) { full_ |= machines; }
    void addCounted(int machine_index) { counted_.set(machine_index); }
    bool full(int machine_index) const { return full_.test(machine_index); }
    bool counted(int machine_index) const { return counted_.test(machine_index); }
    // The one alive on this thread, or null.
    static FullStarters* current() { return installed(); }

private:
    static FullStarters*& installed() {
        thread_local FullStarters* alive = nullptr;
        return alive;
    }
    BitVector full_;
    BitVector counted_;
};

}  // namespace scheduling

#endif
