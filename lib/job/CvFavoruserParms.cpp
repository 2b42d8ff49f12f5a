#include "job/CvFavoruserParms.h"

#include "sdo/ArrayElement.h"
#include "job/CvHoldParms.h"

namespace {

constexpr CV_Specification kFields[] = {CV_VarCmdParmsName, CV_VarFavoruserParmsType, CV_VarFavoruserParmsUserlist};

}  // namespace

CvFavoruserParms::CvFavoruserParms(CmdType kind) : CmdParms(kind), user_list(0, 5) {}

int CvFavoruserParms::setCvFavoruserParms(int favor_type, char** users) {
    if (favor_type != CV_ORDER_USER && favor_type != CV_UNORDER_USER) return -1;
    type = favor_type;
    copy_word_list(user_list, users);
    return user_list.size() == 0 ? -1 : 0;
}

int CvFavoruserParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CvFavoruserParms::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarCmdParmsName: return Element::allocate_string(getName());
        case CV_VarFavoruserParmsType: return Element::allocate_int(type);
        case CV_VarFavoruserParmsUserlist: return Element::allocate_array(CV_StringType, user_list);
        default: return nullptr;
    }
}

int CvFavoruserParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        case CV_VarCmdParmsName: {
            string name;
            e->to_string(name);
            setName(name);
            return 1;
        }
        case CV_VarFavoruserParmsType: return e->to_int(type);
        case CV_VarFavoruserParmsUserlist: return e->to_vector(user_list);
        default: return 0;
    }
}
