#ifndef CV_JOB_CVQUERYMACHINES_H
#define CV_JOB_CVQUERYMACHINES_H

#include "config/CvMachine.h"
#include "job/CvQueryJobs.h"
#include "job/QueryAnswer.h"
#include "job/QueryParms.h"
#include "util/string.h"

class CvStream;

// A machine query of a command (QueryMachinesCmd): QUERY_ALL for every
// machine, or QUERY_HOST with a list of machine names, machine-group names
// or "others". The answer's machines are kept, each a CvMachine of its own,
// until freeObjs or the object's end.
class CvQueryMachines {
public:
    CvQueryMachines();
    ~CvQueryMachines();
    CvQueryMachines(const CvQueryMachines&) = delete;
    CvQueryMachines& operator=(const CvQueryMachines&) = delete;

    // QUERY_ALL, or QUERY_HOST with `list` (-1 without one). 0 when set.
    int setRequest(int flag, char** list, int filter, CmdType kind);
    QueryParms& parms() { return parms_; }

    // Sends the query to the central manager on `host` (CV_CM only) and
    // reads the answer: the first machine with `*count` the number, or null
    // with `*error` negative (QUERY_NO_OBJECTS for an empty answer).
    CvMachine* getObjs(int daemon, const char* host, int* count, int* error);
    CvMachine* nextObj() { return machines_.next(); }
    void freeObjs() { machines_.free(); }

    // Reads the machines up to the ending integer. 0, or QUERY_RECEIVE_FAILED.
    int readAnswer(CvStream& stream);
    const string& hostQueried() const { return host_; }

private:
    QueryParms parms_;
    QueryAnswer<CvMachine> machines_;
    string host_;
};

#endif
