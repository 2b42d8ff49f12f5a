// A step's network use on one machine given back.
#include <strings.h>

#include "base/SchedulerNotices.h"
#include "records/AuxClassRec.h"
#include "machines/cmMachine.h"
#include "config/CvSwitchAdapter.h"
#include "sdo/CvType.h"
#include "StepsState.h"
#include "cmStep.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {
// Turns a step's adapter statements into CvNetworkUsage records, and settles a machine's adapters
// when the step leaves it. usage_of() makes one record per statement; adoptNetworkUsage() puts the
// records of buildNetworkUsage() on the step's own list, while adapterRequests() serves a cache
// per fabric as long as that list is empty. On release, releaseNetwork() first gives back the
// adapter charges of the machine's booking, then has settle_windows() correct the count of free
// preempted windows on the aggregate switch adapters, working from a snapshot of the step. Records
// are reference counted: the step's list and the cache each take a reference on what they store
// and drop it when they are emptied.
constexpr uint64_t kNetwork = 0x20000;

// Adapter preemption is off in this build: a preempted step keeps its
// windows.
bool adapter_preemption() { return false; }

// The states in which a step arriving from its schedd runs, or is
// suspended, on machines.
bool on_machines_in(Step::state_code s) {
    // These are states as fixUpArrivedState() leaves them, which initialize() calls first:
    // STATE_PENDING gets here as STATE_STARTING and STATE_COMPLETE_PENDING as STATE_RUNNING, so
    // neither needs a case.
    switch (s) {
    case Step::STATE_STARTING:
    case Step::STATE_RUNNING:
    case Step::STATE_PREEMPTED:
    case Step::STATE_PREEMPT_PENDING:
    case Step::STATE_RESUME_PENDING:
    case Step::STATE_VACATE_PENDING:
    case Step::STATE_MIGRATE_PENDING:
    case Step::STATE_MIGRATE_RUNNING:
    case Step::STATE_MIGRATE_PAUSED:
    case Step::STATE_MIGRATE_TERMINATING: return true;
    default: return false;
    }
}

// The name must be longer than three characters: "ib01" passes, while "ib0" does not and ends up
// as Ethernet in set_network_of().
bool starts_with_ib(const string& name) {
    return name.length() > 3 && strncasecmp(name.data(), "ib", 2) == 0;
}

// Network id and type of a requirement's network name (letter case
// ignored): every switch network, the one given, or none.
void set_network_of(CvNetworkUsage& usage, const string& name, uint64_t fabric) {
    if (strcasecmp(name.data(), "tro_all") == 0) {
        usage.setNetworkId(CvNetworkUsage::ALL_SWITCH_NETWORKS);
        usage.setNetworkType(SWITCH_NETWORK);
    } else if (strcasecmp(name.data(), "tro_single") == 0 || starts_with_ib(name)) {
        // The id is whatever fabric the caller passes. With ALL_SWITCH_NETWORKS a name meant for
        // one network would cover them all, which is why buildArrivedNetworkUsage() turns such
        // statements away.
        usage.setNetworkId(fabric);
        usage.setNetworkType(SWITCH_NETWORK);
    } else if (strcasecmp(name.data(), "multilink") == 0 || strcasecmp(name.data(), "ky0") == 0) {
        usage.setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        usage.setNetworkType(MULTILINK_NETWORK);
    } else {
        usage.setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        usage.setNetworkType(ETHERNET_NETWORK);
    }
}

// Returns a new record on which no reference has been taken yet; the code that stores it must take
// one.
CvNetworkUsage* usage_of(const AdapterReq& req, uint64_t fabric, int context) {
    auto* usage = new CvNetworkUsage;
    set_network_of(*usage, req.name, fabric);
    usage->setSubsystem(req._subsystem == AdapterReq::IP ? CvNetworkUsage::IP : CvNetworkUsage::US);
    usage->setProtocols(req.comm);
    // A user-space record asks for one window and an IP record for none. The subsystem has to be
    // set before this line, since isUS() depends on it.
    usage->setNumberOfWindows(usage->isUS() ? 1 : 0);
    usage->setInstances(static_cast<uint16_t>(req.instances));
    usage->setAdapterMemory(0);
    usage->setExclusive(req._sharing == AdapterReq::NOT_SHARED);
    usage->collectiveGroups(req.collectiveGroups);
    usage->immediateSendBuffers(req.immediateSendBuffers);
    usage->immSndBuffSpec(static_cast<CvNetworkUsage::BuffSpec>(req.immedSendBuffSpec));
    usage->collectGrpsSpec(static_cast<CvNetworkUsage::GrpsSpec>(req.collGrpsSpec));
    usage->endPoints(req.endPoints);
    usage->setContextId(context);
    return usage;
}

}  // namespace

