#ifndef CV_JOB_CVQUERYCLUSTERS_H
#define CV_JOB_CVQUERYCLUSTERS_H

#include "job/ClusterStatusRecord.h"
#include "job/QueryAnswer.h"
#include "job/QueryParms.h"
#include "util/string.h"

// The cluster query of a command (QueryClustersCmd): QUERY_ALL for the
// local cluster's record, QUERY_ENERGY for its energy coefficients.
class CvQueryClusters {
public:
    CvQueryClusters();

    // QUERY_ALL or QUERY_ENERGY; -1 for any other flag. 0 when set.
    int setRequest(int flag, int filter);
    QueryParms& parms() { return parms_; }

    // Sends the query to the central manager on `host` (CV_CM only) and
    // reads the answer: the first cluster with `*count` the number, or null
    // with `*error` negative (QUERY_NO_OBJECTS for an empty answer).
    ClusterStatusRecord* getObjs(int daemon, const char* host, int* count, int* error);
    ClusterStatusRecord* nextObj() { return answer_.next(); }
    void freeObjs() { answer_.free(); }

    // Reads the clusters up to the ending integer. 0, or QUERY_RECEIVE_FAILED.
    int readAnswer(CvStream& stream) { return answer_.read(stream, CV_ClusterType); }
    ClusterStatusRecord* firstObj() { return answer_.first(); }

private:
    QueryParms parms_;
    QueryAnswer<ClusterStatusRecord> answer_;
    string host_;
};

#endif
