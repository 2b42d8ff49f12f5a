#ifndef CV_PEERS_SCHEDD_SUBMITTRANSACTION_H
#define CV_PEERS_SCHEDD_SUBMITTRANSACTION_H

#include "process/InboundTransAction.h"

// A job from the submit call (JobArrivedCmd): the submission is read, the
// job stored, and the number or the parser's errors sent back. The owner
// is the identity the connection proved. Like the schedd's other inbound
// transactions it runs without the process-wide control: the submission is
// read into its own fields and the queue keeps its own locks, so
// submitters that come at once wait together for one commit of the queue
// instead of one after the other for a commit each.
class SubmitTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

#endif
