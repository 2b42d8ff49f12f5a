#include "job/CvFavorjobParms.h"

#include "sdo/ArrayElement.h"
#include "job/CvHoldParms.h"

namespace {

constexpr CV_Specification kFields[] = {
    CV_VarCmdParmsName,
    CV_VarFavorjobParmsType,
    CV_VarFavorjobParmsSteplist,
    CV_VarFavorjobParmsJoblist,
};

}  // namespace

CvFavorjobParms::CvFavorjobParms(CmdType kind) : CmdParms(kind), step_list(0, 5), job_list(0, 5) {}

int CvFavorjobParms::setCvFavorjobParms(int favor_type, char** steps, char** jobs) {
    if (favor_type != CV_ORDER_JOB && favor_type != CV_UNORDER_JOB) return -1;
    type = favor_type;
    copy_word_list(step_list, steps);
    copy_word_list(job_list, jobs);
    return step_list.size() == 0 && job_list.size() == 0 ? -1 : 0;
}

int CvFavorjobParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CvFavorjobParms::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarCmdParmsName: return Element::allocate_string(getName());
        case CV_VarFavorjobParmsType: return Element::allocate_int(type);
        case CV_VarFavorjobParmsSteplist: return Element::allocate_array(CV_StringType, step_list);
        case CV_VarFavorjobParmsJoblist: return Element::allocate_array(CV_StringType, job_list);
        default: return nullptr;
    }
}

int CvFavorjobParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        case CV_VarCmdParmsName: {
            string name;
            e->to_string(name);
            setName(name);
            return 1;
        }
        case CV_VarFavorjobParmsType: return e->to_int(type);
        case CV_VarFavorjobParmsSteplist: return e->to_vector(step_list);
        case CV_VarFavorjobParmsJoblist: return e->to_vector(job_list);
        default: return 0;
    }
}
