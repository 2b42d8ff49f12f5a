// Feeds arbitrary bytes, framed as peer records, to the primitive decoders
// of the record stream: no input may crash, leak or hang them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sdo/CvStream.h"
#include "sdo/datum.h"
#include "util/Printer.h"
#include "util/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Printer::disablePrint(), true);
    (void)quiet;
    CvStream in(data, size);
    in.set_string_limit(1 << 16);
    in.set_opaque_limit(1 << 16);
    for (int record = 0; record < 4; ++record) {
        int i = 0;
        long l = 0;
        string s;
        char* text = nullptr;
        datum d{};
        if (in.route(i) && in.route(s) && in.route(l) && in.route(text)) in.route(&d);
        free(text);
        free(d.dptr);
        long t = 0;
        in.route32(t);
        if (!in.skiprecord()) break;
    }
    return 0;
}
