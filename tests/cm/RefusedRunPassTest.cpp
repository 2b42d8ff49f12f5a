// The top-dog search's pass over runs of refused sub-intervals keeps the
// passes that found no sure cut and answers later ones from them: walked as
// the search walks (the first index and the cutting start never going
// back, the space known short the latest before each window's end), every
// answer must be the one a pass that keeps nothing gives. The walks run
// over ends and starts with runs of equal times, for windows shorter and
// longer than the gaps between them.
#include "scheduling/RefusedRunPass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Times in order from `first`, each step drawn from `steps` (a 0 makes a
// run of equal times).
std::vector<time_t> ordered_times(std::mt19937& random, int count, time_t first, const std::vector<time_t>& steps) {
    std::vector<time_t> times;
    std::uniform_int_distribution<size_t> pick(0, steps.size() - 1);
    for (time_t t = first; static_cast<int>(times.size()) < count; t += steps[pick(random)]) times.push_back(t);
    return times;
}

// The latest time of `shorts` (in order) before `before`; 0 when none is.
time_t latest_before(const std::vector<time_t>& shorts, time_t before) {
    const auto later = std::lower_bound(shorts.begin(), shorts.end(), before);
    return later == shorts.begin() ? 0 : *(later - 1);
}

struct Shape {
    const char* name;
    int ends;
    std::vector<time_t> end_steps;
    int starts;
    std::vector<time_t> start_steps;
    time_t w;
    int shorts;
};

// Each index in turn, with r the first start later than its window's end:
// the kept pass against a fresh one.
void expect_walk_matches_fresh_passes(const std::vector<time_t>& ends, const std::vector<time_t>& starts, time_t w,
                                      const std::vector<time_t>& shorts) {
    RefusedRunPass kept(ends, starts, w);
    size_t r = 0;
    for (int i = 0; i < static_cast<int>(ends.size()); ++i) {
        const time_t window_end = ends[static_cast<size_t>(i)] + w;
        while (r < starts.size() && starts[r] <= window_end) ++r;
        const time_t known_short = latest_before(shorts, window_end);
        RefusedRunPass fresh(ends, starts, w);
        ASSERT_EQ(kept.pastFrom(i, r, known_short), fresh.pastFrom(i, r, known_short))
            << "index " << i << ", start " << r << ", short at " << known_short;
    }
}

TEST(RefusedRunPassTest, APassKeptFromAnEarlierOneAnswersAsAFreshPass) {
    const Shape shapes[] = {
        {"dense_starts", 60, {0, 1, 2, 5}, 200, {0, 0, 1, 1, 3}, 10, 6},
        {"sparse_starts", 60, {0, 1, 1, 2}, 30, {0, 4, 9}, 10, 4},
        {"long_window", 80, {0, 1, 3}, 150, {0, 1, 2}, 60, 8},
        {"short_window", 80, {0, 2, 7}, 150, {0, 0, 0, 1, 5}, 3, 10},
        {"equal_runs", 40, {0, 0, 0, 4}, 120, {0, 0, 0, 0, 2}, 8, 5},
        {"one_short", 100, {0, 1, 2}, 300, {0, 1}, 20, 1},
    };
    for (const Shape& shape : shapes) {
        for (unsigned seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE(std::string(shape.name) + " seed " + std::to_string(seed));
            std::mt19937 random(seed);
            const std::vector<time_t> ends = ordered_times(random, shape.ends, 10, shape.end_steps);
            const std::vector<time_t> starts = ordered_times(random, shape.starts, 10, shape.start_steps);
            // Spaces short somewhere from the first end to past the last window.
            std::uniform_int_distribution<time_t> when(ends.front(), ends.back() + shape.w);
            std::vector<time_t> shorts;
            for (int k = 0; k < shape.shorts; ++k) shorts.push_back(when(random));
            std::sort(shorts.begin(), shorts.end());
            expect_walk_matches_fresh_passes(ends, starts, shape.w, shorts);
        }
    }
}

}  // namespace
