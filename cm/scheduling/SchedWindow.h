#ifndef CM_SCHEDWINDOW_H
#define CM_SCHEDWINDOW_H

#include <ctime>
#include <string>

#include "ResourceAllocation.h"

class cmStep;

// A data-staging window: the step whose data is staged in it and when it
// is expected to begin. (Making and scheduling windows comes with data
// staging; the availability space only reads them.)
class SchedWindow {
public:
    SchedWindow(cmStep* step, time_t expected_start) : step_(step), expected_start_(expected_start) {}

    cmStep* stepInWindow() const { return step_; }
    time_t getExpectedStartTime() const { return expected_start_; }
    // A window is named after the step assigned to it.
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

private:
    cmStep* step_;
    time_t expected_start_;
    std::string name_;
};

// The resources set aside for a window at its space of the time line; the
// window is not owned and may be gone (null).
class SchedWindowAllocation : public ResourceAllocation {
public:
    SchedWindowAllocation(SchedWindow* window, time_t expected_end) : window_(window), expected_end_(expected_end) {}

    SchedWindow* getSchedWindow() const { return window_; }
    void setSchedWindow(SchedWindow* window) { window_ = window; }
    time_t expectedEndTime() const { return expected_end_; }
    // A container with the allocation's expected end at this moment.
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

private:
    SchedWindow* window_;
    time_t expected_end_;
};

#endif
