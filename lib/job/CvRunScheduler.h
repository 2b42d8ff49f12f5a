#ifndef CV_JOB_CVRUNSCHEDULER_H
#define CV_JOB_CVRUNSCHEDULER_H

class CvError;

// Asks the central manager for one scheduling cycle now. Answers 0 when it
// took the request; otherwise `*error` (when `error` is not null) says why:
// -7 the caller is no administrator, -4 the central manager runs its
// cycles on a negotiator interval (only a cluster without one takes the
// request), -1 the request could not be sent.
int cv_run_scheduler(int version, CvError** error);

#endif
