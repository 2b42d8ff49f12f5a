#ifndef CM_DSTGSCHEDHELPER_H
#define CM_DSTGSCHEDHELPER_H

#include <ctime>
#include <unordered_map>
#include <vector>

#include "thread/Semaphore.h"
#include "util/SimpleVector.h"

class Accumulator;
class SchedWindow;
class SchedWindowAllocation;
class cmStep;

// The data-staging scheduler of the central manager, one per process.
//
// A data-staging job is an inbound staging step (the job's first step), an
// application step that depends on it (step number 1) and an optional
// outbound staging step. Three themes, three files:
//   - the steps' dependencies (DstgDependencies.cpp, beside the queues):
//     whether a step may be queued, and what its end frees or removes;
//     called under the Queues lock the callers hold;
//   - the windows (cm/scheduling/DstgSchedWindows.cpp): the list of
//     SchedWindow and their allocations on the backfill time line;
//   - the just-in-time scheduling (cm/scheduling/DstgScheduling.cpp): what
//     the dispatching cycle does with each step of a staging job.
// The windows and the scheduling run on the negotiator thread inside the
// dispatching cycle and at reconfiguration.
class DstgSchedHelper {
public:
    // The cycle's answer for a step of a staging job: with anything but
    // SCHEDULE_STEP the cycle does not schedule the step further.
    enum RetCodes_t { SCHEDULE_STEP = 0, STARTED_STEP = 1, WAIT_FOR_START = 2, WAIT_FOR_NEXT_CYCLE = 3 };

    // Made empty on first use, never freed.
    static DstgSchedHelper& theInstance();

    // ---- the job's steps (in job order) ----
    // The job's first step when it is an inbound staging step.
    static cmStep* getDstgInStep(cmStep* clientStep);
    // The job's first outbound staging step.
    static cmStep* getDstgOutStep(cmStep* clientStep);
    // The job's application step: the first step with a data-staging
    // dependency whose number in the job is 1. The one rule for "the
    // application step" wherever it is asked.
    static cmStep* getDstgAppStep(cmStep* clientStep);
    static bool isDstgAppStep(cmStep* step);
    // The data-staging node kind (Task::DSTG_ANY, DSTG_MASTER, DSTG_ALL) of
    // the step's master task, or of its first task when none is the master.
    static int dstgNodeOf(cmStep* step);

    // ---- dependencies ----
    // 1 when the step may be queued; 0 when it has been filed on the
    // not-queued sides of its class-user and class-group records.
    int evaluateDstgDependency(cmStep* evalStep);
    // Takes the ids of the job's ended steps out of the step's dependency.
    void verifyDstgDependencies(cmStep* stepToVerify);
    // Takes stepThatExited out of currentStep's dependency and requeues
    // currentStep when nothing is left. Always 0.
    int removeDstgDependency(cmStep* currentStep, cmStep* stepThatExited);
    // The reaction to a step that ended. Always 1.
    int checkDstgDependentSteps(cmStep* stepThatExited);
    // Whether the step's dependency names an inbound staging step of its job
    // that has failed. The steps of a job that arrives are filed one after
    // the other, so such a step was not there to be removed at that end;
    // the arrival asks before the filing takes the id out of the text, and
    // removes the step once it is filed (removeForFailedInbound).
    bool namesFailedInbound(cmStep* step);
    void removeForFailedInbound(cmStep* step);

    // ---- windows ----
    int countOfSchedWindows() const { return _schedWindowList.size(); }
    // The index of the step's window in the list, -1 when it has none.
    int findSchedWindowInList(cmStep* currentStep);
    // False when the step already has a window; otherwise the list holds a
    // reference on `sw`.
    bool insertSchedWindowInList(SchedWindow* sw, cmStep* currentStep);
    // False when the step has no window; the last window moves into the
    // freed index. The step's allocations are deleted before the list's
    // reference goes (none may outlive the window it points at).
    bool removeSchedWindowInList(cmStep* currentStep);
    // Deletes the step's allocations, then takes its window off the list.
    void removeSchedWindowForStep(cmStep* currentStep);
    // The step's allocation in a virtual space after V0, or none.
    SchedWindowAllocation* findSchedWindowAllocationInResourceList(cmStep* currentStep);
    // Gives each window that starts strictly inside the interval, and has
    // no allocation yet, a virtual space and books it there.
    void insertSchedWindowVirtualSpaces(cmStep* tdStep, time_t intervalStartTime, time_t intervalEndTime);
    // Empties the list; 0.
    int removeAllSchedWindows();

    // The allocations booked on the time line, by step, kept by
    // SchedWindowAllocation::recordUsage and removeUsage so that a step's
    // allocation is found without walking the daemon's allocation list.
    // Like the allocations themselves, used under Queues (the dispatching
    // cycle, the reconfiguration, the end of a step).
    void indexAllocation(cmStep* step, SchedWindowAllocation* allocation);
    void unindexAllocation(cmStep* step, SchedWindowAllocation* allocation);

    // ---- just-in-time scheduling ----
    RetCodes_t checkScheduleDstgStep(cmStep* stepToSchedule);
    // The step planned in its window at its earliest start: the new
    // allocation, booked, or none. The daemon's allocation list owns it.
    SchedWindowAllocation* scheduleDstgStep(cmStep* stepToSchedule);
    void startDstgStep(cmStep* stepToStart, Accumulator* acc);
    time_t getEarliestStartTime(cmStep* stepToSchedule);
    void setHostListForStagingSteps(cmStep* stepToSchedule, SchedWindow* sw);
    void setQueryReport(cmStep* currentStep);

private:
    DstgSchedHelper();
    // The index of the step's window; the caller holds the list lock.
    int indexOfWindowFor(cmStep* currentStep) const;
    // Deletes every allocation booked for the step, wherever its space is,
    // so that none is left pointing at a window about to go.
    void deleteAllocationsOf(cmStep* currentStep);

    SimpleVector<SchedWindow*> _schedWindowList;
    // Read for searches, write for insertion and removal; taken only inside
    // the list operations.
    Semaphore _schedWindowListLock;
    // A step has one allocation after V0 at most; the others (none yet, or
    // V0) are kept so that they can be deleted with the window.
    std::unordered_map<const cmStep*, std::vector<SchedWindowAllocation*>> allocation_by_step_;
};

#endif
