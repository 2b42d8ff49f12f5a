// The fair-share order to a schedd: reset its history, or keep the restored
// table it is sent and report it back with its next fair-share data.
#include "FairShareOrderOutboundTransaction.h"

#include "RetryBackoff.h"
#include "ScheddOrderRoute.h"
#include "FairShare/FairShareHashtable.h"
#include "fwork/Acknowledgement.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(int order,
                                                                     std::shared_ptr<FairShareHashtable> table,
                                                                     const string& schedd)
    : OutboundTransAction(FairShareOrderCmd, CvStreamSocket), fair_share_order(order),
      restore_table(std::move(table)), schedd_name(schedd) {
    stamp_schedd_order(*this);
}

bool FairShareOrderOutboundTransaction::routeTable() {
    FairShareHashtable& table = *restore_table;
    string name = table.fshName();
    table.lockRead(__PRETTY_FUNCTION__);
    int count = table.count();
    bool sent = stream->route(name) && stream->route(count);
    table.do_for_each([&](const string&, FairShareData* record) {
        if (!sent) return;
        string record_name = record->getName();
        int type = record->getType();
        int index = record->getIndex();
        double cpu = record->getCpu();
        double qzu = record->getQzu();
        long stamp = static_cast<long>(record->getTimeStamp());
        sent = stream->route(record_name) && stream->route(type) && stream->route(index) && stream->route(cpu) &&
               stream->route(qzu) && stream->route(stamp);
    });
    table.unlock(__PRETTY_FUNCTION__);
    return sent;
}

void FairShareOrderOutboundTransaction::do_command() {
    const char* kind = fair_share_order == kRestore ? "RESTORE" : "RESET";
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending the %s order to Schedd %s\n", __PRETTY_FUNCTION__, kind,
             schedd_name.data());
    const bool routed = noteResult(stream->route(fair_share_order)) &&
                        (fair_share_order != kRestore || !restore_table || noteResult(routeTable()));
    if (!routed || !noteResult(stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send the %s order to Schedd %s\n", __PRETTY_FUNCTION__,
                 kind, schedd_name.data());
        return;
    }
    int ack = -1;
    if (!noteResult(cv_read_ack(*stream, ack))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: No answer to the %s order from Schedd %s\n", __PRETTY_FUNCTION__,
                 kind, schedd_name.data());
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd %s answered the %s order with %d\n", __PRETTY_FUNCTION__,
             schedd_name.data(), kind, ack);
}

int FairShareOrderOutboundTransaction::reInit(int) {
    if (++retryCount <= retryMax) return RETRY;
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: The %s order could not be sent to Schedd %s; it is given up.\n",
             __PRETTY_FUNCTION__, fair_share_order == kRestore ? "RESTORE" : "RESET", schedd_name.data());
    return DEQUEUE;
}

int FairShareOrderOutboundTransaction::retryDelayAfter(int attempts, int queue_delay_ms) const {
    return order_retry_delay(attempts, queue_delay_ms);
}
