/*
 * Takes in the failover transactions that masters and local managers send and passes them to the
 * ManagerFailover of the manager concerned. One table row per command gives its slot, its kind and
 * its log texts, so a single handler serves them all. FailoverCommandIn::do_command reads the
 * record and heartbeat datagrams enter through failover_heartbeat_datagram; both end in
 * failover_received, which checks the sender before it acts.
 */
#include "FailoverCommands.h"

#include <cstring>

#include "util/OfficialHostname.h"
#include "util/PeerText.h"
#include "util/Printer.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "config/ConfigKeywords.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "ManagerFailover.h"
#include "Master.h"

namespace {

// The kind settles both what the record holds and which ManagerFailover method is called. TIMEOUT
// carries a manager's name, NOTIFY does so when it comes from another machine, and the rest are
// empty.
enum Kind { TIMEOUT, NOTIFY, HEARTBEAT, REQUEST, RETIRING };

struct Row {
    AllCommands code;
    const char* name;
    int slot;
    Kind kind;
    // This and trace are used as printf formats with the sender as sole argument, so each must
    // hold exactly one %s.
    const char* receipt;
    const char* trace;
    const char* manager_word;  // in the name-reading lines: "central manager"
    const char* prefix;        // "CM", "RESD", "RegMgr"
};

// clang-format off
const Row g_rows[] = {
    {CMtimeoutCmd, "CMtimeout", Master::CM, TIMEOUT,
     "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n", "@@@ CMtimeout machine %s\n",
     "central manager", "CM"},
    {CMheartbeatCmd, "CMheartbeat", Master::CM, HEARTBEAT,
     "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n", "@@@ CMheartbeat machine %s\n",
     "central manager", "CM"},
    {CMrequestCmd, "CMrequest", Master::CM, REQUEST,
     "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", "@@@ CMrequest machine %s\n",
     "central manager", "CM"},
    {CMretiringCmd, "CMretiring", Master::CM, RETIRING,
     "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", "@@@ CMretiring machine %s\n",
     "central manager", "CM"},
    {RESDtimeoutCmd, "RESDtimeout", Master::RESD, TIMEOUT,
     "RESDtimeoutCommand::do_command: Received RESDtimeout from machine = %s\n", "@@@ RESDtimeout machine %s\n",
     "resource manager", "RESD"},
    {RESDnotifyCmd, "RESDnotify", Master::RESD, NOTIFY,
     "RESDnotifyCommandIn::do_command: Received RESDnotify from machine = %s\n", "@@@ RESDnotify machine %s\n",
     "resource manager", "RESD"},
    {RESDheartbeatCmd, "RESDheartbeat", Master::RESD, HEARTBEAT,
     "RESDheartbeatCommandIn::do_command: Received RESDheartbeat from machine = %s\n",
     "@@@ RESDheartbeat machine %s\n", "resource manager", "RESD"},
    {RESDrequestCmd, "RESDrequest", Master::RESD, REQUEST,
     "RESDrequestCommandIn::do_command: Received RESD_request from machine = %s\n", "@@@ RESDrequest machine %s\n",
     "resource manager", "RESD"},
    {RESDretiringCmd, "RESDretiring", Master::RESD, RETIRING,
     "RESDretiringCommand::do_command:Received RESDretiring from machine = %s\n", "@@@ RESDretiring machine %s\n",
     "resource manager", "RESD"},
    {RegMgrTimeoutCmd, "RegMgrTimeout", Master::REGMGR, TIMEOUT,
     "RegMgrtimeoutCommand::do_command: Received RegMgrtimeout from machine = %s\n",
     "@@@ RegMgrtimeout machine %s\n", "region manager", "RegMgr"},
    {RegMgrNotifyCmd, "RegMgrNotify", Master::REGMGR, NOTIFY,
     "RegMgrnotifyCommandIn::do_command: Received RegMgrnotify from machine = %s\n", "@@@ RegMgrnotify machine %s\n",
     "region manager", "REGMGR"},
    {RegMgrHeartbeatCmd, "RegMgrHeartbeat", Master::REGMGR, HEARTBEAT,
     "RegMgrheartbeatCommandIn::do_command: Received RegMgrheartbeat from machine = %s\n",
     "@@@ RegMgrheartbeat machine %s\n", "region manager", "RegMgr"},
    {RegMgrRequestCmd, "RegMgrRequest", Master::REGMGR, REQUEST,
     "RegMgrrequestCommandIn::do_command: Received RegMgr_request from machine = %s\n",
     "@@@ RegMgrrequest machine %s\n", "region manager", "RegMgr"},
    {RegMgrRetiringCmd, "RegMgrRetiring", Master::REGMGR, RETIRING,
     "RegMgrretiringCommand::do_command:Received RegMgrretiring from machine = %s\n",
     "@@@ RegMgrretiring machine %s\n", "region manager", "RegMgr"},
};
// clang-format on

const Row* rowOf(unsigned int code) {
    // An unknown code gives null, which each caller checks before it uses the row.
    for (const Row& r : g_rows)
        if (static_cast<unsigned int>(r.code) == code) return &r;
    return nullptr;
}

bool isThisMachine(const string& name) { return Machine::nameCompare(name.data(), official_hostname().data()) == 0; }

// A machine of the configuration: its connection proved it (the peer rules
// of lib/fwork) and a machine stanza names it.
bool isClusterMaster(const string& sender, bool configured) {
    KeywordValues values;
    // The cheap tests come first: an unconfigured connection or an empty sender is refused without
    // a lookup. The values found are not used; only whether the stanza exists counts.
    return configured && sender.length() > 0 && CvConfig::machine_keywords(sender, values);
}

// Whether the sender may send the row's transaction; a refusal is logged.
bool accepted(const Row& row, const string& sender, bool configured) {
    // Doubles as the verdict: as long as it is null, the sender is accepted.
    const char* why = nullptr;
    if (!isClusterMaster(sender, configured))
        why = "the sender is not a master of the cluster";
    else if (row.kind == TIMEOUT && !isThisMachine(sender))
        why = "it comes from another machine than this one";
    if (!why) return true;
    dprintfx(D_ALWAYS, "%s from %s refused: %s.\n", row.name, peer_text(sender.data()).data(), why);
    return false;
}

// Null when there is no master yet or it keeps no failover for the slot; failover_received then
// drops the transaction.
ManagerFailover* failoverOf(const Row& row) {
    Master* master = Master::theMaster;
    return master ? master->failover(static_cast<Master::daemon_index>(row.slot)) : nullptr;
}

// Called before the sender is checked, so refused transactions leave this trace too.
void logReceipt(const Row& row, const string& sender) {
    dprintfx(D_CM, row.receipt, peer_text(sender.data()).data());
    dprintfx(D_FUNC_ENTRY, row.trace, peer_text(sender.data()).data());
}

// A region manager's heartbeat comes from a manager of this machine's region.
bool heartbeatFromOwnRegion(ManagerFailover& f, const Row& row, const string& sender) {
    // Only region manager rows are tested against the list; a CM or RESD heartbeat passes straight
    // through.
    if (row.slot != Master::REGMGR || f.listed(sender)) return true;
    dprintfx(D_ALWAYS,
             "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the region "
             "manager for local machine. So I will ignore this message\n",
             peer_text(sender.data()).data());
    return false;
}

// Decides how a NOTIFY record is read: from this machine it is empty, from another it holds a
// name.
bool fromThisMachine(const string& sender) { return std::strcmp(sender.data(), official_hostname().data()) == 0; }

void timeoutReport(ManagerFailover& f, const Row& row, const string& name) {
    dprintfx(D_ALWAYS, "%s_TIMEOUT: Received timeout on %s \"%s\"\n", row.prefix, row.manager_word,
             peer_text(name.data()).data());
    f.timeoutReport(name);
}

// The manager daemon of this machine announces itself with an empty
// record (`name` null); another master names the manager.
void notice(ManagerFailover& f, const Row& row, const string& sender, const string* name) {
    const bool region = row.slot == Master::REGMGR;
    if (!name) {
        // Here the sender is this machine, so the test asks whether this machine may be a manager
        // of its own region.
        if (region && !f.listed(sender)) {
            dprintfx(D_ALWAYS,
                     "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local "
                     "machine cannot be the region manager for local machine. So I will ginore this "
                     "notification.\n");
            return;
        }
        dprintfx(region ? D_ALWAYS : D_CM,
                 "%sNotification received from local %s. Forwarding notifications to the cluster.\n",
                 region ? "REGMGR_NOTIFY: " : "RESDnotifyCommandIn::do_command: ", region ? "RegMgr" : "RESD");
        // Spreads the news from here to the cluster, whereas a notice from another master goes to
        // f.notice below and is only taken note of on this side.
        f.localManagerUp();
        return;
    }
    // Tests the manager named in the record, not the master that sent it; the sender has already
    // passed accepted.
    if (region && !f.listed(*name)) {
        dprintfx(D_ALWAYS,
                 "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot be the "
                 "region manager for local machine. So I will ignore this notification.\n",
                 peer_text(name->data()).data());
        return;
    }
    dprintfx(D_ALWAYS, "%s_NOTIFY: Received new %s: %s\n", row.prefix, row.manager_word,
             peer_text(name->data()).data());
    f.notice(*name);
}

}  // namespace

