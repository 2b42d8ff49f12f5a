#ifndef CV_JOB_CVQUERYMACHINEGROUP_H
#define CV_JOB_CVQUERYMACHINEGROUP_H

#include "job/MachineGroupStatusRecord.h"
#include "job/QueryAnswer.h"
#include "job/QueryParms.h"
#include "util/string.h"

// The machine-group query of a command (QueryMachineGroupCmd): QUERY_ALL
// for every configured group, or QUERY_HOST with a list of group names
// and machine names (a machine stands for its group).
class CvQueryMachineGroup {
public:
    CvQueryMachineGroup();

    // QUERY_ALL, or QUERY_HOST with `list` (-1 without one). 0 when set.
    int setRequest(int flag, char** list, int filter);
    QueryParms& parms() { return parms_; }

    MachineGroupStatusRecord* getObjs(int daemon, const char* host, int* count, int* error);
    MachineGroupStatusRecord* nextObj() { return answer_.next(); }
    void freeObjs() { answer_.free(); }

    int readAnswer(CvStream& stream) { return answer_.read(stream, CV_MachineGroupType); }
    MachineGroupStatusRecord* firstObj() { return answer_.first(); }

private:
    QueryParms parms_;
    QueryAnswer<MachineGroupStatusRecord> answer_;
    string host_;
};

#endif
