#ifndef CM_MACHINESSTATE_H
#define CM_MACHINESSTATE_H

// What the daemon object holds for the machines: the load added per started
// task (CM_LOADAVG_INCREMENT), which also is the change of a reported load
// average that counts as news. A file below the daemon reaches it through
// machines::state().
struct MachinesState {
    double CMLoadAvgIncrement = 0.0;
};

namespace machines {
// The running daemon's machines state; null when there is no daemon.
MachinesState* state();
}  // namespace machines

#endif
