#ifndef CM_MODIFYJOBOUTBOUNDTRANSACTION_H
#define CM_MODIFYJOBOUTBOUNDTRANSACTION_H

#include <memory>

#include "OutboundStepTransAction.h"

class CvModifyParms;

// A modify request the central manager accepted, forwarded to the step's
// schedd so that its copy of the step changes the same way: the request's
// own parameters, whose operation list carries the bits that say which
// wall-clock limits grew. The schedd answers 1 once it has kept the change;
// any other answer, or none, has the order sent again (bounded like the
// other step orders).
class ModifyJobOutboundTransaction : public OutboundStepTransAction {
public:
    // Takes ownership of `parms`.
    ModifyJobOutboundTransaction(cmStep* step, CvModifyParms* parms);
    ~ModifyJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;

    CvModifyParms* parameters() const { return modifyParms.get(); }

private:
    std::unique_ptr<CvModifyParms> modifyParms;
};

#endif
