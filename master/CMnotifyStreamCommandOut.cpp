#include "CMnotifyStreamCommandOut.h"

#include "ManagerNotices.h"
#include "Master.h"
#include "fwork/AllCommands.h"
#include "fwork/CvStream.h"
#include "fwork/RouteWords.h"
#include "util/Printer.h"

CMnotifyStreamCommandOut::CMnotifyStreamCommandOut(const string& central_manager)
    : OutboundTransAction(CMnotifyCmd, CvStreamSocket), central_manager(central_manager) {
    setDaemonKind(CV_XactMaster);
}

void CMnotifyStreamCommandOut::do_command() {
    if (!stream->route(central_manager)) {
        dprintfx(D_ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
        noteResult(0);
        return;
    }
    noteResult(stream->endofrecord(TRUE));
}

int CMnotifyStreamCommandOut::reInit(int) {
    if (Master::theMaster && Master::theMaster->shuttingDown()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", __PRETTY_FUNCTION__);
        return DEQUEUE;
    }
    return retries_left-- > 0 ? RETRY : DEQUEUE;
}

CMnotifyVersionOut::CMnotifyVersionOut(const string& central_manager, std::shared_ptr<NoticeBatch> batch)
    : CMnotifyStreamCommandOut(central_manager), batch_(std::move(batch)) {}

CMnotifyVersionOut::~CMnotifyVersionOut() {
    if (batch_) batch_->ended();
}

void CMnotifyVersionOut::do_command() {
    CMnotifyStreamCommandOut::do_command();
    if (batch_) batch_->answered(remoteVersion());
}
