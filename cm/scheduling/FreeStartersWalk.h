#ifndef CM_FREESTARTERSWALK_H
#define CM_FREESTARTERSWALK_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FullStarters.h"
#include "util/BitVector.h"

namespace scheduling {

class PathPlaces;

// Some of a path's machines laid out by place and, once counted, how many
// of them lie before each place: a count of the members between two places
// is then a difference instead of a test of every place between.
class PlacedSet {
public:
    PlacedSet(const PathPlaces& places, const BitVector& machines);
    // The machines in both sets, read a word of each at a time.
    PlacedSet(const PathPlaces& places, const BitVector& machines, const BitVector& also);
    // Counts the members before each word of places, for before().
    void countBefore();

    // The first member's place at or after `from`, or -1.
    int nextAt(size_t from) const {
        size_t w = from >> 6;
        if (w >= words_.size()) return -1;
        uint64_t bits = words_[w] & (~uint64_t{0} << (from & 63));
        while (!bits) {
            if (++w == words_.size()) return -1;
            bits = words_[w];
        }
        return static_cast<int>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
    }
    // How many members lie at places before `place` (at most the path's
    // size); after countBefore().
    int before(size_t place) const {
        const size_t w = place >> 6;
        if (w >= words_.size()) return w == 0 ? 0 : ones_before_[w - 1] + std::popcount(words_[w - 1]);
        return ones_before_[w] + std::popcount(words_[w] & ((uint64_t{1} << (place & 63)) - 1));
    }

private:
    std::vector<uint64_t> words_;
    // The members in the words before each word.
    std::vector<int> ones_before_;
};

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

    // The wanted machines laid out by place. The steps of a search, and
    // most steps of a cycle, want the same machines: the last few sets
    // asked for are kept with the places, so each is laid out once a state
    // of the path.
    const PlacedSet& placedWanted(const BitVector& wanted) const;

private:
    std::vector<int> index_at_;
    std::vector<int> place_of_;
    BitVector members_;
    struct Kept {
        BitVector wanted;
        PlacedSet placed;
    };
    static constexpr size_t kKeptWanted = 4;
    mutable std::vector<Kept> kept_;
    mutable size_t next_kept_ = 0;
};

// What the free-starter count made of one machine it looked at. SKIPPED:
// off the path or not wanted when looked at; nothing is recorded of it.
enum class StarterRead { SKIPPED, FULL, COUNTED };

// The count of free starters over the machines of the path that are wanted
// and in `may`, up to `needed`: read(place) reads the machine at that place
// and says whether it counts. The machines are read in the path's order, so
// the count stops at the same machine as a walk of every place would, and
// `full` gets what such a walk records: each machine read (full or
// counted), and as full every wanted machine of the path outside `may`
// that lies before the stop (kept as that rule, not machine by machine),
// with those places classified when the stop is before the path's end
// (FullStarters::classify). The work goes by the candidates and by the
// words of the sets, not by every place of the path: the full ones before
// a counted machine are those read full and the wanted ones before its
// place that are not candidates, and every candidate before it was read.
template <class Read>
int count_in_path_order(const PathPlaces& places, const BitVector& wanted, const BitVector& may, int needed,
                        FullStarters* full, Read read) {
    if (needed <= 0) return 0;
    const PlacedSet at_places(places, may, wanted);
    int count = 0;
    size_t stop = places.size();
    // The counted machines' places with the full ones read before each.
    FullStarters::Classified classified;
    int read_full = 0;
    int candidates_passed = 0;
    for (int place = at_places.nextAt(0); place >= 0; place = at_places.nextAt(static_cast<size_t>(place) + 1)) {
        const StarterRead got = read(static_cast<size_t>(place));
        ++candidates_passed;
        if (got == StarterRead::SKIPPED) continue;
        const int index = places.indexAt(static_cast<size_t>(place));
        if (full && got == StarterRead::FULL) {
            full->addFull(index);
            ++read_full;
        }
        if (got != StarterRead::COUNTED) continue;
        if (full) {
            full->addCounted(index);
            // The full ones read before it, less the candidates before it:
            // the wanted ones before its place are added below.
            const int candidates_before = candidates_passed - 1;
            classified.counted_at.emplace_back(static_cast<size_t>(place), read_full - candidates_before);
        }
        if (++count >= needed) {
            stop = static_cast<size_t>(place) + 1;
            break;
        }
    }
    if (!full) return count;
    full->addFullOutside(places, wanted, may, stop);
    if (stop == places.size()) return count;
    // Each counted machine has before it the full ones read and the wanted
    // ones outside `may`: those before its place less the candidates there.
    const PlacedSet& placed_wanted = places.placedWanted(wanted);
    for (auto& [counted_place, full_before] : classified.counted_at) full_before += placed_wanted.before(counted_place);
    // The last counted machine is at the stop's place: none lies past it.
    classified.until = stop;
    classified.full_before_until = read_full + placed_wanted.before(stop) - candidates_passed;
    full->classify(std::move(classified));
    return count;
}

}  // namespace scheduling

#endif
