// The indexes of a sub-interval's ends that land on a space of the time
// line: one for each space but the probe's in the span of the ends, none
// repeated, over lines whose spaces share times and ends that come in runs.
#include "scheduling/SpacePivots.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/VirtualSpaces.h"

namespace {

// The process-wide line with space 0 at time 0 and a space at each of
// `times`, added in the order given after every space not later than it,
// so that numbers and slots differ; the probe's space is number `probe`.
void make_line(const std::vector<long>& times, int probe) {
    VirtualSpaces& vs = virtual_spaces();
    vs.initialize();
    vs.setTimeAtVirtualSpace(0, 0);
    for (const long t : times) {
        int at = vs.getNumberVirtualSpaces();
        while (at > 1 && vs.getTimeAtVirtualSpace(at - 1) > t) --at;
        vs.insertSpace(at);
        vs.setTimeAtVirtualSpace(at, t);
    }
    vs.setCurrentVirtualSpace(probe);
    vs.setLastInterferingVirtualSpace(probe);
}

TEST(SpacePivotsTest, EachSpaceButTheProbesGivesTheFirstIndexEndingAtOrAfterIt) {
    struct Case {
        const char* name;
        std::vector<long> space_times;
        int probe;  // 0: the probe stands at now
        std::vector<time_t> ends;
        int first;
        int end;
        std::vector<int> pivots;
    };
    const Case cases[] = {
        {"a space at each end", {30, 10, 20}, 0, {10, 20, 30, 40}, 0, 4, {0, 1, 2}},
        {"spaces sharing times", {10, 40, 25, 10, 40, 25, 10}, 0, {10, 20, 30, 40, 50}, 0, 5, {0, 2, 3}},
        {"spaces between ends", {21, 15, 30, 20}, 0, {10, 20, 20, 20, 30}, 0, 5, {1, 4}},
        // A space one second after an end lands on the next end alone.
        {"a space just past an end", {20, 21}, 0, {10, 20, 21, 30}, 0, 4, {1, 2}},
        {"a space just past a run", {20, 20, 20, 21, 21}, 0, {10, 20, 21, 30}, 0, 4, {1, 2}},
        // Spaces up to the last pivot's end are passed by strides: a run
        // longer than a stride, and spaces at times between a run of ends.
        {"a long run of spaces", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 30}, 0, {10, 20, 30, 40}, 0, 4,
         {0, 2}},
        {"spaces inside a run's span", {12, 13, 14, 25}, 0, {10, 11, 15, 15, 15, 16, 30}, 0, 7, {2, 6}},
        // The probe's space gives nothing, where it stands alone at its
        // time or among others there.
        {"the probe alone", {10, 20, 30}, 2, {10, 20, 30, 40}, 0, 4, {0, 2}},
        {"the probe among equals", {10, 20, 20, 30}, 2, {10, 20, 30, 40}, 0, 4, {0, 1, 2}},
        {"the probe last at its time", {10, 20, 20, 30}, 3, {10, 20, 30, 40}, 0, 4, {0, 1, 2}},
        {"the probe the last space", {10, 20}, 2, {10, 20, 30, 40}, 0, 4, {0}},
        {"the probe the first space of the span", {10, 20}, 1, {10, 20, 30}, 0, 3, {1}},
        {"the probe then a space past the last end", {10, 20, 50}, 2, {10, 20, 30, 40}, 0, 4, {0}},
        // Spaces before the first end or after the last give nothing.
        {"a span inside the line", {5, 15, 20, 35, 45}, 0, {10, 20, 30, 40, 50}, 1, 4, {1, 3}},
        {"spaces at the last end", {30, 30, 30}, 0, {10, 20, 30}, 0, 3, {2}},
        {"one index", {10, 20}, 0, {10, 20, 30}, 1, 2, {}},
        {"spaces later than every end", {100, 200}, 0, {10, 20, 30}, 0, 3, {}},
    };
    // One vector for every case, as a search keeps: each case's pivots
    // replace the last one's.
    std::vector<int> pivots{7, 8, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_line(c.space_times, c.probe);
        scheduling::space_pivots(c.ends, c.first, c.end, pivots);
        EXPECT_EQ(pivots, c.pivots);
    }
    virtual_spaces().initialize();
}

}  // namespace
