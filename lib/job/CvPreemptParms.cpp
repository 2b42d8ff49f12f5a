#include "job/CvPreemptParms.h"

#include "config/ClassRules.h"
#include "sdo/ArrayElement.h"

namespace {

constexpr CV_Specification kFields[] = {
    CV_VarCmdParmsName,         CV_VarPreemptParmsStepId,   CV_VarPreemptParmsType,
    CV_VarPreemptParmsMethod,   CV_VarPreemptParmsUserlist, CV_VarPreemptParmsHostlist,
    CV_VarPreemptParmsJoblist,  CV_VarPreemptParmsSteplist,
};

}  // namespace

const char* preemptMethodName(int method) {
    switch (method) {
    case CV_PREEMPT_SUSPEND: return "SUSPEND";
    case CV_PREEMPT_VACATE: return "VACATE";
    case CV_PREEMPT_REMOVE: return "REMOVE";
    case CV_PREEMPT_SYS_HOLD: return "SYSTEM_HOLD";
    case CV_PREEMPT_USER_HOLD: return "USER_HOLD";
    default: return "UNKNOWN";
    }
}

CvPreemptParms::CvPreemptParms(CmdType kind)
    : CmdParms(kind), user_list(0, 5), host_list(0, 5), job_list(0, 5), step_list(0, 5) {}

Vector<string>* CvPreemptParms::listOf(CV_Specification id) {
    switch (id) {
    case CV_VarPreemptParmsUserlist: return &user_list;
    case CV_VarPreemptParmsHostlist: return &host_list;
    case CV_VarPreemptParmsJoblist: return &job_list;
    case CV_VarPreemptParmsSteplist: return &step_list;
    default: return nullptr;
    }
}

int CvPreemptParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CvPreemptParms::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarCmdParmsName: return Element::allocate_string(getName());
    case CV_VarPreemptParmsStepId: return Element::allocate_string(step_id);
    case CV_VarPreemptParmsType: return Element::allocate_int(type);
    case CV_VarPreemptParmsMethod: return Element::allocate_int(method);
    default:
        if (Vector<string>* list = listOf(id)) return Element::allocate_array(CV_StringType, *list);
        return nullptr;
    }
}

int CvPreemptParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
    case CV_VarCmdParmsName: {
        string name;
        e->to_string(name);
        setName(name);
        return 1;
    }
    case CV_VarPreemptParmsStepId:
        e->to_string(step_id);
        return 1;
    case CV_VarPreemptParmsType: return e->to_int(type);
    case CV_VarPreemptParmsMethod: return e->to_int(method);
    default:
        if (Vector<string>* list = listOf(id)) return e->to_vector(*list);
        return 0;
    }
}
