// Feeds arbitrary records to the decoders of what the submit call and the
// schedd exchange (JobSubmission, SubmissionReply). The first byte picks
// the decoder; the rest is the record stream. No input may crash, leak or
// hang them, nor make them allocate for a count they were not given.
#include <cstddef>
#include <cstdint>

#include "job/JobSubmission.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (Printer::disablePrint(), true);
    (void)ready;
    if (size < 1) return 0;
    CvStream in(data + 1, size - 1);
    in.set_string_limit(1 << 16);
    if (data[0] & 1) {
        SubmissionReply reply;
        reply.route(in);
    } else {
        JobSubmission submission;
        submission.route(in);
    }
    return 0;
}
