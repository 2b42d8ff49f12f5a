// Feeds arbitrary peer records to the decoders of the hold and cancel
// requests' parameter elements, as the central manager reads them. No input
// may crash, leak or hang them.
#include <cstddef>
#include <cstdint>

#include "fwork/CvStream.h"
#include "job/CvCancelParms.h"
#include "job/CvHoldParms.h"
#include "sdo/Element.h"
#include "util/Printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (Printer::disablePrint(), true);
    (void)quiet;
    {
        CvStream in(data, size);
        in.set_string_limit(1 << 16);
        CvHoldParms hold;
        Element* into = &hold;
        Element::route_decode(in, into);
    }
    {
        CvStream in(data, size);
        in.set_string_limit(1 << 16);
        CvCancelParms cancel;
        Element* into = &cancel;
        Element::route_decode(in, into);
    }
    return 0;
}
