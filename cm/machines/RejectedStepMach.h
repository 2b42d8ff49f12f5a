#ifndef CM_REJECTEDSTEPMACH_H
#define CM_REJECTEDSTEPMACH_H

#include <sys/time.h>

#include "sdo/Context.h"

class cmMachine;
class cmStep;

// A machine's rejection of a step, kept on the step's reject list and on
// the reject queue until the machine may be tried again. Holds a reference
// on the step and one on the machine.
class RejectedStepMach : public Context {
public:
    RejectedStepMach(cmStep* step, cmMachine* machine);
    ~RejectedStepMach() override;

    cmStep* cm_step;
    cmMachine* cm_machine;
    timeval reject_stamp{0, 0};
};

#endif