// Appends to the caller's list and returns that same list. A step with statements gets one record
// for each, a parallel step without statements gets a single default IP record, and an mpich job
// or a serial step without statements adds nothing.
Vector<CvNetworkUsage*>& cmStep::buildNetworkUsage(cmStep* cm_step, Vector<CvNetworkUsage*>& networkUsages,
                                                   uint64_t fabric) {
    const bool mpich = cm_step->stepVars().mpichJob();
    if (cm_step->adapterReqCount() > 0 && !mpich) {
        int context = 0;
        int cursor = 0;
        for (const AdapterReq* req = cm_step->getFirstAdapterReq(cursor); req; req = cm_step->getNextAdapterReq(cursor)) {
            // Context ids follow statement order from 0, the same numbering adapterRequests()
            // gives, so a record has the same id whichever of the two built it.
            CvNetworkUsage* usage = usage_of(*req, fabric, context++);
            // Writing at index size() appends, as the Vector grows to take the new element.
            networkUsages[networkUsages.size()] = usage;
            string text;
            dprintfx(kNetwork, "Step %s has adapter requirement. Build network usage, %s\n", cm_step->id().data(),
                     usage->to_string(text).data());
        }
    } else if (cm_step->mode() == Step::PARALLEL && !mpich) {
        auto* usage = new CvNetworkUsage;
        usage->setNetworkType(DEFAULT_NETWORK);
        usage->setSubsystem(CvNetworkUsage::IP);
        usage->setProtocols(string("mpi"));
        usage->setNumberOfWindows(0);
        usage->setInstances(1);
        usage->setContextId(0);
        networkUsages[networkUsages.size()] = usage;
        string text;
        dprintfx(kNetwork, "Step %s no adapter requirement. Build network usage, %s\n", cm_step->id().data(),
                 usage->to_string(text).data());
    }
    return networkUsages;
}

// Drops the reference adapterRequests() took on each cached record.
cmStep::StatementRequests::~StatementRequests() {
    for (auto& [fabric, usages] : by_fabric)
        for (CvNetworkUsage* u : usages) u->rel_ref(__PRETTY_FUNCTION__);
}

// Gives the records to match against adapters: the step's own list once it is filled, whatever
// fabric is asked for, and otherwise the cached ones for that fabric. The result is a reference
// into the step, so a caller must not keep it past a change of the list or the cache.
const std::vector<CvNetworkUsage*>& cmStep::adapterRequests(uint64_t fabric) {
    if (!networkUsages().empty()) return networkUsages();
    // A job run by mpich books no statement (buildNetworkUsage), so none
    // is asked of the adapters either.
    const int statements = stepVars().mpichJob() ? 0 : adapterReqCount();
    // Static, so that the reference returned for a step without statements outlives the call.
    static const std::vector<CvNetworkUsage*> kNone;
    if (statements == 0) return kNone;
    std::unique_ptr<StatementRequests>& requests = _scheduler_keeps.write().statement_requests;
    // A changed statement count discards the records of all fabrics at once, and with them the
    // vectors handed out by earlier calls.
    if (!requests || requests->statements != statements) {
        requests = std::make_unique<StatementRequests>();
        requests->statements = statements;
    }
    // Records are made only on the first request for a fabric; later calls find the entry and skip
    // the loop, even if the entry is empty.
    auto [at, made] = requests->by_fabric.try_emplace(fabric);
    if (made) {
        int context = 0;
        int cursor = 0;
        for (const AdapterReq* req = getFirstAdapterReq(cursor); req && context < statements;
             req = getNextAdapterReq(cursor)) {
            CvNetworkUsage* usage = usage_of(*req, fabric, context++);
            usage->get_ref(__PRETTY_FUNCTION__);
            at->second.push_back(usage);
        }
    }
    return at->second;
}

