#ifndef CV_JOB_CVMODIFY_H
#define CV_JOB_CVMODIFY_H

#include "job/CvModifyParms.h"

#include "util/Vector.h"
#include "util/string.h"

class CvError;
class CvStream;

// One modification of the C interface: the operation and a pointer to its
// value (int, 64-bit int, C string or, for DYNAMIC_TRACE, a
// SimpleVector<int> of the start time and the duration).
struct CV_modify_param {
    CV_modify_op type;
    void* data;
};

// What cv_modify answers besides 0 (the request was taken).
enum CvModifyResult {
    CV_MODIFY_SENT = 0,
    CV_MODIFY_REFUSED = -1,      // the central manager refused it: its codes and texts are in the error object
    CV_MODIFY_NOT_SENT = -2,     // no central manager reached, no answer, or a value that cannot be read
    CV_MODIFY_BAD_REQUEST = -3,  // no modification, or an operation this call does not know
};

// Sends the first modification of the null-terminated `cmdp` for the first
// step of `step_list` (none for DYNAMIC_TRACE) to the central manager
// (`cm_host`, else the configuration's first central manager) as a modify
// request in the caller's name. A ConsumableMemory value is in megabytes
// (the requirement keeps bytes); a STARTDATE and a WALL_CLOCK_LIMIT value
// are read as the job command file reads its keywords. On any answer but
// 0, `*error` receives a new error object (the caller deletes it) with the
// reason: for a refusal, one line per code with the central manager's text
// when it sent one. With CV_CLUSTER_LIST naming a cluster the request would
// go to another cluster, which this build cannot reach: not sent.
int cv_modify(int version, CvError** error, CV_modify_param** cmdp, char** step_list, const char* cm_host = nullptr);

// The central manager's answer to a modify request: 0 taken, -3 the trace
// window set, -1 refused, followed by the codes, the names they concern and
// (for a requester above protocol version 149) the explaining texts.
struct CvModifyReply {
    int reply = 0;
    bool refusal_read = false;  // a -1 came with its codes and names
    bool texts_sent = false;
    Vector<int> codes{0, 5};
    Vector<string> names{0, 5};
    Vector<string> texts{0, 5};
};
// Reads it from `s` at the reply's start; false when no answer came.
bool cv_read_modify_reply(CvStream& s, CvModifyReply& out);

// Prints the error object (on standard error for `to_stderr` non-zero),
// then deletes it and clears the pointer. Nothing when there is none.
void cv_error(CvError** error, int to_stderr);

// The line a refusal code stands for, without the central manager's own
// text: `step` is the step (or user or group) the code names.
string modify_refusal_text(int code, const char* step);

#endif
