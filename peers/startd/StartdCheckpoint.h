#ifndef CV_PEERS_STARTD_STARTDCHECKPOINT_H
#define CV_PEERS_STARTD_STARTDCHECKPOINT_H

#include <string>

#include "process/CommandTable.h"
#include "process/InboundTransAction.h"

// The schedd's checkpoint order for a step that runs here (JobCkptCmd):
// what the master's checkpoint order needs besides the step's owner.
struct StartdCheckpointRequest {
    std::string step_id;
    int type = 0;              // CkptType_t
    std::string ckpt_dir;      // absolute
    std::string tool_job_id;   // the step's job id in the checkpoint product
    long soft_limit = -1;      // the checkpoint time limit, -1 unlimited
    long hard_limit = -1;
};

// JobCkptCmd from a daemon of the cluster: string step id, int kind, string
// checkpoint directory, string tool job id, long soft and hard checkpoint
// time limit. Answered int 1 and an empty text once the order went to the
// master of this machine, else 0 and why.
class StartdCheckpointOrderIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

// CkptUpdateCmd from the master of this machine: the start of a checkpoint
// tool, or a start that failed, goes on to the step's schedd. Not
// answered; a notice of any other sender is dropped.
class StartdCheckpointNoticeIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override {}
    void do_command() override;
};

void enterStartdCheckpointCommands(CommandTable& table);

#endif
