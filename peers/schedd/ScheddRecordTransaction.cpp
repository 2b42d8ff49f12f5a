#include "ScheddRecordTransaction.h"

#include <rpc/xdr.h>

#include "config/ConfigKeywords.h"
#include "config/CvMachine.h"
#include "fwork/Acknowledgement.h"
#include "fwork/AllCommands.h"
#include "fwork/ElementRecord.h"
#include "fwork/RouteWords.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "sdo/datum.h"

ScheddRecordTransaction::ScheddRecordTransaction(int schedd_state)
    : OutboundTransAction(::ScheddInfoTransaction, CvStreamSocket) {
    setDaemonKind(CV_XactSchedd);
    CvMachine m;
    m.init(official_hostname());
    m.insert(CV_VarMachineScheddState, Element::allocate_int(schedd_state));
    record_ = element_record(m);
}

void ScheddRecordTransaction::do_command() {
    datum d{reinterpret_cast<char*>(record_.data()), static_cast<int>(record_.size())};
    if (!noteResult(!record_.empty() && stream->route(&d) && stream->endofrecord(TRUE))) return;
    // the central manager answers its fair-share interval (0 without fair
    // share); read so that the connection can carry the next transaction
    int interval = -1;
    noteResult(cv_read_ack(*stream, interval));
}
