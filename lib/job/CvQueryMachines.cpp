// The command side of the machine query: one QueryMachinesCmd transaction;
// the answer is a sequence of machine elements closed by the ending integer.
#include "job/CvQueryMachines.h"

#include "config/CvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/CvStream.h"
#include "job/CmQuery.h"
#include "sdo/Element.h"

CvQueryMachines::CvQueryMachines() : parms_(CMD_FROM_USER) {}

CvQueryMachines::~CvQueryMachines() { freeObjs(); }

int CvQueryMachines::setRequest(int flag, char** list, int filter, CmdType) {
    parms_.setDataFilter(filter);
    parms_.host_list.clear();
    if (flag == QUERY_HOST) {
        if (!list) return -1;
        for (char** w = list; *w; ++w) parms_.host_list.insert(string(*w));
    } else if (flag != QUERY_ALL) {
        return -1;
    }
    parms_.setFlag(flag);
    return 0;
}

void CvQueryMachines::freeObjs() {
    for (CvMachine* m : machines_) m->rel_ref(__PRETTY_FUNCTION__);
    machines_.clear();
    next_ = 0;
}

CvMachine* CvQueryMachines::nextObj() { return next_ < machines_.size() ? machines_[next_++] : nullptr; }

CvMachine* CvQueryMachines::getObjs(int daemon, const char* host, int* count, int* error) {
    freeObjs();
    if (count) *count = 0;
    host_ = host ? host : "";
    parms_.setName(string(""));
    int rc = QUERY_CANNOT_CONNECT;
    if (daemon == CV_CM) rc = cm_query_exchange(QueryMachinesCmd, parms_, host_, [this](CvStream& s) { return readAnswer(s); });
    if (rc != 0) freeObjs();
    if (rc == 0 && machines_.empty()) rc = QUERY_NO_OBJECTS;
    if (error) *error = rc;
    if (rc != 0) return nullptr;
    if (count) *count = static_cast<int>(machines_.size());
    next_ = 1;
    return machines_[0];
}

int CvQueryMachines::readAnswer(CvStream& stream) {
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e) || !e) return QUERY_RECEIVE_FAILED;
        if (e->type() != CV_ContextType || e->sub_type() != CV_MachineType) {
            // The ending integer: every machine has come.
            discard_new_element(e);
            return 0;
        }
        auto* machine = dynamic_cast<CvMachine*>(e);
        if (!machine) {
            discard_new_element(e);
            return QUERY_RECEIVE_FAILED;
        }
        machine->get_ref(__PRETTY_FUNCTION__);
        machines_.push_back(machine);
    }
}
