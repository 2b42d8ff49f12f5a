#ifndef CM_INBOUNDSCHEDDTRANSACTION_H
#define CM_INBOUNDSCHEDDTRANSACTION_H

#include "process/InboundTransAction.h"
#include "util/Vector.h"

class cmJob;
class cmMachine;

// A transaction a schedd opens about its own jobs. Its start marks the
// schedd up (a transaction from it shows it is there); its end wakes the
// negotiator thread when it left work for it.
class InboundScheddTransAction : public InboundTransAction {
public:
    InboundScheddTransAction(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    ~InboundScheddTransAction() override;

    void log_trans_start() override;
    void do_command() override = 0;

    // Receives the job list, hands the jobs to the negotiator thread and
    // answers the schedd. A job from a schedd that is not up is destroyed
    // and answered 0, never acknowledged: the schedd keeps it and sends it
    // again after the resynchronisation.
    virtual void receive_steps(bool recurring);

    // The peer as the central manager's machine, or null.
    cmMachine* scheddMachine() const;

    Vector<cmJob*> cm_job_list{0, 5};

protected:
    // The start found no peer machine: the work is not done.
    bool refused = false;

private:
    bool scheddMarkedUp();
    void destroyJobs(const char* why);
    void handOver();
    void sendOccurrence();
};

#endif
