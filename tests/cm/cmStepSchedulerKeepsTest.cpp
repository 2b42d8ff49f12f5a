#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "JobsFixture.h"

namespace {

class cmStepSchedulerKeepsTest : public JobsFixture {};

// Stand-ins: the step only keeps the pointers.
Accumulator* const kPlacement = reinterpret_cast<Accumulator*>(0x1000);
SchedWindow* const kWindow = reinterpret_cast<SchedWindow*>(0x2000);

struct Keeps {
    Accumulator* placement = nullptr;
    SchedWindow* window = nullptr;
    time_t topDogStart = 0;
    int recovery = 0;
    int vacated = 0;
};

struct Write {
    std::function<void(cmStep&)> step;
    std::function<void(Keeps&)> model;
};

Write placement(Accumulator* a) {
    return {[a](cmStep& s) { s.accForJobStart(a); }, [a](Keeps& k) { k.placement = a; }};
}
Write window(SchedWindow* w) {
    return {[w](cmStep& s) { s.schedWindow(w); }, [w](Keeps& k) { k.window = w; }};
}
Write topDogStart(time_t t) {
    return {[t](cmStep& s) { s.previousTopDogStartTime(t); }, [t](Keeps& k) { k.topDogStart = t; }};
}
Write recovery(int mark) {
    return {[mark](cmStep& s) { s.recoveryStep(mark); }, [mark](Keeps& k) { k.recovery = mark; }};
}
Write vacated(int mark) {
    return {[mark](cmStep& s) { s.stepVacated(mark); }, [mark](Keeps& k) { k.vacated = mark; }};
}

// After each write each of them reads what was written last (null or
// 0 before any), the others untouched; clearing one leaves the others. The
// part is made by the first write of a value and never by a null or 0
// written to a step without one.
TEST_F(cmStepSchedulerKeepsTest, EachReadsItsLastWriteAndOnlyAValueMakesThePart) {
    startWith("");
    const struct {
        const char* what;
        std::vector<Write> writes;
        bool made;
    } cases[] = {
        {"never written", {}, false},
        {"only nulls and 0", {placement(nullptr), window(nullptr), topDogStart(0), recovery(0), vacated(0)}, false},
        {"a placement kept and used up", {placement(kPlacement), placement(nullptr)}, true},
        {"a window", {window(kWindow)}, true},
        {"a top-dog start", {topDogStart(1500)}, true},
        {"all three, one cleared",
         {placement(kPlacement), window(kWindow), topDogStart(-7), window(nullptr), topDogStart(1800)},
         true},
        {"a window gone, then a placement", {window(kWindow), window(nullptr), placement(kPlacement)}, true},
        {"vacated, and returned to idle", {vacated(1), vacated(0)}, true},
        {"on the recovery path, then off it", {recovery(1), topDogStart(900), recovery(0)}, true},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = stepOf(newJob(++number, 1), 0);
        Keeps expected;
        for (const Write& w : c.writes) {
            w.step(*step);
            w.model(expected);
            EXPECT_EQ(step->accForJobStart(), expected.placement);
            EXPECT_EQ(step->schedWindow(), expected.window);
            EXPECT_EQ(step->previousTopDogStartTime(), expected.topDogStart);
            EXPECT_EQ(step->recoveryStep(), expected.recovery);
            EXPECT_EQ(step->stepVacated(), expected.vacated);
        }
        EXPECT_EQ(step->hasSchedulerKeeps(), c.made);
        // Stand-ins are not the step's to give back.
        step->accForJobStart(nullptr);
        step->schedWindow(nullptr);
    }
}

}  // namespace
