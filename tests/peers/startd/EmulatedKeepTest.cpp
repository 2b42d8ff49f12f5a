// The emulated machines' keep of their steps' ends, in-process: the keep
// (the startd's outcome store and queue) is a stand-in that holds chosen
// keeps (the first unless told) until the test lets them go, so that what
// happens while an end is being kept can be looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "EmulatedMachines.h"
#include "OutcomeStore.h"
#include "StarterOrder.h"
#include "support/Bounds.h"
#include "support/Eventually.h"

namespace {

// The emulated machines' lines as the startd would have sent them, in the
// order the clock's thread told them; the keeps numbered in `held` (1 the
// first) are held until they are released.
class HeldKeeps {
public:
    explicit HeldKeeps(std::set<int> held = {1}) : held_(std::move(held)) {}
    EmulatedMachines::Tellers tellers() {
        return {[this](const std::vector<Startd::StepLine>& started) {
                    std::lock_guard<std::mutex> hold(mtx_);
                    for (const Startd::StepLine& l : started) lines_.push_back(l.step_id + " on " + l.origin + ": " + l.line);
                    changed_.notify_all();
                },
                [this](const std::vector<Startd::StepEnd>& ends) {
                    std::unique_lock<std::mutex> hold(mtx_);
                    std::vector<std::string> batch;
                    for (const Startd::StepEnd& e : ends) batch.push_back(e.step_id + " on " + e.origin + ": " + e.line);
                    const int number = ++keeps_;
                    changed_.notify_all();
                    changed_.wait(hold, [&] { return released_ || held_.count(number) == 0; });
                    for (const std::string& line : batch) lines_.push_back(line);
                    kept_batches_.push_back(batch);
                    changed_.notify_all();
                }};
    }
    // Lets every held keep go, and those after them.
    void release() {
        std::lock_guard<std::mutex> hold(mtx_);
        released_ = true;
        changed_.notify_all();
    }
    void release(int keep) {
        std::lock_guard<std::mutex> hold(mtx_);
        held_.erase(keep);
        changed_.notify_all();
    }
    // Until the clock's thread has entered `keeps` keeps.
    bool waitForKeeps(int keeps) { return waitFor([&] { return keeps_ >= keeps; }); }
    // Until `count` lines were told.
    bool waitForLines(size_t count) { return waitFor([&] { return lines_.size() >= count; }); }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> hold(mtx_);
        return lines_;
    }
    std::vector<std::vector<std::string>> keptBatches() {
        std::lock_guard<std::mutex> hold(mtx_);
        return kept_batches_;
    }

private:
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> hold(mtx_);
        return changed_.wait_for(hold, test_support::scaledBound(std::chrono::milliseconds(10000)), done);
    }

    std::mutex mtx_;
    std::condition_variable changed_;
    std::set<int> held_;
    bool released_ = false;
    int keeps_ = 0;
    std::vector<std::string> lines_;
    std::vector<std::vector<std::string>> kept_batches_;
};

StarterOrder order_for(const std::string& step_id, const std::string& executable, const std::string& arguments) {
    StarterOrder order;
    order.owner = "someone";
    order.step_id = step_id.c_str();
    order.dispatch = 1000;
    const std::string file =
        "#!/bin/sh\n#@ executable = " + executable + "\n#@ arguments = " + arguments + "\n#@ queue\n";
    order.job.command_file = file.c_str();
    return order;
}

// A step that ends at once and one that runs for a long while.
StarterOrder ending_now(const std::string& step_id) { return order_for(step_id, "/bin/true", ""); }
StarterOrder running_long(const std::string& step_id) { return order_for(step_id, "/bin/sleep", "3600"); }

// Waits at most the test's bound for `answer`, which the caller expects
// while the keep is held; false when it did not come, and then the keep is
// let go, so that the order's thread (waiting for it) can end.
template <typename T>
bool came(std::future<T>& answer, HeldKeeps& keeps) {
    if (answer.wait_for(test_support::scaledBound(std::chrono::milliseconds(10000))) == std::future_status::ready)
        return true;
    keeps.release();
    return false;
}

