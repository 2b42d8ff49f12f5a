// The look-ups of the top-dog search in times kept in order: forward by
// halving, by strides from the start of a range and back from its end,
// over times with runs of equal values, each against the standard lower
// bound for every range and every time in and around the values.
#include "scheduling/OrderedTimes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

int lower_bound_in(const std::vector<time_t>& times, int first, int end, time_t t) {
    return static_cast<int>(std::lower_bound(times.begin() + first, times.begin() + end, t) - times.begin());
}

TEST(OrderedTimesTest, EveryLookUpFindsTheLowerBoundOfItsRange) {
    const std::vector<std::vector<time_t>> tables = {
        {},
        {5},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
        {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
        // A long run of equal times among short ones: strides pass it.
        {1, 4, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 12, 12, 20, 21, 21, 30},
        {2, 2, 7, 7, 7, 8, 15, 15, 15, 15, 16, 40, 40, 41},
    };
    for (const std::vector<time_t>& times : tables) {
        const int size = static_cast<int>(times.size());
        for (int first = 0; first <= size; ++first) {
            for (int end = first; end <= size; ++end) {
                for (time_t t = 0; t <= 42; ++t) {
                    SCOPED_TRACE(testing::Message() << "size " << size << ", [" << first << ", " << end << "), t " << t);
                    const int wanted = lower_bound_in(times, first, end, t);
                    EXPECT_EQ(scheduling::first_ending_from(times, first, end, t), wanted);
                    EXPECT_EQ(scheduling::first_ending_near(times, first, end, t), wanted);
                    EXPECT_EQ(scheduling::first_ending_back_from(times, first, end, t), wanted);
                }
            }
        }
    }
}

TEST(OrderedTimesTest, TheFirstOfARunIsFoundBackFromItsEnd) {
    const std::vector<time_t> times = {1, 4, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 12, 12, 20};
    const int size = static_cast<int>(times.size());
    for (int first = 0; first < size; ++first) {
        for (int end = first + 1; end <= size; ++end) {
            SCOPED_TRACE(testing::Message() << "[" << first << ", " << end << ")");
            const time_t last = times[static_cast<size_t>(end - 1)];
            EXPECT_EQ(scheduling::first_of_run_ending(times, first, end), lower_bound_in(times, first, end, last));
        }
    }
}

}  // namespace
