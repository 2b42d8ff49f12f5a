#ifndef CM_CMJOB_H
#define CM_CMJOB_H

#include <ctime>

#include "job/Job.h"

// The central manager's job. Every job the library builds in this process,
// decoded ones too, is one (cm::allocJob).
class cmJob : public Job {
public:
    cmJob() = default;
    ~cmJob() override = default;

    const char* type_name() const override { return "cmJob"; }

    // When the completed job entered the inactive queue.
    time_t inactive_stamp = 0;
};

// Ordering of cm::jobpath: the job's id against a string key, C-string order
// as -1, 0 or 1.
int job_id_compare(void* job, void* key);

#endif
