#ifndef CV_JOB_JOBCOMMANDFILE_H
#define CV_JOB_JOBCOMMANDFILE_H

#include "job/Job.h"
#include "util/Vector.h"
#include "util/string.h"

// Reads a job command file: a shell script whose "#@ keyword = value"
// statements describe the job's steps, each step ended by "#@ queue".
// Statements before a queue apply to the step it ends; a step starts with
// the values of the step before it (except its name).
//
// Answers a new job holding one reference for the caller, or null with one
// "line N: message" entry in `errors` for every fault found.
Job* cv_parse_string(const char* text, Vector<string>& errors);
// The same for a file; a file that cannot be read is reported as line 0.
Job* cv_parse_file(const char* path, Vector<string>& errors);

#endif
