#ifndef CM_HARD_H
#define CM_HARD_H

#include "Scheduler.h"

// The backfill scheduler.
class Hard : public Scheduler {
public:
    // Registers itself as the job-start collection's scheduler.
    Hard();
    ~Hard() override;

    int steps_considered = 0;
};

#endif
