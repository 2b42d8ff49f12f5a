#ifndef CM_MACHINEDOWNCOMMAND_H
#define CM_MACHINEDOWNCOMMAND_H

#include "OutboundStepTransAction.h"
#include "util/Vector.h"
#include "util/string.h"

class cmStep;

// Tells a step's schedd which machines of the step may be down: the step id
// as a string element, then the machine names as an array element of
// strings. The schedd's answer is read and logged; an order that could not
// be written or answered is sent again, up to the schedd orders' bound.
class MachineDownCommand : public OutboundStepTransAction {
public:
    MachineDownCommand(cmStep* step, const Vector<string>& down_machine_names);
    void do_command() override;
    int reInit(int attempts) override;

    const string& stepId() const { return step_id; }
    const Vector<string>& machineNames() const { return names; }

private:
    bool sendPayload();

    string step_id;
    Vector<string> names;
};

#endif
