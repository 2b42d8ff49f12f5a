#ifndef CM_MACHINEDOWNREPORTS_H
#define CM_MACHINEDOWNREPORTS_H

#include <vector>

class cmMachine;
class cmStep;

// How the central manager tells schedds that machines of their running
// steps went down. The caller holds the Queues lock throughout.

// Notes `machine` (whose lock the caller holds) as down on each step
// running there; a step whose first down machine this is joins `to_report`
// (with `log_added`, logged as added). A step whose schedd is up marks the
// machine as having been reported.
void note_machine_down(cmMachine* machine, std::vector<cmStep*>& to_report, bool log_added);

// One MachineDownCommand per step whose schedd is up, naming its down
// machines in the order they were noted; every step's list is emptied.
// `line` is the log line of a queued report (step id, schedd machine).
void report_machines_down(std::vector<cmStep*>& to_report, unsigned long long mask, const char* line);

#endif
