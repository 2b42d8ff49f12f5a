#include "job/CvHoldParms.h"

#include "sdo/ArrayElement.h"

namespace {

constexpr CV_Specification kFields[] = {
    CV_VarCmdParmsName,      CV_VarHoldParmsType,    CV_VarHoldParmsUserlist, CV_VarHoldParmsHostlist,
    CV_VarHoldParmsSteplist, CV_VarHoldParmsJoblist, CV_VarHoldParmsMessages, CV_VarHoldParmsCmdFlag,
};

}  // namespace

void copy_word_list(Vector<string>& into, char** words) {
    into.clear();
    for (char** w = words; w && *w; ++w) into.insert(string(*w));
}

CvHoldParms::CvHoldParms(CmdType kind)
    : CmdParms(kind), user_list(0, 5), host_list(0, 5), step_list(0, 5), job_list(0, 5) {}

int CvHoldParms::setCvHoldParms(int hold_type, char** users, char** hosts, char** steps, char** jobs) {
    if (hold_type < CV_HOLD_USER || hold_type > CV_HOLD_RELEASE) return -1;
    type = hold_type;
    copy_word_list(user_list, users);
    copy_word_list(host_list, hosts);
    copy_word_list(step_list, steps);
    copy_word_list(job_list, jobs);
    if (user_list.size() == 0 && host_list.size() == 0 && step_list.size() == 0 && job_list.size() == 0) return -1;
    return 0;
}

Vector<string>* CvHoldParms::listOf(CV_Specification id) {
    switch (id) {
    case CV_VarHoldParmsUserlist: return &user_list;
    case CV_VarHoldParmsHostlist: return &host_list;
    case CV_VarHoldParmsSteplist: return &step_list;
    case CV_VarHoldParmsJoblist: return &job_list;
    default: return nullptr;
    }
}

int CvHoldParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CvHoldParms::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarCmdParmsName: return Element::allocate_string(getName());
    case CV_VarHoldParmsType: return Element::allocate_int(type);
    case CV_VarHoldParmsMessages: return Element::allocate_string(messages);
    case CV_VarHoldParmsCmdFlag: return Element::allocate_int(cmd_flag);
    default:
        if (Vector<string>* list = listOf(id)) return Element::allocate_array(CV_StringType, *list);
        return nullptr;
    }
}

int CvHoldParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
    case CV_VarCmdParmsName: {
        string name;
        e->to_string(name);
        setName(name);
        return 1;
    }
    case CV_VarHoldParmsType: return e->to_int(type);
    case CV_VarHoldParmsMessages:
        e->to_string(messages);
        return 1;
    case CV_VarHoldParmsCmdFlag: return e->to_int(cmd_flag);
    default:
        if (Vector<string>* list = listOf(id)) return e->to_vector(*list);
        return 0;
    }
}
