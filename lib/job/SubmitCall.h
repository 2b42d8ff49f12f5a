#ifndef CV_JOB_SUBMITCALL_H
#define CV_JOB_SUBMITCALL_H

class CvError;
class Job;
class JobManagement;

// The file name of the schedd's Unix socket in the communication directory.
inline constexpr const char* SCHEDD_UNIX_SOCKET_NAME = "Corv_schedd_stream";

// Submits the job command file `job_cmd_file` to this machine's schedd over
// its Unix socket: the schedd learns who submits from the connection, parses
// the file, stores the job and answers its number. Answers 0 when the job
// was taken; then `*job` is the parsed job with its schedd host and number
// and `*jm` its link to the queue, both the caller's. Otherwise answers -1
// with `*error` (the caller's) saying why: the parser's "line N: message"
// lines, or why the schedd could not be reached. A `submit` of 0 only
// parses. The monitor program and the parser parameters are not taken yet:
// a call that names a monitor program is refused.
int cv_submit_xtnd(const char* job_cmd_file, JobManagement** jm, Job** job, const char* monitor_program,
                   const char* monitor_arg, int job_version, void* parse_parms, CvError** error, int submit);

#endif
