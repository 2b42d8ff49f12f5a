// The data-staging windows of the process: the list of windows, each step's
// allocation on the backfill time line (found through an index by step, not
// by walking the daemon's allocation list), the virtual spaces a top-dog
// search gives the windows inside its interval, and the emptying of the
// list.
#include <algorithm>

#include "Hard.h"
#include "SchedWindow.h"
#include "base/SchedulingState.h"
#include "steps/DstgSchedHelper.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr const char* kListLockName = "_schedWindowListLock";

Hard* the_hard() {
    SchedulingState* state = scheduling::state();
    return state ? dynamic_cast<Hard*>(state->the_scheduler) : nullptr;
}

}  // namespace

int DstgSchedHelper::indexOfWindowFor(cmStep* currentStep) const {
    if (!currentStep) return -1;
    for (int i = 0; i < _schedWindowList.size(); ++i)
        if (_schedWindowList[i]->stepInWindow() == currentStep) return i;
    return -1;
}

int DstgSchedHelper::findSchedWindowInList(cmStep* currentStep) {
    LOCK_TRACE(lockNamedRead, &_schedWindowListLock, kListLockName);
    const int at = indexOfWindowFor(currentStep);
    LOCK_TRACE(unlockNamed, &_schedWindowListLock, kListLockName);
    return at;
}

bool DstgSchedHelper::insertSchedWindowInList(SchedWindow* sw, cmStep* currentStep) {
    if (!sw) return false;
    LOCK_TRACE(lockNamedWrite, &_schedWindowListLock, kListLockName);
    const bool inserted = indexOfWindowFor(currentStep) < 0;
    if (inserted) {
        _schedWindowList.insert(sw);
        sw->get_ref(nullptr);
    }
    LOCK_TRACE(unlockNamed, &_schedWindowListLock, kListLockName);
    return inserted;
}

bool DstgSchedHelper::removeSchedWindowInList(cmStep* currentStep) {
    LOCK_TRACE(lockNamedWrite, &_schedWindowListLock, kListLockName);
    const int at = indexOfWindowFor(currentStep);
    SchedWindow* removed = nullptr;
    if (at >= 0) {
        dprintfx(D_CM, "DSTG: Removing schedwindow for %s\n", currentStep->id().data());
        removed = _schedWindowList[at];
        // The list's order is not kept: the last window takes the index.
        _schedWindowList.fast_remove(at);
    }
    LOCK_TRACE(unlockNamed, &_schedWindowListLock, kListLockName);
    if (!removed) return false;
    // The allocations point at the window without a reference: none may
    // outlive it. The last reference deletes the window, which lets go of
    // its step.
    deleteAllocationsOf(currentStep);
    removed->rel_ref(nullptr);
    return true;
}

void DstgSchedHelper::deleteAllocationsOf(cmStep* currentStep) {
    auto it = allocation_by_step_.find(currentStep);
    if (it == allocation_by_step_.end()) return;
    // Each deletion unindexes itself.
    std::vector<SchedWindowAllocation*> allocations = it->second;
    for (SchedWindowAllocation* a : allocations) delete a;
}

void DstgSchedHelper::removeSchedWindowForStep(cmStep* currentStep) {
    if (!currentStep) return;
    deleteAllocationsOf(currentStep);
    SchedWindow* window = currentStep->schedWindow();
    if (!window) return;
    if (!removeSchedWindowInList(currentStep))
        dprintfx(D_CM, "DSTG: ERROR!! Remove could not find (%p) in schedWindowList\n", static_cast<void*>(window));
}

SchedWindowAllocation* DstgSchedHelper::findSchedWindowAllocationInResourceList(cmStep* currentStep) {
    auto it = allocation_by_step_.find(currentStep);
    if (it == allocation_by_step_.end()) return nullptr;
    for (SchedWindowAllocation* a : it->second)
        if (a->getVirtualSpace() > 0) return a;
    return nullptr;
}

void DstgSchedHelper::indexAllocation(cmStep* step, SchedWindowAllocation* allocation) {
    std::vector<SchedWindowAllocation*>& of_step = allocation_by_step_[step];
    if (std::find(of_step.begin(), of_step.end(), allocation) == of_step.end()) of_step.push_back(allocation);
}

void DstgSchedHelper::unindexAllocation(cmStep* step, SchedWindowAllocation* allocation) {
    auto it = allocation_by_step_.find(step);
    if (it == allocation_by_step_.end()) return;
    std::vector<SchedWindowAllocation*>& of_step = it->second;
    of_step.erase(std::remove(of_step.begin(), of_step.end(), allocation), of_step.end());
    if (of_step.empty()) allocation_by_step_.erase(it);
}

void DstgSchedHelper::insertSchedWindowVirtualSpaces(cmStep* /*tdStep*/, time_t intervalStartTime,
                                                     time_t intervalEndTime) {
    Hard* hard = the_hard();
    if (!hard) return;
    // Held as a read lock across the spaces added and the allocations
    // booked: the windows cannot go meanwhile.
    LOCK_TRACE(lockNamedRead, &_schedWindowListLock, kListLockName);
    for (int i = 0; i < _schedWindowList.size(); ++i) {
        SchedWindow* window = _schedWindowList[i];
        // An allocation is deleted with its step's window; a window that
        // lost its step would leave one behind.
        if (!window->stepInWindow()) continue;
        const time_t s = window->startTime();
        if (s <= intervalStartTime || s >= intervalEndTime) continue;
        if (findSchedWindowAllocationInResourceList(window->stepInWindow())) continue;
        auto* allocation = new SchedWindowAllocation(window);
        allocation->virtual_space = hard->addVirtualSpace(s);
        if (allocation->virtual_space > 0) {
            allocation->recordUsage();
        } else {
            delete allocation;
        }
    }
    LOCK_TRACE(unlockNamed, &_schedWindowListLock, kListLockName);
}

int DstgSchedHelper::removeAllSchedWindows() {
    LOCK_TRACE(lockNamedWrite, &_schedWindowListLock, kListLockName);
    std::vector<SchedWindow*> released;
    for (int i = 0; i < _schedWindowList.size(); ++i) {
        SchedWindow* w = _schedWindowList[i];
        dprintfx(D_CM, "DSTG: Removing SW[%d]: (%p;%s;%d;%d)\n", i, static_cast<void*>(w), w->name().data(),
                 static_cast<int>(w->startTime()), static_cast<int>(w->endTime()));
        // No allocation may outlive the window it points at.
        if (cmStep* step = w->stepInWindow()) deleteAllocationsOf(step);
        released.push_back(w);
    }
    _schedWindowList.clear();
    LOCK_TRACE(unlockNamed, &_schedWindowListLock, kListLockName);
    for (SchedWindow* w : released) w->rel_ref(nullptr);
    return _schedWindowList.size();
}
