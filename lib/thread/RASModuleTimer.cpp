/*
 * Forwards each timer period to the default RAS module, if there is one.
 */
#include "thread/RASModuleTimer.h"

#include "thread/RASModule.h"

void RASModuleTimer::IntervalAction() {
    if (RASModule* m = RASModule::getDefRASModule()) m->updateDPStatus();
}
