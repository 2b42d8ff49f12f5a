#ifndef CV_JOB_JOBSUBMISSION_H
#define CV_JOB_JOBSUBMISSION_H

#include <vector>

#include "util/string.h"

class CvStream;

// What the submit call sends its schedd (JobArrivedCmd on the schedd's
// socket) and what the schedd answers; docs/schedd.md. Both ends use these
// routes, which bound every count before anything is allocated.
struct JobSubmission {
    static constexpr int MAX_ENVIRONMENT = 4096;

    int job_version = 0;
    string command_file;       // the job command file's text
    string initial_dir;        // the submitter's working directory
    std::vector<string> environment;   // the submitter's NAME=value entries
    string monitor_program;    // absolute path of the program run for each step; empty for none
    string monitor_arg;        // its argument
    int umask = -1;            // the submitter's file mode creation mask, the step's own; -1 when unknown

    int route(CvStream& s);
};

struct SubmissionReply {
    enum { ACCEPTED = 0, PARSE_ERRORS = 1, REFUSED = 2 };
    static constexpr int MAX_MESSAGES = 1024;

    int rc = REFUSED;
    string schedd_host;
    int job_number = -1;
    int step_count = 0;
    std::vector<string> messages;   // the parser's "line N: message" lines, or the refusal

    int route(CvStream& s);
};

// Routes a counted list of texts, at most `limit` of them.
int route_text_list(CvStream& s, std::vector<string>& list, int limit);

#endif
