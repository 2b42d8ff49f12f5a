#ifndef CV_PEERS_STARTD_STARTDTRANSACTIONS_H
#define CV_PEERS_STARTD_STARTDTRANSACTIONS_H

#include "fwork/InboundTransAction.h"

// A step to run (InitiateJobCmd): a StarterOrder; answered with an int, 1
// when a starter took the step, else 0 and the reason as a string. Only a
// daemon of the cluster may send it.
class InitiateStepTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// Kill a step (KillJobCmd): the step id; answered 1 when the step ran.
class KillStepTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// VerifyStartdCmd: no fields, no answer; the startd reports its machine again.
class VerifyStartdTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

#endif
