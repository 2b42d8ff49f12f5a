#ifndef CV_JOB_CVCKPT_H
#define CV_JOB_CVCKPT_H

// The checkpoint call of the C API (cvckpt): one running step is
// checkpointed by the checkpoint product's tool on its machine, through the
// step's schedd. Its kinds are named apart from the checkpoint order's
// (job/CkptParms.h), whose numbers differ.
enum ckpt_type { CV_CKPT_AND_CONTINUE = 0, CV_CKPT_AND_TERMINATE = 1, CV_CKPT_AND_HOLD = 2 };
enum wait_option { CV_CKPT_NO_WAIT = 0, CV_CKPT_WAIT = 1 };

// What went wrong: the text (heap, null when there is none) and its length.
struct cr_error_t {
    char* error_data = nullptr;
    int Py_error = 0;
    int Sy_error = 0;
    int Xtnd_error = 0;
    int epid = 0;
    int error_len = 0;
    int rsvd[4] = {0, 0, 0, 0};
};

struct CV_ckpt_info {
    int version = 410;
    char* step_id = nullptr;       // "host.jobid.stepid", or "jobid.stepid" on this machine
    ckpt_type ckptType = CV_CKPT_AND_CONTINUE;
    wait_option waitType = CV_CKPT_WAIT;
    int abort_sig = 2;
    cr_error_t* cp_error_data = nullptr;
    int ckpt_rc = 0;               // the tool's return code, in wait mode
    int soft_limit = 0;
    int hard_limit = 0;
};

// Sends the request to the schedd of the step's host (this machine's over
// its Unix socket, any other over TCP with a credential). Answers 0 when
// the schedd took it (and, waiting, the checkpoint ended: `ckpt_rc` is the
// tool's return code and the error record holds its error text); 1 when,
// waiting, the schedd took it but no outcome came (it stopped, or the step
// ended first); -1 when the schedd refused it; -2 when the step id is not
// one of a step; -3 when no schedd was reached. On -1 .. -3 the error
// record holds why.
int cv_ckpt(CV_ckpt_info* request);

#endif
