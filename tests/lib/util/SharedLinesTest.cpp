#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/SharedLines.h"
#include "util/string.h"

namespace {

std::string rendered(const SharedLines& text) {
    string out("stale");
    return text.render(out).data();
}

SharedLines made_of(const std::vector<std::string>& segments) {
    SharedLines text;
    for (const std::string& p : segments) text.append(p);
    return text;
}

std::string joined(const std::vector<std::string>& segments) {
    std::string all;
    for (const std::string& p : segments) all += p;
    return all;
}

const std::string kBusy = "Machine node00933 cannot be used: MAX_STARTERS = 1, 0 is in use, 1 is reserved, 1 is needed\n";

struct TextCase {
    const char* name;
    std::vector<std::string> segments;
};

const TextCase kTexts[] = {
    {"nothing", {}},
    {"one empty segment", {""}},
    {"one short line", {"a"}},
    {"one machine", {"Not enough resources to start now.\n", kBusy}},
    {"the same line again and again", {kBusy, kBusy, kBusy, kBusy}},
    {"segments that are not whole lines", {"Not enough ", "resources", "", " to start now.\n", "x"}},
    {"a long line", {std::string(5000, 'L') + "\n"}},
};

// Every way of holding a text reads as its segments one after the other: the
// made text, its copy, a copy assigned, a text moved and one that took the
// segments of another.
TEST(SharedLines, EveryHolderReadsTheSegmentsInOrder) {
    for (const TextCase& c : kTexts) {
        SCOPED_TRACE(c.name);
        const std::string want = joined(c.segments);
        SharedLines text = made_of(c.segments);
        EXPECT_EQ(rendered(text), want);
        EXPECT_EQ(text.length(), want.size());
        EXPECT_EQ(text.segments(), static_cast<int>(c.segments.size()));
        for (int i = 0; i < text.segments(); ++i) EXPECT_EQ(text.segment(i), c.segments[static_cast<size_t>(i)]);

        const SharedLines copy(text);
        EXPECT_EQ(rendered(copy), want);
        SharedLines assigned = made_of({"overwritten"});
        assigned = copy;
        EXPECT_EQ(rendered(assigned), want);
        SharedLines moved(std::move(assigned));
        EXPECT_EQ(rendered(moved), want);
        EXPECT_TRUE(assigned.empty());   // NOLINT(bugprone-use-after-move): a moved text is empty
        EXPECT_EQ(rendered(assigned), "");

        SharedLines taker = made_of({"head\n"});
        taker.append(std::move(moved));
        EXPECT_EQ(rendered(taker), "head\n" + want);
        EXPECT_TRUE(moved.empty());   // NOLINT(bugprone-use-after-move)
        SharedLines sharer = made_of({"head\n"});
        sharer.append(copy);
        EXPECT_EQ(rendered(sharer), "head\n" + want);
        EXPECT_EQ(rendered(copy), want);
        sharer.append(sharer);
        EXPECT_EQ(rendered(sharer), "head\n" + want + "head\n" + want);
    }
}

// One line per distinct text, however many texts hold it, and only while a
// text holds it.
TEST(SharedLines, ALineIsHeldOnceAndOnlyWhileATextHoldsIt) {
    const size_t before = SharedLines::tableLines();
    const std::string mine = "a line only this test writes\n";
    {
        SharedLines first = made_of({mine, mine});
        EXPECT_EQ(SharedLines::tableLines(), before + 1);
        SharedLines second;
        EXPECT_EQ(second.append(mine), first.append(mine));
        EXPECT_EQ(SharedLines::tableLines(), before + 1);
        const SharedLines::LineId other = second.append("another line of this test\n");
        EXPECT_NE(other, nullptr);
        EXPECT_EQ(SharedLines::tableLines(), before + 2);

        // The first text going leaves the second whole.
        first.clear();
        EXPECT_TRUE(first.empty());
        EXPECT_EQ(rendered(second), mine + "another line of this test\n");
        EXPECT_EQ(SharedLines::tableLines(), before + 2);
        second.dropLast();
        EXPECT_EQ(rendered(second), mine);
        EXPECT_EQ(SharedLines::tableLines(), before + 1);
        // A line made anew after it went is the same text again.
        second.append("another line of this test\n");
        EXPECT_EQ(rendered(second), mine + "another line of this test\n");
    }
    EXPECT_EQ(SharedLines::tableLines(), before);
}

// An empty segment is a segment (a list of reasons may hold one), and dropping
// from an empty text leaves it empty.
TEST(SharedLines, AnEmptySegmentCountsAndDroppingFromNothingIsHarmless) {
    SharedLines text;
    EXPECT_NE(text.append(""), nullptr);
    EXPECT_EQ(text.segments(), 1);
    EXPECT_EQ(text.segment(0), "");
    EXPECT_EQ(text.append(""), text.append(""));
    text.dropLast();
    text.dropLast();
    text.dropLast();
    text.dropLast();
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(rendered(text), "");
}

// Threads that make, copy and drop texts of the same lines at once leave
// every text whole and the table as it was.
TEST(SharedLines, TextsOfTheSameLinesMadeAndDroppedOnManyThreads) {
    const size_t before = SharedLines::tableLines();
    const std::vector<std::string> lines = {"shared line one\n", "shared line two\n", "shared line three\n"};
    const std::string want = joined(lines) + joined(lines);
    std::atomic<int> wrong{0};
    auto work = [&] {
        for (int round = 0; round < 500; ++round) {
            SharedLines text = made_of(lines);
            SharedLines copy(text);
            text.append(std::move(copy));
            if (rendered(text) != want) ++wrong;
            if (round % 2) text.clear();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(SharedLines::tableLines(), before);
}

}  // namespace
