#ifndef CV_JOB_SUBMITCALL_H
#define CV_JOB_SUBMITCALL_H

#include <string>

#include "job/JobSubmission.h"

class CvError;
class Job;
class JobManagement;

// The file name of the schedd's Unix socket in the communication directory.
inline constexpr const char* SCHEDD_UNIX_SOCKET_NAME = "Corv_schedd_stream";

// Submits the job command file `job_cmd_file` to this machine's schedd over
// its Unix socket: the schedd learns who submits from the connection, parses
// the file, stores the job and answers its number. Answers 0 when the job
// was taken; then `*job` is the parsed job with its schedd host and number
// and `*jm` its link to the queue, both the caller's. Answers 1 when the
// parser or the schedd refused the job, and -1 when the file could not be
// read or the schedd not reached; `*error` (the caller's) then says why: the
// parser's "line N: message" lines, the schedd's refusal, or the failure.
// cvsubmit exits with that result. A `submit` of 0 only parses. The monitor
// program and its argument travel with the job for the schedd to run for
// each step; the parser parameters are not taken yet. The process keeps its
// connection to the schedd for its next call (one call at a time uses it;
// calls from other threads meanwhile connect on their own), so it may be
// called from several threads at once.
int cv_submit_xtnd(const char* job_cmd_file, JobManagement** jm, Job** job, const char* monitor_program,
                   const char* monitor_arg, int job_version, void* parse_parms, CvError** error, int submit);

// What a submission of `text` from this process carries: the text, the
// working directory, the environment, the umask and the monitor program.
JobSubmission job_submission_of(const std::string& text, int job_version, const char* monitor_program,
                                const char* monitor_arg);

// Copies standard input into a new temporary job command file (mode 0600);
// its name as a heap string the caller frees, or null on failure.
char* write_stdin();
// Removes the temporary job command file.
void rm_temp_file(const char* name);

#endif
