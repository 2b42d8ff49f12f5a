// The places of a path's order by machine index, for the free-starter count.
#include "FreeStartersWalk.h"

#include <algorithm>

namespace scheduling {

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
}

}  // namespace scheduling