class EmulatedKeepTest : public ::testing::Test {
protected:
    void SetUp() override { machines.emulate({"emu0001", "emu0002", "emu0003"}); }
    void TearDown() override { keeps.release(); }

    // Starts `order`'s step on `machine` and waits until its end is being
    // kept (the keep held).
    void endBeingKept(const StarterOrder& order, const std::string& machine) {
        ASSERT_EQ(machines.startStep(order, machine, "small", false), "");
        ASSERT_TRUE(keeps.waitForKeeps(1)) << "the step's end was never kept";
    }

    HeldKeeps keeps;
    EmulatedMachines machines{keeps.tellers()};
};

// While the clock's thread waits for the disk, other machines take their
// starts, a verification hears that the ended step still runs, and ends
// that fall due meanwhile are kept once the first keep returned, in a keep
// of their own.
TEST_F(EmulatedKeepTest, StartsForOtherMachinesGoOnWhileAnEndIsKept) {
    endBeingKept(ending_now("s.1.0"), "emu0001");
    auto verified = std::async(std::launch::async, [&] { return machines.runs("s.1.0", "emu0001"); });
    ASSERT_TRUE(came(verified, keeps)) << "a verification waited for the keep of an end";
    EXPECT_TRUE(verified.get()) << "the step left before its end was kept";

    auto other = std::async(std::launch::async, [&] { return machines.startStep(running_long("s.2.0"), "emu0002", "small", false); });
    ASSERT_TRUE(came(other, keeps)) << "a start for another machine waited for the keep of an end";
    EXPECT_EQ(other.get(), "");
    auto due = std::async(std::launch::async, [&] { return machines.startStep(ending_now("s.3.0"), "emu0003", "small", false); });
    ASSERT_TRUE(came(due, keeps));
    EXPECT_EQ(due.get(), "");

    keeps.release();
    ASSERT_TRUE(keeps.waitForLines(5)) << ::testing::PrintToString(keeps.lines());
    EXPECT_FALSE(machines.runs("s.1.0", "emu0001"));
    EXPECT_TRUE(machines.runs("s.2.0", "emu0002"));
    const std::vector<std::vector<std::string>> expected_keeps = {{"s.1.0 on emu0001: exited 0"},
                                                                  {"s.3.0 on emu0003: exited 0"}};
    EXPECT_EQ(keeps.keptBatches(), expected_keeps);
    // Each machine's start is told before its end, and every line once.
    const std::vector<std::string> lines = keeps.lines();
    auto at = [&](const std::string& line) {
        return std::count(lines.begin(), lines.end(), line) == 1 ? std::find(lines.begin(), lines.end(), line) - lines.begin()
                                                                 : -1;
    };
    for (const char* step : {"s.1.0 on emu0001", "s.3.0 on emu0003"}) {
        SCOPED_TRACE(step);
        const long started = at(std::string(step) + ": started 0"), ended = at(std::string(step) + ": exited 0");
        ASSERT_GE(started, 0) << ::testing::PrintToString(lines);
        ASSERT_GE(ended, 0) << ::testing::PrintToString(lines);
        EXPECT_LT(started, ended);
    }
    EXPECT_GE(at("s.2.0 on emu0002: started 0"), 0) << ::testing::PrintToString(lines);
}

