#ifndef CM_FREESTARTERSWALK_H
#define CM_FREESTARTERSWALK_H

#include <cstddef>
#include <vector>

#include "FullStarters.h"
#include "util/BitVector.h"

namespace scheduling {

// The places of a machine path's order, by machine index and back.
class PathPlaces {
public:
    // The machine index at each place of the order.
    void assign(const std::vector<int>& index_at);

    size_t size() const { return index_at_.size(); }
    int indexAt(size_t place) const { return index_at_[place]; }
    // The place of the machine of that index, or -1 when it is not on the path.
    int placeOf(int index) const {
        return index >= 0 && static_cast<size_t>(index) < place_of_.size() ? place_of_[static_cast<size_t>(index)] : -1;
    }
    const BitVector& members() const { return members_; }

private:
    std::vector<int> index_at_;
    std::vector<int> place_of_;
    BitVector members_;
};

// Makes full each machine of `machines` at the places [from, to); answers
// how many there are.
inline int add_full_between(const PathPlaces& places, const BitVector& machines, size_t from, size_t to,
                            FullStarters& full) {
    int added = 0;
    for (size_t place = from; place < to; ++place) {
        const int index = places.indexAt(place);
        if (!machines.test(index)) continue;
        full.addFull(index);
        ++added;
    }
    return added;
}

// What the free-starter count made of one machine it looked at. SKIPPED:
// off the path or not wanted when looked at; nothing is recorded of it.
enum class StarterRead { SKIPPED, FULL, COUNTED };

// The count of free starters over the machines of the path that are wanted
// and in `may`, up to `needed`: read(place) reads the machine at that place
// and says whether it counts. The machines are read in the path's order, so
// the count stops at the same machine as a walk of every place would, and
// `full` gets what such a walk records: each machine read (full or
// counted), and as full every wanted machine of the path outside `may`
// that lies before the stop, with those places classified when the stop
// is before the path's end (FullStarters::classify). The work goes by the
// candidates and by the words of the sets, not by every place of the path.
template <class Read>
int count_in_path_order(const PathPlaces& places, const BitVector& wanted, const BitVector& may, int needed,
                        FullStarters* full, Read read) {
    if (needed <= 0) return 0;
    BitVector candidates = may;
    candidates &= wanted;
    // The candidates' places as a set of places: its ones come in path
    // order, without a sort.
    BitVector at_places(static_cast<int>(places.size()), 0);
    for (int index = candidates.firstSet(); index >= 0; index = candidates.nextSet(index + 1)) {
        const int place = places.placeOf(index);
        if (place >= 0) at_places.set(place);
    }
    int count = 0;
    size_t stop = places.size();
    // The counted machines' places with the full ones read before each.
    FullStarters::Classified classified;
    int read_full = 0;
    for (int place = at_places.firstSet(); place >= 0; place = at_places.nextSet(place + 1)) {
        const StarterRead got = read(static_cast<size_t>(place));
        if (got == StarterRead::SKIPPED) continue;
        const int index = places.indexAt(static_cast<size_t>(place));
        if (full && got == StarterRead::FULL) {
            full->addFull(index);
            ++read_full;
        }
        if (got != StarterRead::COUNTED) continue;
        if (full) {
            full->addCounted(index);
            classified.counted_at.emplace_back(static_cast<size_t>(place), read_full);
        }
        if (++count >= needed) {
            stop = static_cast<size_t>(place) + 1;
            break;
        }
    }
    if (!full) return count;
    if (stop == places.size()) {
        BitVector passed = places.members();
        passed &= wanted;
        passed -= may;
        full->addFull(passed);
    } else {
        // Each counted machine has before it the full ones read and those
        // outside `may` before its place: the places go by the stretches
        // between counted machines, each machine tested once against the
        // wanted machines outside `may`.
        BitVector outside_may = wanted;
        outside_may -= may;
        int outside = 0;
        size_t place = 0;
        for (auto& [counted_place, full_before] : classified.counted_at) {
            outside += add_full_between(places, outside_may, place, counted_place, *full);
            full_before += outside;
            place = counted_place;
        }
        // The last counted machine is at the stop's place: none lies past it.
        classified.until = stop;
        classified.full_before_until = read_full + outside;
        full->classify(std::move(classified));
    }
    return count;
}

}  // namespace scheduling

#endif
