#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "FixtureReservations.h"
#include "TopDogSearchFixture.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/Scheduler.h"
#include "scheduling/SearchCounts.h"
#include "scheduling/TopDog.h"
#include "util/BitVector.h"
#include "util/VirtualSpaces.h"

namespace {

// Four machines of one starter each, all full now and freed at the ends a
// case gives. Two blockers are made top dogs first, each on every machine
// it wants for an hour: the first where its machines come free, the second
// after it. Their starts cut the search of the step under test into
// sub-intervals; a sub-interval that refuses the step at its last index is
// passed after that one probe, so a case whose earliest start lies inside
// a sub-interval shows whether the search passed one that held it.
// A step holding `machines` machines for `limit` seconds, booked before
// the one searched.
struct Blocker {
    int machines;
    long limit;
};

// A step of `machines_wanted` machines for `limit` seconds searched after
// the blockers: the start it finds and, untraced, how many of its probes
// are answered short and how many make an attempt.
struct BlockedCase {
    const char* id;
    std::array<time_t, 4> ends;
    std::vector<Blocker> blockers;
    int machines_wanted;
    long limit;
    time_t start;
    long answered_short = 0;
    long attempts = 0;
};

class TopDogSubIntervalTest : public TopDogSearchFixture {
public:
    // The four machines busy until `ends`, then each blocker booked at the
    // start its own search finds.
    void blocked(const std::array<time_t, 4>& ends, const std::vector<Blocker>& blockers, const std::string& id) {
        busyUntil(ends);
        for (size_t k = 0; k < blockers.size(); ++k)
            EXPECT_GT(search(step(id + ".b" + std::to_string(k), blockers[k].machines, blockers[k].limit)), 0);
    }

    // The case's step searched after its blockers untraced and traced
    // (every probe made, the halving alone): both find the case's start.
    // The sub-intervals the untraced search looked at.
    long expectStartUntracedAndTraced(const BlockedCase& c) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(searchAfterBlockers(c, c.id, 0), c.start);
        const long untraced = step_sub_intervals_;
        EXPECT_EQ(searchAfterBlockers(c, std::string(c.id) + ".traced", D_RESERVATION), c.start);
        return untraced;
    }

private:
    time_t searchAfterBlockers(const BlockedCase& c, const std::string& id, unsigned long trace) {
        blocked(c.ends, c.blockers, id);
        printer.setFlags(D_ALWAYS | trace);
        const long before = scheduling::search_counts().sub_intervals;
        const time_t start = search(step(id, c.machines_wanted, c.limit));
        step_sub_intervals_ = scheduling::search_counts().sub_intervals - before;
        printer.setFlags(D_ALWAYS);
        clearSearches();
        return start;
    }
    // The sub-intervals the last step searched after its blockers looked at.
    long step_sub_intervals_ = 0;
};

