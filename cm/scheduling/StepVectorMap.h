#ifndef CM_STEPVECTORMAP_H
#define CM_STEPVECTORMAP_H

class cmMachine;
class cmStep;

namespace scheduling {
// What the step's vector map found for the machine: the tasks of the step
// it can hold (above 0), 0 for none, or the map's negative category code.
// The caller holds the step.
int machine_tasks(cmStep* step, cmMachine* m);
}  // namespace scheduling

#endif
