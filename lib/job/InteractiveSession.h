#ifndef CV_JOB_INTERACTIVESESSION_H
#define CV_JOB_INTERACTIVESESSION_H

#include <vector>

#include "job/JobSubmission.h"
#include "util/string.h"

class CvStream;

// An interactive session with the schedd (APIEventCmd on the schedd's Unix
// socket; docs/schedd.md): the request record, answered with a
// SubmissionReply, then one SessionEvent record for each change of the
// job's first step, over the same connection, until either side closes it.
// The schedd ends the job when the session closes.
struct InteractiveRequest {
    int session_type = 0;     // JobManagement::SessionType
    int immediate = 0;        // 1: the first step tries one dispatching cycle only
    JobSubmission submission;

    int route(CvStream& s);
};

struct SessionEvent {
    enum { STATUS_EVENT = 0 };
    static constexpr int MAX_HOSTS = 65536;

    int type = STATUS_EVENT;
    string step_id;
    int state = 0;                   // Step::state_code
    std::vector<string> hosts;       // the machine of each task, in order; for a running step

    int route(CvStream& s);
};

#endif
