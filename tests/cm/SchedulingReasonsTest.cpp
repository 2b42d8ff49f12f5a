#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scheduling/Scheduler.h"
#include "util/SharedLines.h"

namespace {

// The lines machines keep for their refusals (one segment each), listed by
// their line as the walks list them, or by their text as other checks do.
const std::vector<std::string> kMachineTexts = {
    "Machine node00001 cannot be used: steps run on it and the step asks for not shared nodes\n",
    "Machine node00002 cannot be used: steps run on it and the step asks for not shared nodes\n",
    "Machine node00003 is used exclusively by another step\n",
    "",
};
constexpr int kEmpty = 3;

// A line offered (OFFER) goes to the innermost run of lines open then, as
// a walk offers the lines of the machines other steps took; with none open
// it is listed at once. A machine made again (RENEW) lets its line go and
// keeps a new one of the same text, as a machine removed and added back.
enum class Offer { LINE, TEXT, REPORT, OFFER, OPEN_RUN, END_RUN, CLEAR, RENEW };
struct Step {
    Offer offer;
    int machine = 0;   // the index into kMachineTexts, for a LINE, TEXT, OFFER or RENEW
};
Step line(int m) { return {Offer::LINE, m}; }
Step text(int m) { return {Offer::TEXT, m}; }
Step offer(int m) { return {Offer::OFFER, m}; }
Step renew(int m) { return {Offer::RENEW, m}; }
const Step kReport{Offer::REPORT};
const Step kOpenRun{Offer::OPEN_RUN};
const Step kEndRun{Offer::END_RUN};
const Step kClear{Offer::CLEAR};

// A run offered more lines than it first makes room for (duplicates
// among them), a report taken in it, then more offered to it.
std::vector<Step> aRunPastItsFirstRoom() {
    constexpr size_t kMany = 150;
    std::vector<Step> steps{kOpenRun, offer(1)};
    steps.insert(steps.end(), kMany, offer(0));
    steps.insert(steps.end(), {offer(2), kReport, offer(2)});
    steps.insert(steps.end(), kMany, offer(kEmpty));
    steps.insert(steps.end(), {offer(1), kEndRun, kReport});
    return steps;
}

// Runs one after another, the first past its first room, then a run opened
// in a run past its first room: each run starts with the room a run of the
// thread grew before it and lists only the lines offered to it.
std::vector<Step> runsAfterARunPastItsFirstRoom() {
    constexpr size_t kMany = 150;
    std::vector<Step> steps{kOpenRun};
    steps.insert(steps.end(), kMany, offer(0));
    steps.insert(steps.end(), {kEndRun, kReport, kOpenRun, offer(2), offer(1), kEndRun, kReport, kOpenRun, kOpenRun});
    steps.insert(steps.end(), kMany, offer(kEmpty));
    steps.insert(steps.end(), {kEndRun, offer(1), kEndRun, kOpenRun, offer(0), kEndRun, kReport});
    return steps;
}

struct ListingCase {
    const char* name;
    std::vector<Step> steps;
    // The machines each report lists, in order, one list a REPORT step.
    std::vector<std::vector<int>> reports;
};

const ListingCase kListings[] = {
    {"each machine once", {line(0), line(1), line(2), kReport}, {{0, 1, 2}}},
    {"the same line twice running", {line(0), line(0), line(1), line(1), line(1), kReport}, {{0, 1}}},
    {"a line again after others", {line(0), line(1), line(0), line(2), line(1), kReport}, {{0, 1, 2}}},
    {"a line after its text and a text after its line", {text(0), line(0), line(1), text(1), kReport}, {{0, 1}}},
    {"a line again in the next report", {line(0), kReport, line(0), line(0), kReport}, {{0}, {0}}},
    {"the last line of a report first in the next", {line(1), line(0), kReport, line(0), line(1), kReport},
     {{1, 0}, {0, 1}}},
    {"an empty line among others", {line(kEmpty), line(0), line(kEmpty), text(kEmpty), kReport}, {{kEmpty, 0}}},
    {"nothing offered", {kReport}, {{}}},
    {"a run's lines among lines and texts, where they were offered",
     {line(0), kOpenRun, offer(1), text(2), offer(0), offer(kEmpty), kEndRun, line(kEmpty), kReport},
     {{0, 1, 2, kEmpty}}},
    {"a report taken in a run lists what the run holds",
     {kOpenRun, offer(0), offer(1), kReport, offer(1), offer(0), kEndRun, kReport},
     {{0, 1}, {1, 0}}},
    {"a line offered twice in a run and listed between",
     {kOpenRun, offer(2), offer(2), line(2), offer(2), offer(1), kReport, kEndRun},
     {{2, 1}}},
    {"reasons forgotten in a run forget what it held", {kOpenRun, offer(0), kClear, offer(1), kReport, kEndRun}, {{1}}},
    {"offered with no run open", {offer(0), text(1), kOpenRun, kEndRun, offer(2), kReport}, {{0, 1, 2}}},
    {"a run past its first room, listed and offered again", aRunPastItsFirstRoom(), {{1, 0, 2}, {2, kEmpty, 1}}},
    {"a run opened in a run", {kOpenRun, offer(1), kOpenRun, offer(0), kEndRun, offer(2), kEndRun, kReport},
     {{1, 0, 2}}},
    {"runs after a run past its first room", runsAfterARunPastItsFirstRoom(), {{0}, {2, 1}, {kEmpty, 1, 0}}},
    {"a line again after reasons forgotten", {line(0), kClear, line(0), text(0), offer(0), kReport}, {{0}}},
    {"a line known to an earlier report, by its text first", {line(2), kReport, text(2), line(2), kReport},
     {{2}, {2}}},
    {"a removed machine's line made again after its last holder let go",
     {line(1), line(0), kClear, renew(1), line(1), line(0), line(1), kReport}, {{1, 0}}},
    {"a removed machine's line made again while a report holds it",
     {line(1), kReport, renew(1), line(1), offer(1), kReport}, {{1}, {1}}},
};

class SchedulingReasonsTest : public ::testing::Test {
protected:
    void SetUp() override { keepMachineLines(); }
    void TearDown() override { SchedulingReasons::clear(); }

