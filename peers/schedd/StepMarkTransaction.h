#ifndef CV_PEERS_SCHEDD_STEPMARKTRANSACTION_H
#define CV_PEERS_SCHEDD_STEPMARKTRANSACTION_H

#include "process/InboundTransAction.h"

// The central manager's priority order (JobPrioCmd: string step id, int
// priority) and flags order (JobFlagsCmd: string step id, int flags, then
// hold times the schedd does not keep). The schedd keeps the priority and
// the favour mark (FLAG_ORDERED) of the flags with the step's job, so that
// the jobs it hands over again (after a restart of either daemon) carry
// them. Answered 1 once kept, or for a step of a job it does not hold; 0
// when storing failed, so the central manager sends the order again.
class StepMarkTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

#endif
