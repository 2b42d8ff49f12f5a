/*
 * Connects the failover state machine to the running master. An event, such as a timer tick, a
 * heartbeat or a notice, takes lock_, is put to machine_ and yields a list of actions, which
 * execute() carries out before the lock is released. The actions start or stop the manager through
 * master_, queue transactions to other masters, write the record, and report by log, mail or RAS;
 * heartbeats are gathered and sent as one batch. protocol_ decides whether an instance serves the
 * central, the resource or the region manager. init() has to supply the names and timing before
 * the other events can work on them.
 */
#include "ManagerFailover.h"

#include <syslog.h>

#include <ctime>

#include "util/CmRecord.h"
#include "util/OfficialHostname.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"
#include "config/CvRegion.h"
#include "config/Machine.h"
#include "CMnotifyStreamCommandOut.h"
#include "DaemonProcess.h"
#include "FailoverCommandOut.h"
#include "HeartbeatDatagram.h"
#include "Master.h"

namespace {

// Handed to machine_ as its test for equal hosts, and used for the searches here, so both sides
// judge names by the same rule instead of comparing plain text.
bool sameMachine(const std::string& a, const std::string& b) { return Machine::nameCompare(a.c_str(), b.c_str()) == 0; }

time_t now() { return std::time(nullptr); }

bool isCentralManager(const FailoverProtocol& p) { return p.daemon_slot == Master::CM; }

// The notice that names the manager of daemon table slot `slot`.
OutboundTransAction* noticeOf(int slot, const string& manager) {
    // Any slot other than the central and resource managers' gets the region manager's notice. The
    // caller owns the new transaction and passes it on to queueToMaster().
    switch (slot) {
        case Master::CM: return new CMnotifyStreamCommandOut(manager);
        case Master::RESD: return new RESDnotifyStreamCommandOut(manager);
        default: break;
    }
    return new RegMgrnotifyStreamCommandOut(manager);
}

}  // namespace

void FailoverTimer::IntervalAction() { owner_.tick(); }

ManagerFailover::ManagerFailover(Master& master, const FailoverProtocol& protocol)
    : master_(master), protocol_(protocol), machine_(protocol, sameMachine), timer_(*this) {}

// The timer's action calls tick() on this object, so it is stopped before the members it uses are
// destroyed.
ManagerFailover::~ManagerFailover() { timer_.stop(); }

// Appends the hosts in the order of the configuration, which init() relies on: the first is the
// primary and later ones are alternates. False means that this master takes no part in the
// failover. Entries that resolve to an empty name are skipped.
bool ManagerFailover::configuredNames(std::vector<std::string>& names) {
    CvCluster* c = CvConfig::this_cluster;
    if (!c) return false;
    if (protocol_.daemon_slot == Master::REGMGR) return regionNames(names);
    const Vector<string>& list =
        protocol_.daemon_slot == Master::CM ? c->get_central_manager_list() : c->get_resource_manager_list();
    for (int i = 0; i < list.size(); ++i) {
        const string host = resolve_host_token(list[i]);
        if (host.length() > 0) names.push_back(host.data());
    }
    return true;
}

// The managers of this machine's region. A name that names no machine of
// the configuration cannot be a master to watch: it is left out, with a
// line. A region gone from the configuration, or left without a manager,
// takes this master out of the region manager's failover.
bool ManagerFailover::regionNames(std::vector<std::string>& names) {
    // The region comes from this machine's own keywords. A machine without a region and one whose
    // region has no stanza end the same way, in the branch for a missing definition.
    KeywordValues mine;
    CvConfig::machine_keywords(official_hostname(), mine);
    const string region = mine.text(CvMachine::K_REGION);
    auto* stanza =
        region.length() > 0 ? dynamic_cast<CvRegion*>(CvConfig::find_stanza(region, CV_RegionType)) : nullptr;
    if (!stanza) {
        dprintfx(D_ALWAYS, "No region definition.\n");
        return false;
    }
    dprintfx(D_ALWAYS, "This machine is in region %s.\n", region.data());
    // A copy, because the loop below still reads the names after the stanza's reference has been
    // given back.
    const Vector<string> managers = stanza->get_region_mgr_list();
    stanza->rel_ref(__PRETTY_FUNCTION__);
    for (int i = 0; i < managers.size(); ++i) {
        const string host = resolve_host_token(managers[i]);
        KeywordValues known;
        // The values in `known` are not used; the call only tells whether the host has a machine
        // entry.
        if (host.length() > 0 && CvConfig::machine_keywords(host, known)) {
            names.push_back(host.data());
            continue;
        }
        dprintfx(D_ALWAYS, "Region manager %s of region %s is no machine of the configuration; it is left out.\n",
                 managers[i].data(), region.data());
    }
    // One usable manager is enough. If a region lists two names and both are left out above, the
    // result is the same as for a region without managers.
    if (!names.empty()) return true;
    dprintfx(D_ALWAYS, "Region %s has no region manager machine.\n", region.data());
    return false;
}

