#ifndef CV_PEERS_SCHEDD_INTERACTIVESESSIONTRANSACTION_H
#define CV_PEERS_SCHEDD_INTERACTIVESESSIONTRANSACTION_H

#include "process/InboundTransAction.h"

class SessionChannel;

// An interactive session (APIEventCmd): the job is taken as a submission
// is, owned by the identity the connection proved, and answered the same
// way; then the connection stays open and carries the changes of the
// job's first step to the session until the session closes it, which ends
// the job. The transaction keeps its connection's thread for the session.
class InteractiveSessionTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;

private:
    void serveSession(long job, SessionChannel& channel);
};

#endif
