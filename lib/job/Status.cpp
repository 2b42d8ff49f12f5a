/*
 * Reads and writes a machine's state and its name by variable id, and sends the two on a stream in
 * that order.
 */
#include "job/Status.h"

#include "sdo/CvStream.h"

int Status::encode(CvStream& stream) {
    return route_variable(stream, CV_VarStatusState) && route_variable(stream, CV_VarStatusStateName);
}

Element* Status::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarStatusState: return Element::allocate_int(state_);
    case CV_VarStatusStateName: return Element::allocate_string(state_name_);
    default: return nullptr;
    }
}

int Status::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
    case CV_VarStatusState: return e->to_int(state_);
    case CV_VarStatusStateName:
        // An element of another type is refused before to_string(), so the old name stays.
        if (e->type() != CV_StringType) return 0;
        e->to_string(state_name_);
        return 1;
    default: return 0;
    }
}
