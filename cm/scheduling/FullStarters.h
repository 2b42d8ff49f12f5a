#ifndef CM_FULLSTARTERS_H
#define CM_FULLSTARTERS_H

#include <cstddef>
#include <utility>
#include <vector>

#include "util/BitVector.h"

namespace scheduling {

class PathPlaces;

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
    explicit FullStarters(int bits) : bits_(bits) { installed() = this; }
    ~FullStarters() { installed() = nullptr; }
    FullStarters(const FullStarters&) = delete;
    FullStarters& operator=(const FullStarters&) = delete;

    void addFull(int machine_index) { addTo(full_, machine_index); }
    // Every machine of `wanted` on the path of `places` that is outside
    // `may` and lies at a place before `until` full. Kept as that rule and
    // answered machine by machine, since most such machines are never
    // asked about: a count made over ten thousand machines would otherwise
    // mark thousands for a walk that visits a few. `places` outlives this;
    // one count makes one rule, and a later one would replace it.
    void addFullOutside(const PathPlaces& places, const BitVector& wanted, const BitVector& may, size_t until) {
        outside_places_ = &places;
        outside_wanted_ = wanted;
        outside_may_ = may;
        outside_until_ = until;
    }
    void addCounted(int machine_index) { addTo(counted_, machine_index); }
    bool full(int machine_index) const {
        return full_.test(machine_index) || (outside_places_ && fullOutside(machine_index));
    }
    bool counted(int machine_index) const { return counted_.test(machine_index); }

    // The places of the path's order the count went through before it
    // stopped: each wanted machine there is full or counted. Per counted
    // machine in path order, its place and the full ones before it; the
    // walk that follows visits those and passes the full ones over by
    // number. Absent when the count went through every place.
    struct Classified {
        size_t until = 0;
        int full_before_until = 0;
        std::vector<std::pair<size_t, int>> counted_at;
    };
    void classify(Classified places) {
        classified_ = std::move(places);
        has_classified_ = true;
    }
    const Classified* classified() const { return has_classified_ ? &classified_ : nullptr; }
    // The one alive on this thread, or null.
    static FullStarters* current() { return installed(); }

private:
    static FullStarters*& installed() {
        thread_local FullStarters* alive = nullptr;
        return alive;
    }
    bool fullOutside(int machine_index) const;
    // A set of `bits_` is made when a machine is first added to it and
    // reads as clear until then: a count that reads no machine, or finds
    // none full, makes no set of the whole cluster's size.
    void addTo(BitVector& machines, int machine_index) {
        if (machines.size() != bits_) machines = BitVector(bits_, 0);
        machines.set(machine_index);
    }

    int bits_;
    BitVector full_;
    BitVector counted_;
    const PathPlaces* outside_places_ = nullptr;
    BitVector outside_wanted_;
    BitVector outside_may_;
    size_t outside_until_ = 0;
    Classified classified_;
    bool has_classified_ = false;
};

}  // namespace scheduling

#endif
