// The preempted-window books rebuilt after the central manager restarted:
// from the steps it received, and on a machine's first startd report for
// the steps that machine could not account before.
#include <algorithm>
#include <cstring>
#include <vector>

#include "MachineChunks.h"
#include "PreemptResourcesTracker.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "machines/cmMachine.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kRecovery = 0x20000;

// Indexes into Entry::count, whose size must grow with this list.
enum { PREEMPTING_RESIDUAL_NEED_WINDOW = 0, USING_WINDOW = 1, PREEMPTED_PROVIDE_WINDOW = 2 };

// What the recovery reads of one step, under that step's lock and no
// machine lock: its user-space usages and, per node and machine considered,
// the node's initiators there.
struct StepWindows {
    struct Use {
        uint64_t network;
        int windows_per_task;
    };
    // One share per node and machine, so a machine that serves two nodes of the step appears
    // twice.
    struct Share {
        cmMachine* machine;
        int initiators;
    };
    std::vector<Use> usages;
    std::vector<Share> shares;
};

bool uses_user_space(cmStep* step) {
    for (const CvNetworkUsage* u : step->networkUsages())
        if (u->isUS()) return true;
    return false;
}

bool reported(const cmMachine* m) { return m->flagIsSet(cmMachine::STARTD_REPORTED); }

// `only` set: that machine alone; else every machine, or only the reported
// ones when `reported_only`.
StepWindows read_windows(cmStep* step, cmMachine* only, bool reported_only) {
    StepWindows w;
    for (const CvNetworkUsage* u : step->networkUsages())
        if (!u->isIP())
            w.usages.push_back({u->getNetworkId(), static_cast<int>(u->getNumberOfWindowsPerTask())});
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(node)) {
            // A given machine is taken whether or not it has reported; the reported filter applies
            // only to a walk over all machines.
            if (only && nm.machine != only) continue;
            if (!only && reported_only && !reported(nm.machine)) continue;
            w.shares.push_back({nm.machine, node->initiatorCount(*nm.usage)});
        }
    return w;
}

// The same for another step, under its own write lock (one at a time).
StepWindows read_other(cmStep* other, cmStep* self, cmMachine* only, const char* fn) {
    // The step under recovery is not locked here or elsewhere in this class, so run() relies on
    // its caller for that lock.
    const bool lock = other != self;
    if (lock) lockStepWrite(&other->stepLock(), other->id().data(), fn, __LINE__);
    StepWindows w = read_windows(other, only, true);
    if (lock) unlockStep(&other->stepLock(), other->id().data(), fn, __LINE__);
    return w;
}

std::vector<CvSwitchAdapter*> considered_adapters(cmMachine* m) {
    std::vector<CvSwitchAdapter*> list;
    MachineResources& res = m->resources();
    MachineResources::adapter_iterator it{};
    for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
        if (!a->isType(CV_AggregateAdapterType)) continue;
        auto* sw = dynamic_cast<CvSwitchAdapter*>(a);
        // An adapter that is not ready is left out, and so gets no entry and no change to its
        // counts.
        if (sw && sw->isReady()) list.push_back(sw);
    }
    return list;
}

// Adds up the usages that can reach this adapter. With 3 initiators, a usage for all networks at 2
// windows per task and one for this network at 1 give 9.
int windows_on(const StepWindows& w, const CvSwitchAdapter* a, int initiators) {
    int n = 0;
    for (const StepWindows::Use& u : w.usages)
        if (u.network == CvNetworkUsage::ALL_SWITCH_NETWORKS || u.network == a->networkId())
            n += u.windows_per_task * initiators;
    return n;
}

// The tally of one adapter, gathered over all shares before anything is written to the adapter's
// own counts.
struct Entry {
    CvSwitchAdapter* adapter;
    cmMachine* machine;
    int count[3];
};

// The pointer refers into the vector and is valid only until the next push_back.
Entry* entry_of(std::vector<Entry>& entries, const CvSwitchAdapter* a) {
    for (Entry& e : entries)
        if (e.adapter == a) return &e;
    return nullptr;
}

