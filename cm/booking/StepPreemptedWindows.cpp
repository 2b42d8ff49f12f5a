// The adapter windows of steps preempted by suspension: a preempted step's
// windows move out of, and back into, the free preempted window count of
// the switch adapters it uses, and a starting step that used them gives
// them up.
#include <cstring>
#include <functional>

#include "MachineChunks.h"
#include "base/SchedulerNotices.h"
#include "config/CvSwitchAdapter.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "machines/cmMachine.h"
#include "steps/StepsState.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kRecovery = 0x20000;
constexpr uint64_t kWindows = 0x2000000;

using WindowAction = std::function<void(CvSwitchAdapter*, int)>;

bool uses_user_space(cmStep* step) {
    for (const CvNetworkUsage* u : step->networkUsages())
        if (u->isUS()) return true;
    return false;
}

CvSwitchAdapter* aggregate_switch(CvAdapter* a) {
    return a->isType(CV_AggregateAdapterType) ? dynamic_cast<CvSwitchAdapter*>(a) : nullptr;
}

// The adapters of `use` on `m`: every ready aggregate switch adapter for
// network id 0, none for the no-switch id, else the first aggregate switch
// adapter of that network when it is ready.
void each_chosen_adapter(cmMachine* m, const CvNetworkUsage* use, const std::function<void(CvSwitchAdapter*)>& act) {
    const uint64_t network = use->getNetworkId();
    if (network == CvNetworkUsage::NO_SWITCH_NETWORK) return;
    MachineResources& res = m->resources();
    MachineResources::adapter_iterator it{};
    for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
        CvSwitchAdapter* sw = aggregate_switch(a);
        if (!sw) continue;
        if (network == CvNetworkUsage::ALL_SWITCH_NETWORKS) {
            if (sw->isReady()) act(sw);
        } else if (sw->networkId() == network) {
            if (sw->isReady()) act(sw);
            return;
        }
    }
}

// The walk on one machine of one node: for each user-space network usage,
// its windows for the node's initiators there on each adapter chosen.
void walk_machine(cmStep* step, Node* node, const NodeMachine& nm, const WindowAction& act) {
    const int initiators = node->initiatorCount(*nm.usage);
    for (const CvNetworkUsage* use : step->networkUsages()) {
        if (!use->isUS()) continue;
        const int windows = static_cast<int>(use->getNumberOfWindowsPerTask()) * initiators;
        each_chosen_adapter(nm.machine, use, [&](CvSwitchAdapter* sw) { act(sw, windows); });
    }
}

// The window walk of the step, node by node and machine by machine, with no
// lock taken.
void walk_windows(cmStep* step, const WindowAction& act) {
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(node)) walk_machine(step, node, nm, act);
}

// The same walk with each machine's write lock held around its part, one
// machine at a time.
void walk_windows_locked(cmStep* step, const char* fn, const std::function<void(const NodeMachine&, Node*)>& act) {
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(node)) {
            lockMachineWrite(nm.machine->machine_lock(), nm.machine->name.data(), fn, __LINE__);
            act(nm, node);
            unlockMachine(nm.machine->machine_lock(), nm.machine->name.data(), fn, __LINE__);
        }
}

void note_below_zero(CvSwitchAdapter* sw, const char* step_id) {
    const int free_windows = sw->windowIds().getPreemptedStepFreeWindows();
    if (free_windows < 0)
        dprintfx(kRecovery, "Free preempted window count of adapter %s is %d after step %s; readers count it as 0.\n",
                 sw->adapterName().data(), free_windows, step_id);
}

bool adapter_preemption() {
    SchedulerNotices* scheduler = base::scheduler();
    return scheduler && scheduler->isAdptPmpt();
}

// Every coscheduled step of the job that is PREEMPTED and does not hold its
// adapters.
void each_suspended_coscheduled(cmStep* step, void (cmStep::*op)()) {
    if (!step->cm_job) return;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = step->cm_job->getFirstCoscheduleStep(link); s; s = step->cm_job->getNextCoscheduleStep(link))
        if (s->state() == Step::STATE_PREEMPTED && !s->holds_adapter_resources) (s->*op)();
}

}  // namespace

