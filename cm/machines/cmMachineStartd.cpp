// What a startd report does to its machine: the daemon flags, the return
// of a machine that was down, configuration, adapter, load and SMT changes,
// the first report after start-up, and the machine's place on the server
// path.
#include <algorithm>
#include <cstring>

#include "base/NotYetBuilt.h"
#include "base/OrderSender.h"
#include "base/SchedulerNotices.h"
#include "MachinesState.h"
#include "MachineServices.h"
#include "reservations/ReservationsState.h"
#include "fairshare/cmFairShare.h"
#include "cmMachine.h"
#include "cmMachineGroup.h"
#include "cmMachineStarterRooms.h"
#include "config/CvCluster.h"
#include "config/CvSwitchAdapter.h"
#include "config/Expression.h"
#include "fwork/TransAction.h"
#include "job/Node.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/Printer.h"

namespace {

constexpr int64_t kSpaceRise = 5121;   // KiB of swap or disk that count as a change

int nowSeconds() { return static_cast<int>(Clock::current()->now().tv_sec); }

void informScheduler(cmMachine* m) {
    if (SchedulerNotices* scheduler = base::scheduler()) scheduler->inform_changes(m);
}

bool inForwardedStartdInfo() {
    TransAction* t = Thread::getThread()->transaction();
    return t && route_command(t->routeFlag()) == ForwardStartdInfoTransaction;
}

// Reservations carry no machine lists yet, so none names this machine.
bool reservationHolds(cmReservation*, const string&) { return false; }

}  // namespace

int cmMachine::verify_content() {
    const int ok = CvMachine::verify_content();
    if (!ok || !inForwardedStartdInfo()) return ok;
    return startdInfo();
}

int cmMachine::decode(CV_Specification id, CvStream& stream) {
    markLookupsChanged();
    if (id == CV_VarAdapterList) recordWindowState();
    if (id == CV_VarSmtState) prev_smt_state = get_smt_state();
    return CvMachine::decode(id, stream);
}

void cmMachine::recordWindowState() {
    window_list.clear();
    MachineResources::adapter_iterator it;
    for (CvAdapter* a = resources().getFirstAdapter(it); a; a = resources().getNextAdapter(it)) {
        AdapterState state;
        state._name = a->adapterName();
        state._mach = this;
        if (auto* swa = dynamic_cast<CvSwitchAdapter*>(a); swa && a->isType(CV_SwitchAdapterType))
            state._count = swa->windowIds().totalWindows();
        else
            state._mach = nullptr;   // not a switch adapter: nothing to compare
        window_list.push_back(state);
    }
}

int cmMachine::startdInfo() {
    dprintfx(D_CM | D_FUNC_ENTRY, "STARTD update for \"%s\"\n", name.data());
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", __PRETTY_FUNCTION__, name.data());
    lockMachineWrite(machine_lock(), name.data(), __PRETTY_FUNCTION__, __LINE__);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", __PRETTY_FUNCTION__, name.data());
    StartdTail tail = startdInfoLocked();
    unlockMachine(machine_lock(), name.data(), __PRETTY_FUNCTION__, __LINE__);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", __PRETTY_FUNCTION__, name.data());
    finishStartdInfo(tail);
    return 1;
}

namespace {

// The switch networks of the machine's adapters join the cluster's list of
// networks, the fabrics a scheduling attempt tries in turn.
void registerNetworkIds(cmMachine& m) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return;
    MachineResources::adapter_iterator it;
    for (CvAdapter* a = m.resources().getFirstAdapter(it); a; a = m.resources().getNextAdapter(it))
        if (auto* swa = dynamic_cast<CvSwitchAdapter*>(a); swa && swa->networkId() != 0)
            cluster->add_networkid(swa->networkId());
}

// The first switch adapter whose windows changed since the list was
// decoded, logged; false when none did.
bool adapterWindowsChanged(cmMachine& m) {
    for (const cmMachine::AdapterState& was : m.window_list) {
        if (!was._mach) continue;
        MachineResources::adapter_iterator it;
        for (CvAdapter* a = m.resources().getFirstAdapter(it); a; a = m.resources().getNextAdapter(it)) {
            if (!(a->adapterName() == was._name)) continue;
            auto* swa = dynamic_cast<CvSwitchAdapter*>(a);
            if (!swa) break;
            const int now = swa->windowIds().totalWindows();
            if (now != was._count) {
                dprintfx(D_SCHED, "%s: Adapter window count of %s on %s has changed from %d to %d\n",
                         "Boolean cmMachine::AdapterState::changed()", was._name.data(), m.name.data(), was._count,
                         now);
                return true;
            }
            break;
        }
    }
    return false;
}

}  // namespace

