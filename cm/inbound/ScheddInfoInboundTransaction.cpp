/*
 * Reads a schedd's record as one counted buffer and queues it on the sending machine's local queue
 * instead of applying it here. A peer above protocol version 129 then gets one integer back, and a
 * failure to send it is logged and sets the status to 0. The queued record is not affected by that
 * failure.
 */
#include "ScheddInfoInboundTransaction.h"

#include <cstdlib>

#include "FairShare/FairShare.h"
#include "ScheddInfoLocalTransaction.h"
#include "machines/cmMachine.h"
#include "sdo/CvStream.h"
#include "thread/Thread.h"
#include "util/PeerText.h"
#include "util/Printer.h"

void ScheddInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ScheddInfoInboundTransaction::do_command() {
    if (refused) return;
    cmMachine* m = peerMachine();
    stream->decode();
    datum record{nullptr, 0};
    if (!noteResult(stream->route(&record))) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", peer_text(m->name.data()).data());
        // free() accepts null, so this holds whether or not the failed read had allocated a
        // buffer.
        std::free(record.dptr);
        return;
    }
    dprintfx(D_FUNC_ENTRY, "@@@ ScheddInfo %s\n", m->name.data());
    // The queued transaction takes over record.dptr, so nothing below may free or read it.
    m->queueLocal(new ScheddInfoLocalTransaction(m, record));
    if (remoteVersion() <= 129) return;
    int interval = FairShare::isOn() ? FairShare::fair_share_interval() : 0;
    dprintfx(0x2000000000, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", __PRETTY_FUNCTION__, interval,
             m->name.data());
    finish_request();
    stream->encode();
    if (!stream->route(interval)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", __PRETTY_FUNCTION__, interval,
                 m->name.data());
        setStatus(0);
    } else if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", __PRETTY_FUNCTION__,
                 m->name.data());
        setStatus(0);
    }
}
