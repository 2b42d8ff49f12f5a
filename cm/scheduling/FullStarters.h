#ifndef CM_FULLSTARTERS_H
#define CM_FULLSTARTERS_H

#include "util/BitVector.h"

namespace scheduling {

// The machines that the count of free starters before a first-look walk of
// the whole cluster found with no starter free for the step over the
// current window. It lives on the negotiator thread from the count to the
// end of the walk that follows it, and nothing between the two changes the
// window or a machine's amounts, so the walk may pass these machines over.
// Not nested with another.
class FullStarters {
public:
    explicit FullStarters(int bits) : full_(bits, 0) { installed() = this; }
    ~FullStarters() { installed() = nullptr; }
    FullStarters(const FullStarters&) = delete;
    FullStarters& operator=(const FullStarters&) = delete;

    void add(int machine_index) { full_.set(machine_index); }
    bool holds(int machine_index) const { return full_.test(machine_index); }
    // The one alive on this thread, or null.
    static FullStarters* current() { return installed(); }

private:
    static FullStarters*& installed() {
        thread_local FullStarters* alive = nullptr;
        return alive;
    }
    BitVector full_;
};

}  // namespace scheduling

#endif