    // Empty reasons, and a line kept for every machine text.
    void keepMachineLines() {
        SchedulingReasons::clear();
        machines.clear();
        lines_before = SharedLines::tableLines();
        for (const std::string& t : kMachineTexts) {
            machines.emplace_back();
            machines.back().append(t);
        }
        lines_kept = SharedLines::tableLines();
    }

    // Plays `steps`; answers the reports taken, in order.
    std::vector<SharedLines> play(const std::vector<Step>& steps) {
        std::vector<SharedLines> reports;
        std::vector<std::unique_ptr<SchedulingReasons::LineRun>> runs;
        for (const Step& s : steps) {
            const auto m = static_cast<size_t>(s.machine);
            if (s.offer == Offer::LINE) SchedulingReasons::addReasonLine(machines[m]);
            if (s.offer == Offer::TEXT) SchedulingReasons::addReasonText(kMachineTexts[m]);
            if (s.offer == Offer::OFFER) SchedulingReasons::offerReasonLine(machines[m]);
            if (s.offer == Offer::OPEN_RUN) runs.push_back(std::make_unique<SchedulingReasons::LineRun>());
            if (s.offer == Offer::END_RUN) runs.pop_back();
            if (s.offer == Offer::CLEAR) SchedulingReasons::clear();
            if (s.offer == Offer::RENEW) {
                machines[m].clear();
                machines[m].append(kMachineTexts[m]);
            }
            if (s.offer == Offer::REPORT) {
                reports.emplace_back();
                SchedulingReasons::takeReport(reports.back());
            }
        }
        return reports;
    }

    size_t lines_before = 0;
    size_t lines_kept = 0;
    std::vector<SharedLines> machines;
};

// A report lists each machine's line once, in the order first offered, by
// the line the machine keeps; it holds its lines after the machines let
// theirs go, and gives them back with its last holder.
TEST_F(SchedulingReasonsTest, AReportListsEachLineOnceAndHoldsItAfterTheMachinesLetGo) {
    for (const ListingCase& c : kListings) {
        SCOPED_TRACE(c.name);
        keepMachineLines();
        ASSERT_EQ(lines_kept, lines_before + kMachineTexts.size());
        std::vector<SharedLines> reports = play(c.steps);
        ASSERT_EQ(reports.size(), c.reports.size());
        std::vector<bool> listed(kMachineTexts.size(), false);
        for (size_t r = 0; r < reports.size(); ++r) {
            SCOPED_TRACE(r);
            const std::vector<int>& want = c.reports[r];
            ASSERT_EQ(reports[r].segments(), static_cast<int>(want.size()));
            for (size_t i = 0; i < want.size(); ++i) {
                const SharedLines& machine = machines[static_cast<size_t>(want[i])];
                EXPECT_EQ(reports[r].segment(static_cast<int>(i)), machine.segment(0)) << i;
                EXPECT_EQ(reports[r].line(static_cast<int>(i)), machine.line(0)) << i;
                listed[static_cast<size_t>(want[i])] = true;
            }
        }
        // The machines' lines gone, the reports keep the ones they list, and
        // only those.
        machines.clear();
        size_t distinct = 0;
        for (bool l : listed) distinct += l ? 1 : 0;
        EXPECT_EQ(SharedLines::tableLines(), lines_before + distinct);
        for (size_t r = 0; r < reports.size(); ++r)
            for (size_t i = 0; i < c.reports[r].size(); ++i)
                EXPECT_EQ(reports[r].segment(static_cast<int>(i)), kMachineTexts[static_cast<size_t>(c.reports[r][i])]);
        reports.clear();
        EXPECT_EQ(SharedLines::tableLines(), lines_before);
    }
}

// Two threads take and drop references to a machine's line while a third
// lists it, by its line and by its text, and takes the reports: every
// report lists it once, and the line lives exactly as long as the machine
// keeps it.
TEST_F(SchedulingReasonsTest, ALineSharedAndDroppedOnTwoThreadsWhileAThirdListsIt) {
    const SharedLines& held = machines[0];
    constexpr int kRounds = 20000;
    auto share_and_drop = [&held] {
        for (int i = 0; i < kRounds; ++i) {
            SharedLines copy(held);
            copy.append(held);
            SharedLines other;
            other.append(copy);
            copy.clear();
        }
    };
    std::vector<int> wrong_reports;
    auto list = [&] {
        for (int i = 0; i < kRounds; ++i) {
            SchedulingReasons::addReasonLine(held);
            if (i % 3 == 0) SchedulingReasons::addReasonText(kMachineTexts[0]);
            SchedulingReasons::addReasonLine(held);
            SharedLines report;
            SchedulingReasons::takeReport(report);
            if (report.segments() != 1 || report.segment(0) != kMachineTexts[0]) wrong_reports.push_back(i);
        }
    };
    std::thread first(share_and_drop);
    std::thread second(share_and_drop);
    std::thread lister(list);
    first.join();
    second.join();
    lister.join();
    EXPECT_EQ(wrong_reports, std::vector<int>{});
    EXPECT_EQ(held.segment(0), kMachineTexts[0]);
    EXPECT_EQ(SharedLines::tableLines(), lines_kept);
    machines.clear();
    EXPECT_EQ(SharedLines::tableLines(), lines_before);
}

}  // namespace
