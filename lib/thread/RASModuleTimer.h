#ifndef CV_THREAD_RASMODULETIMER_H
#define CV_THREAD_RASMODULETIMER_H

#include "thread/IntervalTimer.h"

// A daemon's RAS timer: each period it lets the default RAS module apply its
// dynamic trace window (RASModule::updateDPStatus), so a window starts and
// ends on time also in a daemon that runs no dispatching cycle.
class RASModuleTimer : public IntervalTimer {
public:
    ~RASModuleTimer() override { stop(); }
    void IntervalAction() override;
};

#endif
