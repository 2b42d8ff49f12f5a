// Feeds arbitrary peer records to the decoders of the job-control
// requests' parameter elements (hold, cancel, priority, favour job, favour
// user, move), as the central manager reads them. No input
// may crash, leak or hang them.
#include <cstddef>
#include <cstdint>

#include "job/CvCancelParms.h"
#include "job/CvFavorjobParms.h"
#include "job/CvFavoruserParms.h"
#include "job/CvHoldParms.h"
#include "job/CvMoveJobParms.h"
#include "job/CvPrioParms.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/Printer.h"

namespace {

template <class Parms>
void decode(const uint8_t* data, size_t size) {
    CvStream in(data, size);
    in.set_string_limit(1 << 16);
    Parms parms;
    Element* into = &parms;
    Element::route_decode(in, into);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (Printer::disablePrint(), true);
    (void)quiet;
    decode<CvHoldParms>(data, size);
    decode<CvCancelParms>(data, size);
    decode<CvPrioParms>(data, size);
    decode<CvFavorjobParms>(data, size);
    decode<CvFavoruserParms>(data, size);
    decode<CvMoveJobParms>(data, size);
    return 0;
}
