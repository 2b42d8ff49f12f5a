#ifndef CM_RECURRINGJOBARRIVEDCOMMAND_H
#define CM_RECURRINGJOBARRIVEDCOMMAND_H

#include "InboundScheddTransAction.h"

// The next occurrence of a recurring job (RecurringJobArrivedCmd): as a new
// job, preceded in the answer by the occurrence number. No reservation is
// kept yet, so the number is -1 and the steps ask for no reservation.
class RecurringJobArrivedCommand : public InboundScheddTransAction {
public:
    RecurringJobArrivedCommand(CvStream& s, Machine* peer) : InboundScheddTransAction(s, peer) {}
    void set_thread_control() override;
    void do_command() override;
};

#endif
