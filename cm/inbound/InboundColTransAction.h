#ifndef CM_INBOUNDCOLTRANSACTION_H
#define CM_INBOUNDCOLTRANSACTION_H

#include "process/InboundTransAction.h"

class cmMachine;

// A transaction on the collector side: a daemon reports its state. Its
// start needs the peer's machine and marks that the machine reported to the
// collector; without a machine the work is not done.
class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void log_trans_start() override;

    cmMachine* peerMachine() const;

protected:
    bool refused = false;
};

#endif
