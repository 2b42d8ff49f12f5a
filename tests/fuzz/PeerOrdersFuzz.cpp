// Feeds arbitrary records to the decoders of what our schedd and startd
// take from their peers: the starter order (InitiateJobCmd), the start
// order's step id and step record (JobStartCmd, with the node machines),
// and a startd's step status (JobStatusCmd). The first byte picks the
// decoder; the rest is the record stream. No input may crash, leak or hang
// them.
#include <cstddef>
#include <cstdint>

#include "StarterOrder.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/Printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (Printer::disablePrint(), true);
    (void)ready;
    if (size < 1) return 0;
    CvStream in(data + 1, size - 1);
    in.set_string_limit(1 << 16);
    switch (data[0] % 3) {
    case 0: {
        StarterOrder order;
        order.route(in);
        break;
    }
    case 1: {
        string id;
        in.set_route_flag(0x32000003u);
        if (!in.route(id)) break;
        Element* record = nullptr;
        if (Element::route_decode(in, record)) discard_new_element(record);
        break;
    }
    default: {
        string id, machine, line;
        in.route(id) && in.route(machine) && in.route(line);
        break;
    }
    }
    return 0;
}
