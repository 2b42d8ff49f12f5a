/*
 * Has the default RASModule update its DP status, doing nothing when there is none.
 */
#include "util/RASModuleTimer.h"

#include "util/RASModule.h"

void RASModuleTimer::IntervalAction() {
    if (RASModule* m = RASModule::getDefRASModule()) m->updateDPStatus();
}