// The status stays 0 on each early return and becomes 1 only after the record was read and handed
// on. It does not tell whether the sender was accepted, since failover_received returns nothing.
void FailoverCommandIn::do_command() {
    const Row* row = rowOf(static_cast<unsigned int>(command()));
    Machine* peer = machine();
    // Without a machine the sender is empty, which isClusterMaster refuses later.
    const string sender = peer ? peer->name : string();
    const ConnectionPeer* connection = cv_connection_peer();
    // A missing connection peer counts as not configured, so it leads to a refusal as well.
    const bool configured = connection && connection->configured;
    setStatus(0);
    if (!row) return;
    logReceipt(*row, sender);
    string payload;
    // Must agree with what the sender wrote. RESDnotify from this machine reads no name, from
    // another machine it reads one, and CMrequest never does.
    const bool named = row->kind == TIMEOUT || (row->kind == NOTIFY && !fromThisMachine(sender));
    if (named && !stream->route(payload)) {
        dprintfx(D_ALWAYS, "%s_%s: Cannot receive %s name.\n", row->prefix, row->kind == TIMEOUT ? "TIMEOUT" : "NOTIFY",
                 row->manager_word);
        return;
    }
    // The request is finished before the failover acts on it, so the order is read, finish, act.
    finish_request();
    // A null payload means that the record had no name; notice relies on that to tell the local
    // manager from another master.
    failover_received(row->code, sender, configured, named ? &payload : nullptr);
    setStatus(1);
}