// Rebuilds the list for a step that was already on machines when it reached this daemon.
// initialize() must have corrected the state before calling this.
void cmStep::buildArrivedNetworkUsage() {
    if (!networkUsages().empty() || !on_machines_in(state())) return;
    bool on_machines = false;
    // One node with a machine is enough; a step in a running state whose nodes name no machine
    // gets no records.
    nodes().list.traverse([&on_machines](Node* node) { on_machines = on_machines || node->machineCount() > 0; });
    if (!on_machines) return;
    int cursor = 0;
    for (const AdapterReq* req = getFirstAdapterReq(cursor); req; req = getNextAdapterReq(cursor)) {
        // A single such statement stops the whole step from being booked, not just that statement:
        // the loop returns before anything is adopted.
        if (!req->namesOneSwitchNetwork()) continue;
        dprintfx(D_ALWAYS,
                 "Step %s arrived on its machines with a statement for one switch network (%s); which one it "
                 "was started on is not known, so its adapter windows are not booked.\n",
                 id().data(), peer_text(req->name.data()).data());
        return;
    }
    adoptNetworkUsage(CvNetworkUsage::ALL_SWITCH_NETWORKS);
}

// Does nothing when the step already has records or has no statements to book. Because of the
// second test, a parallel step without statements does not get the default IP record here, though
// it does in buildArrivedNetworkUsage().
void cmStep::buildAssignedNetworkUsage() {
    if (!networkUsages().empty() || adapterRequests(CvNetworkUsage::ALL_SWITCH_NETWORKS).empty()) return;
    adoptNetworkUsage(CvNetworkUsage::ALL_SWITCH_NETWORKS);
}

// Appends without looking for records already there, so callers check first that the list is
// empty; a second call would book the statements twice.
void cmStep::adoptNetworkUsage(uint64_t fabric) {
    Vector<CvNetworkUsage*> built(0, 5);
    buildNetworkUsage(this, built, fabric);
    // The builder takes no reference; the step's list holds one on each.
    for (int i = 0; i < built.size(); ++i) {
        built[i]->get_ref(__PRETTY_FUNCTION__);
        runningForWrite().network_usages.push_back(built[i]);
    }
}

// Takes this step out of the middle of a preemption chain. If A preempted B and B preempted C,
// then when B leaves, A's list loses B and gains C, and C names A as its preemptor. Both
// directions of the link are updated here.
void cmStep::hand_over_preempted_windows() {
    const string self = id();
    cmStep* preemptor = nullptr;
    StepsState* steps_state = steps::state();
    if (steps_state && preemptingStepId().length() > 0) {
        // The lookup's result is released at the end of this method, so the preemptor stays
        // referenced while its lists are edited.
        string key = preemptingStepId();
        preemptor = steps_state->global_steppath.find_r(&key);
    }
    // Stays empty unless the preemptor really lists this step. The steps preempted by this one
    // then end up with no preemptor instead of one that does not know them.
    string new_owner;
    bool listed = false;
    if (preemptor) {
        const int at = preemptor->preemptedStepIds().locate(self);
        if (at >= 0) {
            preemptor->preemptedStepIdsForWrite().fast_remove(at);
            new_owner = preemptingStepId();
            listed = true;
        }
    }
    for (int i = 0; i < preemptedStepIds().size(); ++i) {
        string key = preemptedStepIds()[i];
        if (!steps_state) break;
        if (cmStep* preempted = steps_state->global_steppath.find_r(&key)) {
            preempted->preemptingStepId(new_owner);
            preempted->rel_ref(__PRETTY_FUNCTION__);
        }
    }
    if (preemptor) {
        // The ids move only to a preemptor that listed this step, the same condition under which
        // the loop above named it as the new owner.
        if (listed && preemptedStepIds().size() > 0) {
            Vector<string>& taken = preemptor->preemptedStepIdsForWrite();
            for (int i = 0; i < preemptedStepIds().size(); ++i) taken[taken.size()] = preemptedStepIds()[i];
            clearPreemptedStepIds();
        }
        // Tested after the ids have moved: the flag must stay set while the preemptor still has
        // preempted steps, including those just taken over.
        if (preemptor->preemptedStepIds().size() == 0) preemptor->using_preempted_window_resources = false;
        preemptor->rel_ref(__PRETTY_FUNCTION__);
    }
}

void cmStep::releaseNetwork(cmMachine* machine, int task_num, bool exclusive_release) {
    dprintfx(kNetwork, "cmStep::releaseNetwork step(%s) on machine(%s) release task num(%d), exclusive_release(%d) \n",
             id().data(), machine->name.data(), task_num, exclusive_release ? 1 : 0);
    for (CvNetworkUsage* usage : networkUsages())
        dprintfx(kNetwork, "cmStep::releaseNetwork protocols(%s) network ID(%llu)\n", usage->getProtocols().data(),
                 static_cast<unsigned long long>(usage->getNetworkId()));
    const BookingTable& bookings = booking().machine_bookings;
    auto found = bookings.find(machine);
    // A machine without an entry in the booking passes null, and no adapter charge is returned for
    // it; the window counts are still settled below.
    release_network_on(id().data(), machine, task_num, exclusive_release,
                       found == bookings.end() ? nullptr : &found->second, holds_adapter_resources);
    settle_windows(network_release_state(), machine, task_num);
}

