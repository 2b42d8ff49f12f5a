/*
 * Sends a schedd an optional list of cluster names and waits for an acknowledgement whose value is
 * not examined. The names are read at delivery, so cluster_list must be filled before the order is
 * queued. The machine reference keeps schedd_ valid through every retry.
 */
#include "RefetchJobsOutboundTx.h"

#include "machines/cmMachine.h"
#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

RefetchJobsOutboundTx::RefetchJobsOutboundTx(cmMachine* schedd)
    : OutboundTransAction(RefetchJobsTx, CvStreamSocket), schedd_(schedd) {
    schedd_->get_ref("RefetchJobsOutboundTx::RefetchJobsOutboundTx(cmMachine*)");
}

RefetchJobsOutboundTx::~RefetchJobsOutboundTx() {
    schedd_->rel_ref("virtual RefetchJobsOutboundTx::~RefetchJobsOutboundTx()");
}

// A flag that says whether names follow, the names when they do, the end
// of the record; the schedd's acknowledgement only finishes the exchange.
void RefetchJobsOutboundTx::do_command() {
    int has_names = cluster_list.size() > 0 ? 1 : 0;
    if (!noteResult(stream->route(has_names))) return;
    if (has_names && !noteResult(cluster_list.route(*stream))) return;
    if (!noteResult(stream->endofrecord(TRUE))) return;
    int ack = -1;
    noteResult(cv_read_ack(*stream, ack));
}

// The attempt count is ignored, so retries have no limit here while the schedd stays up.
int RefetchJobsOutboundTx::reInit(int) {
    dprintfx(D_ALWAYS, "%s: Failed to send tranaaction to schedd on %s.\n", __PRETTY_FUNCTION__, schedd_->name.data());
    // The flag is read under the machine lock, which is released before anything more is logged.
    schedd_->machine_lock()->pr();
    const bool up = schedd_->flagIsSet(cmMachine::SCHEDD_UP);
    schedd_->machine_lock()->v();
    if (up) return RETRY;
    dprintfx(D_ALWAYS, "%s: Schedd on %s is down. transaction will not be retried.\n", __PRETTY_FUNCTION__,
             schedd_->name.data());
    return DEQUEUE;
}
