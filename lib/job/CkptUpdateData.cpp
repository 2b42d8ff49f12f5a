/*
 * Moves a checkpoint update between its members and tagged stream fields. encode() walks kFields
 * and routes one field per id, fetch() wraps the member behind an id in a new element, and
 * do_insert() stores an arriving element in that member. An allocator registered during static
 * initialisation lets the context factory build this record for its type.
 */
#include "job/CkptUpdateData.h"

#include "sdo/ContextFactory.h"

namespace {

// The order in which encode() routes the fields. An id added here also needs its case in fetch()
// and do_insert().
constexpr CV_Specification kFields[] = {
    CV_VarCkptUpdateEvent,   CV_VarCkptUpdateStepId,     CV_VarCkptUpdateStartTime,
    CV_VarCkptUpdateEndTime, CV_VarCkptUpdateReturnCode, CV_VarCkptUpdateErrmsg,
};

Context* allocate_update() { return new CkptUpdateData; }

// A received notice is a CkptUpdateData unless the program registers its
// own kind.
[[maybe_unused]] const bool registered =
    context_factory()->add_context_allocator(CV_CkptUpdateType, allocate_update) != 0;

}  // namespace

const char* CkptUpdateData::eventName(int e) {
    switch (e) {
        case CKPT_REQUEST: return "CKPT_REQUEST";
        case CKPT_START: return "CKPT_START";
        case CKPT_END: return "CKPT_END";
        case CKPT_STATUS: return "CKPT_STATUS";
        case CKPT_START_FAIL: return "CKPT_START_FAIL";
        case CKPT_REMOTE: return "CKPT_REMOTE";
        default: return "UNKNOWN";
    }
}

// Stops at the first field that fails, so a result of 0 can leave earlier fields already routed.
int CkptUpdateData::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CkptUpdateData::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarCkptUpdateEvent: return Element::allocate_int(event);
        case CV_VarCkptUpdateStepId: return Element::allocate_string(stepId);
        case CV_VarCkptUpdateStartTime: return Element::allocate_int64(static_cast<long>(ckptStartTime));
        case CV_VarCkptUpdateEndTime: return Element::allocate_int64(static_cast<long>(ckptEndTime));
        case CV_VarCkptUpdateReturnCode: return Element::allocate_int(ckptReturnCode);
        case CV_VarCkptUpdateErrmsg: return Element::allocate_string(ckptErrmsg);
        default: return nullptr;
    }
}

// Returns 0 for a null element, an unknown id or a number that does not convert.
int CkptUpdateData::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        case CV_VarCkptUpdateEvent: return e->to_int(event);
        case CV_VarCkptUpdateStepId: e->to_string(stepId); return 1;
        case CV_VarCkptUpdateStartTime:
        case CV_VarCkptUpdateEndTime: {
            // Both times are read into a local first, so a failed conversion leaves the member as
            // it was.
            long t = 0;
            if (!e->to_int64(t)) return 0;
            (id == CV_VarCkptUpdateStartTime ? ckptStartTime : ckptEndTime) = static_cast<time_t>(t);
            return 1;
        }
        case CV_VarCkptUpdateReturnCode: return e->to_int(ckptReturnCode);
        case CV_VarCkptUpdateErrmsg: e->to_string(ckptErrmsg); return 1;
        default: return 0;
    }
}
