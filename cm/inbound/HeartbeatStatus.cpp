// Machine state that comes in without a scheduler in the loop: a region
// manager's heartbeat status for its machines, and the startd records the
// collector forwards.

#include "HeartbeatStatus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ForwardStartdInfo.h"
#include "MachineDownReports.h"
#include "base/SchedulerNotices.h"
#include "machines/MachineServices.h"
#include "machines/cmMachine.h"
#include "steps/JobControlServices.h"
#include "config/CvConfig.h"
#include "config/CvRegion.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

constexpr const char* kLocalLabel = "virtual void HeartbeatStatusLocalTransaction::do_command()";
// Categories of the machine-may-be-down line.
constexpr unsigned long long kMayBeDownLines = 0x38000;

const char* name_of(const Machine* m) { return m ? m->name.data() : "an unknown machine"; }

// Reads one counted buffer; the caller owns its bytes.
bool read_buffer(CvStream& s, datum& d) {
    s.decode();
    return s.route(&d) != 0;
}

// The whole buffer as the one record it is: the bytes come without their
// record mark.
std::vector<char> framed(const datum& d) {
    std::vector<char> bytes(4 + static_cast<size_t>(d.dsize));
    const unsigned int mark = 0x80000000u | static_cast<unsigned int>(d.dsize);
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(mark >> (24 - 8 * i));
    if (d.dsize > 0) std::memcpy(bytes.data() + 4, d.dptr, static_cast<size_t>(d.dsize));
    return bytes;
}

// Whether `origin` is a region manager of `machine`'s region (listed in its
// region stanza's REGION_MGR_LIST).
bool manages(const cmMachine* origin, const cmMachine* machine) {
    const string& region = machine->getMyRegion();
    if (region.length() == 0) return false;
    auto* stanza = dynamic_cast<CvRegion*>(CvConfig::find_stanza(region, CV_RegionType));
    if (!stanza) return false;
    bool listed = false;
    const Vector<string>& managers = stanza->get_region_mgr_list();
    for (int i = 0; i < managers.size() && !listed; ++i)
        listed = Machine::nameCompare(managers[i].data(), origin->name.data()) == 0;
    stanza->rel_ref(__PRETTY_FUNCTION__);
    return listed;
}

// A record that is not applied is read all the same, into a scratch
// machine, so that the records after it keep their update.
int skip_record(CvStream& in) {
    Element* scratch = nullptr;
    const int read = Element::route_decode(in, scratch);
    if (read) discard_new_element(scratch);
    return read;
}

}  // namespace

void HeartbeatStatusInboundTransaction::set_thread_control() { Thread::loseControl(); }

void HeartbeatStatusInboundTransaction::do_command() {
    if (refused) return;
    cmMachine* origin = peerMachine();
    dprintfx(D_FUNC_ENTRY, "@@@ Heartbeat status from regional manager %s\n", peer_text(name_of(origin)).data());
    datum record{nullptr, 0};
    if (!noteResult(read_buffer(*stream, record))) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at "
                 "%s\n",
                 peer_text(name_of(origin)).data());
        std::free(record.dptr);
        return;
    }
    if (!send_ack(1)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        std::free(record.dptr);
        setStatus(0);
        return;
    }
    origin->queueLocal(new HeartbeatStatusLocalTransaction(origin, record));
}

HeartbeatStatusLocalTransaction::HeartbeatStatusLocalTransaction(cmMachine* origin, datum record)
    : OutboundTransAction(SendHeartbeatStatusCmd, CvStreamSocket), originMachine(origin), data(record) {
    originMachine->get_ref("HeartbeatStatusLocalTransaction::HeartbeatStatusLocalTransaction(cmMachine*, datum)");
}

HeartbeatStatusLocalTransaction::~HeartbeatStatusLocalTransaction() {
    std::free(data.dptr);
    originMachine->rel_ref("virtual HeartbeatStatusLocalTransaction::~HeartbeatStatusLocalTransaction()");
}

void HeartbeatStatusLocalTransaction::set_thread_control() { Thread::loseControl(); }

