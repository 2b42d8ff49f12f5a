// The command side of the job queue summary: one QueryJobQueueSummaryCmd
// transaction; the answer is the summary records closed by the ending
// integer.
#include "job/CvQueryJobQueueSummary.h"

#include "fwork/AllCommands.h"
#include "job/CmQuery.h"

CvQueryJobQueueSummary::CvQueryJobQueueSummary() : parms_(CMD_FROM_USER) { JobSummary::register_allocator(); }

int CvQueryJobQueueSummary::setRequest(int flag, char**, int filter, CmdType) {
    if (flag != QUERY_ALL && flag != QUERY_USER && flag != QUERY_CLASS && flag != QUERY_GROUP) return -1;
    parms_.setDataFilter(filter);
    parms_.setFlag(flag);
    return 0;
}

JobSummary* CvQueryJobQueueSummary::getObjs(int daemon, const char* host, int* count, int* error) {
    freeObjs();
    if (count) *count = 0;
    host_ = host ? host : "";
    int rc = QUERY_CANNOT_CONNECT;
    if (daemon == CV_CM)
        rc = cm_query_exchange(QueryJobQueueSummaryCmd, parms_, host_, [this](CvStream& s) { return readAnswer(s); });
    if (rc != 0) freeObjs();
    if (rc == 0 && answer_.count() == 0) rc = QUERY_NO_OBJECTS;
    if (error) *error = rc;
    if (rc != 0) return nullptr;
    if (count) *count = answer_.count();
    return answer_.first();
}
