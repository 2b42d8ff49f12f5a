// What the free-starter count found full: the machines it read, and the
// rule for the wanted ones outside the index it passed unread.
#include "FullStarters.h"

#include "FreeStartersWalk.h"

namespace scheduling {

bool FullStarters::fullOutside(int machine_index) const {
    if (!outside_wanted_.test(machine_index) || outside_may_.test(machine_index)) return false;
    const int place = outside_places_->placeOf(machine_index);
    return place >= 0 && static_cast<size_t>(place) < outside_until_;
}

}  // namespace scheduling
