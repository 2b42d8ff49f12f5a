#ifndef MASTER_CKPTORDER_H
#define MASTER_CKPTORDER_H

#include <string>

#include "process/CommandTable.h"
#include "process/InboundTransAction.h"

// CkptOrderCmd (94) from the startd of this machine: checkpoint a step of
// it with the checkpoint product's tool, run as the job's user on a thread
// of its own, or abort the checkpoint that runs. The start goes to the
// startd and the end to the job's schedd as checkpoint notices; nothing is
// answered.
class CkptOrderIn : public InboundTransAction {
public:
    CkptOrderIn(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// Which of the two slots of a checkpoint directory holds the current
// checkpoint: 1 when "ckpt_1" was written after "ckpt_0" (or only "ckpt_1"
// exists), else 0. The next checkpoint goes to the other slot.
int checkpointTag(const std::string& ckpt_dir);

// Enters the checkpoint order in the master's command table.
void enterCkptCommands(CommandTable& table);

#endif
