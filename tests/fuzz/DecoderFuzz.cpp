// Feeds arbitrary peer records to the object decoders: self-describing
// elements, element lists in both forms and vectors. The first byte picks
// the decoder and the refresh mode; the rest is the record stream. No input
// may crash, leak or hang them, and no vector decode may allocate more than
// the bytes it was given can account for.
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sdo/ContextFactory.h"
#include "sdo/ContextList.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "sdo/PeerProtocolVersion.h"
#include "util/BitVector.h"
#include "util/Printer.h"
#include "util/Vector.h"

namespace {

constexpr auto FIELD_ID = static_cast<CV_Specification>(90001);

// A list member with a key and one field, in both stream forms.
class FuzzMember : public Context {
public:
    CV_Type sub_type() const override { return CV_StepType; }
    int enableRoute() { return 1; }
    Element* key() { return Element::allocate_int(id); }
    int matches(Element* k) {
        int v = 0;
        return k->to_int(v) && v == id;
    }
    int encode(CvStream& s) override { return route_variable(s, FIELD_ID); }
    Element* fetch(CV_Specification f) override { return f == FIELD_ID ? Element::allocate_int(id) : nullptr; }
    int do_insert(CV_Specification f, Element* e) override { return f == FIELD_ID && e->to_int(id); }
    int routeFastPath(CvStream& s) override { return s.route(id); }

    int id = 0;
};

Context* makeMember() { return new FuzzMember(); }

// The largest single allocation while a vector decodes. Memory must follow
// the elements that arrive: each takes at least 4 bytes of input and the
// array at most doubles, so a budget proportional to the input holds unless a
// decode allocates for the count the peer claims.
size_t largest_allocation = 0;
bool tracking_allocations = false;

void on_malloc(const volatile void*, size_t size) {
    if (tracking_allocations && size > largest_allocation) largest_allocation = size;
}
void on_free(const volatile void*) {}

bool setUp() {
    Printer::disablePrint();   // keeps the fuzzer's output readable
    context_factory()->add_context_allocator(CV_StepType, makeMember);
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return true;
}

constexpr size_t kFixedBudget = 64 * 1024;
constexpr size_t kBudgetPerInputByte = 64;

template <class T>
void decodeVector(CvStream& in, size_t inputSize) {
    largest_allocation = 0;
    tracking_allocations = true;
    {
        Vector<T> v;
        v.route(in);
    }
    tracking_allocations = false;
    const size_t budget = kFixedBudget + kBudgetPerInputByte * inputSize;
    if (largest_allocation > budget) {
        fprintf(stderr, "a vector decode of %zu input bytes allocated %zu bytes at once (budget %zu)\n", inputSize,
                largest_allocation, budget);
        abort();
    }
}

void decodeList(CvStream& in, int selector) {
    ContextList<FuzzMember> list;
    // a list that already holds members, so the refresh modes have work
    for (int i = 0; i < 3; ++i) {
        auto* m = new FuzzMember();
        m->id = i;
        list.insert_last(m);
    }
    if (selector & 0x10) list.isOwner();
    in.setRefreshRoute(selector & 0x3);
    if (selector & 0x8)
        list.routeFastPath(in);
    else
        list.route(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setUp();
    (void)ready;
    if (size < 1) return 0;
    const int selector = data[0];
    CvStream in(data + 1, size - 1);
    in.set_string_limit(1 << 16);
    in.set_vector_limit(1 << 12);
    cv_set_peer_protocol_version((selector & 0x40) ? 150 : 231);
    switch ((selector >> 5) & 0x3) {
    case 0: {
        Element* e = nullptr;
        if (Element::route_decode(in, e) && e) {
            // a decoded context has no holder yet: its receiver owns it
            if (auto* c = dynamic_cast<Context*>(e))
                delete c;
            else
                e->deallocate();
        }
        break;
    }
    case 1:
        decodeList(in, selector);
        break;
    case 2:
        decodeVector<string>(in, size);
        decodeVector<int>(in, size);
        break;
    default:
        decodeVector<BitArray>(in, size);
        decodeVector<long>(in, size);
        break;
    }
    cv_set_peer_protocol_version(CV_NO_PEER_VERSION);
    return 0;
}