void cmStep::preemptedStepStarted() {
    if (!uses_user_space(this)) return;
    const char* step_id = id().data();
    dprintfx(kRecovery, "cmStep::preemptedStepStarted: preempted Step %s start.\n", step_id);
    walk_windows(this, [step_id](CvSwitchAdapter* sw, int windows) {
        sw->windowIds().preemptedStepStart(windows);
        dprintfx(kRecovery,
                 "cmStep::preemptedStepStarted: on network %s, decrease %d window count in free preempted window "
                 "count.\n",
                 sw->adapterName().data(), windows);
        note_below_zero(sw, step_id);
    });
}

void cmStep::emptyPreemptedStep() {
    if (!uses_user_space(this)) return;
    dprintfx(kRecovery, "cmStep::emptyPreemptedStep: preempted Step %s back it's window count to free window.\n",
             id().data());
    walk_windows(this, [](CvSwitchAdapter* sw, int windows) {
        sw->windowIds().getPreemptedStepFreeWindows() += windows;
        dprintfx(kRecovery,
                 "cmStep::emptyPreemptedStep: on network %s, increase %d window count in free preempted window "
                 "count.\n",
                 sw->adapterName().data(), windows);
    });
}

void cmStep::eachWindowShare(const std::function<void(cmMachine*, CvSwitchAdapter*, int)>& act) {
    UiLink<Node>* link = nullptr;
    for (Node* node = cmGetFirstNode(link); node; node = cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(node))
            walk_machine(this, node, nm, [&](CvSwitchAdapter* sw, int windows) { act(nm.machine, sw, windows); });
}

bool cmStep::usesUserSpace() const { return uses_user_space(const_cast<cmStep*>(this)); }

void cmStep::preemptedStepStartOnCoscheduleStep() { each_suspended_coscheduled(this, &cmStep::preemptedStepStarted); }

void cmStep::emptyPreemptedStepOnCoscheduleStep() { each_suspended_coscheduled(this, &cmStep::emptyPreemptedStep); }

void cmStep::userSuspendStep() {
    if (!adapter_preemption() || !uses_user_space(this)) return;
    const char* step_id = id().data();
    walk_windows_locked(this, __PRETTY_FUNCTION__, [this, step_id](const NodeMachine& nm, Node* node) {
        walk_machine(this, node, nm, [step_id](CvSwitchAdapter* sw, int windows) {
            sw->windowIds().getPreemptedStepFreeWindows() += windows;
            if (dprintf_flag_is_set(kWindows))
                dprintfx(kWindows, "cmStep::userSuspendStep: Step %s, free %d window to free preempted list on network %s\n",
                         step_id, windows, sw->adapterName().data());
        });
    });
}

void cmStep::removeStartingPreemptingStep(cmStep* preemptor) {
    const string new_preemptor = preemptor ? preemptor->id() : string("");
    if (!using_preempted_window_resources || state() == STATE_PREEMPTED) return;
    const bool user_space = uses_user_space(this);
    if (user_space) {
        dprintfx(kRecovery,
                 "cmStep::removeStartingPreemptingStep: Using preempted window resources starting step unassign.\n");
        const string self = id();
        walk_windows_locked(this, __PRETTY_FUNCTION__, [&self](const NodeMachine& nm, Node*) {
            MachineResources& res = nm.machine->resources();
            MachineResources::adapter_iterator it{};
            for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
                CvSwitchAdapter* sw = aggregate_switch(a);
                if (!sw) continue;
                CvWindowIds& ids = sw->windowIds();
                const int used = ids.getUsingPreemptedWindowCount(self);
                if (used == 0) continue;
                ids.getPreemptedStepFreeWindows() += used;
                ids.removePreemptingStep(self);
            }
        });
    }
    // The preempted steps name their new preemptor, each under its own
    // lock, taken after the last machine was given up.
    if (StepsState* steps = steps::state())
        for (int i = 0; i < preemptedStepIds().size(); ++i) {
            string key = preemptedStepIds()[i];
            cmStep* preempted = steps->global_steppath.find_r(&key);
            if (!preempted) continue;
            const bool other = preempted != this;
            if (other) preempted->lock();
            preempted->preemptingStepId(new_preemptor);
            if (other) preempted->unlock();
            preempted->rel_ref(__PRETTY_FUNCTION__);
        }
    if (user_space && preemptor)
        for (int i = 0; i < preemptedStepIds().size(); ++i)
            preemptor->preemptedStepIdsForWrite().insert(preemptedStepIds()[i]);
    clearPreemptedStepIds();
    using_preempted_window_resources = false;
}
