// The adapter windows a start or resume takes over from the steps it
// preempts: while the collection takes a placed step over, the windows the
// step needs on each switch adapter are covered, in order, by the windows of
// the steps it preempts directly and of the preempted steps whose pending
// resume it cancels; what they give beyond the need goes to the adapter's
// free preempted window count, and the preempted steps of a preemptor that
// is itself terminated pass to the step.
//
// Locks: the caller holds the collection, the step, its direct dependences'
// and cancelled resumes' steps, and no machine. A window-id object is
// changed under its machine's write lock, one machine at a time, and the
// preempting id of a step found by id under that step's lock with no
// machine held: a step comes before its machines, and machines are not
// ordered among themselves, so this walk never holds one machine while it
// waits for another.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "JobStartPreemptCollection.h"
#include "base/SchedulerNotices.h"
#include "booking/MachineChunks.h"
#include "config/CvSwitchAdapter.h"
#include "config/ClassRules.h"
#include "job/Node.h"
#include "machines/cmMachine.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kWindows = 0x2000000;

using Tracker = PreemptResourcesTracker;

bool adapter_preemption() {
    SchedulerNotices* scheduler = base::scheduler();
    return scheduler && scheduler->isAdptPmpt();
}

// A change of the machine's adapters' books, under its write lock.
void change_machine(cmMachine* m, const std::function<void()>& act, const char* fn) {
    lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
    act();
    unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
}

// The machines of the step's nodes.
void each_machine(cmStep* step, const std::function<void(cmMachine*, int)>& act) {
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(node)) act(nm.machine, node->initiatorCount(*nm.usage));
}

// One recording for a preemptor: the adapters it touched (by identity, each
// once, with their machine) and the steps the caller holds.
struct Recording {
    cmStep* preemptor;
    std::map<CvSwitchAdapter*, cmMachine*> touched;
    std::set<cmStep*> locked_steps;
    const char* fn;

    // The preemptor takes over `p`'s windows: on each adapter of p's walk,
    // the part of p's windows the preemptor still needs is recorded as used,
    // and the need goes down by all of them.
    void takeOver(cmStep* p, bool compact_text) {
        const string p_id = p->id();
        const string s_id = preemptor->id();
        p->eachWindowShare([&](cmMachine* m, CvSwitchAdapter* sw, int windows) {
            int used = 0;
            change_machine(m, [&] {
                CvWindowIds& ids = sw->windowIds();
                int& need = ids.updateWindowCount();
                if (need > 0) {
                    used = std::min(windows, need);
                    ids.setPreemptingStepUsedPreemptedWindow(s_id, p_id, used);
                }
                need -= windows;
            }, fn);
            touched.emplace(sw, m);
            dprintfx(kWindows,
                     compact_text
                         ? "Record Preemption:: Step %s free %d window count on network %s,Preemptor %s used %d from it.\n"
                         : "Record Preemption:: Step %s free %d window count on network %s, Preemptor %s used %d from "
                           "it.\n",
                     p_id.data(), windows, sw->adapterName().data(), s_id.data(), used);
        });
    }

    // Every need back to 0, a surplus to the free preempted window count.
    void settle() {
        for (auto& entry : touched) {
            // Plain names: clang does not let the lambda below capture a
            // structured binding.
            auto* const sw = entry.first;
            auto* const m = entry.second;
            string info;
            change_machine(m, [&] {
                CvWindowIds& ids = sw->windowIds();
                int& need = ids.updateWindowCount();
                if (need < 0) ids.getPreemptedStepFreeWindows() += -need;
                need = 0;
                if (dprintf_flag_is_set(kWindows)) ids.printInfo(info);
            }, fn);
            if (dprintf_flag_is_set(kWindows)) {
                dprintfx(kWindows, "Network %s window information.\n", sw->adapterName().data());
                dprintfx(kWindows, "%s\n", info.data());
            }
        }
        touched.clear();
    }

    // The preempting id of a step the caller does not hold is set under the
    // step's own lock.
    void namePreemptor(cmStep* step, const string& id) {
        const bool held = step == preemptor || locked_steps.count(step);
        if (!held) step->lock();
        step->preemptingStepId(id);
        if (!held) step->unlock();
    }
};

// A step's network usage with a specific network id (not every switch
// network) writes the compact form of the take-over line.
bool has_specific_network(cmStep* step) {
    for (const CvNetworkUsage* u : step->networkUsages())
        if (u->isUS() && u->getNetworkId() != CvNetworkUsage::ALL_SWITCH_NETWORKS) return true;
    return false;
}

StartingCMStepContainer* starting_entry(JobStartPreemptCollection& collection, cmStep* step) {
    const starting_list_iterator at = collection.findStartingStep(step);
    return at == collection.startingStepsEnd() ? nullptr : *at;
}

}  // namespace

