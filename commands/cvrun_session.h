#ifndef CV_COMMANDS_CVRUN_SESSION_H
#define CV_COMMANDS_CVRUN_SESSION_H

// cvrun's link to the job queue: the job-management object, the signals
// that end the run, the request and the wait for the allocation.

#include <string>

class Job;
class Step;
struct CvrunOptions;

// Makes the job-management object and installs the signal handling; exits
// 255 (2539-251) when the session cannot be prepared.
void cvrun_prepare_session();
// The request's last settings: the interactive step is never preempted,
// with an immediate wait the central manager tries it in one dispatching
// cycle only, and under the debug category 0x400000 the job is dumped
// field by field on standard output.
void cvrun_settle_step(Job* job, Step* step, const CvrunOptions& options);
// Requests the step, waits for its allocation and ends cvrun: the run on
// the allocated machines is not built yet.
[[noreturn]] void cvrun_request_and_wait(Job* job, const std::string& job_text, const CvrunOptions& options);

#endif
