// The command side of the cluster query: one QueryClustersCmd transaction;
// the answer is the cluster records closed by the ending integer.
#include "job/CvQueryClusters.h"

#include "fwork/AllCommands.h"
#include "job/CmQuery.h"

CvQueryClusters::CvQueryClusters() : parms_(CMD_FROM_USER) { ClusterStatusRecord::register_allocator(); }

int CvQueryClusters::setRequest(int flag, int filter) {
    if (flag != QUERY_ALL && flag != QUERY_ENERGY) return -1;
    parms_.setDataFilter(filter);
    parms_.setFlag(flag);
    return 0;
}

ClusterStatusRecord* CvQueryClusters::getObjs(int daemon, const char* host, int* count, int* error) {
    freeObjs();
    if (count) *count = 0;
    host_ = host ? host : "";
    parms_.setName(string(""));
    int rc = QUERY_CANNOT_CONNECT;
    if (daemon == CV_CM) rc = cm_query_exchange(QueryClustersCmd, parms_, host_, [this](CvStream& s) { return readAnswer(s); });
    if (rc != 0) freeObjs();
    if (rc == 0 && answer_.count() == 0) rc = QUERY_NO_OBJECTS;
    if (error) *error = rc;
    if (rc != 0) return nullptr;
    if (count) *count = answer_.count();
    return answer_.first();
}
