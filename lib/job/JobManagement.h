#ifndef CV_JOB_JOBMANAGEMENT_H
#define CV_JOB_JOBMANAGEMENT_H

#include "util/string.h"

// A job's link to its job queue: which schedd took the job and as what
// number. The submit call makes one for a batch job; the caller deletes it.
class JobManagement {
public:
    enum SessionType {
        BATCH_SESSION = 0,
        INTERACTIVE_SESSION = 1,
        INTERACTIVE_HOSTLIST_SESSION = 2,
        INTERACTIVE_CVRUN_SESSION = 3,
    };

    JobManagement() = default;
    SessionType sessionType() const { return session_type_; }
    void sessionType(SessionType t) { session_type_ = t; }
    const string& scheddHost() const { return schedd_host_; }
    void scheddHost(const string& h) { schedd_host_ = h; }
    int jobNumber() const { return job_number_; }
    void jobNumber(int n) { job_number_ = n; }

private:
    SessionType session_type_ = BATCH_SESSION;
    string schedd_host_;
    int job_number_ = -1;
};

#endif