TEST_F(TopDogSubIntervalTest, TheEarliestStartIsFoundWhereverInItsSubIntervalItLies) {
    struct Case {
        const char* id;
        std::array<time_t, 4> ends;
        int blockers_want;
        int machines_wanted;
        long limit;
        time_t start;
        long refused_at_last;
    };
    // Ends +100..+400: the blockers start at +400 and +4000. A 50 s step's
    // first sub-interval is the ends +100, +200, +300 (their windows end
    // by +400); then +400, then +4000 and +7600.
    // Ends +100, +100, +400 (m3 full for good): the blockers want three
    // machines and start at +400 and +4000; a 300 s step's first
    // sub-interval is +100, +100, +400, and a start lies exactly at its
    // first window's end: the window at +100 stops short of the blocker,
    // the one at +400 holds it, so the last index refuses what the first
    // takes.
    const Case cases[] = {
        {"t.first.0", {100, 200, 300, 400}, 4, 1, 50, 100, 0},
        {"t.middle.0", {100, 200, 300, 400}, 4, 2, 50, 200, 0},
        {"t.last.0", {100, 200, 300, 400}, 4, 3, 50, 300, 0},
        {"t.later.0", {100, 200, 300, 400}, 4, 4, 50, 7610, 1},
        {"t.edge.0", {100, 100, 400, 100000}, 3, 2, 295, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        busyUntil(c.ends);
        const std::string id = c.id;
        ASSERT_GT(search(step(id + ".b1", c.blockers_want, 3600)), 0);
        ASSERT_GT(search(step(id + ".b2", c.blockers_want, 3600)), 0);
        const long refused_before = scheduling::search_counts().sub_intervals_refused_at_last;
        EXPECT_EQ(search(step(id, c.machines_wanted, c.limit)), c.start) << sink.text();
        EXPECT_EQ(scheduling::search_counts().sub_intervals_refused_at_last - refused_before, c.refused_at_last);
        EXPECT_FALSE(hard->probes_may_end_early) << "the search lets no later attempt end early";
        clearSearches();
    }
}

// A sub-interval whose last window reads a space of the time line where
// the step's class has fewer machines free than the step wants is passed
// with no probe. Each case makes two blockers first, then searches the
// step; the space that decides is a blocker's. The class counts only what
// the top dogs book: the machines' running tasks are not the class's.
TEST_F(TopDogSubIntervalTest, ASpaceWhereTheClassIsShortRefusesItsSubIntervalWithoutAProbe) {
    struct Case {
        const char* id;
        std::array<time_t, 4> ends;
        int first_blocker_wants;
        int second_blocker_wants;
        int machines_wanted;
        long limit;
        time_t start;
        long refused_unprobed;
    };
    // Ends +100..+400, blockers of four machines at +400 and after the
    // first: a 350 s step's first sub-interval is +100..+400, and the
    // probe at +400 would follow the first blocker's space, where the
    // class has no machine free.
    // Ends all +100; a blocker of two machines at +100, one of three after
    // it: a 250 s step's first sub-interval is the four ends at +100, and
    // its probe would follow the first blocker's space, where the class
    // has exactly the two machines free the step wants.
    // Ends +50, +100, +100, +400; a blocker of one machine at +50, one of
    // three at +400: a 295 s step's window from +100 ends just at the
    // second blocker's space, where the class has none free, and does not
    // read it.
    const Case cases[] = {
        {"u.short.0", {100, 200, 300, 400}, 4, 4, 4, 350, 7610, 1},
        {"u.exact.0", {100, 100, 100, 100}, 2, 3, 2, 250, 100, 0},
        {"u.window_end.0", {50, 100, 100, 400}, 1, 3, 2, 295, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        busyUntil(c.ends);
        const std::string id = c.id;
        ASSERT_GT(search(step(id + ".b1", c.first_blocker_wants, 3600)), 0);
        ASSERT_GT(search(step(id + ".b2", c.second_blocker_wants, 3600)), 0);
        const long unprobed_before = scheduling::search_counts().sub_intervals_refused_unprobed;
        EXPECT_EQ(search(step(id, c.machines_wanted, c.limit)), c.start) << sink.text();
        EXPECT_EQ(scheduling::search_counts().sub_intervals_refused_unprobed - unprobed_before, c.refused_unprobed);
        clearSearches();
    }
}

// A probe whose window reads a space where the step's class is short is
// refused without an attempt, and the spaces found short so refuse every
// later probe of the search whose window holds them, and no other: a
// window later than all of them, or short only between its two ends, is
// read. Each case makes its blockers as the queue walk would, then
// searches the step twice: untraced, where the class answers the probes
// it can, and traced, where every probe is made. Both find the same start;
// the untraced search answers and attempts as many probes as the class's
// windows decide, in its order: the ends at a blocker's space first, then
// the halving between them, or strides from the last when none is taken.
// The cases run one after the other over the same times, so a space's
// shortness kept past its search would refuse a later case's probe.
TEST_F(TopDogSubIntervalTest, ASpaceFoundShortRefusesTheLaterProbesWhoseWindowHoldsIt) {
    // Blockers of four machines back to back, or of four then of one
    // machine, or of two, two and four over four machines free at once,
    // or five of four for 20 s: the step's windows read their spaces,
    // where the class has none free, until the last ends. A blocker of
    // one machine, then one of three for 20 s, then one of one: the class
    // is short at the second's space alone. A window from +100 that ends
    // just at a blocker's space and holds none: the step starts there,
    // after a case that found +200 short. Runs of blockers a few seconds
    // apart, cutting the search into sub-intervals of one or two ends: a
    // sub-interval whose every window holds a space found short by an
    // earlier one's read is passed without answering its probes one by
    // one, and the start is the one every probe made finds. Seventy
    // blockers of four machines back to back: a long line, whose windows
    // span many short spaces. Two machines free at +30 and blockers on
    // them and on all four: the search probes the run of ends at +30 twice,
    // and the second probe is answered as the first, with no attempt; so
    // is the time the case of a window from +50 probes a second time.
    const BlockedCase cases[] = {
        {"short.back_to_back.0", {100, 200, 300, 400}, {{4, 3600}, {4, 3600}}, 4, 350, 7610, 2, 1},
        {"short.then_long.0", {100, 200, 300, 400}, {{4, 100}, {4, 3600}}, 1, 350, 4110, 2, 1},
        {"short.shared.0", {100, 100, 100, 100}, {{2, 300}, {2, 300}, {4, 200}}, 3, 250, 610, 3, 1},
        {"short.five.0", {10, 20, 30, 40}, {{4, 20}, {4, 20}, {4, 20}, {4, 20}, {4, 20}}, 2, 100, 165, 4, 1},
        {"short.between.0", {100, 200, 200, 200}, {{1, 1000}, {3, 20}, {1, 20}}, 2, 130, 225, 2, 1},
        {"short.none_inside.0", {50, 100, 100, 400}, {{1, 3600}, {3, 3600}}, 2, 295, 100, 0, 2},
        {"short.later.0", {100, 200, 300, 400}, {{1, 1000}, {3, 50}, {1, 100}}, 2, 1000, 455, 2, 1},
        {"short.waits.0", {100, 200, 200, 200}, {{1, 1000}, {3, 20}, {1, 20}, {4, 100}}, 1, 1200, 1210, 2, 1},
        {"short.whole.0", {10, 30, 40, 80}, {{4, 30}, {3, 5}, {2, 5}, {4, 15}, {4, 10}, {4, 30}}, 2, 100, 185, 3, 1},
        {"short.whole_one.0",
         {30, 30, 50, 60},
         {{2, 50}, {4, 15}, {4, 30}, {1, 10}, {4, 10}, {1, 10}, {2, 10}},
         1,
         80,
         155,
         2,
         1},
        {"short.many.0", {10, 20, 30, 40}, std::vector<Blocker>(70, Blocker{4, 20}), 2, 100, 1790, 20, 1},
        {"short.again.0", {30, 30, 50, 60}, {{2, 50}, {4, 15}, {4, 30}}, 1, 10, 50, 0, 3},
    };
    auto search_case = [&](const BlockedCase& c, const std::string& id, unsigned long trace) {
        blocked(c.ends, c.blockers, id);
        printer.setFlags(D_ALWAYS | trace);
        const scheduling::SearchCounts before = scheduling::search_counts();
        const time_t start = search(step(id, c.machines_wanted, c.limit));
        printer.setFlags(D_ALWAYS);
        const scheduling::SearchCounts& after = scheduling::search_counts();
        EXPECT_EQ(start, c.start) << sink.text();
        clearSearches();
        return std::pair{after.probes_answered_short - before.probes_answered_short, after.attempts - before.attempts};
    };
    for (const BlockedCase& c : cases) {
        SCOPED_TRACE(c.id);
        const auto [answered_short, attempts] = search_case(c, c.id, 0);
        EXPECT_EQ(answered_short, c.answered_short);
        EXPECT_EQ(attempts, c.attempts);
        search_case(c, std::string(c.id) + ".traced", D_RESERVATION);
    }
}

// Where the step's fit only grows along a sub-interval, its probes go
// first to the ends at which the time line has a space (a top dog's start)
// and then halve between the last such end refused and the first taken.
// Each case makes its blockers, then searches the step untraced and
// traced (every probe made, halving alone): both find the start. Blockers
// of a machine for an hour at +100 and +200 and of two at +400: a 50 s
// step starts at +300, the end just after the space refused at +200. A
// blocker of two machines at +100: a step of the other two starts at that
// space. Three blockers of a machine for 20 s at +100, +125 and +150: a
// step of three starts at +300, past every space. A blocker of a machine
// for 20 s, one for an hour after it and one of all four after that: a
// 100 s step of two starts at +300, between the hour's space and the last.
// (A search whose first window ends at a start, where the fit does not
// only grow, is the first test's edge case.)
TEST_F(TopDogSubIntervalTest, TheSpacesOfASubIntervalLeadItsHalvingToTheSameStart) {
    const BlockedCase cases[] = {
        {"pivot.after_refused.0", {100, 200, 300, 400}, {{1, 3600}, {1, 3600}, {2, 20}}, 1, 50, 300},
        {"pivot.at_space.0", {100, 100, 100, 100}, {{2, 20}}, 2, 1000, 100},
        {"pivot.after_all.0", {100, 200, 300, 400}, {{1, 20}, {1, 20}, {1, 20}}, 3, 3600, 300},
        {"pivot.past_long.0", {100, 200, 300, 400}, {{1, 20}, {1, 3600}, {4, 20}}, 2, 100, 300},
    };
    for (const BlockedCase& c : cases) expectStartUntracedAndTraced(c);
}

// Where a blocker starts exactly at the end of the first window of the
// step's search, that window stops short of it and every later one holds
// it: the fit only grows past the first end, and the search there is led
// by the time line's spaces, while the halving over the whole sub-interval
// keeps the answer it gives. Each case searches the step untraced and
// traced (every probe made, halving alone): both find the same start. A
// step's window, like a blocker's hold, lasts its limit and 5 s more.
// Ends +100..+400 and a blocker of all four machines for an hour at +400:
// a step of one machine whose window is 300 s fits at +100, but the
// halving probes +300 first, refused, and then the blocker's end, so the
// step waits for it. A blocker of two machines at +200: a step of 100 s
// fits at +100, not at +200, and the halving's first probe at +300 takes
// it, its second at +200 refuses it: +300. Ends +100, +200, +200, +400 and
// a blocker of two of the three machines free at +200: the step fits at
// every end, and the halving comes down to the first.
TEST_F(TopDogSubIntervalTest, AStartAtTheFirstWindowsEndKeepsTheHalvingsAnswer) {
    const BlockedCase cases[] = {
        {"edge.passes_first.0", {100, 200, 300, 400}, {{4, 3600}}, 1, 295, 4005},
        {"edge.middle.0", {100, 200, 300, 400}, {{2, 3600}}, 1, 95, 300},
        {"edge.first.0", {100, 200, 200, 400}, {{2, 3600}}, 1, 95, 100},
    };
    for (const BlockedCase& c : cases) expectStartUntracedAndTraced(c);
}

// Blockers of one machine for 8 s, back to back, from the first machine
// free, after one of three machines for a long time: the class is short for
// a step of two machines while the long one holds, and for a step of one
// while a short one holds as well; each short blocker's start cuts the
// search into another sub-interval. The first sub-interval's read finds the
// class short at a space a window's length later, and every sub-interval
// whose ends all come before it is passed without a look; the search goes
// on at one it is sure to cut, and finds the start every probe made finds.
// With twenty short blockers and a last one of all four machines after the
// long one, a 100 s step of one machine starts at the last short one's end,
// in a sub-interval the last blocker's start cuts: the run ends at a free
// one. With forty, a 150 s step starts there too, past two runs. A 197 s
// step of two machines waits for the long one of 300 s, in the last
// sub-interval, into which the run goes. A reservation of no machine that
// begins inside the run cuts the search there as well: a waiting
// reservation's search is made probe by probe, and finds the same start.
// With eighty short blockers on a long line the run is passed to the same
// start, and a 197 s step of two machines waits past all of them for a long
// one of 700 s. After a long one of two machines the short ones go two by
// two, so every start comes twice: passes that find no sure cut, or find one
// and go on past it, come one after the other over runs of equal starts, to
// a free end, to the last sub-interval and around a reservation.
TEST_F(TopDogSubIntervalTest, ARunOfSubIntervalsASpaceFoundShortRefusesIsPassedToTheSameStart) {
    const auto short_ones = [](Blocker first, int count, std::vector<Blocker> after) {
        std::vector<Blocker> blockers{first};
        blockers.insert(blockers.end(), static_cast<size_t>(count), Blocker{1, 3});
        blockers.insert(blockers.end(), after.begin(), after.end());
        return blockers;
    };
    struct Case {
        BlockedCase blocked;
        long reservation_start;  // 0: none
        long sub_intervals;      // the untraced search looks at
    };
    const Case cases[] = {
        {{"run.to_free.0", {10, 20, 30, 40}, short_ones({3, 1000}, 20, {{4, 100}}), 1, 100, 176}, 0, 2},
        {{"run.twice.0", {10, 20, 30, 40}, short_ones({3, 1000}, 40, {{4, 100}}), 1, 150, 336}, 0, 4},
        {{"run.to_last.0", {10, 20, 30, 40}, short_ones({3, 300}, 40, {}), 2, 197, 335}, 0, 2},
        {{"run.reservation.0", {10, 20, 30, 40}, short_ones({3, 1000}, 20, {{4, 100}}), 1, 100, 176}, 100, 7},
        {{"run.long.0", {10, 20, 30, 40}, short_ones({3, 1000}, 80, {{4, 100}}), 1, 100, 656}, 0, 8},
        {{"run.long_to_last.0", {10, 20, 30, 40}, short_ones({3, 700}, 80, {}), 2, 197, 735}, 0, 4},
        {{"run.equal_starts.0", {10, 20, 30, 40}, short_ones({2, 1000}, 40, {{4, 100}}), 1, 100, 190}, 0, 2},
        {{"run.equal_long.0", {10, 20, 30, 40}, short_ones({2, 1000}, 160, {{4, 100}}), 1, 150, 670}, 0, 5},
        {{"run.equal_to_last.0", {10, 20, 30, 40}, short_ones({2, 700}, 80, {}), 2, 197, 352}, 0, 2},
        {{"run.equal_reservation.0", {10, 20, 30, 40}, short_ones({2, 1000}, 80, {{4, 100}}), 1, 100, 350}, 300, 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocked.id);
        std::vector<cmReservation*> held;
        if (c.reservation_start != 0)
            enter_fixture_reservation(held, "run.rs", now + c.reservation_start, 50, {})
                ->setReservationStatus(RESERVATION_WAITING);
        EXPECT_EQ(expectStartUntracedAndTraced(c.blocked), c.sub_intervals);
        release_fixture_reservations(held, std::vector<cmStep*>{});
    }
}

}  // namespace
