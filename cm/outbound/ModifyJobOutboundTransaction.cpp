/*
 * Writes the modify parameters as one record and takes only an acknowledgement of 1 as success.
 * Failures reach the delivery status through noteResult or setStatus, and reInit applies the
 * shared bound.
 */
#include "ModifyJobOutboundTransaction.h"

#include "util/Printer.h"
#include "fwork/Acknowledgement.h"
#include "sdo/CvStream.h"
#include "job/CvModifyParms.h"
#include "StepOrders.h"
#include "steps/cmStep.h"

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(cmStep* step, CvModifyParms* parms)
    : OutboundStepTransAction(JobModifyCmd, CvStreamSocket, step), modifyParms(parms) {}

// Defined here because unique_ptr needs the complete CvModifyParms to delete it, and the header
// only declares that class.
ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() = default;

void ModifyJobOutboundTransaction::do_command() {
    dprintfx(D_CM, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    if (!noteResult(stream->route(*modifyParms)) || !noteResult(stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
        return;
    }
    int ack = -1;
    if (!noteResult(cv_read_ack(*stream, ack))) {
        dprintfx(D_ALWAYS, "ModifyJobOutboundTransaction::do_command: no answer from the schedd on %s.\n",
                 targetHost());
        return;
    }
    if (ack != 1) {
        dprintfx(D_ALWAYS, "ModifyJobOutboundTransaction::do_command: the schedd on %s answered %d; sent again.\n",
                 targetHost(), ack);
        // The stream itself worked, so noteResult saw no failure; the status must be cleared for
        // the refusal to count as one.
        setStatus(0);
    }
}

int ModifyJobOutboundTransaction::reInit(int attempts) {
    return bounded_order_reinit(this, attempts, cm_step->id().data(), targetHost());
}
