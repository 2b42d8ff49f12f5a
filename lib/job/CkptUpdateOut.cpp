/*
 * Sends one checkpoint update record as an outbound transaction, keeping a reference on it from
 * construction to destruction so that it lasts through the retries.
 */
#include "job/CkptUpdateOut.h"

#include "fwork/AllCommands.h"
#include "job/CkptUpdateData.h"
#include "sdo/CvStream.h"

CkptUpdateOut::CkptUpdateOut(CkptUpdateData* data, int from)
    : OutboundTransAction(CkptUpdateCmd, CvStreamSocket), data_(data) {
    setDaemonKind(from);
    data_->get_ref(__PRETTY_FUNCTION__);
}

CkptUpdateOut::~CkptUpdateOut() { data_->rel_ref(__PRETTY_FUNCTION__); }

void CkptUpdateOut::do_command() {
    if (noteResult(stream->route(*data_))) noteResult(stream->endofrecord(TRUE));
}

// Attempts 1 to 3 give RETRY, attempt 4 gives DEQUEUE.
int CkptUpdateOut::reInit(int attempts) { return attempts <= 3 ? RETRY : DEQUEUE; }
