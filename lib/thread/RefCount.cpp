#include "thread/RefCount.h"

#include <cstdio>

int RefCount::increment() { return count.fetch_add(1, std::memory_order_acq_rel) + 1; }

// The count never goes below 0; the release that reaches 0 sees every
// change the other holders made before theirs (acquire-release).
int RefCount::decrement() {
    int held = count.load(std::memory_order_relaxed);
    do {
        if (held <= 0) return -1;
    } while (!count.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    return held - 1;
}

namespace {

const char* labelText(const char* label) { return label ? label : "NULL"; }

// The name a line shows: the given name, the name with "(<address>)"
// appended, or the address alone when the kind has no name.
string lineName(const RefTrace& trace, const char* name, const void* address) {
    string s;
    if (!name)
        s.sprintf("%p", address);
    else if (trace.address_suffix)
        s.sprintf("%s(%p)", name, address);
    else
        s = name;
    return s;
}

}  // namespace

bool RefTrace::everyCategorySet() const {
    for (uint64_t rest = enable; rest != 0; rest &= rest - 1) {
        if (!dprintf_flag_is_set(rest & ~(rest - 1))) return false;
    }
    return true;
}

void RefTrace::incremented(const char* name, const void* address, int count, const char* label) const {
    dprintfx(mask, "+REF(%s): %s: count incremented to %d, label %s.\n", kind,
             lineName(*this, name, address).data(), count, labelText(label));
}

void RefTrace::decremented(const char* name, const void* address, int count, const char* label) const {
    dprintfx(mask, "-REF(%s): %s: count decremented to %d, label %s.\n", kind,
             lineName(*this, name, address).data(), count, labelText(label));
}

void ref_released_unheld(const char* kind, const char* name, const void* address, const char* label) {
    string who;
    if (name)
        who.sprintf("%s (%p)", name, address);
    else
        who.sprintf("%p", address);
    cvexcept("REF(%s): %s: reference released with no reference held, label %s", kind, who.data(),
             labelText(label));
}
