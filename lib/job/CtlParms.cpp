#include "job/CtlParms.h"

#include "sdo/ArrayElement.h"

namespace {

constexpr CV_Specification kFields[] = {
    CV_VarCmdParmsName,
    CV_VarCtlParmsUid,
    CV_VarCtlParmsType,
    CV_VarCtlParmsClassList,
};

}  // namespace

int CtlParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CtlParms::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarCmdParmsName: return Element::allocate_string(getName());
        case CV_VarCtlParmsUid: return Element::allocate_int(uid);
        case CV_VarCtlParmsType: return Element::allocate_int(type);
        case CV_VarCtlParmsClassList: return Element::allocate_array(CV_StringType, class_list);
        default: return nullptr;
    }
}

int CtlParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        case CV_VarCmdParmsName: {
            string name;
            e->to_string(name);
            setName(name);
            return 1;
        }
        case CV_VarCtlParmsUid: return e->to_int(uid);
        case CV_VarCtlParmsType: return e->to_int(type);
        case CV_VarCtlParmsClassList: return e->to_vector(class_list);
        default: return 0;
    }
}
