#include "FairShareOrder.h"

#include "fwork/Acknowledgement.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "fwork/RouteWords.h"
#include "security/PeerAuthoriser.h"
#include "util/Printer.h"
#include "Schedd.h"

namespace {

constexpr int kRestore = 1;
constexpr int kReset = 0;

bool from_daemon() {
    const ConnectionPeer* peer = cv_connection_peer();
    return peer && peer->authoriser && peer->configured && peer->authoriser->is_daemon(peer->origin);
}

}  // namespace

bool FairShareOrderTransaction::readTable(std::vector<ScheddUsageRecord>& records) {
    string table_name;
    int count = 0;
    if (!stream->route(table_name) || !stream->route(count) || count < 0 || count > kMaxRecords) return false;
    for (int i = 0; i < count; ++i) {
        ScheddUsageRecord r;
        string name;
        if (!stream->route(name) || !stream->route(r.type) || !stream->route(r.index) || !stream->route(r.cpu) ||
            !stream->route(r.qzu) || !stream->route(r.stamp))
            return false;
        if (r.type != 0 && r.type != 1) return false;
        r.name = name.data();
        records.push_back(std::move(r));
    }
    return true;
}

void FairShareOrderTransaction::do_command() {
    int order = -1;
    std::vector<ScheddUsageRecord> records;
    const bool read = stream->route(order) && (order == kReset || (order == kRestore && readTable(records)));
    if (!read) {
        dprintfx(D_ALWAYS, "Corv_schedd: a malformed fair-share order is dropped.\n");
        setStatus(0);
        return;
    }
    if (!noteResult(finish_request())) return;
    if (!from_daemon()) {
        dprintfx(D_ALWAYS, "Corv_schedd: a fair-share order not sent by a daemon of the cluster is refused.\n");
        noteResult(send_ack(0));
        return;
    }
    Schedd* schedd = Schedd::theSchedd;
    if (order == kReset) {
        schedd->fairShare().clear();
        dprintfx(D_ALWAYS, "Corv_schedd: the fair-share history is reset.\n");
    } else {
        dprintfx(D_ALWAYS, "Corv_schedd: the fair-share history is restored: %d records.\n",
                 static_cast<int>(records.size()));
        schedd->fairShare().keep(records);
    }
    noteResult(send_ack(1));
    if (order == kRestore) schedd->sendFairShareData();
}

FairShareDataTransaction::FairShareDataTransaction(ScheddFairShare& history)
    : OutboundTransAction(SendFairShareDataCmd, CvStreamSocket), history_(history) {
    setDaemonKind(CV_XactSchedd);
}

void FairShareDataTransaction::do_command() {
    string table_name("ScheddFairShareData");
    std::vector<ScheddUsageRecord> records = history_.takeForSending();
    int count = static_cast<int>(records.size());
    bool sent = stream->route(table_name) && stream->route(count);
    for (ScheddUsageRecord& r : records) {
        if (!sent) break;
        string name(r.name.c_str());
        sent = stream->route(name) && stream->route(r.type) && stream->route(r.index) && stream->route(r.cpu) &&
               stream->route(r.qzu) && stream->route(r.stamp);
    }
    int ack = -1;
    if (!noteResult(sent && stream->endofrecord(TRUE) && cv_read_ack(*stream, ack))) return;
    dprintfx(D_ALWAYS, "Corv_schedd: the fair-share data (%d records) went to the central manager, answered %d.\n",
             count, ack);
}

void enterFairShareOrder(CommandTable& table) {
    table.enter(FairShareOrderCmd, transaction_name(FairShareOrderCmd),
                CommandDriver<FairShareOrderTransaction>::run);
}