// Whether this machine can run the manager: its daemon validates.
bool ManagerFailover::canServe() {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(protocol_.daemon_slot);
    // No daemon process for the slot counts as unable to serve. The reference is held just for the
    // length of the check, and a negative result from validate() means no.
    if (!d) return false;
    d->get_ref(__PRETTY_FUNCTION__);
    const int rc = d->validate();
    d->rel_ref(__PRETTY_FUNCTION__);
    return rc >= 0;
}

void ManagerFailover::init() {
    std::lock_guard<CountedMutex> g(lock_);
    CvCluster* c = CvConfig::this_cluster;
    log_dir_ = c ? c->get_log_directory().data() : "";
    self_ = official_hostname().data();
    std::vector<std::string> names;
    // Without a cluster configuredNames() returns false, so `c` is not null after this branch.
    if (!configuredNames(names)) {
        execute(machine_.leave(now()));
        afterEvent();
        return;
    }
    bool alternate = false;
    // Only a machine listed after the first place is an alternate and has to validate. With the
    // names a, b, c, machine b is found at index 1 and canServe() is asked; machine a, at index 0,
    // and a machine not in the list both pass true without the check.
    for (size_t i = 0; i < names.size(); ++i)
        if (sameMachine(names[i], self_)) {
            alternate = i > 0;
            break;
        }
    const bool can_serve = !alternate || canServe();
    execute(machine_.init(names, self_, can_serve, now(), c->get_failover_heartbeat_interval(),
                          c->get_failover_heartbeat_retries()));
    afterEvent();
}

// Passes on only the time. The names, the interval and the retries are read from the configuration
// in init().
void ManagerFailover::reconfigure() {
    std::lock_guard<CountedMutex> g(lock_);
    execute(machine_.reconfigure(now()));
    afterEvent();
}

// Reached through FailoverTimer::IntervalAction(). The period it runs at is itself set by an
// action of machine_, SET_PERIOD.
void ManagerFailover::tick() {
    std::lock_guard<CountedMutex> g(lock_);
    dprintfx(D_CM, "Entering %s at %d.\n", __PRETTY_FUNCTION__, static_cast<int>(now()));
    execute(machine_.tick(now()));
    afterEvent();
}

void ManagerFailover::heartbeat(const string& sender) {
    std::lock_guard<CountedMutex> g(lock_);
    execute(machine_.heartbeat(sender.data(), now()));
    afterEvent();
}

void ManagerFailover::notice(const string& name) {
    std::lock_guard<CountedMutex> g(lock_);
    execute(machine_.notice(name.data(), now()));
    afterEvent();
}

// Whether the manager runs is read under the daemon list lock, which is released before lock_ is
// taken, so this method does not hold the two together. The answer is a snapshot from just before
// the event.
void ManagerFailover::timeoutReport(const string& name) {
    master_.daemon_list_lock.pr();
    const bool manager_runs = master_.daemon_processes[protocol_.daemon_slot] != nullptr;
    master_.daemon_list_lock.v();
    std::lock_guard<CountedMutex> g(lock_);
    execute(machine_.timeoutReport(name.data(), manager_runs));
    afterEvent();
}

void ManagerFailover::request(const string& sender) {
    std::lock_guard<CountedMutex> g(lock_);
    execute(machine_.request(sender.data()));
}

void ManagerFailover::retiring(const string& sender) {
    std::lock_guard<CountedMutex> g(lock_);
    execute(machine_.retiring(sender.data(), now()));
}

// True when the name is among the entries machine_ holds now, which can differ from the
// configuration until the next init().
bool ManagerFailover::listed(const string& name) {
    std::lock_guard<CountedMutex> g(lock_);
    for (const FailoverMachine::Entry& e : machine_.entries())
        if (sameMachine(e.name, name.data())) return true;
    return false;
}

