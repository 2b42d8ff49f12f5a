/*
 * Moves a record of checkpoint parameters to and from a stream, one identified variable at a time.
 * Sending walks a table of ids, and fetch gives the value that belongs to an id. Reading treats
 * the credential and the time limit specially, by decoding into an existing object, and hands the
 * other ids to Context; do_insert stores plain strings and integers.
 */
#include "job/CkptParms.h"

namespace {

constexpr CV_Specification kFields[] = {
    CV_VarCkptParmsStepId,     CV_VarCkptParmsRequestingMachine, CV_VarCkptParmsType,
    CV_VarCkptParmsToolJobId,  CV_VarCkptParmsDir,               CV_VarCkptParmsScheddHost,
    CV_VarCkptParmsSoftLimitExceeded, CV_VarCkptParmsTimeLimit,  CV_VarCkptParmsCredential,
};

}  // namespace

// The credential goes only when the record holds one.
int CkptParms::encode(CvStream& stream) {
    // The first variable that fails ends the loop, with the earlier ones already routed.
    for (CV_Specification id : kFields)
        if ((id != CV_VarCkptParmsCredential || hasCredential) && !route_variable(stream, id)) return 0;
    return 1;
}

// The credential and the limit are read into their members.
int CkptParms::decode(CV_Specification id, CvStream& stream) {
    if (id == CV_VarCkptParmsCredential) {
        Element* into = &credential;
        if (!Element::route_decode(stream, into)) return 0;
        // Set after the read has succeeded, so a failed read does not by itself make encode send a
        // credential.
        hasCredential = true;
        return 1;
    }
    if (id == CV_VarCkptParmsTimeLimit) {
        // A local record does the decoding for the limit, and its result is assigned to the member
        // once the read has succeeded.
        LimitRecord record(ckptTimeLimit);
        Element* into = &record;
        if (!Element::route_decode(stream, into)) return 0;
        ckptTimeLimit = record.limit();
        return 1;
    }
    return Context::decode(id, stream);
}

Element* CkptParms::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarCkptParmsStepId: return Element::allocate_string(stepId);
        case CV_VarCkptParmsRequestingMachine: return Element::allocate_string(requestingMachine);
        case CV_VarCkptParmsType: return Element::allocate_int(ckptType);
        case CV_VarCkptParmsToolJobId: return Element::allocate_string(yarroJobID);
        case CV_VarCkptParmsDir: return Element::allocate_string(ckptDir);
        case CV_VarCkptParmsScheddHost: return Element::allocate_string(scheddHost);
        case CV_VarCkptParmsSoftLimitExceeded: return Element::allocate_int(softLimitExceeded);
        case CV_VarCkptParmsTimeLimit: return LimitRecord::outgoing(ckptTimeLimit);
        // Deallocating a context frees nothing: the member stays.
        case CV_VarCkptParmsCredential: return &credential;
        default: return nullptr;
    }
}

int CkptParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        case CV_VarCkptParmsStepId: e->to_string(stepId); return 1;
        case CV_VarCkptParmsRequestingMachine: e->to_string(requestingMachine); return 1;
        // The answer is that of to_int, so a failed conversion reaches the caller as a refusal.
        case CV_VarCkptParmsType: return e->to_int(ckptType);
        case CV_VarCkptParmsToolJobId: e->to_string(yarroJobID); return 1;
        case CV_VarCkptParmsDir: e->to_string(ckptDir); return 1;
        case CV_VarCkptParmsScheddHost: e->to_string(scheddHost); return 1;
        case CV_VarCkptParmsSoftLimitExceeded: return e->to_int(softLimitExceeded);
        // The credential and the time limit are refused here as well, since decode reads them
        // without an insert.
        default: return 0;
    }
}
