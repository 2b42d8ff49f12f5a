#ifndef CM_STEPLIMITINBOUNDTRANSACTION_H
#define CM_STEPLIMITINBOUNDTRANSACTION_H

#include "process/InboundTransAction.h"
#include "util/string.h"

class cmStep;

// A startd reports that a step exceeded a wall-clock limit: the step id and
// the limit type. The step is found, the report answered (1 found, 0 not),
// and a limit order of the same type goes back to the startd of the step's
// first run machine; a soft limit is marked expired. Only that startd's
// machine or an administrator (a user of ADMINISTRATOR_LIST, as the
// connection proved it) may report on a step; any other sender is answered
// 0 and changes nothing.
class StepLimitInboundTransaction : public InboundTransAction {
public:
    StepLimitInboundTransaction(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;

    int limit_type = 0;
    string step_id;
    string msg_limit_type;

private:
    bool senderMayReport(cmStep* step);
};

#endif
