/*
 * Turns a step's network statements into a flat run of field ids and values, and takes such fields
 * back in. Nothing on the stream marks where a statement ends; the last entry of the vector is the
 * one being filled, so the order of fields matters. Writing goes through a table of ids and a
 * lookup of each value, while reading checks the list's size at each name and then leaves the
 * field to Context.
 */
#include "job/AdapterReqList.h"

#include <cstdint>

#include "sdo/CvStream.h"

namespace {

// The name has to stay first: do_insert puts any field that comes before it into the preceding
// statement, or refuses it when there is none. An id added here also needs a case in value_of, or
// encode fails on it, and one in do_insert, or the reader refuses it.
constexpr CV_Specification kStatementFields[] = {
    CV_VarAdapterReqName,        CV_VarAdapterReqComm,           CV_VarAdapterReqSubsystem,
    CV_VarAdapterReqSharing,     CV_VarAdapterReqInstances,      CV_VarAdapterReqCollectiveGroups,
    CV_VarAdapterReqImmediateSendBuffers, CV_VarAdapterReqImmedSendBuffSpec, CV_VarAdapterReqCollGrpsSpec,
    CV_VarAdapterReqEndPoints,   CV_VarAdapterReqServiceClass,
};

// An int field's value when it lies in [low, high].
bool int_within(Element* e, int low, int high, int& value) {
    // The type is tested first, so an element of another type is refused without trying a
    // conversion. The value may already be overwritten when the range test fails, so it counts
    // only when the answer is true.
    return e->type() == CV_IntegerType && e->to_int(value) && value >= low && value <= high;
}

// The caller owns the element returned and must deallocate it; an id outside the table gives null.
Element* value_of(const AdapterReq& req, CV_Specification id) {
    switch (id) {
    case CV_VarAdapterReqName: return Element::allocate_string(req.name);
    case CV_VarAdapterReqComm: return Element::allocate_string(req.comm);
    case CV_VarAdapterReqSubsystem: return Element::allocate_int(req._subsystem);
    case CV_VarAdapterReqSharing: return Element::allocate_int(req._sharing);
    case CV_VarAdapterReqInstances: return Element::allocate_int(req.instances);
    case CV_VarAdapterReqCollectiveGroups: return Element::allocate_int(req.collectiveGroups);
    case CV_VarAdapterReqImmediateSendBuffers: return Element::allocate_int(req.immediateSendBuffers);
    case CV_VarAdapterReqImmedSendBuffSpec: return Element::allocate_int(req.immedSendBuffSpec);
    case CV_VarAdapterReqCollGrpsSpec: return Element::allocate_int(req.collGrpsSpec);
    case CV_VarAdapterReqEndPoints: return Element::allocate_int(req.endPoints);
    case CV_VarAdapterReqServiceClass: return Element::allocate_int(req._service_class);
    default: return nullptr;
    }
}

}  // namespace

// Written field by field rather than through fetch(), so that two threads
// may write one step's list at once under its read lock.
int AdapterReqList::encode(CvStream& stream) {
    for (const AdapterReq& req : statements)
        for (CV_Specification id : kStatementFields) {
            Element* value = value_of(req, id);
            int code = id;
            // The id goes ahead of its value so the reader knows which field follows. The result
            // is kept in a variable so that the element is deallocated before a failure returns.
            const int ok = value && stream.route(code) && value->route(stream);
            if (value) value->deallocate();
            if (!ok) return 0;
        }
    return 1;
}

int AdapterReqList::decode(CV_Specification id, CvStream& stream) {
    // Only a name makes the list longer, so the other fields skip this test. It asks about the
    // size after the insert: with two statements held, a third name is tested as 3.
    if (id == CV_VarAdapterReqName &&
        !stream.count_within_limit(static_cast<long>(statements.size()) + 1, "network statement list"))
        return 0;
    return Context::decode(id, stream);
}

int AdapterReqList::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    if (id == CV_VarAdapterReqName) {
        if (e->type() != CV_StringType) return 0;
        // The new statement starts with the defaults of AdapterReq, such as one instance and US.
        // Names are not compared, so two statements for the same network stay two entries.
        AdapterReq req;
        e->to_string(req.name);
        statements.push_back(req);
        return 1;
    }
    if (statements.empty()) return 0;
    AdapterReq& req = statements.back();
    // Numbers are read into this local first, so a refused value leaves the statement's member as
    // it was.
    int v = 0;
    switch (id) {
    case CV_VarAdapterReqComm:
        if (e->type() != CV_StringType) return 0;
        e->to_string(req.comm);
        return 1;
    case CV_VarAdapterReqSubsystem:
        if (!int_within(e, AdapterReq::IP, AdapterReq::US, v)) return 0;
        req._subsystem = static_cast<AdapterReq::Subsystem>(v);
        return 1;
    case CV_VarAdapterReqSharing:
        if (!int_within(e, AdapterReq::SHARED, AdapterReq::NOT_SHARED, v)) return 0;
        req._sharing = static_cast<AdapterReq::Sharing>(v);
        return 1;
    case CV_VarAdapterReqInstances:
        // A network usage counts a task's instances in 16 bits.
        if (!int_within(e, 1, UINT16_MAX, v)) return 0;
        req.instances = v;
        return 1;
    case CV_VarAdapterReqCollectiveGroups:
        if (!int_within(e, 0, INT32_MAX, v)) return 0;
        req.collectiveGroups = v;
        return 1;
    case CV_VarAdapterReqImmediateSendBuffers:
        if (!int_within(e, 0, INT32_MAX, v)) return 0;
        req.immediateSendBuffers = v;
        return 1;
    case CV_VarAdapterReqImmedSendBuffSpec:
        if (!int_within(e, AdapterReq::BUFF_SPEC, AdapterReq::BUFF_NOT_SPEC, v)) return 0;
        req.immedSendBuffSpec = static_cast<AdapterReq::BuffSpec>(v);
        return 1;
    case CV_VarAdapterReqCollGrpsSpec:
        if (!int_within(e, AdapterReq::GRPS_SPEC, AdapterReq::GRPS_NOT_SPEC, v)) return 0;
        req.collGrpsSpec = static_cast<AdapterReq::GrpsSpec>(v);
        return 1;
    case CV_VarAdapterReqEndPoints:
        if (!int_within(e, 0, INT32_MAX, v)) return 0;
        req.endPoints = v;
        return 1;
    case CV_VarAdapterReqServiceClass:
        if (!int_within(e, AdapterReq::LOW, AdapterReq::UNSPECIFIED, v)) return 0;
        req._service_class = static_cast<AdapterReq::ServiceClass>(v);
        return 1;
    default: return 0;
    }
}
