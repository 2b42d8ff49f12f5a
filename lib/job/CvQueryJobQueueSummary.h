#ifndef CV_JOB_CVQUERYJOBQUEUESUMMARY_H
#define CV_JOB_CVQUERYJOBQUEUESUMMARY_H

#include "util/string.h"
#include "job/CvQueryJobs.h"
#include "job/JobSummary.h"
#include "job/QueryAnswer.h"
#include "job/QueryParms.h"

// The job queue summary query of a command (QueryJobQueueSummaryCmd): one
// record for the whole queue (QUERY_ALL), or one per user, class or group
// (QUERY_USER, QUERY_CLASS, QUERY_GROUP).
class CvQueryJobQueueSummary {
public:
    CvQueryJobQueueSummary();

    // Sets the grouping flag; the list is not used. 0, or -1 for another flag.
    int setRequest(int flag, char** list, int filter, CmdType kind);
    QueryParms& parms() { return parms_; }

    // Sends the query to the central manager on `host` (CV_CM only) and
    // reads the records: the first, with `*count` their number, or null
    // with `*error` negative (QUERY_NO_OBJECTS when there was none).
    JobSummary* getObjs(int daemon, const char* host, int* count, int* error);
    JobSummary* nextObj() { return answer_.next(); }
    void freeObjs() { answer_.free(); }
    int readAnswer(CvStream& stream) { return answer_.read(stream, CV_JobSummaryType); }

private:
    QueryParms parms_;
    QueryAnswer<JobSummary> answer_;
    string host_;
};

#endif
