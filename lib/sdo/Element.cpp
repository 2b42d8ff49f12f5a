/*
 * Supplies the behaviour elements share: factories for plain values and the type-code framing that
 * lets a value be rebuilt from a stream. When encoding, route_type writes sub_type() ahead of the
 * body. When decoding, route_decode consumes that code, makes or checks the target object, then
 * lets its route() read the body. A body that holds further elements can re-enter route_decode, so
 * a per-thread count bounds the recursion.
 */
#include "sdo/Element.h"

#include "sdo/ArrayElement.h"
#include "sdo/Context.h"
#include "sdo/CvStream.h"
#include "sdo/FloatElement.h"
#include "sdo/Int64Element.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"
#include "util/Printer.h"

int Element::trace_sdo = 0;

string& Element::to_string(string& s) {
    s = "";
    return s;
}

Element* Element::allocate_int(int value) { return new IntegerElement(value); }

Element* Element::allocate_int64(long value) { return new Int64Element(value); }

Element* Element::allocate_float(double value) { return new FloatElement(value); }

Element* Element::allocate_string(const string& value) { return new StringElement(value); }

int Element::route_type(CvStream& stream) {
    // When decoding, the code has already been consumed; reading one here would eat the start of
    // the body.
    if (!stream.encoding()) return 1;
    int code = sub_type();
    return stream.route(code);
}

void discard_new_element(Element* e) {
    // Null is accepted so that route_decode can pass made even while it fills the caller's own
    // element.
    if (!e) return;
    if (auto* c = dynamic_cast<Context*>(e))
        delete c;
    else
        e->deallocate();
}

namespace {

// How deep the calling thread is inside route_decode; a peer must not be
// able to exhaust the stack by nesting contexts.
thread_local int decode_depth = 0;

// Counts by scope, so each early return in route_decode undoes its own increment.
struct DecodeDepth {
    DecodeDepth() { ++decode_depth; }
    ~DecodeDepth() { --decode_depth; }
    DecodeDepth(const DecodeDepth&) = delete;
    DecodeDepth& operator=(const DecodeDepth&) = delete;
};

Element* new_element_of(CV_Type type) {
    switch (type) {
    case CV_IntegerType:
        return new IntegerElement;
    case CV_Int64Type:
        return new Int64Element;
    case CV_FloatType:
        return new FloatElement;
    case CV_StringType:
        return new StringElement;
    case CV_ArrayType:
        return new ArrayElement;
    default:
        return Context::allocate_context(type);
    }
}

}  // namespace

int Element::route_decode(CvStream& stream, Element*& e) {
    if (!stream.decoding()) return 0;
    DecodeDepth depth;
    // The count includes this call: the 100th nested element is read, the 101st is refused before
    // its type code is taken.
    if (decode_depth > MAX_DECODE_DEPTH) {
        dprintfx(D_ALWAYS, "%s: elements nested more than %d deep, decoding refused.\n", dprintf_command(),
                 MAX_DECODE_DEPTH);
        return 0;
    }
    int code = 0;
    if (!stream.route(code)) return 0;
    const auto type = static_cast<CV_Type>(code);
    if (e && e->sub_type() != type) {
        dprintfx(D_ALWAYS, "%s: received an element of type %s (%d) where %s (%d) was expected.\n",
                 dprintf_command(), type_to_string(code), code, type_to_string(e->sub_type()), e->sub_type());
        return 0;
    }
    Element* made = nullptr;
    if (!e) {
        made = new_element_of(type);
        if (!made) {
            dprintfx(D_ALWAYS, "%s: cannot decode an element of unknown type %s (%d).\n", dprintf_command(),
                     type_to_string(code), code);
            return 0;
        }
    }
    // A failed body frees only an element made here; the caller's own stays allocated, holding
    // whatever its route() had stored by then.
    Element* target = made ? made : e;
    if (!target->route(stream)) {
        discard_new_element(made);
        return 0;
    }
    if (made) e = made;
    return 1;
}