// Common end of the stream and datagram paths. Nothing reaches the ManagerFailover before accepted
// has agreed, so a new path should come through here too.
void failover_received(unsigned int code, const string& sender, bool configured, const string* payload) {
    const Row* row = rowOf(code);
    ManagerFailover* f = row ? failoverOf(*row) : nullptr;
    if (!f || !accepted(*row, sender, configured)) return;
    switch (row->kind) {
        case TIMEOUT:
            // A timeout without a name is dropped, since there is no manager to report on.
            if (payload) timeoutReport(*f, *row, *payload);
            break;
        case NOTIFY: notice(*f, *row, sender, payload); break;
        case HEARTBEAT:
            if (heartbeatFromOwnRegion(*f, *row, sender)) f->heartbeat(sender);
            break;
        case REQUEST: f->request(sender); break;
        case RETIRING: f->retiring(sender); break;
    }
}

void failover_heartbeat_datagram(unsigned int code, Machine* sender, bool configured) {
    const Row* row = rowOf(code);
    // Only heartbeats may come by datagram; a request or retiring notice arriving this way is
    // ignored without a log line.
    if (!row || row->kind != HEARTBEAT || !sender) return;
    logReceipt(*row, sender->name);
    // The payload is null because a heartbeat carries no name: its sender is the manager.
    failover_received(code, sender->name, configured, nullptr);
}

void enterFailoverCommands(CommandTable& table) {
    // Every row gets the same driver, and do_command finds its row again by the command code. A
    // command added to g_rows is thereby registered, but its code must be unique, as rowOf returns
    // the first match.
    for (const Row& r : g_rows) table.enter(r.code, r.name, CommandDriver<FailoverCommandIn>::run);
}
