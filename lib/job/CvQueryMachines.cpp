// The command side of the machine query: one QueryMachinesCmd transaction;
// the answer is a sequence of machine elements closed by the ending integer.
#include "job/CvQueryMachines.h"

#include "fwork/AllCommands.h"
#include "job/CmQuery.h"
#include "sdo/CvStream.h"

CvQueryMachines::CvQueryMachines() : parms_(CMD_FROM_USER) {}

CvQueryMachines::~CvQueryMachines() { freeObjs(); }

int CvQueryMachines::setRequest(int flag, char** list, int filter, CmdType) {
    return parms_.selectHosts(flag, list, filter);
}

CvMachine* CvQueryMachines::getObjs(int daemon, const char* host, int* count, int* error) {
    freeObjs();
    if (count) *count = 0;
    host_ = host ? host : "";
    parms_.setName(string(""));
    int rc = QUERY_CANNOT_CONNECT;
    if (daemon == CV_CM) rc = cm_query_exchange(QueryMachinesCmd, parms_, host_, [this](CvStream& s) { return readAnswer(s); });
    if (rc != 0) freeObjs();
    if (rc == 0 && machines_.count() == 0) rc = QUERY_NO_OBJECTS;
    if (error) *error = rc;
    if (rc != 0) return nullptr;
    if (count) *count = machines_.count();
    return machines_.first();
}

int CvQueryMachines::readAnswer(CvStream& stream) { return machines_.read(stream, CV_MachineType); }
