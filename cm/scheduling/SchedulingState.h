#ifndef CM_SCHEDULINGSTATE_H
#define CM_SCHEDULINGSTATE_H

// The daemon's scheduling state is declared below the folders that read it,
// so that the daemon object, which holds it, does not depend on this folder.
#include "base/SchedulingState.h"

#endif
