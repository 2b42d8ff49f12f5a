// The command side of the machine-group query: one QueryMachineGroupCmd
// transaction; the answer is the group records closed by the ending integer.
#include "job/CvQueryMachineGroup.h"

#include "fwork/AllCommands.h"
#include "job/CmQuery.h"

CvQueryMachineGroup::CvQueryMachineGroup() : parms_(CMD_FROM_USER) { MachineGroupStatusRecord::register_allocator(); }

int CvQueryMachineGroup::setRequest(int flag, char** list, int filter) {
    return parms_.selectHosts(flag, list, filter);
}

MachineGroupStatusRecord* CvQueryMachineGroup::getObjs(int daemon, const char* host, int* count, int* error) {
    freeObjs();
    if (count) *count = 0;
    host_ = host ? host : "";
    parms_.setName(string(""));
    int rc = QUERY_CANNOT_CONNECT;
    if (daemon == CV_CM)
        rc = cm_query_exchange(QueryMachineGroupCmd, parms_, host_, [this](CvStream& s) { return readAnswer(s); });
    if (rc != 0) freeObjs();
    if (rc == 0 && answer_.count() == 0) rc = QUERY_NO_OBJECTS;
    if (error) *error = rc;
    if (rc != 0) return nullptr;
    if (count) *count = answer_.count();
    return answer_.first();
}