// Copies what the settlement needs into plain values, so that settle_windows() and its helpers
// work without reading the step itself.
cmStep::NetworkRelease cmStep::network_release_state() const {
    NetworkRelease r;
    auto* self = const_cast<cmStep*>(this);
    r.step_id = self->id();
    r.preempting_id = preemptingStepId();
    r.has_preempted = preemptedStepIds().size() > 0;
    r.update_windows = update_window_resources;
    r.holds_adapters = holds_adapter_resources;
    const bool hard = base::backfillScheduling();
    // Has no effect on the result while adapter_preemption() returns false:
    // hard_and_preempt_pending is then false as well.
    r.preempted = self->lastState() == Step::STATE_PREEMPTED || resources_preempted;
    r.hard_and_preempt_pending = hard && self->lastState() == Step::STATE_PREEMPT_PENDING && adapter_preemption();
    for (const CvNetworkUsage* u : networkUsages())
        r.usages.push_back(NetworkRelease::Use{u->getNetworkId(), u->getNetworkType(), u->getNumberOfWindowsPerTask(),
                                               u->isIP()});
    return r;
}

namespace {

// Indices into WindowEntry::count: windows of this step that its preemptor uses, windows this step
// uses itself, and windows it uses from steps it preempted. settle() calls them p, u and q.
enum { PREEMPTING_USING_WINDOW = 0, USING_WINDOW = 1, USING_PREEMPTED_WINDOW = 2 };

// The three counts for one ready aggregate switch adapter of the machine, gathered in full before
// settle() changes anything.
struct WindowEntry {
    CvSwitchAdapter* adapter;
    int count[3];
};

CvSwitchAdapter* aggregate_switch(CvAdapter* a) {
    return a->isType(CV_AggregateAdapterType) ? dynamic_cast<CvSwitchAdapter*>(a) : nullptr;
}

WindowEntry* entry_of(std::vector<WindowEntry>& entries, const CvSwitchAdapter* a) {
    for (WindowEntry& e : entries)
        if (e.adapter == a) return &e;
    return nullptr;
}

void count_windows(std::vector<WindowEntry>& entries, CvSwitchAdapter* a, const cmStep::NetworkRelease::Use& use,
                   int task_num) {
    // IP use takes no windows, and an adapter that is not ready has no entry to count in.
    if (!a->isReady() || use.ip) return;
    // Adds up over the step's records: two records of 1 window per task with 4 tasks give 8 on the
    // same adapter.
    if (WindowEntry* e = entry_of(entries, a))
        e->count[USING_WINDOW] += static_cast<int>(use.windows_per_task) * task_num;
}

// The settlement of one adapter's entry.
void settle(const cmStep::NetworkRelease& step, const WindowEntry& e) {
    const int p = e.count[PREEMPTING_USING_WINDOW];
    const int u = e.count[USING_WINDOW];
    const int q = e.count[USING_PREEMPTED_WINDOW];
    // With no windows counted for this step on the adapter, its counters and lists are left alone,
    // whatever p and q are.
    if (u == 0) return;
    CvWindowIds& ids = e.adapter->windowIds();
    // A reference into the adapter's window ids, so the arithmetic below changes the adapter's own
    // count.
    int& free_windows = ids.getPreemptedStepFreeWindows();
    const char* net = e.adapter->adapterName().data();
    // The step was using q windows of steps it preempted and no preemptor uses its own. Those q
    // become free again: q = 3 raises the count by 3.
    if (p == 0 && q != 0) {
        free_windows += q;
        ids.removePreemptingStep(step.step_id);
        dprintfx(kNetwork,
                 "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, remove step %s "
                 "from preempting using window list.\n",
                 net, q, step.step_id.data());
    } else if (p == 0) {
        // No windows are shared either way. Only a step that was preempted and no longer holds its
        // adapters takes its u windows out of the free count; one that was simply running changes
        // nothing.
        if ((step.preempted && !step.holds_adapters) || step.hard_and_preempt_pending) {
            free_windows -= u;
            dprintfx(kNetwork, "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count.\n",
                     net, u);
        }
    } else if (q != 0) {
        // Both kinds of sharing at once: up to p of the q borrowed windows pass on to the
        // preemptor, and the rest become free.
        const int pass = p < q ? p : q;
        // The u - p windows the preemptor was not using leave the count at the same time. With p =
        // 1, u = 2, q = 3, one window passes on, two become free and one leaves, so the count
        // rises by 1. With p = 2, u = 5, q = 4 the result is 2 - 3 = -1, and the count falls.
        const int increase = (q - pass) - (u > p ? u - p : 0);
        free_windows += increase;
        ids.transferPreemptingWindowList(step.preempting_id, step.step_id, pass);
        dprintfx(kNetwork,
                 "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, transfer %d "
                 "window count to %s\n",
                 net, increase, pass, step.preempting_id.data());
    } else {
        // Only windows the preemptor was not using leave the count: u = 4, p = 1 takes off 3,
        // while u = 1, p = 3 takes off nothing.
        const int decrease = u > p ? u - p : 0;
        free_windows -= decrease;
        ids.removePreemptingWindowElement(step.preempting_id, step.step_id);
        dprintfx(kNetwork,
                 "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count, erase step %s "
                 "from preemptor %s list.\n",
                 net, decrease, step.step_id.data(), step.preempting_id.data());
    }
}

}  // namespace

