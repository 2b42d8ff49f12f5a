#ifndef CV_PEERS_SCHEDD_STEPREPORTTRANSACTION_H
#define CV_PEERS_SCHEDD_STEPREPORTTRANSACTION_H

#include <memory>
#include <string>

#include "EncodedStarterOrder.h"
#include "JobQueue.h"
#include "config/OutboundTransAction.h"

// A step report to the central manager: the step id and the dispatch time
// of its start order, then by code
//   JobStartedCmd    nothing more
//   JobCompletedCmd  the completion code (int, the wait status)
//   JobRemovedCmd    nothing more
//   JobVacatedCmd    the hold-and-vacate flag (int, 0)
//   JobRejectedCmd   the rejecting machine (string)
// The central manager answers 1; a report is sent again until it does,
// and is then taken out of the queue's reports. It answers 0 for a step it
// does not know while it fetches this schedd's jobs: once they are entered
// the report is taken, so refusals end with the fetch.
class StepReportTransaction : public OutboundTransAction {
public:
    StepReportTransaction(StepReport report, JobQueue& queue);
    void do_command() override;
    int reInit(int) override { return RETRY; }

private:
    StepReport report_;
    JobQueue& queue_;
};

// An order to a startd: InitiateJobCmd with the starter order, KillJobCmd
// with the step id, or VerifyJobCmd with the step id and the dispatch time
// of the start it asks about (a startd that does not know that start
// refuses its order should it still arrive: the schedd gave it up).
class StartdOrderTransaction : public OutboundTransAction {
public:
    // A start of the step whose order is `order` (shared with the starts on
    // the step's other machines): the answer is an int (1 taken) and the
    // reason.
    StartdOrderTransaction(std::shared_ptr<const EncodedStarterOrder> order, std::string machine);
    // A kill (KillJobCmd) or a verification (VerifyJobCmd) of the step's
    // start dispatched at `dispatch`.
    StartdOrderTransaction(AllCommands code, std::string step_id, std::string machine, long dispatch = 0);
    void do_command() override;
    int reInit(int attempts) override;
    bool stillWanted() override;

private:
    std::shared_ptr<const EncodedStarterOrder> order_;
    bool sent_before_ = false;   // a delivery failed: the next one is a resend
    std::string step_id_;
    std::string machine_;
    long dispatch_ = 0;
};

#endif
