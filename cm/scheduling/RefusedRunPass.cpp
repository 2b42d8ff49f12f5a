// The top-dog search's passes over runs of refused sub-intervals: where
// the search goes on past a run that a space found short for the step's
// class refuses whole, to a sub-interval it is sure to cut, and the passes
// that are known to find no such cut taken from the one before them
// rather than looked for again.
#include "RefusedRunPass.h"

#include "OrderedTimes.h"

using scheduling::first_ending_back_from;
using scheduling::first_ending_from;
using scheduling::first_ending_near;
using scheduling::first_of_run_ending;

namespace {

// How many runs of equal cutting starts a pass looks back through for one
// the search is sure to cut at.
constexpr int kCutLooks = 8;

}  // namespace

// - Each sub-interval of the run ends before the first index `m` whose end
//   is not before the space and begins at `first` or later: every window of
//   it holds the space, so its probes are answered with no attempt and no
//   read, and passing it changes nothing (nor the spaces found short).
//   When no end comes at or after the space, every later sub-interval is so.
// - The sub-interval cut by start q ends at F(q), the first index whose end
//   is later than starts[q] - w, where the next one begins; those cut before
//   the first start not earlier than ends[m] + w end at m or before.
// - The search cuts at start q for sure when an end lies strictly between
//   starts[q - 1] - w and starts[q] - w: the sub-interval that follows the
//   last one cut before q begins at that end or earlier, so its window ends
//   before starts[q] and past every earlier start. The search goes on at
//   F(q) for the latest such q of the run, looked for among a few runs of
//   equal starts back from its end.
// A pass is kept with the lowest start it looked back to: r when it found
// no sure cut, the cut q when it did. One from a later index that ends
// before the same space (so before the same m), with a cutting start r' at
// or after that one, finds no sure cut. It looks back from the same start
// over runs of equal starts that the kept pass looked at and found no cut
// in, or a run clipped at its first cutting start r' + 1 (then starts[r']
// equals starts[r' + 1], and nothing lies strictly between a time and
// itself), and asks each for an end among fewer of them. After a cut at q
// the search goes on from an index whose window ends past starts[q], so
// its r' lies past q.
int RefusedRunPass::pastFrom(int first, size_t r, time_t known_short) {
    const int n = static_cast<int>(ends_.size());
    if (known_short <= ends_[static_cast<size_t>(first)]) return first;
    if (knownUncut(first, r, known_short)) return first;
    const int m = first_ending_near(ends_, first, n, known_short);
    if (m == n) return n;
    // The last sub-interval holds m.
    if (r >= starts_.size()) return first;
    const int q = sureCut(first, m, r);
    uncut_ = {true, first, q < 0 ? r : static_cast<size_t>(q), known_short};
    if (q < 0) return first;
    // F(q): the first index whose end is later than starts[q] - w.
    return first_ending_from(ends_, first, m + 1, starts_[static_cast<size_t>(q)] - w_ + 1);
}

int RefusedRunPass::sureCut(int first, int m, size_t r) const {
    // The starts looked at lie mostly a few after r, so they are found by
    // strides from there rather than by halving all the later ones.
    const int cut_from = static_cast<int>(r) + 1;
    int q = first_ending_near(starts_, cut_from, static_cast<int>(starts_.size()), ends_[static_cast<size_t>(m)] + w_);
    // Each look's starts[q - 1] is no later than the last one's, so the end
    // it asks for lies at or before the last look's: it is looked for back
    // from there (m for the first, when none is).
    int between = m;
    for (int look = 0; look < kCutLooks && q > cut_from; ++look) {
        q = first_of_run_ending(starts_, cut_from, q);
        const time_t cut = starts_[static_cast<size_t>(q)] - w_;
        between = first_ending_back_from(ends_, first, between, starts_[static_cast<size_t>(q - 1)] - w_ + 1);
        if (between < m && ends_[static_cast<size_t>(between)] < cut) return q;
    }
    return -1;
}
