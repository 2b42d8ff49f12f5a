/*
 * Ties an order to its step and gives orders a way to encode under a lock and write later. The
 * step reference lasts from constructor to destructor, while the step's list of active orders
 * follows enqueued and dequeued. EncodedPayload is used in a fixed order: encode on stream(), call
 * finish(), then writeTo() once finish() has answered true.
 */
#include "OutboundStepTransAction.h"

#include "RetryBackoff.h"

#include <rpc/xdr.h>

#include "steps/cmStep.h"
#include "sdo/CvStream.h"
#include "config/Machine.h"
#include "config/MachineQueue.h"

namespace {
constexpr const char* kConstructorLabel = "OutboundStepTransAction::OutboundStepTransAction(int, SocketType, cmStep*)";
constexpr const char* kDestructorLabel = "virtual OutboundStepTransAction::~OutboundStepTransAction()";
}  // namespace

OutboundStepTransAction::OutboundStepTransAction(AllCommands code, SocketType type, cmStep* step)
    : OutboundTransAction(code, type), cm_step(step) {
    if (cm_step) cm_step->get_ref(kConstructorLabel);
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (cm_step) cm_step->rel_ref(kDestructorLabel);
    cm_step = nullptr;
}

void OutboundStepTransAction::enqueued(MachineQueue* q) {
    // The base goes first, so the order already knows its queue when the step lists it; dequeued
    // runs in the reverse order.
    OutboundTransAction::enqueued(q);
    if (cm_step) cm_step->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
    // The step learns of the departure before the base forgets the queue.
    if (cm_step) cm_step->dequeued(this);
    OutboundTransAction::dequeued();
}

void OutboundStepTransAction::purge() {
    // An order that is in no queue has nothing to withdraw, but is still cancelled.
    if (MachineQueue* q = queue()) q->withdraw(this);
    cancel();
}

const char* OutboundStepTransAction::targetHost() const {
    MachineQueue* q = queue();
    return q && q->machine() ? q->machine()->name.data() : "";
}

EncodedPayload::EncodedPayload() : memory_(new CvStream(XDR_ENCODE)) {}

EncodedPayload::~EncodedPayload() { delete memory_; }

bool EncodedPayload::finish() {
    if (!memory_->endofrecord(TRUE)) return false;
    // The memory holds record fragments, each behind a 4-byte mark whose
    // low 31 bits are the fragment's length.
    const auto* data = reinterpret_cast<const unsigned char*>(memory_->memory_data());
    const size_t total = memory_->memory_size();
    size_t at = 0;
    bytes_.clear();
    while (at + 4 <= total) {
        const unsigned int mark = (static_cast<unsigned int>(data[at]) << 24) |
                                  (static_cast<unsigned int>(data[at + 1]) << 16) |
                                  (static_cast<unsigned int>(data[at + 2]) << 8) | data[at + 3];
        // For a lone fragment of 8 bytes the mark is 0x80000008: the top bit is masked off, length
        // is 8, and `at` moves from 0 to 4 to 12, the total.
        const size_t length = mark & 0x7fffffffu;
        at += 4;
        // A fragment that runs past the data fails the whole payload, though bytes_ may already
        // hold earlier fragments.
        if (at + length > total) return false;
        bytes_.insert(bytes_.end(), data + at, data + at + length);
        at += length;
    }
    // One to three bytes left over are too few for a mark and make the answer false.
    return at == total;
}

int EncodedPayload::writeTo(CvStream& out) const {
    // Nothing to write counts as success, in the same non-zero form that xdr_opaque uses.
    if (bytes_.empty()) return 1;
    // Encoded XDR is made of 4-byte units: the opaque adds no padding.
    return xdr_opaque(out.xdrs(), const_cast<char*>(bytes_.data()), static_cast<unsigned int>(bytes_.size()));
}

int OutboundStepTransAction::retryDelayAfter(int attempts, int queue_delay_ms) const {
    return order_retry_delay(attempts, queue_delay_ms);
}