void JobStartPreemptCollection::recordPreemptionWindowInfo(cmStep* cm_step, std::vector<cmStep*>& preempted_resume_step_list,
                                                           bool include_dirPreeDepStep) {
    const char* fn = __PRETTY_FUNCTION__;
    if (cm_step->mode() == Step::QUAZEL) return;
    StartingCMStepContainer* entry = nullptr;
    if (include_dirPreeDepStep && !(entry = starting_entry(*this, cm_step))) return;
    const bool direct = entry && !entry->directPreemptDependenceStepList.empty();
    const string s_id = cm_step->id();

    if (direct || !preempted_resume_step_list.empty()) {
        Recording rec{cm_step, {}, {}, fn};
        for (cmStep* p : preempted_resume_step_list)
            if (p) rec.locked_steps.insert(p);
        if (entry)
            for (preempt_pending_set_iterator d : entry->directPreemptDependenceStepList) rec.locked_steps.insert((*d)->cm_step);

        // The need: the step's own windows on each adapter it uses.
        cm_step->eachWindowShare([&](cmMachine* m, CvSwitchAdapter* sw, int windows) {
            change_machine(m, [&] { sw->windowIds().updateWindowCount() += windows; }, fn);
            rec.touched.emplace(sw, m);
            dprintfx(kWindows, "Record Preemption:: Preemptor Step %s, need %d window count on Network %s.\n",
                     s_id.data(), windows, sw->adapterName().data());
        });

        std::vector<cmStep*> terminated_preemptors;
        if (entry)
            for (preempt_pending_set_iterator d : entry->directPreemptDependenceStepList) {
                cmStep* p = (*d)->cm_step;
                if (!p || !p->usesUserSpace()) continue;
                const bool terminate = (*d)->getPreemptMethod() == Tracker::TERMINATE;
                if (terminate) p->update_window_resources = false;
                const bool suspended_with_adapters = !terminate && adapter_preemption();
                const bool terminated_preemptor = terminate && p->using_preempted_window_resources;
                if (!suspended_with_adapters && !terminated_preemptor) continue;
                cm_step->using_preempted_window_resources = true;
                if (suspended_with_adapters) {
                    cm_step->preemptedStepIdsForWrite().insert(p->id());
                    dprintfx(kWindows, "Record Preemption:: Step %s window count used by %s.\n", p->id().data(),
                             s_id.data());
                } else {
                    terminated_preemptors.push_back(p);
                }
                rec.takeOver(p, false);
            }

        for (cmStep* p : preempted_resume_step_list) {
            if (!p || !p->usesUserSpace()) continue;
            p->preemptingStepId(s_id);
            int rule = 0;
            int method = CV_PREEMPT_SUSPEND;
            cm_step->getPreemptRuleForStep(p, rule, method);
            if (method == CV_PREEMPT_SUSPEND && !adapter_preemption()) {
                dprintfx(kWindows,
                         "Record Preemption:: Step %s window count back to preempted list, since NO_ADAPTER for "
                         "preemption\n",
                         p->id().data());
                continue;
            }
            cm_step->using_preempted_window_resources = true;
            cm_step->preemptedStepIdsForWrite().insert(p->id());
            dprintfx(kWindows, "Record Preemption:: Step %s window count used by %s.\n", p->id().data(), s_id.data());
            rec.takeOver(p, has_specific_network(p));
        }

        rec.settle();

        for (cmStep* t : terminated_preemptors) {
            t->update_window_resources = true;
            each_machine(t, [&](cmMachine* m, int initiators) {
                change_machine(m, [&] { t->releaseNetwork(m, initiators, true); }, fn);
            });
            t->using_preempted_window_resources = false;
            t->update_window_resources = false;
            if (StepsState* steps = steps::state())
                for (int i = 0; i < t->preemptedStepIds().size(); ++i) {
                    string key = t->preemptedStepIds()[i];
                    cmStep* found = steps->global_steppath.find_r(&key);
                    if (!found) continue;
                    rec.namePreemptor(found, s_id);
                    found->rel_ref(fn);
                }
            for (int i = 0; i < t->preemptedStepIds().size(); ++i)
                cm_step->preemptedStepIdsForWrite().insert(t->preemptedStepIds()[i]);
            t->clearPreemptedStepIds();
        }
    }

    if (dprintf_flag_is_set(kWindows)) {
        string text;
        text.sprintf("Step %s using follow steps window count\n", s_id.data());
        for (int i = 0; i < cm_step->preemptedStepIds().size(); ++i) {
            string line;
            line.sprintf("%s\n", cm_step->preemptedStepIds()[i].data());
            text += line;
        }
        dprintfx(kWindows, "%s", text.data());
    }
}

void JobStartPreemptCollection::recordPreemptedResumeByPreemption(cmStep* cm_step,
                                                                  std::vector<cmStep*>& preempted_resume_step_list,
                                                                  bool include_dirPreeDepStep) {
    const char* fn = __PRETTY_FUNCTION__;
    if (cm_step->mode() == Step::QUAZEL || cm_step->state() != Step::STATE_PREEMPTED) return;
    StartingCMStepContainer* entry = nullptr;
    if (include_dirPreeDepStep && !(entry = starting_entry(*this, cm_step))) return;
    const bool direct = entry && !entry->directPreemptDependenceStepList.empty();
    if (!direct && preempted_resume_step_list.empty()) return;

    // The cancelled resumes' windows return to the free preempted counts.
    for (cmStep* p : preempted_resume_step_list) {
        if (!p || !p->usesUserSpace()) continue;
        p->eachWindowShare([&](cmMachine* m, CvSwitchAdapter* sw, int windows) {
            change_machine(m, [&] { sw->windowIds().getPreemptedStepFreeWindows() += windows; }, fn);
        });
    }
    if (!entry) return;
    for (preempt_pending_set_iterator d : entry->directPreemptDependenceStepList) {
        cmStep* p = (*d)->cm_step;
        if (!p || !p->usesUserSpace()) continue;
        if ((*d)->getPreemptMethod() == Tracker::TERMINATE) {
            p->update_window_resources = false;
            continue;
        }
        if (!adapter_preemption()) continue;
        p->eachWindowShare([&](cmMachine* m, CvSwitchAdapter* sw, int windows) {
            change_machine(m, [&] { sw->windowIds().getPreemptedStepFreeWindows() += windows; }, fn);
            dprintfx(kWindows, "%s: Step %s, increase %d window count on network %s machine %s\n", fn, p->id().data(),
                     windows, sw->adapterName().data(), m->name.data());
        });
    }
}
