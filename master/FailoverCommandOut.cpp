#include "FailoverCommandOut.h"

#include "util/Printer.h"
#include "fwork/CvStream.h"
#include "fwork/RouteWords.h"
#include "Master.h"

FailoverCommandOut::FailoverCommandOut(AllCommands code, Purpose purpose, const string& manager)
    : OutboundTransAction(code, CvStreamSocket), purpose_(purpose), manager_(manager) {
    setDaemonKind(CV_XactMaster);
}

void FailoverCommandOut::do_command() {
    if (purpose_ == NOTICE && !stream->route(manager_)) {
        dprintfx(D_ALWAYS, "%s: Cannot send the manager's name.\n", __PRETTY_FUNCTION__);
        noteResult(0);
        return;
    }
    noteResult(stream->endofrecord(TRUE));
}

int FailoverCommandOut::reInit(int) {
    switch (purpose_) {
        case HEARTBEAT:
        case REQUEST: return DEQUEUE;
        case NOTICE: return notice_retries_left_-- > 0 ? RETRY : DEQUEUE;
        case RETIRING: break;
    }
    if (Master::theMaster && Master::theMaster->shuttingDown()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", __PRETTY_FUNCTION__);
        return DEQUEUE;
    }
    return RETRY;
}
