#ifndef CV_JOB_JOBMANAGEMENT_H
#define CV_JOB_JOBMANAGEMENT_H

#include <vector>

#include "job/InteractiveSession.h"
#include "util/string.h"

class Job;

// A job's link to its job queue: which schedd took the job and as what
// number. The submit call makes one for a batch job; the caller deletes it.
// An interactive run makes its own: request() hands the job to this
// machine's schedd over a session that stays open, and the step's changes
// come back over it (event()) until close() ends the session, and with it
// the job.
class JobManagement {
public:
    enum SessionType {
        BATCH_SESSION = 0,
        INTERACTIVE_SESSION = 1,
        INTERACTIVE_HOSTLIST_SESSION = 2,
        INTERACTIVE_CVRUN_SESSION = 3,
    };
    enum EventType { STATUS_EVENT = 0, TIMER_EVENT = 1, ERROR_EVENT = -1 };
    // request()'s failures.
    enum { REQUEST_NOT_SENT = -1, REQUEST_REFUSED = -2 };

    JobManagement() = default;
    ~JobManagement();
    JobManagement(const JobManagement&) = delete;
    JobManagement& operator=(const JobManagement&) = delete;

    SessionType sessionType() const { return session_type_; }
    void sessionType(SessionType t) { session_type_ = t; }
    const string& scheddHost() const { return schedd_host_; }
    void scheddHost(const string& h) { schedd_host_ = h; }
    int jobNumber() const { return job_number_; }
    void jobNumber(int n) { job_number_ = n; }

    // The session's events come over the connection request() opens to the
    // schedd, never through a listener another process could reach: there
    // is nothing to make, and the answer is 0.
    int createListenSocket();
    // Sends `job_text`, the job command file `job` was parsed from, to this
    // machine's schedd (its Unix socket) as an interactive job, with the
    // first step's immediate flag; the session stays open. 0 when the job
    // was taken (scheddHost(), jobNumber() set), REQUEST_NOT_SENT when the
    // schedd was not reached, REQUEST_REFUSED when it refused the job;
    // messages() says why.
    int request(Job* job, const char* job_text);
    // Waits for the next change of the step, at most `timeout_ms` (0 or
    // less: no limit). STATUS_EVENT with lastEvent() set, TIMER_EVENT, or
    // ERROR_EVENT when the session ended or carried something else.
    int event(int timeout_ms);
    // 0 while the session is open.
    int checkSchedd();
    // Ends the session; the schedd then ends the job.
    void close();

    // The session's descriptor, readable when an event (or the session's
    // end) is there; -1 without a session.
    int eventFd() const { return fd_; }
    const SessionEvent& lastEvent() const { return last_event_; }
    const std::vector<string>& messages() const { return messages_; }

private:
    SessionType session_type_ = BATCH_SESSION;
    string schedd_host_;
    int job_number_ = -1;
    int fd_ = -1;
    SessionEvent last_event_;
    std::vector<string> messages_;
};

#endif
