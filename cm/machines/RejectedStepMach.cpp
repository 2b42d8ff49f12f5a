#include "RejectedStepMach.h"

#include "cmMachine.h"
#include "steps/cmStep.h"

// The record holds its machine too: the reject queue and the negotiation
// read the machine's name and identity for as long as the record lives.
RejectedStepMach::RejectedStepMach(cmStep* step, cmMachine* machine) : cm_step(step), cm_machine(machine) {
    if (cm_step) cm_step->get_ref(__PRETTY_FUNCTION__);
    if (cm_machine) cm_machine->get_ref(__PRETTY_FUNCTION__);
}

RejectedStepMach::~RejectedStepMach() {
    if (cm_machine) cm_machine->rel_ref("virtual RejectedStepMach::~RejectedStepMach()");
    if (cm_step) cm_step->rel_ref("virtual RejectedStepMach::~RejectedStepMach()");
}
