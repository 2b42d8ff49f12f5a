#ifndef CV_JOB_CVJOBCONTROL_H
#define CV_JOB_CVJOBCONTROL_H

#include "util/string.h"

class CtlParms;
class CvCancelParms;
class CvHoldParms;
class Element;

// What a job-control command learns of its request.
enum CvJobControlResult {
    CV_REQUEST_SENT = 1,       // the central manager accepted it
    CV_REQUEST_REFUSED = -1,   // the central manager's permission test refused it
    CV_REQUEST_NOT_SENT = 0,   // no central manager reached, or no answer
};

// Sends one job-control request (`code`, one parameter element) to the
// central manager on `host`: over its Unix socket when it runs on this
// machine, else over TCP with a credential. Reads the one-integer reply:
// 0 gives CV_REQUEST_SENT, a negative one CV_REQUEST_REFUSED; a connection
// that ends without a reply (a request the central manager drops) gives
// CV_REQUEST_NOT_SENT.
int cv_send_job_control(unsigned int code, Element& parms, const char* host);

// The command objects of cvhold and cvcancel: the request goes to the
// central manager `host` (this machine when empty).
class CvHoldCommand {
public:
    explicit CvHoldCommand(const string& name) : name_(name) {}
    int sendTransaction(CvHoldParms& parms, const char* host);

private:
    string name_;
};

class CvCancelCommand {
public:
    explicit CvCancelCommand(const string& name) : name_(name) {}
    int sendTransaction(CvCancelParms& parms, const char* host);

private:
    string name_;
};

// The command object of cvctl: one control request to the master of
// `host` (this machine when empty, over the master's Unix socket). CV_REQUEST_SENT says only that the
// master accepted it; CV_REQUEST_REFUSED that the requester is not an
// administrator.
class CvControlCommand {
public:
    explicit CvControlCommand(const string& name) : name_(name) {}
    int sendTransaction(CtlParms& parms, const char* host);

private:
    string name_;
};

#endif
