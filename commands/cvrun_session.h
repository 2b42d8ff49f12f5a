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
// Requests the step, waits for its allocation and ends cvrun: the run on
// the allocated machines is not built yet.
[[noreturn]] void cvrun_request_and_wait(Job* job, const std::string& job_text, const CvrunOptions& options);

#endif
