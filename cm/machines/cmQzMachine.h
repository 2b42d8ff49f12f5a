#ifndef CM_CMQZMACHINE_H
#define CM_CMQZMACHINE_H

#include "util/string.h"

// The central manager's model of a Quazel machine, read from its control
// system. Built empty.
class cmQzMachine {
public:
    cmQzMachine() = default;
    cmQzMachine(const cmQzMachine&) = delete;
    cmQzMachine& operator=(const cmQzMachine&) = delete;

    string machineSerial;
};

#endif
