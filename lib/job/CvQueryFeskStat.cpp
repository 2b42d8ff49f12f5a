// The command side of a resource-use request: one QueryFeskStatCmd
// transaction to a startd.
#include "job/CvQueryFeskStat.h"

#include "fwork/AllCommands.h"
#include "job/CmQuery.h"

CvQueryFeskStat::CvQueryFeskStat() : parms_(CMD_FROM_USER) { FeskStat::register_allocator(); }

int CvQueryFeskStat::setRequest(int flag, char** list, int filter, CmdType) {
    if (flag != QUERY_STEPID || !list) return -1;
    parms_.setDataFilter(filter);
    // Clearing first makes a second request replace the steps of the first. The list ends at its
    // null pointer, so one without names is accepted and leaves step_list empty.
    parms_.step_list.clear();
    for (char** w = list; *w; ++w) parms_.step_list.insert(string(*w));
    return 0;
}

void CvQueryFeskStat::resetRequest() { parms_.step_list.clear(); }

int CvQueryFeskStat::readAnswer(CvStream& stream) {
    // The figures come as contexts; the element after them is the code.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e) || !e) return QUERY_RECEIVE_FAILED;
        if (e->type() == CV_ContextType && e->sub_type() == CV_FeskStatType) {
            auto* stat = dynamic_cast<FeskStat*>(e);
            if (!stat) {
                discard_new_element(e);
                return QUERY_RECEIVE_FAILED;
            }
            // Held by the answer, as QueryAnswer holds its records.
            answer_.adopt(stat);
            continue;
        }
        // Any element other than a FeskStat ends the loop. Its value has to be read before it is
        // discarded; one that gives no integer counts as a failed receive.
        const int read = e->to_int(code_);
        discard_new_element(e);
        return read ? 0 : QUERY_RECEIVE_FAILED;
    }
}

FeskStat* CvQueryFeskStat::getObjs(int daemon, const char* host, int* count, int* error) {
    freeObjs();
    code_ = 0;
    if (count) *count = 0;
    host_ = host ? host : "";
    int rc = QUERY_CANNOT_CONNECT;
    if (daemon == CV_STARTD)
        rc = daemon_query_exchange(CV_STARTD, QueryFeskStatCmd, parms_, host_,
                                   [this](CvStream& s) { return readAnswer(s); });
    // The startd's code is looked at before the count: code 2 without figures has to come out as
    // FESK_STEP_NOT_RUNNING, not as QUERY_NO_OBJECTS.
    if (rc == 0 && code_ != 0) rc = code_;
    if (rc == 0 && answer_.count() == 0) rc = QUERY_NO_OBJECTS;
    if (error) *error = rc;
    // Figures may already have been adopted when the code reports a refusal; freeing them keeps
    // nextObj from handing them out after a null answer.
    if (rc != 0) {
        freeObjs();
        return nullptr;
    }
    if (count) *count = answer_.count();
    return answer_.first();
}
