#ifndef MASTER_SCHEDDLISTCOMMANDS_H
#define MASTER_SCHEDDLISTCOMMANDS_H

#include "config/OutboundTransAction.h"
#include "process/CommandTable.h"
#include "process/InboundTransAction.h"
#include "thread/IntervalTimer.h"

class Master;

// Asks the resource manager of this machine for the active schedds each
// period, the period doubling from 5 s up to 600 s; whoever sets the period
// (start-up, reconfiguration, a central manager take-over) starts the
// doubling again from there.
class ScheddHostTimer : public IntervalTimer {
public:
    explicit ScheddHostTimer(Master& master) : master_(master) {}
    ~ScheddHostTimer() override { stop(); }
    int lock_needed() override { return 1; }
    void IntervalAction() override;

private:
    Master& master_;
};

// GetActiveScheddsCmd (14) to the resource manager: an empty request; the
// answer names the active schedds, one element each, up to an integer
// element. An answer with at least one machine this master knows replaces
// the master's list; a failed request is not retried (the next period asks
// again).
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    GetActiveScheddsOutboundTransaction();
    void do_command() override;
    int reInit(int) override { return DEQUEUE; }
};

// GetScheddListTx (15) from any program: the answer is one array of the
// public active schedds' names, one schedd further along at each request.
class GetScheddListInboundTransaction : public InboundTransAction {
public:
    GetScheddListInboundTransaction(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

void enterScheddListCommands(CommandTable& table);

#endif
