/*
 * Writes one record, a step id followed by a list of machine names, to the schedd and then reads
 * an integer acknowledgement that is logged but not judged. Results of stream calls go through
 * noteResult, and reInit leaves the choice between another delivery and giving up to
 * bounded_order_reinit.
 */
#include "MachineDownCommand.h"

#include "StepOrders.h"
#include "steps/cmStep.h"
#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/Printer.h"

MachineDownCommand::MachineDownCommand(cmStep* step, const Vector<string>& down_machine_names)
    : OutboundStepTransAction(MachFailureCmd, CvStreamSocket, step), step_id(step->id()), names(down_machine_names) {}

bool MachineDownCommand::sendPayload() {
    Element* id = Element::allocate_string(step_id);
    Element* machines = Element::allocate_array(CV_StringType, names);
    const bool sent =
        noteResult(stream->route(*id)) && noteResult(stream->route(*machines)) && noteResult(stream->endofrecord(TRUE));
    // Both temporary elements are released whether or not the write worked, which is why the
    // outcome is kept in `sent` instead of being returned at once.
    id->deallocate();
    machines->deallocate();
    return sent;
}

void MachineDownCommand::do_command() {
    dprintfx(D_CM, "Sent MachineDown transaction for %s\n", step_id.data());
    if (!sendPayload()) {
        dprintfx(D_ALWAYS, "Cannot send MachineDown command to schedd on %s\n", targetHost());
        return;
    }
    // Whatever the schedd answers, the notice has reached it.
    int ack = -1;
    if (!noteResult(cv_read_ack(*stream, ack))) {
        dprintfx(D_ALWAYS, "Error receiving MachineDown ack from %s\n", targetHost());
        return;
    }
    dprintfx(D_CM, "Received ack=%d from MachineDown for %s\n", ack, step_id.data());
}

int MachineDownCommand::reInit(int attempts) {
    return bounded_order_reinit(this, attempts, step_id.data(), targetHost());
}
