#ifndef CM_JOBSTARTPREEMPTCOLLECTION_H
#define CM_JOBSTARTPREEMPTCOLLECTION_H

#include "thread/Semaphore.h"

class Hard;

// The process's collection of step starts that wait for preemptions.
class JobStartPreemptCollection {
public:
    // Created on first use.
    static JobStartPreemptCollection* theInstance();

    void setScheduler(Hard* scheduler) { hard = scheduler; }
    Hard* scheduler() const { return hard; }

    // Logged as "JobStartPreemptCollection".
    Semaphore lock{1, 0};

private:
    JobStartPreemptCollection() = default;
    Hard* hard = nullptr;
};

#endif
