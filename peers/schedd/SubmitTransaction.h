#ifndef CV_PEERS_SCHEDD_SUBMITTRANSACTION_H
#define CV_PEERS_SCHEDD_SUBMITTRANSACTION_H

#include "fwork/InboundTransAction.h"

// A job from the submit call (JobArrivedCmd): the submission is read, the
// job stored, and the number or the parser's errors sent back. The owner
// is the identity the connection proved.
class SubmitTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

#endif
