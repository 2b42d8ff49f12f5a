// A data-staging window: its reference count, the step it is for and the
// placement found for that step at the window's time.
#include "SchedWindow.h"

#include <cstdint>

#include "SchedStructs.h"
#include "steps/cmStep.h"
#include "thread/Clock.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kRefs = 0x200000000ULL;
constexpr const char* kNoName = "No Name";
constexpr const char* kAccumulatorLabel = "void SchedWindow::accumulator(Accumulator*)";

const char* labelText(const char* label) { return label ? label : "NULL"; }

time_t now() { return Clock::current()->now().tv_sec; }

}  // namespace

SchedWindow::SchedWindow() { initSchedWindow(); }

SchedWindow::SchedWindow(cmStep* step) {
    initSchedWindow();
    assignStep(step);
}

SchedWindow::SchedWindow(cmStep* step, time_t start) {
    initSchedWindow();
    assignStep(step);
    _expectedStartTime = start;
    // A start of 1000 with 600 seconds remaining ends at 1600. Without a step the window has no
    // length.
    _expectedEndTime = start + (step ? step->expectedWallClockRemaining() : 0);
}

// Must run before assignStep, which reads _stepInWindow to decide whether the window is free.
void SchedWindow::initSchedWindow() {
    ref_count = 0;
    _stepInWindow = nullptr;
    _name = kNoName;
    // The clock is read once so that all four times start out equal.
    const time_t t = now();
    _createdAt = _consideredAt = _expectedStartTime = _expectedEndTime = t;
    _accumulator = nullptr;
}

// The window's own reference on its placement goes with it; the step's is
// given back by unassignStep.
SchedWindow::~SchedWindow() {
    unassignStep();
    if (_accumulator) _accumulator->rel_ref(kAccumulatorLabel);
}

int SchedWindow::get_ref(const char* label) {
    int count;
    {
        std::lock_guard<std::mutex> hold(ref_lock);
        count = ++ref_count;
    }
    // Logged from the local copy after the lock is released, so no printing happens under it.
    dprintfx(kRefs, "+REF(SchedWindow): %p: count incremented to %d, label %s.\n", static_cast<void*>(this), count,
             labelText(label));
    return count;
}

int SchedWindow::rel_ref(const char* label) {
    int count;
    {
        std::lock_guard<std::mutex> hold(ref_lock);
        // The lock's scope has to close before the delete below, because the mutex is a member of
        // the object being destroyed.
        count = --ref_count;
    }
    dprintfx(kRefs, "-REF(SchedWindow): %p: count decremented to %d, label %s.\n", static_cast<void*>(this), count,
             labelText(label));
    if (count < 0) cvexcept("SchedWindow %p released with no reference held.", static_cast<void*>(this));
    if (count == 0) delete this;
    return count;
}

void SchedWindow::display_ref() const {
    dprintfx(kRefs, "REF(SchedWindow): %p: count is %d.\n", static_cast<const void*>(this), refCount());
}

int SchedWindow::refCount() const {
    std::lock_guard<std::mutex> hold(ref_lock);
    return ref_count;
}

// Returns 1 when the step was taken, and 0 for a null step or an occupied window, which keeps its
// present step. To change steps, call unassignStep first.
int SchedWindow::assignStep(cmStep* step) {
    if (!step) return 0;
    if (_stepInWindow) {
        dprintfx(D_SCHED,
                 "ERROR: Step (%s) being assigned to SchedWindow (%s). Step(%s) was already assigned to this "
                 "window.\n",
                 step->id().data(), _name.data(), _stepInWindow->id().data());
        return 0;
    }
    // Keeps the step alive while the window points to it; unassignStep gives this reference back.
    step->get_ref(nullptr);
    _stepInWindow = step;
    _name = step->id();
    step->schedWindow(this);
    return 1;
}

int SchedWindow::unassignStep() {
    if (!_stepInWindow) return 0;
    cmStep* step = _stepInWindow;
    _name = kNoName;
    // The step may have been given another window in the meantime, and that link must be left
    // alone.
    if (step->schedWindow() == this) step->schedWindow(nullptr);
    _stepInWindow = nullptr;
    // Comes last because it may free the step, which is still used above.
    step->rel_ref(nullptr);
    return 1;
}

// The new placement's reference is taken before the old one's is released, so nothing the two
// share is lost in between. Null just drops the present placement, and setting the same one again
// changes no count.
void SchedWindow::accumulator(Accumulator* acc) {
    if (acc == _accumulator) return;
    if (acc) acc->get_ref(kAccumulatorLabel);
    if (_accumulator) _accumulator->rel_ref(kAccumulatorLabel);
    _accumulator = acc;
}
