#include "sdo/Context.h"

Context::Context() : context_lock(1, 0, Semaphore::SEM_DEFAULT), field_names(0, 5), field_values(0, 5) {}

// The framing of the stream form belongs to the element stream layer, which
// does not exist yet: until then a context cannot travel.
int Context::route(CvStream&) { return 0; }
int Context::encode(CvStream&) { return 0; }
int Context::decode(CV_Specification, CvStream&) { return 0; }

Element* Context::fetch(CV_Specification) { return nullptr; }
Element* Context::fetch(const char*) { return nullptr; }

int Context::insert(CV_Specification id, Element* element) {
    int stored = do_insert(id, element);
    if (element) element->deallocate();
    return stored;
}

int Context::do_insert(CV_Specification, Element*) { return 0; }

int Context::get_ref(const char*) { return refs.increment(); }

int Context::rel_ref(const char* label) { return silent_rel_ref(this, refs, type_name(), label); }
