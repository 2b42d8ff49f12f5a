#ifndef CM_SPACEPIVOTS_H
#define CM_SPACEPIVOTS_H

#include <ctime>
#include <vector>

namespace scheduling {

// A probe of the top-dog search replays what ended between its time and
// that of the space of the time line before it: nothing when a space
// stands at the probe's time, as a top dog's does at the end its start was
// found at. The indexes of [first, end) of the containers' ends `ends`
// that land on or just after such a space, one for each space of the
// process's time line but the current one (the probe's) whose time lies
// within ends[first]..ends[end - 1], in order without repeats; none for a
// range of fewer than two indexes, where one index is probed alike with a
// pivot or without. They replace what `pivots` held: a search keeps one
// vector for all its sub-intervals. The caller owns the time line.
void space_pivots(const std::vector<time_t>& ends, int first, int end, std::vector<int>& pivots);

}  // namespace scheduling

#endif
