// Feeds arbitrary peer records to the central manager's limit report
// decoder (the step id and the limit type a startd sends). No input may
// crash, leak or hang it; without a daemon no step is found and the report
// is only decoded and answered.
#include <cstddef>
#include <cstdint>

#include "inbound/StepLimitInboundTransaction.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (Printer::disablePrint(), true);
    (void)quiet;
    CvStream in(data, size);
    in.set_string_limit(1 << 16);
    StepLimitInboundTransaction report(in, nullptr);
    report.do_command();
    return 0;
}
