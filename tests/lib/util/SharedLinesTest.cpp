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

// Enough distinct lines to grow the table many times over: every text is
// found again as the line it was made, whichever text holds it, and the
// lines go with their last holder, after the table grew.
TEST(SharedLines, ManyLinesAreFoundAgainByTheirTextAsTheTableGrows) {
    const size_t before = SharedLines::tableLines();
    constexpr int kLines = 3000;
    std::vector<std::string> texts;
    for (int i = 0; i < kLines; ++i)
        texts.push_back("Machine node" + std::to_string(i) + " is being used exclusively by another step.\n");
    {
        SharedLines first;
        std::vector<SharedLines::LineId> made;
        for (const std::string& t : texts) made.push_back(first.append(t));
        EXPECT_EQ(SharedLines::tableLines(), before + kLines);

        SharedLines second;
        int found_elsewhere = 0;
        for (size_t i = texts.size(); i-- > 0;)
            if (second.append(texts[i]) != made[i]) ++found_elsewhere;
        EXPECT_EQ(found_elsewhere, 0);
        EXPECT_EQ(SharedLines::tableLines(), before + kLines);

        // Half the lines lose their last holder; the other half is found
        // again, and the dropped texts are made again as one line each.
        first.clear();
        for (int i = 0; i < kLines / 2; ++i) second.dropLast();
        EXPECT_EQ(SharedLines::tableLines(), before + kLines / 2);
        SharedLines third;
        for (const std::string& t : texts) third.append(t);
        for (const std::string& t : texts) third.append(t);
        EXPECT_EQ(SharedLines::tableLines(), before + kLines);
        EXPECT_EQ(rendered(third), joined(texts) + joined(texts));
    }
    EXPECT_EQ(SharedLines::tableLines(), before);
}

// A line is made with mark zero and keeps the mark it was given while a text
// holds it, whichever text finds it; made again after its last holder let
// it go, it is a new line, unmarked.
TEST(SharedLines, ALineKeepsItsMarkWhileHeldAndIsMadeUnmarked) {
    const std::string marked = "a line this test marks\n";
    SharedLines holder;
    const SharedLines::LineId line = holder.append(marked);
    EXPECT_EQ(SharedLines::remark(line, 7), 0u);
    EXPECT_EQ(SharedLines::remark(line, 9), 7u);
    {
        SharedLines finder;
        EXPECT_EQ(finder.append(marked), line);
        EXPECT_EQ(SharedLines::remark(finder.line(0), 9), 9u);
    }
    EXPECT_EQ(SharedLines::remark(line, 9), 9u);
    holder.clear();
    SharedLines maker;
    EXPECT_EQ(SharedLines::remark(maker.append(marked), 1), 0u);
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

// The first segments of a run of texts come after what the text held, in the
// run's order, on the run's lines, and stay when the run's texts go; a run
// may hold the same text twice, or the text it is added to.
TEST(SharedLines, FirstSegmentsOfARunAreAddedInOrderOnTheirLines) {
    const size_t before = SharedLines::tableLines();
    {
        SharedLines text = made_of({"head\n"});
        {
            SharedLines one = made_of({"machine one\n", "not added\n"});
            SharedLines two = made_of({"machine two\n"});
            text.appendFirstSegments({});
            EXPECT_EQ(rendered(text), "head\n");
            const SharedLines* const run[] = {&two, &one, &two, &text};
            text.appendFirstSegments(run);
            EXPECT_EQ(rendered(text), "head\nmachine two\nmachine one\nmachine two\nhead\n");
            EXPECT_EQ(text.line(1), two.line(0));
            EXPECT_EQ(text.line(2), one.line(0));
            EXPECT_EQ(text.line(4), text.line(0));
        }
        EXPECT_EQ(rendered(text), "head\nmachine two\nmachine one\nmachine two\nhead\n");
        EXPECT_EQ(SharedLines::tableLines(), before + 3);
    }
    EXPECT_EQ(SharedLines::tableLines(), before);
}

// Of a run of texts, only the first segments of those kept are added, in the
// run's order, each kept text asked about once, in order; a text not kept
// gives its line no reference, so the line goes with the run's texts.
TEST(SharedLines, FirstSegmentsOfARunAreAddedOnlyWhereKept) {
    const size_t before = SharedLines::tableLines();
    {
        SharedLines text = made_of({"head\n"});
        std::vector<SharedLines::LineId> asked;
        {
            SharedLines one = made_of({"machine one\n"});
            SharedLines two = made_of({"machine two\n"});
            SharedLines three = made_of({"machine three\n"});
            const SharedLines* const run[] = {&one, &two, &three, &one, &text};
            const SharedLines::LineId skipped = two.line(0);
            text.appendFirstSegmentsIf(run, [&](SharedLines::LineId line) {
                asked.push_back(line);
                return line != skipped && asked.size() != 4;
            });
            EXPECT_EQ(rendered(text), "head\nmachine one\nmachine three\nhead\n");
            EXPECT_EQ(asked, (std::vector<SharedLines::LineId>{one.line(0), two.line(0), three.line(0), one.line(0),
                                                               text.line(0)}));
            EXPECT_EQ(SharedLines::tableLines(), before + 4);
        }
        EXPECT_EQ(rendered(text), "head\nmachine one\nmachine three\nhead\n");
        EXPECT_EQ(SharedLines::tableLines(), before + 3);
    }
    EXPECT_EQ(SharedLines::tableLines(), before);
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

// Threads that share the first segments of a held run while they make and
// drop their last references to another line leave every text whole and the
// table as it was.
TEST(SharedLines, RunsOfFirstSegmentsSharedOnManyThreads) {
    const size_t before = SharedLines::tableLines();
    const SharedLines held = made_of({"held machine line\n", "second segment\n"});
    const std::string comes_and_goes = "a line each round makes and drops\n";
    const std::string want = comes_and_goes + "held machine line\nheld machine line\n";
    std::atomic<int> wrong{0};
    auto work = [&] {
        for (int round = 0; round < 500; ++round) {
            SharedLines text = made_of({comes_and_goes});
            const SharedLines* const run[] = {&held, &held};
            text.appendFirstSegments(run);
            if (rendered(text) != want) ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(SharedLines::tableLines(), before + 2);
}

}  // namespace