cmMachine::StartdTail cmMachine::startdInfoLocked() {
    StartdTail tail;
    MachineServices* daemon = MachineServices::current();
    bool cycle_wanted = false;
    setFlag(COLLECTOR_CONTACT, true);
    // A policy decoded from the report may have made the machine exclusive,
    // or no longer so.
    if (changes().isSet(CV_VarRunPolicy)) machine_starter_rooms().forget();
    if (machGroup) {
        // Other machines join and leave the group meanwhile, under its lock.
        lockMachineGroupWrite(&machGroup->groupLock(), machGroup, __PRETTY_FUNCTION__, __LINE__);
        machGroup->setPending(this);
        unlockMachineGroup(&machGroup->groupLock(), machGroup, __PRETTY_FUNCTION__, __LINE__);
    }
    if (!flagIsSet(STARTD_AVAILABLE) && flagIsSet(VERIFY_WANTED)) {
        base::orders()->verifyJobs(this);
        setFlag(VERIFY_WANTED, false);
        setFlag(VERIFY_SENT, true);
    }
    attach_machine_group_instance();
    time_stamp = nowSeconds();
    scrubAdapterList();
    if (evalMachineStatus() != NO_STATE_CHANGE) informScheduler(this);

    if (std::strcmp(get_startd_state().data(), "Down") == 0) {
        startd_down();
    } else {
        if (!flagIsSet(STARTD_AVAILABLE)) {
            setFlag(STARTD_AVAILABLE, true);
            loadavg = static_cast<float>(get_load_average());
            down_count = 0;
            adjusted_loadavg_count = 0;
            dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name.data());
            cycle_wanted = true;
        }
        int changed = 0;
        if (get_startd_configtime() == 0) config_stamp = config_microsec_stamp = -1;
        if (get_startd_configtime() != config_stamp || get_startd_microsec_time() != config_microsec_stamp) {
            config_stamp = get_startd_configtime();
            config_microsec_stamp = get_startd_microsec_time();
            set_initiators();
            informScheduler(this);
            changed = 1;
        } else if (adapterWindowsChanged(*this)) {
            informScheduler(this);
        }
        if (flagIsSet(JOBS_UNVERIFIED) || flagIsSet(VERIFY_SENT)) check_initiators();
        if (update_from_context(changed)) {
            rescan_machine();
            cycle_wanted = true;
        }
        update_serverpath();
        if (cycle_wanted && !flagIsSet(SERVERPATH_CHANGE_PENDING) && daemon)
            daemon->requestNegotiatorCycle("StartdInfoInboundTx::do_command");
        if (!flagIsSet(STARTD_REPORTED)) {
            if (ReservationsState* held = reservations::state()) {
                // Several machines' reports are read at once under the read
                // lock: each scan walks a cursor of its own.
                BT_Path::Cursor_t cursor(0, 5);
                LOCK_TRACE(lockNamedRead, &held->global_reservation_path.lock, "global_reservation_path.lock");
                held->global_reservation_path.do_scan(
                    cursor,
                    [](cmReservation* r, void* machine, void* found) {
                        auto* m = static_cast<cmMachine*>(machine);
                        if (!reservationHolds(r, m->name)) return;
                        r->get_ref("int cmMachine::startdInfo()");
                        static_cast<StartdTail*>(found)->reservations.push_back(r);
                    },
                    this, &tail);
                LOCK_TRACE(unlockNamed, &held->global_reservation_path.lock, "global_reservation_path.lock");
            }
            bookRecoverySteps(tail);
            setFlag(STARTD_REPORTED, true);
            cmFairShare::addProcessors(get_cpus(), name, __PRETTY_FUNCTION__);
        }
    }

    adjustConsumableCpusAll();
    adjustEnforcedConsumables();
    if (get_smt_state() != prev_smt_state) {
        dprintfx(D_CM, "smt status was changed on %s\n", name.data());
        informScheduler(this);
        prev_smt_state = get_smt_state();
    }
    window_list.clear();
    registerNetworkIds(*this);
    if (dprintf_flag_is_set(D_CM)) adapterinfo();
    tail.regroup = base::backfillScheduling();
    return tail;
}

void cmMachine::finishStartdInfo(StartdTail& tail) {
    static NotYetBuilt add_machine{"cmReservation::addMachine"};
    for (cmReservation* r : tail.reservations) {
        note_not_yet_built(add_machine);
        r->rel_ref("int cmMachine::startdInfo()");
    }
    tail.reservations.clear();
    // The booking is the step's: its lock comes first, then this machine's.
    for (const StartdTail::Recovered& r : tail.recovered) {
        r.step->lock();
        r.step->book_recovered_machine(this);
        // The windows the step could not be accounted for here at its
        // receipt; the recovery takes this machine's lock itself.
        if (r.windows) r.step->recoveryStepWindowResourcesOnMachine(this);
        r.step->unlock();
        r.step->rel_ref("void cmMachine::bookRecoverySteps(StartdTail&)");
    }
    tail.recovered.clear();
    // The backfill scheduler files the machine into its group again; the
    // grouping takes the machine's lock itself.
    if (tail.regroup) {
        if (SchedulerNotices* scheduler = base::scheduler()) scheduler->groupMachine(this);
        tail.regroup = false;
    }
}

