// The places of a path's order by machine index, and sets of its machines
// laid out by place, for the free-starter count.
#include "FreeStartersWalk.h"

#include <algorithm>
#include <bit>

namespace scheduling {

namespace {

// Sets the place of the machine of that index, when it is on the path.
void mark_place(std::vector<uint64_t>& words, const PathPlaces& places, int index) {
    const int place = places.placeOf(index);
    if (place >= 0) words[static_cast<size_t>(place) >> 6] |= uint64_t{1} << (place & 63);
}

}  // namespace

PlacedSet::PlacedSet(const PathPlaces& places, const BitVector& machines)
    : words_((places.size() + 63) / 64, 0) {
    for (int index = machines.firstSet(); index >= 0; index = machines.nextSet(index + 1))
        mark_place(words_, places, index);
}

PlacedSet::PlacedSet(const PathPlaces& places, const BitVector& machines, const BitVector& also)
    : words_((places.size() + 63) / 64, 0) {
    const size_t count = std::min(machines.wordCount(), also.wordCount());
    for (size_t w = 0; w < count; ++w)
        for (uint32_t both = machines.word(w) & also.word(w); both; both &= both - 1)
            mark_place(words_, places, static_cast<int>(w * 32 + static_cast<size_t>(std::countr_zero(both))));
}

void PlacedSet::countBefore() {
    ones_before_.assign(words_.size(), 0);
    int ones = 0;
    for (size_t w = 0; w < words_.size(); ++w) {
        ones_before_[w] = ones;
        ones += std::popcount(words_[w]);
    }
}

void PathPlaces::assign(const std::vector<int>& index_at) {
    index_at_ = index_at;
    int bits = 0;
    for (int index : index_at_) bits = std::max(bits, index + 1);
    place_of_.assign(static_cast<size_t>(bits), -1);
    members_ = BitVector(bits, 0);
    for (size_t place = 0; place < index_at_.size(); ++place) {
        place_of_[static_cast<size_t>(index_at_[place])] = static_cast<int>(place);
        members_.set(index_at_[place]);
    }
    kept_.clear();
    next_kept_ = 0;
}

const PlacedSet& PathPlaces::placedWanted(const BitVector& wanted) const {
    for (const Kept& kept : kept_)
        if (kept.wanted == wanted) return kept.placed;
    // Kept in words of its own, so that a later write to the caller's set
    // copies nothing.
    BitVector own(wanted.size(), 0);
    own |= wanted;
    Kept fresh{std::move(own), PlacedSet(*this, wanted)};
    fresh.placed.countBefore();
    if (kept_.size() < kKeptWanted) {
        kept_.reserve(kKeptWanted);
        kept_.push_back(std::move(fresh));
        return kept_.back().placed;
    }
    Kept& replaced = kept_[next_kept_];
    next_kept_ = (next_kept_ + 1) % kKeptWanted;
    replaced = std::move(fresh);
    return replaced.placed;
}

}  // namespace scheduling