// Works in three passes: one entry per ready aggregate switch adapter, then the counts for each,
// then the settlement. task_num is the number of tasks leaving this machine and scales the step's
// own windows.
void cmStep::settle_windows(const NetworkRelease& step, cmMachine* machine, int task_num) {
    if (!step.update_windows) return;
    MachineResources& res = machine->resources();
    std::vector<WindowEntry> entries;
    MachineResources::adapter_iterator it{};
    for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
        if (a->sub_type() != CV_AggregateAdapterType) continue;
        auto* sw = dynamic_cast<CvSwitchAdapter*>(a);
        if (sw && sw->isReady()) entries.push_back(WindowEntry{sw, {0, 0, 0}});
    }
    for (WindowEntry& e : entries) {
        // Counts stay 0 for a step that preempted nothing or has no preemptor, and settle() picks
        // its case by those zeros.
        if (step.has_preempted)
            e.count[USING_PREEMPTED_WINDOW] = e.adapter->windowIds().getUsingPreemptedWindowCount(step.step_id);
        if (step.preempting_id.length() > 0)
            e.count[PREEMPTING_USING_WINDOW] =
                e.adapter->windowIds().getPreemptingUsingPreemptedWindowCount(step.preempting_id, step.step_id);
    }
    for (const NetworkRelease::Use& use : step.usages) {
        // Default, Ethernet and multilink records name no switch network, so they have no windows
        // to count.
        if (use.type == DEFAULT_NETWORK || use.network_id == CvNetworkUsage::NO_SWITCH_NETWORK) continue;
        it = {};
        for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
            CvSwitchAdapter* sw = aggregate_switch(a);
            if (!sw) continue;
            if (use.network_id == CvNetworkUsage::ALL_SWITCH_NETWORKS) {
                count_windows(entries, sw, use, task_num);
            } else if (sw->networkId() == use.network_id) {
                count_windows(entries, sw, use, task_num);
                // A record for one network is counted on the first adapter of that network only;
                // one for all switch networks is counted on each of them above.
                break;
            }
        }
    }
    for (const WindowEntry& e : entries) settle(step, e);
}

// Drops the references adoptNetworkUsage() took. Emptying the list makes a repeated call harmless,
// and the destructor relies on this method too.
void cmStep::clearNetworkUsages() {
    if (!_running) return;
    for (CvNetworkUsage* u : _running->network_usages) u->rel_ref(__PRETTY_FUNCTION__);
    _running->network_usages.clear();
}

// What the booking charged on this machine's adapters comes back, and only
// that.
void cmStep::release_network_on(const char*, cmMachine* machine, int, bool exclusive_release, const MachineBooking* b,
                                bool holds_adapters) {
    // An exclusive release, a step that no longer holds its adapters and a machine without a
    // booking all return nothing here.
    if (exclusive_release || !holds_adapters || !b) return;
    MachineResources& res = machine->resources();
    // Amounts come from the charge itself, not from the caller's task count, so what is released
    // matches what was recorded.
    for (const MachineBooking::AdapterCharge& c : b->adapters) {
        MachineResources::adapter_iterator it{};
        for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
            // Adapters are found again by name; a charge whose adapter is not among the machine's
            // adapters is passed over.
            if (a->adapterName() != c.adapter) continue;
            a->release(c.req, c.tasks);
            dprintfx(kNetwork, "cmStep::releaseNetwork on adapter(%s) release task num(%d)\n", a->adapterName().data(),
                     c.tasks);
            // One charge is released on one adapter, so the search ends at the first match.
            break;
        }
    }
}
