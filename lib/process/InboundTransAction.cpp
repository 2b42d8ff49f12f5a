/*
 * Binds a transaction to its connection's stream and holds a reference on the peer machine until
 * destruction.
 */
#include "process/InboundTransAction.h"

#include "config/Machine.h"
#include "sdo/CvStream.h"

namespace {
AllCommands received_command(const CvStream& s) {
    const unsigned int code = route_command(s.route_flag());
    // A code that is_command_code rejects becomes EOCMD instead of being cast.
    return is_command_code(code) ? static_cast<AllCommands>(code) : EOCMD;
}
}  // namespace

InboundTransAction::InboundTransAction(CvStream& s, Machine* peer) : TransAction(received_command(s)), machine_(peer) {
    stream = &s;
    if (machine_) machine_->get_ref(__PRETTY_FUNCTION__);
}

InboundTransAction::~InboundTransAction() {
    if (machine_) machine_->rel_ref(__PRETTY_FUNCTION__);
}

RouteFlag_t InboundTransAction::routeFlag() { return stream->route_flag(); }

int InboundTransAction::finish_request() {
    // After send_ack the driver's own call must find this set, since a second skip could discard
    // the peer's next record.
    if (request_finished_) return 1;
    request_finished_ = true;
    // The transaction may have left the stream encoding; skipping input needs it decoding.
    stream->decode();
    return stream->skiprecord();
}

int InboundTransAction::send_ack(int ack) {
    finish_request();
    return cv_send_ack(*stream, ack);
}
