#ifndef CM_STEPLIMITOUTBOUNDTRANSACTION_H
#define CM_STEPLIMITOUTBOUNDTRANSACTION_H

#include "config/OutboundTransAction.h"
#include "util/string.h"

// Tells a startd that a step has reached a wall-clock limit: the step id
// and the limit type (HARD_LIMIT or SOFT_LIMIT).
class StepLimitOutboundTransaction : public OutboundTransAction {
public:
    enum LimitType { HARD_LIMIT = 2, SOFT_LIMIT = 3 };

    StepLimitOutboundTransaction(const string& step_id, int limit_type)
        : OutboundTransAction(StepLimitCmd, CvStreamSocket), step_id(step_id), limit_type(limit_type) {}
    void do_command() override;

private:
    string step_id;
    int limit_type;
};

#endif
