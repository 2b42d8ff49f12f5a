#ifndef CM_SCHEDDINFOINBOUNDTRANSACTION_H
#define CM_SCHEDDINFOINBOUNDTRANSACTION_H

#include "InboundColTransAction.h"

// A schedd's record as one counted buffer (ScheddInfoTransaction): applied
// later on the machine's local queue. Peers above protocol version 129 are
// answered the fair-share interval (0 without fair share).
class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    ScheddInfoInboundTransaction(CvStream& s, Machine* peer) : InboundColTransAction(s, peer) {}
    void set_thread_control() override;
    void do_command() override;
};

#endif
