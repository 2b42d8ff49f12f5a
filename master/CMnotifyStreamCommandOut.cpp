#include "CMnotifyStreamCommandOut.h"

#include "ManagerNotices.h"
#include "Master.h"
#include "fwork/RouteWords.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

ManagerNoticeOut::ManagerNoticeOut(AllCommands code, const string& manager, const char* cannot_send,
                                   std::shared_ptr<NoticeBatch> batch)
    : OutboundTransAction(code, CvStreamSocket), manager_(manager), cannot_send_(cannot_send),
      batch_(std::move(batch)) {
    setDaemonKind(CV_XactMaster);
}

ManagerNoticeOut::~ManagerNoticeOut() {
    if (batch_) batch_->ended();
}

void ManagerNoticeOut::do_command() {
    if (!stream->route(manager_)) {
        dprintfx(D_ALWAYS, "%s", cannot_send_);
        noteResult(0);
    } else {
        noteResult(stream->endofrecord(TRUE));
    }
    if (batch_) batch_->answered(remoteVersion());
}

int ManagerNoticeOut::reInit(int) {
    if (Master::theMaster && Master::theMaster.load()->shuttingDown()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", __PRETTY_FUNCTION__);
        return DEQUEUE;
    }
    return retries_left-- > 0 ? RETRY : DEQUEUE;
}

CMnotifyStreamCommandOut::CMnotifyStreamCommandOut(const string& central_manager, std::shared_ptr<NoticeBatch> batch)
    : ManagerNoticeOut(CMnotifyCmd, central_manager, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n",
                       std::move(batch)) {}

RESDnotifyStreamCommandOut::RESDnotifyStreamCommandOut(const string& resource_manager,
                                                       std::shared_ptr<NoticeBatch> batch)
    : ManagerNoticeOut(RESDnotifyCmd, resource_manager,
                       "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n", std::move(batch)) {}

RegMgrnotifyStreamCommandOut::RegMgrnotifyStreamCommandOut(const string& region_manager)
    : ManagerNoticeOut(RegMgrNotifyCmd, region_manager,
                       "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n", nullptr) {}