cmMachine::StateChangeType_t cmMachine::evalMachineStatus() {
    StateChangeType_t result = NO_STATE_CHANGE;
    const HeartbeatStatus_t status = machineHeartbeatStatusValue();
    switch (status) {
        case HB_UP:
            if (!flagIsSet(STARTD_AVAILABLE)) {
                dprintfx(D_CM | D_HEARTBEAT, "HB: %s: %s startd machine status is set from \"%s\" to \"Idle\"\n",
                         __PRETTY_FUNCTION__, name.data(), get_startd_state().data());
                setFlag(STARTD_AVAILABLE, true);
                result = MACHINE_STATE_CHANGE;
            }
            break;
        case HB_DOWN:
            if (flagIsSet(STARTD_AVAILABLE)) {
                dprintfx(D_CM | D_HEARTBEAT, "HB: %s: %s startd machine status is set from \"%s\" to \"Down\"\n",
                         __PRETTY_FUNCTION__, name.data(), get_startd_state().data());
                setFlag(STARTD_AVAILABLE, false);
                result = MACHINE_STATE_CHANGE;
            }
            break;
        case HB_UNKNOWN:
            dprintfx(D_HEARTBEAT, "HB: %s: machineHeartbeatStatusValue was HB_UNKNOWN\n", __PRETTY_FUNCTION__);
            break;
        default:
            dprintfx(D_ALWAYS, "HB: %s: machineHeartbeatStatusValue was UNDEFINED(%d)\n", __PRETTY_FUNCTION__,
                     static_cast<int>(status));
            break;
    }
    if (changes().isSet(CV_VarAdapterList)) {
        dprintfx(D_ALWAYS, "%s: Adapter state changed. Reset of machine %s needed.\n", __PRETTY_FUNCTION__,
                 name.data());
        change_bits.unmark(CV_VarAdapterList);
        result = ADAPTER_STATE_CHANGE;
    }
    return result;
}

int cmMachine::update_from_context(int changed) {
    dprintfx(D_MACHINE, "Updating from context for %s\n", name.data());
    if (get_swap_space() - virtual_memory >= kSpaceRise || get_disk() - disk >= kSpaceRise) changed = 1;
    const float reported = static_cast<float>(get_load_average());
    const float old = loadavg;
    const double inc = machines::state() ? machines::state()->CMLoadAvgIncrement : 0.0;
    if ((old - reported > inc && adjusted_loadavg_count == 0) || reported - old > inc) {
        dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
                 name.data(), static_cast<double>(reported), static_cast<double>(old), inc);
        loadavg = reported;
        changed = 1;
    } else {
        dprintfx(D_MACHINE,
                 "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
                 name.data(), static_cast<double>(reported), static_cast<double>(old), inc);
    }
    if (changed == 1) {
        virtual_memory = get_swap_space();
        disk = get_disk();
    }
    if (adjusted_loadavg_count > 0) --adjusted_loadavg_count;
    return changed;
}

void cmMachine::adjust_loadavg(int n) {
    const double inc = machines::state() ? machines::state()->CMLoadAvgIncrement : 0.0;
    const double reported = get_load_average();
    const double base = adjusted_loadavg_count >= 1 ? static_cast<double>(loadavg) : reported;
    loadavg = static_cast<float>(base + n * inc);
    ++adjusted_loadavg_count;
    set_load_average(loadavg);
    CvCluster* cluster = CvConfig::this_cluster;
    float value = 0.0f;
    if (!cluster || evaluate_float(cluster->get_machprio(), &value, this) < 0) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name.data());
        machprio = MACHPRIO_FAILED;
    } else {
        machprio = value;
        dprintfx(D_MACHINE, "MACHPRIO for machine %s is %f\n", name.data(), static_cast<double>(machprio));
    }
    new_machprio = machprio;
    set_load_average(static_cast<float>(reported));
}

// The steps leave both recovery lists here, under the machine lock, so
// each is handled once; the booking of their CPUs and adapters needs the
// step's lock, which is never taken under a machine lock, so it waits for
// finishStartdInfo, and so does the accounting of their preempted windows
// for the steps this machine could not account at their receipt.
void cmMachine::bookRecoverySteps(StartdTail& tail) {
    for (cmStep* step : unaccounted_recovery_steps_list) {
        // One entry per node of the step that lists this machine.
        bool windows = false;
        while (preemption_recovery_steps_list.take_off(step, __PRETTY_FUNCTION__)) {
            dprintfx(D_CM, "Removing step %s from preemption_recovery_steps_list.\n", step->id().data());
            windows = true;
        }
        dprintfx(D_CM, "Removing step %s from unaccounted_recovery_steps_list.\n", step->id().data());
        tail.recovered.push_back({step, windows});   // the list's reference, given back after the booking
    }
    unaccounted_recovery_steps_list.clear();
}
