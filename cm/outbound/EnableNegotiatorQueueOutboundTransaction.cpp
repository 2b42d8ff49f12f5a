#include "EnableNegotiatorQueueOutboundTransaction.h"

#include "machines/cmMachine.h"
#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {
constexpr const char* kLabel = "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()";
}

EnableNegotiatorQueueOutboundTransaction::EnableNegotiatorQueueOutboundTransaction(cmMachine* schedd, AllCommands code)
    : OutboundTransAction(code, CvStreamSocket), schedd_(schedd) {
    schedd_->get_ref("EnableNegotiatorQueueOutboundTransaction::EnableNegotiatorQueueOutboundTransaction");
}

EnableNegotiatorQueueOutboundTransaction::~EnableNegotiatorQueueOutboundTransaction() {
    schedd_->rel_ref("EnableNegotiatorQueueOutboundTransaction::~EnableNegotiatorQueueOutboundTransaction");
}

void EnableNegotiatorQueueOutboundTransaction::do_command() {
    if (!noteResult(stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s: Failed to send transaction to %s\n", kLabel, schedd_->name.data());
        return;
    }
    int ack = -1;
    if (!noteResult(cv_read_ack(*stream, ack)))
        dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s\n", kLabel, schedd_->name.data());
}

int EnableNegotiatorQueueOutboundTransaction::reInit(int) {
    if (schedd_->check_schedd()) {
        dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", schedd_->name.data());
        return RETRY;
    }
    dprintfx(D_ALWAYS, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
             schedd_->name.data());
    return DEQUEUE;
}
