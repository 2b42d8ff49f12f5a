// The figures of a machine that only the central manager knows, as the
// machine query answers them: its schedd's state and the steps and tasks it
// books for the machine.
#include "cmMachine.h"
#include "sdo/Element.h"

Element* cmMachine::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarMachineScheddState: return Element::allocate_int(schedd_state);
        case CV_VarMachineScheddQueued: return Element::allocate_int(schedd_steppath.count());
        case CV_VarMachineScheddScheduled: return Element::allocate_int(steps_scheduled.getReal());
        case CV_VarMachineTasksRunning: return Element::allocate_int(tasks_running.getReal());
        default: return CvMachine::fetch(id);
    }
}
