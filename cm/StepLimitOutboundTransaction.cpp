/*
 * Sends the step id, the limit type and a closing notice, stopping at the first failure.
 */
#include "StepLimitOutboundTransaction.h"

#include "fwork/Acknowledgement.h"
#include "fwork/CvStream.h"

void StepLimitOutboundTransaction::do_command() {
    if (!noteResult(stream->route(step_id))) return;
    if (!noteResult(stream->route(limit_type))) return;
    noteResult(cv_send_notice(*stream));
}
