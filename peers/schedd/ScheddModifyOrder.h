#ifndef CV_PEERS_SCHEDD_SCHEDDMODIFYORDER_H
#define CV_PEERS_SCHEDD_SCHEDDMODIFYORDER_H

#include <vector>

#include "process/InboundTransAction.h"
#include "JobQueue.h"

class CvModifyParms;
class Job;

// The modify order (JobModifyCmd): a change of a queued step the central
// manager accepted, in the form of the user's request with the bits that
// say which wall-clock limits grew. The schedd keeps it in its queue and
// answers 1 once it is stored; 0 when the step is not one of its queued
// jobs' or the change cannot be kept (the central manager sends it again).
class ModifyOrderTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// The change an order asks for, as the queue keeps it; false for an order
// without an operation, a step or the values its operation needs.
bool change_of_order(CvModifyParms& parms, StepChange& change);
// The job number of a step id "<this host>.<job>.<step>"; 0 for an id of
// another schedd or one that is not a step id.
long job_of_step_id(const std::string& id);
// Makes the kept changes again on the job's steps, in order.
void apply_kept_changes(Job& job, const std::vector<StepChange>& changes);

#endif
