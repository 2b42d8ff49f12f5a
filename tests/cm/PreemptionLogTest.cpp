#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/thread/RASRecord.h"
#include "BookingFixture.h"
#include "thread/RASModule.h"

namespace {

// A step's preemption log, its dispatching-cycle RAS record and the lines
// of what a preempted step gives back.
class PreemptionLogTest : public StepBookingTest {
protected:
    void SetUp() override {
        StepBookingTest::SetUp();
        start("BACKFILL", 1);
        step = runningStep("pl.1.0", 2);
    }
    // This year's `month`/`day` at the given local time of day.
    static time_t local(int month, int day, int hour, int minute, int second) {
        const time_t now = time(nullptr);
        struct tm t {};
        localtime_r(&now, &t);
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        t.tm_isdst = -1;
        return mktime(&t);
    }
    void event(int what, time_t when, const char* by, time_t by_end, int state) {
        step->preemptionAndHoldForWrite().pmpt_event = what;
        step->preemptionAndHoldForWrite().preempted_time = when;
        step->preemptionAndHoldForWrite().preemptor = by;
        step->preemptionAndHoldForWrite().preemptor_end_time = by_end;
        step->preemptionAndHoldForWrite().pmpt_state = state;
        EXPECT_EQ(step->generatePreemptionLog(), 0);
    }
    std::string log() const { return step->preemptionAndHold().preemption_log.data(); }
    cmStep* step = nullptr;
};

constexpr int P = cmStep::PMPT_PREEMPTED;
constexpr int R = cmStep::PMPT_RESUMED;

TEST_F(PreemptionLogTest, EachEventIsOneLineAndAResumptionReplacesTheOneBeforeIt) {
    const time_t at = local(6, 14, 9, 5, 7);
    const time_t until = local(6, 14, 11, 0, 0);
    event(P, at, "node1.7.0", until, cmStep::PMPT_RUNNING);
    EXPECT_EQ(log(), "P#06/14 09:05:07#node1.7.0#06/14 11:00:00#RN#\n");

    const struct {
        const char* what;
        std::vector<int> events;
        int lines;
        const char* last;   // the start of the last line
    } cases[] = {
        {"P, R, R", {P, R, R}, 2, "R#06/14 09:05:07#user#N/A#PM#"},
        {"R, P, R", {R, P, R}, 3, "R#"},
        {"a first R", {R}, 1, "R#"},
        {"R, R", {R, R}, 1, "R#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        step->preemptionAndHoldForWrite().preemption_log = "";
        for (int e : c.events) event(e, at, e == R ? "user" : "node1.7.0", e == R ? -1 : until,
                                     e == R ? cmStep::PMPT_PREEMPTED_STATE : cmStep::PMPT_RUNNING);
        const std::string text = log();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines) << text;
        const size_t start = text.rfind('\n', text.size() - 2);
        const std::string last = text.substr(start == std::string::npos ? 0 : start + 1);
        EXPECT_EQ(last.rfind(c.last, 0), 0u) << text;
    }

    step->preemptionAndHoldForWrite().preemption_log = "";
    event(7, -1, "N/A", -1, 9);
    EXPECT_EQ(log(), "N/A#N/A#N/A#N/A#N/A#\n");
}

// The record names the step and its preemptor, carries the log with "|"
// for "#" as data, and is not made when dispatching-cycle records are off.
TEST_F(PreemptionLogTest, TheRasRecordIsMadeOnlyWhenDispatchingRecordsAreOn) {
    event(P, local(6, 14, 9, 5, 7), "node1.7.0 %s%n", -1, cmStep::PMPT_RUNNING);
    EXPECT_EQ(std::string(step->generatePreemptionRASMsg().data()), "");

    const std::string path = dir + "/CM.RAS";
    auto* ras = new RASModule(path.c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    ras->processTraceFlags("JL");
    RASModule::setDefRASModule(ras);
    EXPECT_EQ(std::string(step->generatePreemptionRASMsg().data()), "");
    ras->processTraceFlags("DP");
    const std::string subject = step->generatePreemptionRASMsg().data();
    RASModule::setDefRASModule(nullptr);
    EXPECT_EQ(subject, "Cycle 0 Step pl.1.0 is preempted by node1.7.0 %s%n");
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    // The record file escapes its field separator.
    EXPECT_NE(text.str().find(">:P\\|06/14 09:05:07\\|node1.7.0 %s%n\\|N/A\\|RN\\|"), std::string::npos)
        << text.str();
}

// Two nodes on two machines, 4 tasks on the first and 2 on the second: the
// per-machine lines show each machine's tasks, the record lines the sum.
TEST_F(PreemptionLogTest, TheReleasedResourcesAreListedPerMachineAndRecord) {
    cmStep* wide = newStep("pl.2.0", Step::STATE_RUNNING);
    auto* first = new Node;
    auto* task = new Task;
    task->numTasks(4);
    task->addResourceReq("scratch", 5);
    first->addTask(task);
    first->addMachine(machine(0)->name);
    auto* second = new Node;
    auto* other = new Task;
    other->numTasks(2);
    second->addTask(other);
    second->addMachine(machine(1)->name);
    wide->addNode(first);
    wide->addNode(second);
    wide->refreshMachineList();
    wide->log_preempted_resources();
    for (const std::string line :
         {"PMPT LOG: pl.2.0 RELEASE 1 running step(s), 6 total tasks in user record (",
          "PMPT LOG: pl.2.0 RELEASE 1 running step(s), 6 total tasks in class record (",
          "PMPT LOG: pl.2.0 RELEASE 1 running step(s), 4 total tasks in MACHINE bk0",
          "PMPT LOG: pl.2.0 RELEASE 1 running step(s), 2 total tasks in MACHINE bk1",
          "PMPT LOG: pl.2.0 RELEASE scratch(30) "})
        EXPECT_TRUE(sink.contains(line.c_str())) << line;
}

}  // namespace
