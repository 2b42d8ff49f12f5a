// The active schedd list: the rotation handed to successive requesters, the
// schedd-host timer's back-off, and the reading of the resource manager's
// answer (whole, with unknown hosts, cut short).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ActiveSchedds.h"
#include "lib/fwork/StreamTestSupport.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"

namespace {

using Names = std::vector<std::string>;

// The set is captured by value, so the returned predicate stays usable after the argument is gone.
ActiveScheddList::IsPublic publicOnly(std::set<std::string> names) {
    return [names](const std::string& host) { return names.count(host) > 0; };
}

TEST(ActiveScheddList, SuccessiveRequestsStartOneScheddFurtherAlongAmongThePublicOnes) {
    ActiveScheddList list;
    list.set({"A", "B", "C", "D"});
    const auto is_public = publicOnly({"A", "B", "D"});
    // C is skipped wherever it falls in the turn. The third request would begin at C but begins at
    // D, and the fourth must then wrap to A; a cursor left at C would let D lead twice in a row.
    const std::vector<Names> expected = {{"A", "B", "D"}, {"B", "D", "A"}, {"D", "A", "B"}, {"A", "B", "D"}};
    for (const Names& e : expected) EXPECT_EQ(list.nextPublic(is_public), e);
}

TEST(ActiveScheddList, EdgeCases) {
    struct Case {
        const char* what;
        Names hosts;
        std::set<std::string> shown;
        std::vector<Names> answers;
        int cursor_after;
    };
    // The cursor is an index into the whole list, not into the public hosts: with only B public
    // out of A, B, C it ends at 1. When no host is public it stays at its starting value of -1.
    const std::vector<Case> cases = {
        {"no answer yet", {}, {"A"}, {{}, {}}, -1},
        {"none public", {"A", "B"}, {}, {{}, {}}, -1},
        {"one public among several", {"A", "B", "C"}, {"B"}, {{"B"}, {"B"}, {"B"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActiveScheddList list;
        // The empty case never calls set, so it covers a list that has had no answer at all.
        if (!c.hosts.empty()) list.set(c.hosts);
        for (const Names& a : c.answers) EXPECT_EQ(list.nextPublic(publicOnly(c.shown)), a);
        EXPECT_EQ(list.cursor(), c.cursor_after);
    }
}

TEST(ActiveScheddList, TheCursorSurvivesANewListAndWrapsWhenItGotShorter) {
    ActiveScheddList list;
    const auto all = [](const std::string&) { return true; };
    list.set({"A", "B", "C", "D"});
    list.nextPublic(all);
    list.nextPublic(all);
    list.nextPublic(all);
    ASSERT_EQ(list.cursor(), 2);
    // The next index would be 3, past the end of two hosts, so the turn restarts at E. Taking 3
    // modulo 2 would start at F instead. The cursor is then 0, which is why the list after this
    // one starts at H.
    list.set({"E", "F"});
    EXPECT_EQ(list.nextPublic(all), (Names{"E", "F"}));
    list.set({"G", "H", "I"});
    EXPECT_EQ(list.nextPublic(all), (Names{"H", "I", "G"}));
}

// Requests at the same time each move the cursor once: four requesters of
// a four-schedd list together start with every schedd once.
TEST(ActiveScheddList, ConcurrentRequestsNeverStartWithTheSameSchedd) {
    for (int round = 0; round < 50; ++round) {
        ActiveScheddList list;
        list.set({"A", "B", "C", "D"});
        const auto all = [](const std::string&) { return true; };
        // Sized before the threads start, so each thread writes its own element and needs no lock.
        std::vector<std::string> firsts(4);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { firsts[i] = list.nextPublic(all).front(); });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(std::set<std::string>(firsts.begin(), firsts.end()).size(), 4u);
    }
}

TEST(ScheddHostTimer, ThePeriodDoublesFromFiveSecondsToTenMinutesAndStays) {
    int period = kScheddHostFirstPeriodMs;
    std::vector<int> periods;
    for (int i = 0; i < 9; ++i) {
        periods.push_back(period);
        period = schedd_host_period_after(period);
    }
    // Six doublings take 5000 to 320000; the next would be 640000 and is held at 600000.
    EXPECT_EQ(periods, (std::vector<int>{5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000}));
    // A period just under the limit is also capped, not doubled to 1199998.
    EXPECT_EQ(schedd_host_period_after(599999), 600000);
}

// The answer as the resource manager writes it: string elements, then an
// integer element.
Bytes answerOf(const Names& names, bool ended = true) {
    CvStream s(XDR_ENCODE);
    for (const std::string& n : names) {
        Element* e = Element::allocate_string(string(n.c_str()));
        s.route(*e);
        discard_new_element(e);
    }
    // Without the closing integer the reader runs out of data while still expecting names, which
    // is how the cut answer is built.
    if (ended) {
        Element* end = Element::allocate_int(0);
        s.route(*end);
        discard_new_element(end);
    }
    s.endofrecord(TRUE);
    const Bytes all = written(s);
    // Drops the four-byte record mark that the XDR record stream puts ahead of the data, leaving
    // just the encoded elements.
    return Bytes(all.begin() + 4, all.end());
}

TEST(ActiveScheddAnswer, KnownHostsAreTakenAndACutAnswerGivesNone) {
    const auto known = [](const std::string& host) { return host != "stranger"; };
    struct Case {
        const char* what;
        Bytes answer;
        bool read;
        Names hosts;
    };
    Bytes cut = answerOf({"a1", "a2", "a3"}, false);
    const std::vector<Case> cases = {
        {"every name up to the integer", answerOf({"a1", "a2"}), true, {"a1", "a2"}},
        {"unknown hosts are left out", answerOf({"stranger", "a2"}), true, {"a2"}},
        {"only unknown hosts", answerOf({"stranger"}), true, {}},
        {"an empty answer", answerOf({}), true, {}},
        {"broken off after some names", cut, false, {"kept"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordReader r(c.answer);
        // The earlier entry shows both outcomes: a complete answer replaces the list, even with
        // nothing, while a broken one returns false and leaves it as it was.
        Names hosts = {"kept"};
        EXPECT_EQ(read_active_schedds(r.s, known, hosts), c.read);
        EXPECT_EQ(hosts, c.hosts);
    }
}

}  // namespace
