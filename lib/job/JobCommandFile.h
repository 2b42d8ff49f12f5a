#ifndef CV_JOB_JOBCOMMANDFILE_H
#define CV_JOB_JOBCOMMANDFILE_H

#include <utility>
#include <vector>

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

// Values of single keywords, read as a job command file reads them.
// "startdate": MM/DD/YYYY HH:MM[:SS] in local time.
bool cv_parse_start_date(const char* text, long& when);
// "wall_clock_limit": hard[,soft] in [[HH:]MM:]SS or "unlimited" (-1);
// null, or what is wrong with the text.
const char* cv_parse_wall_clock_limit(const char* text, long& hard, long& soft);
// "resources" and "node_resources": name(amount[ unit]) ..., memory-like
// amounts in bytes; null, or what is wrong with the text.
const char* cv_parse_resources(const char* text, std::vector<std::pair<string, unsigned long>>& out);

#endif
