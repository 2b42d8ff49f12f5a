#ifndef CV_JOB_CKPTUPDATEOUT_H
#define CV_JOB_CKPTUPDATEOUT_H

#include "config/OutboundTransAction.h"

class CkptUpdateData;

// A checkpoint notice (CkptUpdateCmd, 93) holding a reference on its
// record, sent as the daemon `from` (a CV_RouteDaemon): the master's to a
// startd or a schedd, a startd's to the step's schedd, a schedd's to the
// central manager. Nothing is answered; tried three more times after a
// failed delivery.
class CkptUpdateOut : public OutboundTransAction {
public:
    CkptUpdateOut(CkptUpdateData* data, int from);
    ~CkptUpdateOut() override;
    void do_command() override;
    int reInit(int attempts) override;

private:
    CkptUpdateData* data_;
};

#endif
