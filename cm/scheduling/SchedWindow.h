#ifndef CM_SCHEDWINDOW_H
#define CM_SCHEDWINDOW_H

#include <ctime>
#include <mutex>
#include <vector>

#include "ResourceAllocation.h"
#include "util/string.h"

class Accumulator;
class cmMachine;
class cmStep;

// A data-staging window: the future start planned for a step of a
// data-staging job (the application step, or an inbound staging step that
// cannot start now), with the placement found for it at that time.
//
// References: the window is counted (get_ref/rel_ref, the last release
// deletes it); the window list of DstgSchedHelper holds one while the
// window is listed. The window holds one reference on its step (and the
// step points back through cmStep::schedWindow) and one on its placement,
// which its deletion gives back. The end is set once, when the window is
// made; later plans move only the start.
class SchedWindow {
public:
    SchedWindow();
    explicit SchedWindow(cmStep* step);
    // Starts at `start` and ends the step's remaining wall-clock estimate
    // later (cmStep::expectedWallClockRemaining).
    SchedWindow(cmStep* step, time_t start);
    SchedWindow(const SchedWindow&) = delete;
    SchedWindow& operator=(const SchedWindow&) = delete;

    virtual int get_ref(const char* label = nullptr);
    virtual int rel_ref(const char* label = nullptr);
    virtual void display_ref() const;
    int refCount() const;

    // 1 when the step is now the window's; 0, logged, when the window
    // already has a step.
    int assignStep(cmStep* step);
    // 1 when a step was taken off the window, 0 when it had none.
    int unassignStep();

    cmStep* stepInWindow() const { return _stepInWindow; }
    time_t startTime() const { return _expectedStartTime; }
    void startTime(time_t t) { _expectedStartTime = t; }
    time_t endTime() const { return _expectedEndTime; }
    void endTime(time_t t) { _expectedEndTime = t; }
    Accumulator* accumulator() const { return _accumulator; }
    // Holds a reference on the new placement and gives up the one on the
    // old, unless they are the same.
    void accumulator(Accumulator* acc);
    const string& name() const { return _name; }
    void name(const string& n) { _name = n; }
    time_t consideredAt() const { return _consideredAt; }
    void consideredAt(time_t t) { _consideredAt = t; }
    time_t createdAt() const { return _createdAt; }

protected:
    virtual ~SchedWindow();

private:
    void initSchedWindow();

    mutable std::mutex ref_lock;
    int ref_count = 0;
    cmStep* _stepInWindow = nullptr;
    string _name;
    time_t _expectedStartTime = 0;
    time_t _expectedEndTime = 0;
    time_t _createdAt = 0;
    time_t _consideredAt = 0;
    Accumulator* _accumulator = nullptr;
};

// A window placed in a virtual space of the backfill time line: the space
// at the window's start holds the step's resources until the window's end.
// Made and deleted by DstgSchedHelper; deleting it undoes its usage and
// gives its virtual space back. The window is not counted here.
class SchedWindowAllocation : public ResourceAllocation {
public:
    explicit SchedWindowAllocation(SchedWindow* window);
    ~SchedWindowAllocation() override;

    // Places the window in a virtual space and schedules its step there:
    // 1 with a placement, 0 (logged) without. The caller holds the server
    // path and the step's lock, as for Hard::schedule_step; a staging step
    // of the master or all kind with no host list gets the placement's
    // machines as its host list.
    int computeNewStartTime();
    // Books the allocation on its step's machines, in the daemon's
    // allocation list and in the virtual-space availability space.
    void recordUsage();
    // Undoes recordUsage and gives the virtual space back.
    void removeUsage();

    // The window's end, 0 without a window.
    virtual time_t expectedEndTime() const;
    // The window's start, the current time without a window.
    time_t getStartTime() const override;
    // A container with the allocation's expected end at this moment
    // (TERMINATE, resource updating on); the caller owns it.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    int getVirtualSpace() const { return virtual_space; }
    void setSchedWindow(SchedWindow* w) { _schedWindow = w; }
    void setWindowStartTime(time_t t) {
        if (_schedWindow) _schedWindow->startTime(t);
    }
    SchedWindow* getSchedWindow() const { return _schedWindow; }
    cmStep* stepInWindow() const { return _schedWindow ? _schedWindow->stepInWindow() : nullptr; }
    const char* windowName() const { return _schedWindow ? _schedWindow->name().data() : "No Name"; }

    // Not used by the windows; kept for the allocation's base contract.
    time_t start_time = 0;

private:
    SchedWindow* _schedWindow;
    // What recordUsage booked, so that removeUsage undoes exactly that even
    // when the step's machines or the window's step changed meanwhile: the
    // step it indexed the allocation under (null: not booked) and the
    // machines whose lists got an entry.
    cmStep* _bookedStep = nullptr;
    std::vector<cmMachine*> _bookedMachines;
};

#endif