std::string ManagerFailover::lastKnown() {
    std::lock_guard<CountedMutex> g(lock_);
    return machine_.lastKnown();
}

int ManagerFailover::period() {
    std::lock_guard<CountedMutex> g(lock_);
    return machine_.period();
}

// The central manager's own notice comes through its command handler; the
// resource and region managers' through the failover commands. The manager
// of this machine sends no name: it is this one.
void ManagerFailover::localManagerUp() {
    // Works without lock_, since machine_ is not touched. The last known manager is changed before
    // the notifications are sent.
    if (protocol_.daemon_slot == Master::CM) return;
    master_.changeLastKnown(static_cast<Master::daemon_index>(protocol_.daemon_slot), official_hostname());
    if (protocol_.daemon_slot == Master::RESD)
        master_.sendRESDnotifications();
    else if (protocol_.daemon_slot == Master::REGMGR)
        master_.sendRegMgrnotifications();
}

// Runs with lock_ held and after execute(), so the copies change only when the actions of the
// event have been carried out.
void ManagerFailover::afterEvent() {
    state_ = machine_.state();
    machine_type_ = machine_.machineType();
}

void ManagerFailover::execute(const FailoverMachine::Actions& actions) {
    // Heartbeats are held back until the other actions are done. For the list heartbeat to a,
    // WRITE_RECORD, heartbeat to b, the record is written first, and then a and b go out in one
    // batch, in that order, on a single thread instead of two.
    std::vector<std::string> heartbeats;
    for (const FailoverAction& a : actions) {
        if (a.kind == FailoverAction::SEND_HEARTBEAT)
            heartbeats.push_back(a.host);
        else
            carryOut(a);
    }
    if (heartbeats.empty()) return;
    CvCluster* c = CvConfig::this_cluster;
    // Without a cluster the port is 0, which deliver_heartbeat_datagram() refuses, so each host is
    // then tried by stream.
    send_heartbeat_datagrams(protocol_.heartbeat_code, heartbeats, c ? c->get_master_dgram_port() : 0);
}

// Carries out one action; the caller holds lock_. Which fields of the action count depends on its
// kind: `host` is the machine concerned, `text` a message or a manager's name, `number` a period
// or a value for the mail.
void ManagerFailover::carryOut(const FailoverAction& a) {
    const auto slot = static_cast<Master::daemon_index>(protocol_.daemon_slot);
    switch (a.kind) {
        case FailoverAction::REMOVE_RECORD: remove_manager_rec(log_dir_.c_str(), protocol_.record_name); break;
        case FailoverAction::WRITE_RECORD:
            // The last known manager changes in memory first and stays changed if the file cannot
            // be written; that failure is only logged.
            master_.changeLastKnown(slot, a.host.c_str());
            if (write_manager_rec(log_dir_.c_str(), protocol_.record_name, a.host.c_str()) != 0)
                dprintfx(D_ALWAYS, "Cannot write %s/%s.\n", log_dir_.c_str(), protocol_.record_name);
            break;
        case FailoverAction::START_MANAGER:
            master_.startManager(slot);
            // An active central manager's master keeps the active schedd list.
            if (isCentralManager(protocol_)) master_.setScheddHostTimer(kScheddHostFirstPeriodMs);
            break;
        case FailoverAction::STOP_MANAGER:
            master_.stopManager(slot);
            if (isCentralManager(protocol_)) master_.setScheddHostTimer(0);
            break;
        case FailoverAction::RESTART_MANAGER: restartManager(a.host); break;
        // execute() has already taken these out for the batch.
        case FailoverAction::SEND_HEARTBEAT: break;
        case FailoverAction::SEND_REQUEST:
            queueToMaster(a.host, new FailoverCommandOut(protocol_.request_code, FailoverCommandOut::REQUEST));
            break;
        case FailoverAction::SEND_RETIRING:
            queueToMaster(a.host, new FailoverCommandOut(protocol_.retiring_code, FailoverCommandOut::RETIRING));
            break;
        case FailoverAction::SEND_NOTICE:
            // Two names are in play: `host` is the master that receives the notice, `text` the
            // manager it announces.
            queueToMaster(a.host, noticeOf(slot, a.text.c_str()));
            break;
        case FailoverAction::TELL_LOCAL: tellLocal(slot); break;
        case FailoverAction::FORWARD_NOTICE:
            // A region manager's notice goes no further than its receiver.
            if (isCentralManager(protocol_))
                master_.forwardCMnotifications(a.text.c_str());
            else if (slot == Master::RESD)
                master_.forwardRESDnotifications(a.text.c_str());
            break;
        // The period is counted in seconds and the timer in milliseconds: 30 becomes 30000.
        case FailoverAction::SET_PERIOD: timer_.update_interval(a.number * 1000); break;
        case FailoverAction::ERROR_LOG:
            // The identifier is printed as eight hexadecimal digits with leading zeros, so 0x1A2B
            // appears as 00001A2B.
            syslog(LOG_DAEMON | LOG_ERR, "%08X %s", protocol_.error_log_id, a.text.c_str());
            break;
        case FailoverAction::MAIL:
            master_.mail_to_admin_in_background("Corvane Problem", a.text.c_str(), a.number);
            break;
        case FailoverAction::MAIL_INFORMATION:
            master_.mail_to_admin_in_background("Corvane Information", a.text.c_str(), a.number);
            break;
        case FailoverAction::RAS_DOWN: writeRasRecord(a.host); break;
    }
}

