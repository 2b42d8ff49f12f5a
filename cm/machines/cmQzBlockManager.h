#ifndef CM_CMQZBLOCKMANAGER_H
#define CM_CMQZBLOCKMANAGER_H

#include "thread/Semaphore.h"

class cmQzMachine;

// The blocks of a Quazel machine.
class cmQzBlockManager {
public:
    explicit cmQzBlockManager(cmQzMachine* machine) : qz_machine(machine) {}
    cmQzBlockManager(const cmQzBlockManager&) = delete;
    cmQzBlockManager& operator=(const cmQzBlockManager&) = delete;

    cmQzMachine* machine() const { return qz_machine; }
    // Removes the control-system blocks this scheduler made that are free
    // and neither kept nor known here.
    void garbageCollector();

    Semaphore lock{1, 0};

private:
    cmQzMachine* qz_machine;
};

#endif
