#ifndef CM_SENDCMDAEMONSRUNSHEREINBOUNDTRANSACTION_H
#define CM_SENDCMDAEMONSRUNSHEREINBOUNDTRANSACTION_H

#include "process/InboundTransAction.h"

// A machine's master tells which of the startd and the schedd run there:
// two ints, startd then schedd. Each value that was read and differs from
// the machine's is stored and its field marked changed; a value whose read
// failed is never stored. Only a daemon of the cluster speaks for its
// machine. Not answered.
class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
public:
    SendCMDaemonsRunsHereInboundTransaction(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;

private:
    // Reads one int into `value` (left at -1 when the read fails).
    bool readRunsHere(int& value, const char* what);
};

#endif