void ManagerFailover::tellLocal(int slot) {
    switch (slot) {
        case Master::CM: master_.sendLocalCMnotifications(); break;
        case Master::RESD: master_.sendLocalRESDnotifications(); break;
        case Master::REGMGR: master_.sendLocalRegMgrnotifications(); break;
        default: break;
    }
}

// Takes over the transaction on both paths: the machine's queue gets it, or it is deleted when the
// host is unknown or not a CvMachine. Callers must not touch it afterwards. The lookup's reference
// is released in either case where there is one.
void ManagerFailover::queueToMaster(const std::string& host, OutboundTransAction* t) {
    Machine* m = Machine::get_machine(host.c_str());
    auto* machine = dynamic_cast<CvMachine*>(m);
    if (machine)
        machine->queueStreamMaster(t);
    else
        delete t;
    if (m) m->rel_ref(__PRETTY_FUNCTION__);
}

void ManagerFailover::restartManager(const std::string& sender) {
    if (protocol_.logs_recycle) {
        CvCluster* c = CvConfig::this_cluster;
        // Chooses between two keywords only, so logs_recycle fits the protocols of the central and
        // the region manager. The recycling text is used as a format and has to take two strings,
        // the keyword's text and then the sender.
        const CvCluster::Keyword keyword =
            protocol_.daemon_slot == Master::CM ? CvCluster::CK_NEGOTIATOR : CvCluster::CK_REGION_MGR;
        dprintfx(D_ALWAYS, protocol_.recycling_log, c ? c->master_text(keyword).data() : "", sender.c_str());
    }
    const auto slot = static_cast<Master::daemon_index>(protocol_.daemon_slot);
    // Stopped first and then started in the same slot, without a change of the record or of the
    // last known manager.
    master_.stopManager(slot);
    master_.startManager(slot);
}

// Queued even while the module's own switch is off: a take-over is always
// recorded where RAS is set up.
void ManagerFailover::writeRasRecord(const std::string& down) {
    RASModule* ras = RASModule::useDefRASModule();
    if (!ras) return;
    if (ras->isEnvEnabled()) {
        RASMsg msg(RAS_ERROR);
        string text;
        // The protocol's text is a format with room for one string, the machine that went down.
        // The finished text is then passed through "%s", so a percent sign in it is not read as a
        // format again.
        text.sprintf(protocol_.ras_down_text, down.c_str());
        msg.setEventID("%s", protocol_.ras_event);
        msg.setMsg("%s", text.data());
        msg.setSubject("%s", "Corv_negotiator");
        msg.setNode("%s", down.c_str());
        msg.setReporter("%s:%s", down.c_str(), "Corv_master");
        // The module is switched on just for this one message and put back afterwards; if it was
        // on already, its switch is left alone.
        const bool enabled = ras->getEnable();
        if (!enabled) ras->setEnable(true);
        ras->queueMsg(new string(msg.toString()));
        if (!enabled) ras->setEnable(false);
    }
    // Gives the module back whether or not a message was queued; only the return for a null module
    // skips it.
    ras->release();
}
