#ifndef CM_SENDALLRESERVATIONSOUTBOUNDTRANSACTION_H
#define CM_SENDALLRESERVATIONSOUTBOUNDTRANSACTION_H

#include "ScheddOrderRoute.h"
#include "config/OutboundTransAction.h"
#include "util/string.h"

// Synchronises reservations with a schedd that came up
// (SendAllReservationsCmd). From protocol version 133 the schedd answers
// with its reservations up to an integer element, and the central manager
// answers with its own and an integer element -1. Older schedds answer one
// int and start the synchronisation themselves. No reservations are kept
// yet: the schedd's are read to their end and left unchanged, and the set
// sent is empty.
class SendAllReservationsOutboundTransaction : public OutboundTransAction {
public:
    explicit SendAllReservationsOutboundTransaction(const string& schedd)
        : OutboundTransAction(SendAllReservationsCmd, CvStreamSocket), schedd_(schedd) {
        stamp_schedd_order(*this);
    }
    void do_command() override;

private:
    int syncReservations();
    string schedd_;
};

class CvStream;
// The synchronisation's exchange on `stream`: reads the schedd's
// reservations to their end marker, then sends this central manager's (none
// yet) and -1. Also run by the synchronisation an older schedd starts.
int sync_schedd_reservations(CvStream& stream);

#endif
