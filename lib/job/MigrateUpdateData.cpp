#include "job/MigrateUpdateData.h"

#include "sdo/ArrayElement.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"

namespace {

// One field as one element: written from `out`, or read and handed to
// `in`, which answers whether the element had the field's type.
template <class Out, class In>
int route_field(CvStream& stream, Out out, In in) {
    if (!stream.decoding()) {
        Element* e = out();
        const int ok = e ? e->route(stream) : 0;
        if (e) e->deallocate();
        return ok;
    }
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) return 0;
    const int ok = in(e);
    e->deallocate();
    return ok;
}

int route_int(CvStream& stream, int& v) {
    return route_field(stream, [&] { return Element::allocate_int(v); },
                       [&](Element* e) { return e->type() == CV_IntegerType ? e->to_int(v) : 0; });
}

int route_time(CvStream& stream, time_t& t) {
    return route_field(stream, [&] { return Element::allocate_int64(static_cast<long>(t)); },
                       [&](Element* e) {
                           long v = 0;
                           if (!e->to_int64(v)) return 0;
                           t = static_cast<time_t>(v);
                           return 1;
                       });
}

int route_text(CvStream& stream, string& s) {
    return route_field(stream, [&] { return Element::allocate_string(s); },
                       [&](Element* e) {
                           if (e->type() != CV_StringType) return 0;
                           e->to_string(s);
                           return 1;
                       });
}

int route_ints(CvStream& stream, Vector<int>& v) {
    return route_field(stream, [&] { return Element::allocate_array(CV_IntegerType, v); },
                       [&](Element* e) {
                           auto* array = dynamic_cast<ArrayElement*>(e);
                           if (!array || array->element_type() != CV_IntegerType) return 0;
                           return e->to_vector(v);
                       });
}

}  // namespace

int MigrateUpdateData::routeFields(CvStream& stream) {
    return route_text(stream, stepId) && route_int(stream, event) && route_int(stream, sendingProcess) &&
           route_int(stream, migrateReturnCode) && route_time(stream, migrateStartTime) &&
           route_time(stream, migrateEndTime) && route_ints(stream, migrateStatus) && route_text(stream, message);
}

const char* MigrateUpdateData::eventName(int e) {
    switch (e) {
        case MIGRATE_READY: return "MIGRATE_READY";
        case MIGRATE_PAUSED: return "MIGRATE_PAUSED";
        case MIGRATE_END: return "MIGRATE_END";
        case MIGRATE_MESSAGE: return "MIGRATE_MESSAGE";
        case MIGRATE_VERIFY: return "MIGRATE_VERIFY";
        default: return "UNKNOWN";
    }
}

int MigrateUpdateData::processData(Step* step) {
    switch (event) {
        case MIGRATE_READY: return processMigrateReady(step);
        case MIGRATE_PAUSED: return processMigratePaused(step);
        case MIGRATE_END: return processMigrateEnd(step);
        case MIGRATE_MESSAGE: return processMigrateMessage(step);
        case MIGRATE_VERIFY: return processMigrateVerify(step);
        default: return 0;
    }
}