// Rebuilds the counts for one step in two phases. First the needs of the step, its preemptor or
// the steps it preempted are copied while no machine is locked; then the step's machines are
// locked together, the copies are tallied per adapter, and settle() writes the result. The tallies
// are never reset, so an object serves for one run().
class WindowRecovery {
public:
    WindowRecovery(cmStep* step, cmMachine* only, const char* fn) : s(step), only(only), fn(fn) {}

    void run() {
        CvCluster* cluster = CvConfig::this_cluster;
        if (cluster && cluster->get_preemption_support_type() == PMPT_SUP_NO_ADAPTER) return;
        const Step::state_code state = s->state();
        // A step takes part either as preempted, which includes one whose preemption is pending,
        // or as the preemptor of others. One that is neither has nothing to rebuild.
        const bool preempted = state == Step::STATE_PREEMPTED || state == Step::STATE_PREEMPT_PENDING;
        if (!preempted && s->preemptedStepIds().size() == 0) return;
        if (!uses_user_space(s)) return;
        // Machines that have not reported are kept here, unlike for the other steps, because
        // countOwn has to put the step on their waiting lists.
        own = read_windows(s, only, false);
        StepsState* steps = steps::state();
        if (preempted && s->preemptingStepId().length() > 0 && steps) {
            string key = s->preemptingStepId();
            // The reference from find_r is given back once the windows are copied. A preemptor
            // that isn't found leaves has_preemptor false, and the residual need then stays 0.
            if (cmStep* r = steps->global_steppath.find_r(&key)) {
                preemptor = read_other(r, s, only, fn);
                has_preemptor = true;
                r->rel_ref(fn);
            }
        }
        if (!preempted && steps)
            for (int i = 0; i < s->preemptedStepIds().size(); ++i) {
                string key = s->preemptedStepIds()[i];
                cmStep* t = steps->global_steppath.find_r(&key);
                if (!t) continue;
                provided.push_back(read_other(t, s, only, fn));
                t->rel_ref(fn);
            }
        // By now the locks of the other steps are released, so none of them is held while the
        // machine locks are taken.
        const std::vector<cmMachine*> machines = machinesToLock();
        PreemptResourcesTracker::lockMachinesOf(machines);
        // countOwn must run first: it alone creates entries, and the next two only add to those
        // they find.
        countOwn();
        countPreemptor();
        countProvided();
        settle();
        PreemptResourcesTracker::unlockMachinesOf(machines);
    }

private:
    std::vector<cmMachine*> machinesToLock() const {
        std::vector<cmMachine*> machines;
        // Each machine is listed once, so that its lock isn't requested twice for a step with
        // several nodes there. Unreported machines are included, since their waiting lists are
        // changed too.
        for (const StepWindows::Share& sh : own.shares)
            if (std::find(machines.begin(), machines.end(), sh.machine) == machines.end()) machines.push_back(sh.machine);
        return machines;
    }

    void countOwn() {
        const char* id = s->id().data();
        for (const StepWindows::Share& sh : own.shares) {
            if (!only && !reported(sh.machine)) {
                dprintfx(kRecovery, "Adding step %s to preemption_recovery_steps_list.\n", id);
                // The waiting list holds its own reference, so the step stays alive until the
                // machine's list lets go of it.
                s->get_ref(fn);
                sh.machine->preemption_recovery_steps_list.push_back(s);
                continue;
            }
            for (CvSwitchAdapter* a : considered_adapters(sh.machine)) {
                const int windows = windows_on(own, a, sh.initiators);
                // No entry is made for an adapter the step has no windows on, which also keeps the
                // preemptor and the preempted steps from being counted there.
                if (windows == 0 && !entry_of(entries, a)) continue;
                Entry* e = entry_of(entries, a);
                if (!e) {
                    entries.push_back(Entry{a, sh.machine, {0, 0, 0}});
                    // Taken after the push_back, which may have moved the entries.
                    e = &entries.back();
                }
                e->count[USING_WINDOW] += windows;
                dprintfx(kRecovery, "%s: Step %s, add %d window to USING on machine %s network %s.\n", fn, id, windows,
                         sh.machine->name.data(), a->adapterName().data());
            }
        }
    }

