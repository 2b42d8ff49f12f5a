#ifndef CM_SEARCHCOUNTS_H
#define CM_SEARCHCOUNTS_H

namespace scheduling {

// What the scheduling attempts and the top-dog search of the negotiator
// thread did since the counts were last cleared (benchmarks read them):
// attempts, moves of the availability space with the containers they
// replayed, spaces added to the time line, and texts offered to the list
// of reasons (each a look-up in the set of those known); of the top-dog
// searches, the sub-intervals searched, those in which the step fitted
// nowhere with the attempts made in them, those of them refused after the
// one attempt at their last index and those refused with no attempt; the
// probes answered from the class's amounts without an attempt, and the
// runs of spaces whose class amounts they read; the machines a walk
// refused for their starters without the node check, and those it passed
// over as found full before it.
struct SearchCounts {
    long attempts = 0;
    long space_moves = 0;
    long containers_replayed = 0;
    long spaces_added = 0;
    long reason_lookups = 0;
    long sub_intervals = 0;
    long sub_intervals_unfit = 0;
    long unfit_attempts = 0;
    long sub_intervals_refused_at_last = 0;
    long sub_intervals_refused_unprobed = 0;
    long probes_answered_short = 0;
    long class_windows_read = 0;
    long machines_refused_unchecked = 0;
    long machines_passed_full = 0;
};

// The counts of the calling thread.
inline SearchCounts& search_counts() {
    thread_local SearchCounts counts;
    return counts;
}

}  // namespace scheduling

#endif
