#ifndef CV_JOB_CVQUERYJOBS_H
#define CV_JOB_CVQUERYJOBS_H

#include <vector>

#include "job/QueryParms.h"
#include "util/string.h"

class CvStream;
class Job;

// The daemon a command's query or request goes to.
enum CV_Daemon {
    CV_STARTD = 0,
    CV_SCHEDD = 1,
    CV_CM = 2,
    CV_MASTER = 3,
    CV_STARTER = 4,
    CV_HISTORY_FILE = 5,
    CV_RESOURCE_MANAGER = 6,
};

// What setRequest selects by besides the flag words the central manager
// honours: a job list and a step list. These travel as the lists only.
enum QuerySelection {
    QUERY_JOBID = 0x2,
    QUERY_STEPID = 0x4,
};

enum DataFilter { ALL_DATA = 0 };

// Error codes of getObjs.
enum QueryError {
    QUERY_NO_ERROR = 0,
    QUERY_CANNOT_CONNECT = -2,
    QUERY_SEND_FAILED = -3,
    QUERY_RECEIVE_FAILED = -4,
    QUERY_NO_OBJECTS = -6,
};

// A job query of a command (QueryJobsCmd): the request is built with
// setRequest, sent once by getObjs, and the answer's jobs are kept until
// freeObjs or the object's end. The jobs are decoded as the library's Job
// objects, each held by one reference of this object.
class CvQueryJobs {
public:
    CvQueryJobs();
    ~CvQueryJobs();
    CvQueryJobs(const CvQueryJobs&) = delete;
    CvQueryJobs& operator=(const CvQueryJobs&) = delete;

    // Adds a selection: QUERY_JOBID and QUERY_STEPID take `list` as the job
    // or step list; QUERY_HOST, QUERY_USER, QUERY_CLASS, QUERY_GROUP and
    // QUERY_RESERVATION_ID set their flag and take `list` as their names;
    // QUERY_ALL and QUERY_MEDIUM only set their flag. 0, or -1 for a list
    // selection without a list.
    int setRequest(int flag, char** list, int filter, CmdType kind);
    // The fields the answer should carry; empty for whole objects.
    void setFieldList(const std::vector<CV_Specification>& fields);
    QueryParms& parms() { return parms_; }

    // The transaction the query is sent as: QueryJobsCmd unless set
    // (QueryJobScheddCmd asks the central manager which schedd holds each
    // job, or asks a schedd for its own jobs).
    void setCommand(int command) { command_ = command; }
    int command() const { return command_; }

    // Sends the query to `daemon` on `host` (CV_CM or CV_SCHEDD) and reads
    // the answer: the first job, with `*count` the number of jobs, or null
    // with `*error` negative (QUERY_NO_OBJECTS when the answer was empty).
    Job* getObjs(int daemon, const char* host, int* count, int* error);
    Job* nextObj();
    void freeObjs();

    // Reads one answer from a stream that was just switched to decoding:
    // the jobs up to the ending integer. 0, or QUERY_RECEIVE_FAILED.
    int readAnswer(CvStream& stream);

    // The host the last query reached.
    const string& hostQueried() const { return host_; }

private:
    int exchange(int daemon, const char* host);

    QueryParms parms_;
    std::vector<Job*> jobs_;
    size_t next_ = 0;
    string host_;
    int command_;
};

#endif
