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
// one before or a few ends after it.
std::vector<int> space_pivots(const std::vector<time_t>& ends, int first, int end) {
    std::vector<int> pivots;
    VirtualSpaces& vs = virtual_spaces();
    const int probe = vs.getCurrentVirtualSpace();
    const int n = vs.getNumberVirtualSpaces();
    const time_t first_end = ends[static_cast<size_t>(first)];
    const time_t last_end = ends[static_cast<size_t>(end - 1)];
    if (end - first < 2) return pivots;
    int k = first;
    // The first space not earlier than the first end (never V0: every
    // container ends after now).
    for (int v = vs.computeLastInterferingVirtualSpace(first_end) + 1; v < n; ++v) {
        const time_t t = vs.getTimeAtVirtualSpace(v);
        if (t > last_end) break;
        if (v == probe || v == 0) continue;
        // Most spaces land on the index of the one before.
        if (ends[static_cast<size_t>(k)] < t) k = first_ending_near(ends, k + 1, end, t);
        if (pivots.empty() || pivots.back() != k) pivots.push_back(k);
    }
    return pivots;
}

}  // namespace scheduling
