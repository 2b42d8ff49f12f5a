#include "job/CvPrioParms.h"

#include "sdo/ArrayElement.h"
#include "job/CvHoldParms.h"

namespace {

constexpr CV_Specification kFields[] = {
    CV_VarCmdParmsName, CV_VarPrioParmsType, CV_VarPrioParmsValue, CV_VarPrioParmsSteplist, CV_VarPrioParmsJoblist,
};

}  // namespace

CvPrioParms::CvPrioParms(CmdType kind) : CmdParms(kind), step_list(0, 5), job_list(0, 5) {}

int CvPrioParms::setCvPrioParms(int prio_type, int prio_value, char** steps, char** jobs) {
    if (prio_type != CV_PRIO_ABS && prio_type != CV_PRIO_ADJ) return -1;
    type = prio_type;
    value = prio_value;
    copy_word_list(step_list, steps);
    copy_word_list(job_list, jobs);
    return step_list.size() == 0 && job_list.size() == 0 ? -1 : 0;
}

int CvPrioParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CvPrioParms::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarCmdParmsName: return Element::allocate_string(getName());
        case CV_VarPrioParmsType: return Element::allocate_int(type);
        case CV_VarPrioParmsValue: return Element::allocate_int(value);
        case CV_VarPrioParmsSteplist: return Element::allocate_array(CV_StringType, step_list);
        case CV_VarPrioParmsJoblist: return Element::allocate_array(CV_StringType, job_list);
        default: return nullptr;
    }
}

int CvPrioParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        case CV_VarCmdParmsName: {
            string name;
            e->to_string(name);
            setName(name);
            return 1;
        }
        case CV_VarPrioParmsType: return e->to_int(type);
        case CV_VarPrioParmsValue: return e->to_int(value);
        case CV_VarPrioParmsSteplist: return e->to_vector(step_list);
        case CV_VarPrioParmsJoblist: return e->to_vector(job_list);
        default: return 0;
    }
}