void HeartbeatStatusLocalTransaction::do_command() {
    const char* origin = originMachine->name.data();
    dprintfx(D_FUNC_ENTRY, "@@@ Heartbeat status local transaction %s\n", origin);
    const std::vector<char> bytes = framed(data);
    CvStream in(bytes.data(), bytes.size());
    in.set_string_limit(1 << 16);
    int n = 0;
    if (!in.route(n)) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at "
                 "%s.\n",
                 origin);
    } else {
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
                 n, origin);
        for (int i = 0; i < n && applyRecord(in, i, n); ++i) {
        }
    }
    std::free(data.dptr);
    data = datum{nullptr, 0};
}

int HeartbeatStatusLocalTransaction::applyRecord(CvStream& in, int i, int n) {
    const char* origin = originMachine->name.data();
    string name;
    if (!in.route(name)) {
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", i);
        return 0;
    }
    auto* machine = dynamic_cast<cmMachine*>(Machine::find_machine(name.data()));
    if (!machine) {
        const int read = skip_record(in);
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: machine %s of the heartbeat from %s is not known%s.\n",
                 peer_text(name.data()).data(), origin, read ? "; its record is skipped" : "");
        return read;
    }
    if (!manages(originMachine, machine)) {
        const int read = skip_record(in);
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusLocalTransaction: %s is not a region manager of machine %s; its record is skipped.\n",
                 origin, machine->name.data());
        machine->rel_ref(kLocalLabel);
        return read;
    }
    dprintfx(D_FUNC_ENTRY, "@@@ Heartbeat status for machine %s\n", machine->name.data());
    std::vector<cmMachine*> down;
    lockMachineWrite(machine->machine_lock(), machine->name.data(), kLocalLabel, __LINE__);
    Element* into = machine;
    if (!Element::route_decode(in, into)) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. "
                 "Number of machines %d\n",
                 i, origin, n);
        unlockMachine(machine->machine_lock(), machine->name.data(), kLocalLabel, __LINE__);
        machine->rel_ref(kLocalLabel);
        return 0;
    }
    const cmMachine::StateChangeType_t change = machine->evalMachineStatus();
    JobControlServices* daemon = JobControlServices::current();
    SchedulerNotices* scheduler = base::scheduler();
    if (change != cmMachine::NO_STATE_CHANGE && scheduler) scheduler->inform_changes(machine);
    if (change == cmMachine::MACHINE_STATE_CHANGE) {
        // On the clock the machine monitor measures the stamp's age by.
        machine->time_stamp = static_cast<int>(Clock::current()->now().tv_sec);
        if (!machine->flagIsSet(cmMachine::STARTD_AVAILABLE)) {
            dprintfx(D_ALWAYS, "Startd machine %s is down now.\n", machine->name.data());
            machine->set_startd_running(0);
            machine->set_startd_state(string("Down"));
            machine->update_serverpath();
            down.push_back(machine);
        }
    }
    unlockMachine(machine->machine_lock(), machine->name.data(), kLocalLabel, __LINE__);
    if (!down.empty() && daemon) {
        daemon->lockQueues("HeartbeatStatusLocalTransaction");
        std::vector<cmStep*> to_report;
        for (cmMachine* m : down) {
            lockMachineWrite(m->machine_lock(), m->name.data(), kLocalLabel, __LINE__);
            note_machine_down(m, to_report, false);
            unlockMachine(m->machine_lock(), m->name.data(), kLocalLabel, __LINE__);
        }
        report_machines_down(to_report, kMayBeDownLines, "Queued command MachineMayBeDown for step %s to %s\n");
        daemon->unlockQueues("HeartbeatStatusLocalTransaction");
    }
    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", machine->name.data());
    machine->rel_ref(kLocalLabel);
    return 1;
}

void ForwardStartdInfoInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ForwardStartdInfoInboundTransaction::do_command() {
    if (refused) return;
    cmMachine* origin = peerMachine();
    auto* record = new datum{nullptr, 0};
    if (!noteResult(read_buffer(*stream, *record))) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", peer_text(name_of(origin)).data());
        std::free(record->dptr);
        delete record;
        return;
    }
    dprintfx(D_FUNC_ENTRY, "@@@ Forward startdInfo from machine %s\n", peer_text(name_of(origin)).data());
    auto* item = new ForwardStartdInfoWorkItem(origin, record);
    delete record;   // the item took the bytes over
    item->get_ref("virtual void ForwardStartdInfoInboundTransaction::do_command()");
    // The list takes its own reference.
    if (MachineServices* daemon = MachineServices::current()) daemon->queueStartdReport(item);
    item->rel_ref("virtual void ForwardStartdInfoInboundTransaction::do_command()");
}
