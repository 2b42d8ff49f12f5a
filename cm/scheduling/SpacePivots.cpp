// The indexes of a top-dog search's sub-interval that land on a space of
// the time line, which its halving probes first where the step's fit only
// grows along it: the spaces in the sub-interval's span of ends, read in
// the order of their times.
#include "SpacePivots.h"

#include "OrderedTimes.h"
#include "util/VirtualSpaces.h"

namespace scheduling {

// The spaces come in the order of their times, so each index is looked for
// from the last one found: most spaces of a span land on the index of the
// one before or a few ends after it. Their times are read in one pass; the
// index moves on only to a later one, which is then new to the pivots.
void space_pivots(const std::vector<time_t>& ends, int first, int end, std::vector<int>& pivots) {
    pivots.clear();
    VirtualSpaces& vs = virtual_spaces();
    const int probe = vs.getCurrentVirtualSpace();
    const time_t first_end = ends[static_cast<size_t>(first)];
    const time_t last_end = ends[static_cast<size_t>(end - 1)];
    if (end - first < 2) return;
    int k = first;
    time_t k_end = first_end;
    // The first space not earlier than the first end (never V0: every
    // container ends after now).
    vs.visitTimesFrom(vs.computeLastInterferingVirtualSpace(first_end) + 1, [&](int v, time_t t) {
        if (t > last_end) return false;
        if (v == probe) return true;
        if (k_end < t) {
            k = first_ending_near(ends, k + 1, end, t);
            k_end = ends[static_cast<size_t>(k)];
            pivots.push_back(k);
        } else if (pivots.empty()) {
            pivots.push_back(k);
        }
        return true;
    });
}

}  // namespace scheduling
