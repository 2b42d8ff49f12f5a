#ifndef CM_REFUSEDRUNPASS_H
#define CM_REFUSEDRUNPASS_H

#include <cstddef>
#include <ctime>
#include <vector>

// The top-dog search's passes over runs of sub-intervals that a space found
// short for the step's class refuses whole, for one search: the containers'
// ends and the cutting starts, both in order, and the step's wall clock w.
// Both vectors are read in place and must outlive the pass and not change.
class RefusedRunPass {
public:
    RefusedRunPass(const std::vector<time_t>& ends, const std::vector<time_t>& starts, time_t w)
        : ends_(ends), starts_(starts), w_(w) {}

    // Where the search goes on past a run of sub-intervals that a space
    // found short refuses whole, told the sub-interval that begins at index
    // `first` (cut by starts[r], the first start later than its window's
    // end) and the latest time `known_short` of such a space before that
    // window ends; `first` when it passes none, the end of the ends when it
    // passes them all. Calls come with `first` and `r` never decreasing.
    int pastFrom(int first, size_t r, time_t known_short);

private:
    // The latest start q among a few runs of equal starts back from the
    // run's end at which the search is sure to cut, for the run before
    // index m, the first not before the space; -1 when none is.
    int sureCut(int first, int m, size_t r) const;
    // Whether a pass from `first` is known to find no sure cut.
    bool knownUncut(int first, size_t r, time_t known_short) const {
        return uncut_.kept && known_short == uncut_.known_short && first >= uncut_.first && r >= uncut_.lowest_start;
    }

    const std::vector<time_t>& ends_;
    const std::vector<time_t>& starts_;
    time_t w_;
    // The last pass that looked for a sure cut, when one did, and the
    // lowest start it looked back to.
    struct Uncut {
        bool kept = false;
        int first = 0;
        size_t lowest_start = 0;
        time_t known_short = 0;
    } uncut_;
};

#endif
