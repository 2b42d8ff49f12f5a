/*
 * Moves a context's fields through a stream as identifier and value pairs. When reading, route()
 * hands each identifier to decode(), which builds an element and passes it to insert(). When
 * writing, route_variable() gets the value from fetch(). The defaults know no field: fetch() gives
 * null and do_insert() refuses, so a class with fields overrides them.
 */
#include "sdo/Context.h"

#include "sdo/ContextFactory.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

Context::Context() = default;

int Context::route(CvStream& stream) {
    if (!route_type(stream)) return 0;
    if (stream.encoding()) {
        int end = CV_VarEndOfContext;
        return encode(stream) && stream.route(end);
    }
    // A stream that neither encodes nor decodes is done after the type code and counts as a
    // success.
    if (!stream.decoding()) return 1;
    for (;;) {
        int id = CV_VarEndOfContext;
        if (!stream.route(id)) return 0;
        if (id == CV_VarEndOfContext) return 1;
        if (!decode(static_cast<CV_Specification>(id), stream)) return 0;
    }
}

int Context::encode(CvStream&) { return 1; }

int Context::decode(CV_Specification id, CvStream& stream) {
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) return 0;
    // A received context survives only when insert() takes a reference.
    auto* nested = dynamic_cast<Context*>(value);
    // Giving the element up in insert() does nothing to a context, so the release after it is what
    // frees one that was not kept.
    if (nested) nested->get_ref(__PRETTY_FUNCTION__);
    const int stored = insert(id, value);
    if (nested) nested->rel_ref(__PRETTY_FUNCTION__);
    if (stored) return 1;
    dprintfx(0x83, 33, 3, "%1$s: %2$s does not recognize field %3$s(%4$ld)\n", dprintf_command(),
             __PRETTY_FUNCTION__, specification_name(id).data(), static_cast<long>(id));
    return 0;
}

int Context::route_variable(CvStream& stream, CV_Specification id, CallSite caller) {
    // A query answer carries only the fields its request asked for.
    if (stream.encoding() && !stream.fieldWanted(id)) return 1;
    // A missing value ends the call before the identifier is written, so no identifier goes out
    // without its value. While decoding, value stays null and the answer is 0.
    Element* value = stream.encoding() ? fetch(id) : nullptr;
    int code = id;
    const int ok = value && stream.route(code) && value->route(stream);
    if (value) value->deallocate();
    const string name = specification_name(id);
    if (ok)
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), name.data(), static_cast<long>(id),
                 caller.function_name());
    else
        dprintfx(0x83, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), name.data(),
                 static_cast<long>(id), caller.function_name());
    return ok;
}

Context* Context::allocate_context(CV_Type type) { return context_factory()->allocate(type); }

Element* Context::fetch(CV_Specification) { return nullptr; }
Element* Context::fetch(const char* name) {
    if (!name) return nullptr;
    const CV_Specification id = specification_from_name(name);
    // The end marker's identifier doubles as the answer for an unknown name, so it can never be
    // fetched as a field.
    return id == CV_VarEndOfContext ? nullptr : fetch(id);
}

int Context::insert(CV_Specification id, Element* element) {
    int stored = do_insert(id, element);
    // Runs for refused elements too, so the caller must not touch the element afterwards.
    if (element) element->deallocate();
    return stored;
}

int Context::do_insert(CV_Specification, Element*) { return 0; }

int Context::get_ref(const char*) { return refs.increment(); }

int Context::rel_ref(const char* label) { return silent_rel_ref(this, refs, type_name(), label); }
