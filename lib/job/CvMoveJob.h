#ifndef CV_JOB_CVMOVEJOB_H
#define CV_JOB_CVMOVEJOB_H

class CvError;

// One move request: the job (its id as the user typed it) and the cluster
// of the multicluster it is to move to.
struct CV_move_job_param {
    char* cluster_name;
    char* job_id;
};

// Asks the central manager to move the job of the first request (the list
// ends with a null pointer) to its cluster. Answers 0 when the central
// manager took the move: the job's steps are then held for it until the
// job's schedd carried it out or gave it up. Any other answer leaves the
// job as it was, and `*error` (when `error` is not null) receives what
// refused it: a cluster that is not one of the configured cluster stanzas
// is refused here and nothing is sent; otherwise it is the central
// manager's answer (-1 not allowed or not movable, -2 no such job, -32 not
// movable now) and text.
int cv_move_job(int version, CvError** error, CV_move_job_param** requests);

#endif
