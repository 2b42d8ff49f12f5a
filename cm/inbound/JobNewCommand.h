#ifndef CM_JOBNEWCOMMAND_H
#define CM_JOBNEWCOMMAND_H

#include "InboundScheddTransAction.h"

// New jobs from a schedd (JobNewCmd): job elements up to an integer
// element; answered 1 once the list was read whole and handed over.
class JobNewCommand : public InboundScheddTransAction {
public:
    JobNewCommand(CvStream& s, Machine* peer) : InboundScheddTransAction(s, peer) {}
    void set_thread_control() override;
    void do_command() override;
};

#endif
