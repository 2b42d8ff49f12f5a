#ifndef CV_JOB_CVJOBCONTROL_H
#define CV_JOB_CVJOBCONTROL_H

#include <functional>

#include "util/string.h"

class CtlParms;
class CvCancelParms;
class CvFavorjobParms;
class CvFavoruserParms;
class CvHoldParms;
class CvPrioParms;
class CvStream;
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
// The same exchange with a reply of the request's own form: `read_reply`
// reads it from the stream (decoding, at the reply's start). False when no
// central manager was reached, the request could not be written or the
// reader failed.
bool cv_exchange_job_control(unsigned int code, Element& parms, const char* host,
                             const std::function<bool(CvStream&)>& read_reply);
// The same request for a reply of an integer element and a string element
// (the move request's): answers false when no central manager was reached or no
// whole reply came; otherwise `reply` and `text` hold what it answered.
bool cv_send_job_control_text(unsigned int code, Element& parms, const char* host, int& reply, string& text);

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

// The command objects of cvprio, cvfavorjob and cvfavoruser.
class CvPrioCommand {
public:
    explicit CvPrioCommand(const string& name) : name_(name) {}
    int sendTransaction(CvPrioParms& parms, const char* host);

private:
    string name_;
};

class CvFavorjobCommand {
public:
    explicit CvFavorjobCommand(const string& name) : name_(name) {}
    int sendTransaction(CvFavorjobParms& parms, const char* host);

private:
    string name_;
};

class CvFavoruserCommand {
public:
    explicit CvFavoruserCommand(const string& name) : name_(name) {}
    int sendTransaction(CvFavoruserParms& parms, const char* host);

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
