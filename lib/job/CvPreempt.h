#ifndef CV_JOB_CVPREEMPT_H
#define CV_JOB_CVPREEMPT_H

class CvError;

// One preempt request: the operation (CV_preempt_op: PREEMPT_STEP or
// RESUME_STEP), the method (preempt_method; -1 when none was chosen, which
// suspends), and the null-terminated user, host and job lists (null when
// not given; job and step ids as typed).
struct CV_preempt_param {
    int type;
    int method;
    char** user_list;
    char** host_list;
    char** job_list;
};

// Sends the first request of `requests` (the list ends with a null pointer)
// to the central manager. Answers 0 when it took the request (per-step
// refusals are only in its log); otherwise `*error` (when `error` is not
// null) says why: -1 when the central manager refused it (the caller is no
// administrator) or it could not be sent.
int cv_preempt_jobs(int version, CvError** error, CV_preempt_param** requests);

#endif
