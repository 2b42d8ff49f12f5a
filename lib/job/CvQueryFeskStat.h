#ifndef CV_JOB_CVQUERYFESKSTAT_H
#define CV_JOB_CVQUERYFESKSTAT_H

#include "util/string.h"
#include "job/CvQueryJobs.h"
#include "job/FeskStat.h"
#include "job/QueryAnswer.h"
#include "job/QueryParms.h"

// The answer codes of a startd to a resource-use request, besides 0 (the
// step's figures follow).
enum FeskStatAnswer {
    FESK_STEP_NOT_RUNNING = 2,  // the step does not run on that machine
    FESK_NOT_ENFORCED = 3,      // the machine does not enforce consumable resources
};

// The resource use of one step on one machine (QueryFeskStatCmd, to the
// startd of that machine): the request names the step (QUERY_STEPID); the
// answer is the step's FeskStat, then an ending integer with the startd's
// answer code.
class CvQueryFeskStat {
public:
    CvQueryFeskStat();

    // QUERY_STEPID with the step list; 0, or -1 for another flag or no list.
    int setRequest(int flag, char** list, int filter, CmdType kind);
    void resetRequest();
    QueryParms& parms() { return parms_; }

    // Asks the startd of `host` (CV_STARTD only): the figures, with
    // `*count` 1 and `*error` 0; or null with `*error` the startd's answer
    // code (FESK_STEP_NOT_RUNNING, FESK_NOT_ENFORCED), QUERY_NO_OBJECTS for
    // an answer without figures, or a negative error of the exchange.
    FeskStat* getObjs(int daemon, const char* host, int* count, int* error);
    FeskStat* nextObj() { return answer_.next(); }
    void freeObjs() { answer_.free(); }

private:
    int readAnswer(CvStream& stream);

    QueryParms parms_;
    QueryAnswer<FeskStat> answer_;
    int code_ = 0;
    string host_;
};

#endif
