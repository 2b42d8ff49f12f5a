#ifndef CM_MACHINEDOWNCOMMAND_H
#define CM_MACHINEDOWNCOMMAND_H

#include "fwork/OutboundTransAction.h"
#include "util/Vector.h"
#include "util/string.h"

class cmStep;

// Tells a step's schedd which machines of the step may be down: the step
// id, then the machine names.
class MachineDownCommand : public OutboundTransAction {
public:
    MachineDownCommand(cmStep* step, const Vector<string>& down_machine_names);
    void do_command() override;

    const string& stepId() const { return step_id; }
    const Vector<string>& machineNames() const { return names; }

private:
    string step_id;
    Vector<string> names;
};

#endif
