#ifndef CM_CMQZMANAGER_H
#define CM_CMQZMANAGER_H

class cmQzMachine;

// The link to the Quazel control system.
class cmQzManager {
public:
    cmQzManager() = default;
    cmQzManager(const cmQzManager&) = delete;
    cmQzManager& operator=(const cmQzManager&) = delete;

    // Loads the control system's scheduler library and reads the hardware
    // into `machine`: 0 on success.
    int initializeQZR(cmQzMachine* machine);
};

#endif
