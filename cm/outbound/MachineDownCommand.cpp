#include "MachineDownCommand.h"

#include "steps/cmStep.h"
#include "fwork/Acknowledgement.h"
#include "fwork/CvStream.h"

MachineDownCommand::MachineDownCommand(cmStep* step, const Vector<string>& down_machine_names)
    : OutboundTransAction(MachFailureCmd, CvStreamSocket), step_id(step->id()), names(down_machine_names) {}

void MachineDownCommand::do_command() {
    if (!noteResult(stream->route(step_id))) return;
    if (!noteResult(names.route(*stream))) return;
    noteResult(cv_send_notice(*stream));
}
