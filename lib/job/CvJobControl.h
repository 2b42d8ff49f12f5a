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
class StartParms;

// What a job-control command learns of its request.
enum CvJobControlResult {
    CV_REQUEST_SENT = 1,       // the central manager accepted it
    CV_REQUEST_REFUSED = -1,   // the central manager's permission test refused it
    CV_REQUEST_NOT_SENT = 0,   // no central manager reached, or no answer
};

// The configuration a library call works with: the one the process has
// read, else the configuration file's (with its security settings). False
// when there is none.
bool cv_configuration_loaded();
// The first central manager of the configuration ("" without one); the
// configuration must be loaded.
const char* cv_first_central_manager();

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

// One request to the schedd on `host` (this machine's over its Unix
// socket, any other over TCP with a credential): the transaction header,
// then what `write_request` routes (encoding; the record is ended after
// it); `read_reply` reads the answer. False when no schedd was reached, the
// request could not be written or the reader failed.
bool cv_exchange_with_schedd(unsigned int code, const char* host, const std::function<bool(CvStream&)>& write_request,
                             const std::function<bool(CvStream&)>& read_reply);

// The start request of an external scheduler (StartCmd): the step of
// `parms` on its machines, with the adapter or network usages it carries.
// True when the central manager answered, its answer in `code`: 0 when the
// step was started (or its resume ordered), else the negative code that says
// why not (docs/commands.md). The requester is the user running the call,
// who must be a Corvane administrator.
bool cv_start_job(StartParms& parms, const char* host, int& code);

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

// The command object of cvctl: one control request to the master (or, for
// purge, the schedd) of `host`, this machine's over its Unix socket. The
// configuration is the one the process has read.
class CvControlCommand {
public:
    explicit CvControlCommand(const string& name) : name_(name) {}

    // Whether the caller may send control requests: 0 yes; -1 no
    // configuration, -2 no ADMINISTRATOR_LIST, -3 the caller (by his real
    // uid) is not on it, -4 DCE_ENABLEMENT is on and he is not a member of
    // DCE_ADMIN_GROUP, -8 the MASTER program of the configuration is not an
    // executable file.
    int verifyConfig();
    // Whether every class of the request's class list is a class of the
    // configuration (one that is not is named on the default printer): 1
    // they all are, -1 one is not, 0 the list is empty.
    int verifyClasses(CtlParms& parms);
    // Sends the request to `daemon` (CV_MASTER or CV_SCHEDD, a CV_Daemon)
    // on `host`. Non-zero when it was delivered and answered; then
    // transactionReturnCode is 0 when the daemon accepted it and -3 when it
    // refused the caller as not an administrator.
    int sendTransaction(CtlParms& parms, int daemon, const char* host);
    // The path of Corv_master: the configuration's MASTER.
    string masterExecutable() const;

    int transactionReturnCode = 0;

private:
    string name_;
};

#endif
