/*
 * Sends one step's wall-clock limit notice, the step id followed by the limit type, then waits for
 * an acknowledgement. Only the sending and the reading decide the result.
 */
#include "StepLimitOutboundTransaction.h"

#include "config/Machine.h"
#include "config/MachineQueue.h"
#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {
constexpr uint64_t kWallClockOrders = 0x8;
}

void StepLimitOutboundTransaction::do_command() {
    const char* label = limit_type == HARD_LIMIT ? "Hard Wall Clock" : "Soft Wall Clock";
    // Without a queue or machine the host is logged as an empty string.
    const char* host = queue() && queue()->machine() ? queue()->machine()->name.data() : "";
    dprintfx(kWallClockOrders, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", command(), label,
             step_id.data(), host);
    // The first failure skips the remaining sends.
    if (!noteResult(stream->route(step_id)) || !noteResult(stream->route(limit_type)) ||
        !noteResult(stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", host);
        return;
    }
    // The answer is read but not tested.
    int ack = -1;
    if (!noteResult(cv_read_ack(*stream, ack))) dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", host);
}
