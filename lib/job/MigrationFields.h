#ifndef CV_JOB_MIGRATIONFIELDS_H
#define CV_JOB_MIGRATIONFIELDS_H

// The fields of the migration records in their stream form: each field one
// self-describing element, written or read as the stream goes.
#include <ctime>

#include "sdo/ArrayElement.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/Vector.h"
#include "util/string.h"

namespace migration_fields {

// One field as one element: written from `out`, or read and handed to
// `in`, which answers whether the element had the field's type.
template <class Out, class In>
inline int route_field(CvStream& stream, Out out, In in) {
    if (!stream.decoding()) {
        Element* e = out();
        const int ok = e ? e->route(stream) : 0;
        if (e) e->deallocate();
        return ok;
    }
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) return 0;
    const int ok = in(e);
    // A peer may send any element where the field is, a context too.
    discard_new_element(e);
    return ok;
}

inline int route_int(CvStream& stream, int& v) {
    return route_field(stream, [&] { return Element::allocate_int(v); },
                       [&](Element* e) { return e->type() == CV_IntegerType ? e->to_int(v) : 0; });
}

inline int route_time(CvStream& stream, time_t& t) {
    return route_field(stream, [&] { return Element::allocate_int64(static_cast<long>(t)); },
                       [&](Element* e) {
                           long v = 0;
                           if (!e->to_int64(v)) return 0;
                           t = static_cast<time_t>(v);
                           return 1;
                       });
}

inline int route_text(CvStream& stream, string& s) {
    return route_field(stream, [&] { return Element::allocate_string(s); },
                       [&](Element* e) {
                           if (e->type() != CV_StringType) return 0;
                           e->to_string(s);
                           return 1;
                       });
}

inline int route_ints(CvStream& stream, Vector<int>& v) {
    return route_field(stream, [&] { return Element::allocate_array(CV_IntegerType, v); },
                       [&](Element* e) {
                           auto* array = dynamic_cast<ArrayElement*>(e);
                           if (!array || array->element_type() != CV_IntegerType) return 0;
                           return e->to_vector(v);
                       });
}

inline int route_texts(CvStream& stream, Vector<string>& v) {
    return route_field(stream, [&] { return Element::allocate_array(CV_StringType, v); },
                       [&](Element* e) {
                           auto* array = dynamic_cast<ArrayElement*>(e);
                           if (!array || array->element_type() != CV_StringType) return 0;
                           return e->to_vector(v);
                       });
}

}  // namespace migration_fields

#endif
