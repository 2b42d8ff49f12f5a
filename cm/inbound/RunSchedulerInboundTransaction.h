#ifndef CM_RUNSCHEDULERINBOUNDTRANSACTION_H
#define CM_RUNSCHEDULERINBOUNDTRANSACTION_H

#include "UserCommand.h"

// The request of cvrunscheduler (RunSchedulerCmd 134): an administrator
// asks a central manager whose cycles are driven by requests (no
// negotiator interval) for one scheduling cycle now. Answered 0 (a cycle is
// requested; one already requested and not started adds none), -7 when the
// connection's user is no administrator, -4 when cycles run on a timer.
class RunSchedulerInboundTransaction : public UserCommand {
public:
    static constexpr int kNoPermission = -7;
    static constexpr int kIntervalNotZero = -4;

    RunSchedulerInboundTransaction(CvStream& s, Machine* peer) : UserCommand(s, peer) {}

    void do_command() override;
};

#endif
