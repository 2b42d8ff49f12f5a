#ifndef CM_THREADQUEUES_H
#define CM_THREADQUEUES_H

#include <sys/time.h>

#include "machines/RejectedStepMach.h"
#include "sdo/Context.h"
#include "sdo/TimeDelayQueue.h"

class cmMachine;
class cmStep;


// The six timed queues of the central manager. Each keeps its objects in
// the order of its comparator until the time stored in the object, then
// applies its action. Keys are compared in 64 bits.

// Completed jobs, terminated once the remove-completed interval has passed.
class InactiveQueue : public TimeDelayQueue {
public:
    InactiveQueue();
    ~InactiveQueue() override { stop(); }
    void IntervalAction() override;
    void set_timestamp(Context* ctx) override;
    int get_timestamp(Context* ctx) override;
    int process(Context* ctx) override;
};

// Reject records, whose machine becomes usable for the step again.
class RejectQueue : public TimeDelayQueue {
public:
    RejectQueue();
    ~RejectQueue() override { stop(); }
    void set_timestamp(Context* ctx) override;
    int get_timestamp(Context* ctx) override;
    int process(Context* ctx) override;
};

// DEFERRED steps, released at their start time.
class DeferredQueue : public TimeDelayQueue {
public:
    DeferredQueue();
    ~DeferredQueue() override { stop(); }
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* ctx) override;
    int process(Context* ctx) override;
};

// Idle steps holding machines, which give them back after the parallel hold.
class AssignedQueue : public TimeDelayQueue {
public:
    AssignedQueue();
    ~AssignedQueue() override { stop(); }
    void set_timestamp(Context* ctx) override;
    int get_timestamp(Context* ctx) override;
    int process(Context* ctx) override;
};

// Running steps until their hard, or soft, wall-clock limit.
class WallClockHardQueue : public TimeDelayQueue {
public:
    WallClockHardQueue();
    ~WallClockHardQueue() override { stop(); }
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* ctx) override;
    int process(Context* ctx) override;
};

class WallClockSoftQueue : public TimeDelayQueue {
public:
    WallClockSoftQueue();
    ~WallClockSoftQueue() override { stop(); }
    void set_timestamp(Context*) override {}
    int get_timestamp(Context* ctx) override;
    int process(Context* ctx) override;
};

int job_date_compare(void* a, void* b);
int step_date_compare(void* a, void* b);
int step_assigned_date_compare(void* a, void* b);
int step_wallclock_hard_date_compare(void* a, void* b);
int step_wallclock_soft_date_compare(void* a, void* b);
int step_rejected_date_compare(void* a, void* b);

#endif
