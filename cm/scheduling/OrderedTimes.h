#ifndef CM_ORDEREDTIMES_H
#define CM_ORDEREDTIMES_H

#include <algorithm>
#include <ctime>
#include <vector>

// Look-ups in times kept in order, as the top-dog search reads the
// containers' ends and the starts that cut its sub-intervals.
namespace scheduling {

// The lowest index in [first, end) whose time is at or after t; end when
// none is.
inline int first_ending_from(const std::vector<time_t>& times, int first, int end, time_t t) {
    while (first < end) {
        // The halving of a positive length, unsigned: no rounding toward
        // zero to correct for.
        const int mid = first + static_cast<int>(static_cast<unsigned>(end - first) / 2);
        if (times[static_cast<size_t>(mid)] < t)
            first = mid + 1;
        else
            end = mid;
    }
    return first;
}

// The lowest index in [first, end) whose time is at or after t, for a t
// whose index is expected a little after `first`: by strides that double
// from there and a halving inside the stride that passes it.
inline int first_ending_near(const std::vector<time_t>& times, int first, int end, time_t t) {
    int stride = 1;
    while (first < end) {
        const int probe = std::min(first + stride - 1, end - 1);
        if (times[static_cast<size_t>(probe)] >= t) return first_ending_from(times, first, probe, t);
        first = probe + 1;
        stride *= 2;
    }
    return end;
}

// The lowest index in [first, high) whose time is at or after t, high when
// none is, for a t whose index is expected a little before `high`: by
// strides that double back from there and a halving inside the stride that
// passes it, at a cost in the distance back rather than in all the times
// before it.
inline int first_ending_back_from(const std::vector<time_t>& times, int first, int high, time_t t) {
    for (int stride = 1; high > first; stride *= 2) {
        const int probe = std::max(high - stride, first);
        if (times[static_cast<size_t>(probe)] < t) return first_ending_from(times, probe + 1, high, t);
        high = probe;
    }
    return first;
}

// The lowest index in [first, end) whose time is the one at end - 1: the
// first of the run of equal times that ends there.
inline int first_of_run_ending(const std::vector<time_t>& times, int first, int end) {
    return first_ending_back_from(times, first, end - 1, times[static_cast<size_t>(end - 1)]);
}

}  // namespace scheduling

#endif
