/*
 * Sends an empty record to another master and, when delivery fails, lets the purpose decide
 * between dropping and retrying.
 */
#include "FailoverCommandOut.h"

#include "util/Printer.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "Master.h"

FailoverCommandOut::FailoverCommandOut(AllCommands code, Purpose purpose)
    : OutboundTransAction(code, CvStreamSocket), purpose_(purpose) {
    setDaemonKind(CV_XactMaster);
}

void FailoverCommandOut::do_command() {
    noteResult(stream->endofrecord(TRUE));
}

// The attempt count is ignored, so for a retiring notice only the master's shutdown ends the
// retries decided here.
int FailoverCommandOut::reInit(int) {
    switch (purpose_) {
        case HEARTBEAT:
        case REQUEST: return DEQUEUE;
        case RETIRING: break;
    }
    if (Master::theMaster && Master::theMaster.load()->shuttingDown()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", __PRETTY_FUNCTION__);
        return DEQUEUE;
    }
    return RETRY;
}
