/*
 * Holds the users, hosts, steps and jobs a cancel request selects, with a message and a flag, and
 * moves them to and from a stream. setCvCancelParms() fills the lists from word arrays. listOf()
 * alone ties a list's field id to its member, and both fetch() and do_insert() reach the lists
 * through it.
 */
#include "job/CvCancelParms.h"

#include "job/CvHoldParms.h"
#include "sdo/ArrayElement.h"

namespace {

constexpr CV_Specification kFields[] = {
    CV_VarCmdParmsName,      CV_VarCancelParmsUserlist, CV_VarCancelParmsHostlist, CV_VarCancelParmsSteplist,
    CV_VarCancelParmsJoblist, CV_VarCancelParmsMessages, CV_VarCancelParmsFlag,
};

}  // namespace

CvCancelParms::CvCancelParms(CmdType kind)
    : CmdParms(kind), user_list(0, 5), host_list(0, 5), step_list(0, 5), job_list(0, 5) {}

// One non-empty list is enough for 0. The check comes last, so after -1 the flag has still been
// set; the message is not touched.
int CvCancelParms::setCvCancelParms(char** users, char** hosts, char** steps, char** jobs, int remove_flag) {
    copy_word_list(user_list, users);
    copy_word_list(host_list, hosts);
    copy_word_list(step_list, steps);
    copy_word_list(job_list, jobs);
    flag = remove_flag;
    if (user_list.size() == 0 && host_list.size() == 0 && step_list.size() == 0 && job_list.size() == 0) return -1;
    return 0;
}

// Null means the id names no list, which the callers report as an unknown field.
Vector<string>* CvCancelParms::listOf(CV_Specification id) {
    switch (id) {
    case CV_VarCancelParmsUserlist: return &user_list;
    case CV_VarCancelParmsHostlist: return &host_list;
    case CV_VarCancelParmsSteplist: return &step_list;
    case CV_VarCancelParmsJoblist: return &job_list;
    default: return nullptr;
    }
}

int CvCancelParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CvCancelParms::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarCmdParmsName: return Element::allocate_string(getName());
    case CV_VarCancelParmsMessages: return Element::allocate_string(messages);
    case CV_VarCancelParmsFlag: return Element::allocate_int(flag);
    // List ids and unknown ids both end up here, and listOf() tells them apart. A new list
    // therefore needs a case in listOf() and an entry in kFields, but none here.
    default:
        if (Vector<string>* list = listOf(id)) return Element::allocate_array(CV_StringType, *list);
        return nullptr;
    }
}

int CvCancelParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
    case CV_VarCmdParmsName: {
        string name;
        e->to_string(name);
        setName(name);
        return 1;
    }
    case CV_VarCancelParmsMessages:
        e->to_string(messages);
        return 1;
    case CV_VarCancelParmsFlag: return e->to_int(flag);
    default:
        if (Vector<string>* list = listOf(id)) return e->to_vector(*list);
        return 0;
    }
}
