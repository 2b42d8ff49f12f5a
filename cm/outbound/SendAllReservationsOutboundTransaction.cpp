/*
 * Runs the reservation exchange with one schedd, the peer's protocol version deciding which side
 * drives it. From version 133, the request record is ended, the schedd's elements are read up to
 * an integer one and a lone -1 is sent back; below that, one acknowledgement is read instead. The
 * exchange itself needs only a stream, so it can also run outside this transaction. A failed step
 * ends the command with its result noted.
 */
#include "SendAllReservationsOutboundTransaction.h"

#include "base/NotYetBuilt.h"
#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/Printer.h"

namespace {
constexpr const char* kLabel = "virtual void SendAllReservationsOutboundTransaction::do_command()";
constexpr int kFullSyncVersion = 133;
// Reservations a schedd may send in one synchronisation.
constexpr int kMaxReservations = 100000;

// Reads the schedd's reservations up to their end marker. Reservations
// are not kept yet, so each one read is let go.
int readScheddReservations(CvStream& stream) {
    stream.decode();
    // The bound is inclusive: 100000 reservations plus their end marker make 100001 elements, and
    // one more reservation in the marker's place ends the loop in failure.
    for (int n = 0; n <= kMaxReservations; ++n) {
        Element* e = nullptr;
        if (!Element::route_decode(stream, e) || !e) return 0;
        // The type has to be taken before the element is let go below. The integer's value is not
        // looked at.
        const bool end = e->type() == CV_IntegerType;
        discard_new_element(e);
        if (end) return stream.skiprecord();
    }
    dprintfx(D_ALWAYS, "RES_SYNC: more than %d reservations from one schedd; the synchronisation is ended.\n",
             kMaxReservations);
    return 0;
}
}  // namespace

int sync_schedd_reservations(CvStream& stream) {
    static NotYetBuilt reservations{"SendAllReservations: the reservations a schedd reports are not applied"};
    // A failed read returns while the stream is still decoding, so nothing is sent back.
    if (!readScheddReservations(stream)) return 0;
    note_not_yet_built(reservations);
    stream.encode();
    return cv_send_ending_integer(stream, -1);
}

int SendAllReservationsOutboundTransaction::syncReservations() { return sync_schedd_reservations(*stream); }

void SendAllReservationsOutboundTransaction::do_command() {
    const string& schedd = schedd_;
    if (remoteVersion() >= kFullSyncVersion) {
        dprintfx(0x100100000, "RES:%s: Synchronize reservations with schedd on %s.\n", kLabel, schedd.data());
        if (!noteResult(stream->endofrecord(TRUE))) {
            dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", kLabel, schedd.data());
            return;
        }
        if (!noteResult(syncReservations()))
            dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", schedd.data());
        return;
    }
    dprintfx(0x100100000,
             "RES:%s: The Schedd version is %d. The Schedd on %s will use the ReservationSync transaction to "
             "synchronize reservation data.\n",
             kLabel, remoteVersion(), schedd.data());
    if (!noteResult(stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", kLabel, schedd.data());
        return;
    }
    int ack = -1;
    if (!noteResult(cv_read_ack(*stream, ack)))
        dprintfx(D_ALWAYS, "RES:%s: Failed to receive acknowledgement from %s\n", kLabel, schedd.data());
}
