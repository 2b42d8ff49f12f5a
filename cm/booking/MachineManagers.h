#ifndef CM_MACHINEMANAGERS_H
#define CM_MACHINEMANAGERS_H

#include "machines/cmCpuManager.h"
#include "machines/cmMachine.h"
#include "machines/cmMcmManager.h"
#include "machines/cmPCoreManager.h"
#include "util/ExactClassCast.h"

// The processor managers of a machine as the daemon's own classes, or null
// where the machine has none of that class. A booking asks for them on every
// machine it books, and nearly every manager is of exactly that class: the
// class is compared first, and only another class is cast through the
// hierarchy (the answer is dynamic_cast's).
inline cmCpuManager* cpu_manager(const cmMachine* m) { return exact_class_cast<cmCpuManager>(m->getCpuManager()); }
inline cmMcmManager* mcm_manager(const cmMachine* m) { return exact_class_cast<cmMcmManager>(m->getMcmManager()); }
inline cmPCoreManager* core_manager(const cmMachine* m) {
    return exact_class_cast<cmPCoreManager>(m->getPCoreManager());
}

#endif