// An order for a step whose end is being kept waits for the keep and then
// finds the step gone: it neither changes the end as kept nor adds one;
// the step's end goes to the schedd once.
TEST_F(EmulatedKeepTest, AnOrderForAStepWhoseEndIsBeingKeptWaitsAndFindsItEnded) {
    struct Case {
        const char* order;
        std::function<bool(EmulatedMachines&)> send;   // the order's answer: whether the step was there
    };
    const Case cases[] = {
        {"kill", [](EmulatedMachines& m) { return m.killStep("s.1.0", "emu0001"); }},
        {"hard limit", [](EmulatedMachines& m) { return m.limitReached("s.1.0", "emu0001", 2); }},
        {"soft limit", [](EmulatedMachines& m) { return m.limitReached("s.1.0", "emu0001", 1); }},
        {"suspension", [](EmulatedMachines& m) { return m.suspendStep("s.1.0", "emu0001"); }},
        {"kill of every machine's", [](EmulatedMachines& m) { return m.killStep("s.1.0"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        HeldKeeps held;
        {
            EmulatedMachines emulated(held.tellers());
            emulated.emulate({"emu0001"});
            ASSERT_EQ(emulated.startStep(ending_now("s.1.0"), "emu0001", "small", false), "");
            ASSERT_TRUE(held.waitForKeeps(1));
            // The order's own thread lets the keep go and goes straight on
            // to the order, while the clock's thread has yet to wake.
            auto answer = std::async(std::launch::async, [&] {
                held.release();
                return c.send(emulated);
            });
            ASSERT_TRUE(came(answer, held)) << "the order never returned";
            EXPECT_FALSE(answer.get()) << "the order reached a step whose end was kept already";
            ASSERT_TRUE(held.waitForLines(2));
            EXPECT_FALSE(emulated.runs("s.1.0", "emu0001"));
        }
        const std::vector<std::string> expected = {"s.1.0 on emu0001: started 0", "s.1.0 on emu0001: exited 0"};
        EXPECT_EQ(held.lines(), expected) << "the step's end was changed, lost or told twice";
    }
}

// The same start sent again while the step's end is being kept (its answer
// was lost) is taken as for the running step, at once, and not carried out
// a second time.
TEST_F(EmulatedKeepTest, TheSameStartSentAgainDuringTheKeepIsNotRunAgain) {
    endBeingKept(ending_now("s.1.0"), "emu0001");
    auto again = std::async(std::launch::async, [&] { return machines.startStep(ending_now("s.1.0"), "emu0001", "small", false); });
    ASSERT_TRUE(came(again, keeps)) << "the start sent again waited for the keep";
    EXPECT_EQ(again.get(), "");
    keeps.release();
    ASSERT_TRUE(keeps.waitForLines(2));
    ASSERT_TRUE(eventually([&] { return !machines.runs("s.1.0", "emu0001"); }));
    // A second run would have told a second start and end by now: the
    // clock tells a start before it waits again.
    EXPECT_EQ(machines.running(), 0);
    const std::vector<std::string> expected = {"s.1.0 on emu0001: started 0", "s.1.0 on emu0001: exited 0"};
    EXPECT_EQ(keeps.lines(), expected);
}

// A batch of kept lines ("s.1.0 on emu0002: exited 0") as its steps, each
// with how many of its ends the batch holds, in the order kept.
std::vector<std::pair<std::string, int>> steps_of(const std::vector<std::string>& batch) {
    std::vector<std::pair<std::string, int>> steps;
    for (const std::string& line : batch) {
        const std::string step = line.substr(0, line.find(" on "));
        if (steps.empty() || steps.back().first != step) steps.emplace_back(step, 0);
        ++steps.back().second;
    }
    return steps;
}

// Keeps the releases of a case's held keeps for its end, so that a failed
// assertion does not leave the clock's thread waiting in a keep.
struct ReleaseAtExit {
    HeldKeeps& keeps;
    ~ReleaseAtExit() { keeps.release(); }
};

// A wave of ends that fell due together, more than the outcome store syncs
// at once, is kept a group at a time, and each group is told once it is
// kept, not when the whole wave is: while the second group's keep is held,
// the first group's steps have left and were told, the second group's
// still run. A step's ends stay in one group where they fit in one; every
// end is told once.
TEST(EmulatedWaveKeepTest, AWaveOfEndsIsKeptAndToldAGroupAtATime) {
    constexpr int kGroup = static_cast<int>(OutcomeStore::kFilesOpenAtOnce);
    using Steps = std::vector<std::pair<std::string, int>>;
    const struct {
        const char* name;
        std::vector<int> machines;   // of the steps w.1.0, w.2.0, ...
        std::vector<Steps> kept;     // the groups kept, in order
    } cases[] = {
        {"steps that fit in one group", {20, 30, kGroup - 50}, {{{"w.1.0", 20}, {"w.2.0", 30}, {"w.3.0", kGroup - 50}}}},
        {"steps that fit one group each",
         {kGroup - 28, kGroup - 28, 60},
         {{{"w.1.0", kGroup - 28}}, {{"w.2.0", kGroup - 28}}, {{"w.3.0", 60}}}},
        {"a step of more than two groups", {2 * kGroup + 44}, {{{"w.1.0", kGroup}}, {{"w.1.0", kGroup}}, {{"w.1.0", 44}}}},
        {"a step of more than a group fills the one it begins in",
         {10, kGroup + 50},
         {{{"w.1.0", 10}, {"w.2.0", kGroup - 10}}, {{"w.2.0", 60}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first keep (one step's end) is held while the wave falls due,
        // so that the wave's ends are due together; the third keep (the
        // wave's second group) is held to look at the first group's.
        HeldKeeps held({1, 3});
        EmulatedMachines emulated(held.tellers());
        ReleaseAtExit release_at_exit{held};
        std::vector<std::string> names;
        for (int i = 1; i <= 2 * kGroup + 100; ++i) {
            char name[16];
            snprintf(name, sizeof name, "emu%04d", i);
            names.push_back(name);
        }
        emulated.emulate(names);
        ASSERT_EQ(emulated.startStep(ending_now("a.0.0"), names[0], "small", false), "");
        ASSERT_TRUE(held.waitForKeeps(1));
        size_t next_machine = 1;
        int ends = 0;
        for (size_t s = 0; s < c.machines.size(); ++s)
            for (int m = 0; m < c.machines[s]; ++m, ++ends) {
                const std::string step = "w." + std::to_string(s + 1) + ".0";
                ASSERT_EQ(emulated.startStep(ending_now(step), names.at(next_machine++), "small", false), "");
            }
        held.release(1);

        if (c.kept.size() >= 2) {
            ASSERT_TRUE(held.waitForKeeps(3)) << "the wave's second group was never kept";
            const std::vector<std::vector<std::string>> told = held.keptBatches();
            ASSERT_EQ(told.size(), 2u) << "the first group was not told before the second group's keep";
            EXPECT_EQ(steps_of(told[1]), c.kept[0]);
            for (const std::string& line : told[1]) {
                const size_t on = line.find(" on "), colon = line.find(':');
                EXPECT_FALSE(emulated.runs(line.substr(0, on), line.substr(on + 4, colon - on - 4)))
                    << "kept and told, yet still running: " << line;
            }
            int running = 0;
            for (size_t m = 1; m < next_machine; ++m)
                for (size_t s = 0; s < c.machines.size(); ++s)
                    running += emulated.runs("w." + std::to_string(s + 1) + ".0", names[m]) ? 1 : 0;
            EXPECT_EQ(running, ends - static_cast<int>(told[1].size()))
                << "the steps of the groups not kept yet run until their keep returned";
        }
        held.release();
        ASSERT_TRUE(held.waitForLines(2 * static_cast<size_t>(ends + 1))) << held.lines().size() << " lines";
        std::vector<std::vector<std::string>> told = held.keptBatches();
        ASSERT_FALSE(told.empty());
        told.erase(told.begin());   // the held first step's
        std::vector<Steps> kept;
        for (const std::vector<std::string>& batch : told) kept.push_back(steps_of(batch));
        EXPECT_EQ(kept, c.kept);
        const std::vector<std::string> lines = held.lines();
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << "a line told twice";
        EXPECT_EQ(emulated.running(), 0);
    }
}

}  // namespace