    void countPreemptor() {
        if (!has_preemptor) return;
        const char* id = s->id().data();
        const string& preempting = s->preemptingStepId();
        for (const StepWindows::Share& sh : preemptor.shares)
            for (CvSwitchAdapter* a : considered_adapters(sh.machine)) {
                Entry* e = entry_of(entries, a);
                if (!e) continue;
                // The residual need is what the preemptor requires less what is already entered as
                // used by it. If it requires 8 and 3 are entered, 5 remain for this step to fill,
                // so several preempted steps can cover one preemptor in turn.
                e->count[PREEMPTING_RESIDUAL_NEED_WINDOW] += windows_on(preemptor, a, sh.initiators);
                e->count[PREEMPTING_RESIDUAL_NEED_WINDOW] -= a->windowIds().getUsingPreemptedWindowCount(preempting);
                dprintfx(kRecovery,
                         "%s: Step %s's Preemptor %s, residual %d window need Step %s to fill in on machine %s network "
                         "%s.\n",
                         fn, id, preempting.data(), e->count[PREEMPTING_RESIDUAL_NEED_WINDOW], id,
                         sh.machine->name.data(), a->adapterName().data());
            }
    }

    void countProvided() {
        const char* id = s->id().data();
        for (const StepWindows& t : provided)
            for (const StepWindows::Share& sh : t.shares)
                for (CvSwitchAdapter* a : considered_adapters(sh.machine)) {
                    Entry* e = entry_of(entries, a);
                    if (!e) continue;
                    // Sums over all steps this one preempted, as the entry is shared by them.
                    e->count[PREEMPTED_PROVIDE_WINDOW] += windows_on(t, a, sh.initiators);
                    dprintfx(kRecovery, "%s: Step %s's preempted step provide %d window on machine %s network %s\n", fn,
                             id, e->count[PREEMPTED_PROVIDE_WINDOW], sh.machine->name.data(), a->adapterName().data());
                }
    }

    void settle() {
        const char* id = s->id().data();
        for (const Entry& e : entries) {
            const int u = e.count[USING_WINDOW];
            const int need = e.count[PREEMPTING_RESIDUAL_NEED_WINDOW];
            const int v = e.count[PREEMPTED_PROVIDE_WINDOW];
            if (u == 0) continue;
            // For a preempted step v is 0, since `provided` is filled only for a step that is not
            // preempted. With u 6 and need 4, 2 windows become free and 4 are entered below as
            // used; with u 3 and need 5, none become free and 3 are entered.
            const int update = (u > v ? u - v : 0) - std::min(u, need);
            CvWindowIds& ids = e.adapter->windowIds();
            ids.getPreemptedStepFreeWindows() += update;
            dprintfx(kRecovery, "%s: Step %s free %d window on preempted free window conut on network %s\n", fn, id,
                     update, e.adapter->adapterName().data());
            // A negative count is reported but not raised to 0, so later additions still sum
            // correctly.
            if (ids.getPreemptedStepFreeWindows() < 0)
                dprintfx(kRecovery, "Free preempted window count of adapter %s is %d after step %s; readers count it as 0.\n",
                         e.adapter->adapterName().data(), ids.getPreemptedStepFreeWindows(), id);
            // Only a preempted step whose preemptor was found can get here. The entry made under
            // the preemptor's id is what countPreemptor subtracts when another of its preempted
            // steps is recovered.
            if (need > 0) {
                const int used = std::min(u, need);
                ids.setPreemptingStepUsedPreemptedWindow(s->preemptingStepId(), s->id(), used);
                dprintfx(kRecovery, "%s: Step %s using %d preempted free count from it's preempted step on network %s\n",
                         fn, id, used, e.adapter->adapterName().data());
            }
        }
    }

    cmStep* s;
    cmMachine* only;
    const char* fn;
    StepWindows own, preemptor;
    bool has_preemptor = false;
    std::vector<StepWindows> provided;
    std::vector<Entry> entries;
};

}  // namespace

// Covers every machine of the step; those without a startd report only queue it for later. The
// caller holds the step's lock.
void cmStep::recoveryStepWindowResources() { WindowRecovery(this, nullptr, __PRETTY_FUNCTION__).run(); }

// Accounts the step on this machine alone, without testing the reported flag, so the step is not
// queued again. The machine must not be null, as null stands for all machines.
void cmStep::recoveryStepWindowResourcesOnMachine(cmMachine* cm_machine) {
    WindowRecovery(this, cm_machine, __PRETTY_FUNCTION__).run();
}
