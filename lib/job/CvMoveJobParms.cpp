#include "job/CvMoveJobParms.h"

namespace {

constexpr CV_Specification kFields[] = {CV_VarCmdParmsName, CV_VarMoveJobParmsJobId, CV_VarMoveJobParmsClusterName};

}  // namespace

int CvMoveJobParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CvMoveJobParms::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarCmdParmsName: return Element::allocate_string(getName());
        case CV_VarMoveJobParmsJobId: return Element::allocate_string(job_id);
        case CV_VarMoveJobParmsClusterName: return Element::allocate_string(cluster_name);
        default: return nullptr;
    }
}

int CvMoveJobParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        case CV_VarCmdParmsName: {
            string name;
            e->to_string(name);
            setName(name);
            return 1;
        }
        case CV_VarMoveJobParmsJobId: e->to_string(job_id); return 1;
        case CV_VarMoveJobParmsClusterName: e->to_string(cluster_name); return 1;
        default: return 0;
    }
}
