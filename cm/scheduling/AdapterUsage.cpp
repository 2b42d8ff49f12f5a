// How many tasks of a step a machine's adapters can serve: every network
// usage of the step must be satisfied by some adapter of the machine; the
// answer is the smallest task count among the adapters that satisfied one.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "SchedStructs.h"
#include "Scheduler.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "util/Printer.h"

std::vector<CvAdapter*> adapters_of_usage(cmMachine* machine, const CvNetworkUsage& usage);

namespace {

constexpr uint64_t kTrace = 0x100000;
constexpr uint64_t kEntry = 0x40000000000ULL;
constexpr int kNoLimit = 0x7fffffff;

AdapterUse request_of(const CvNetworkUsage& usage) {
    AdapterUse req;
    req.network_id = usage.getNetworkId();
    req.windows_per_task = usage.getNumberOfWindows();
    req.user_space = usage.isUS();
    req.exclusive = usage.isExclusive();
    req.instances = usage.getInstances() > 0 ? usage.getInstances() : 1;
    return req;
}

void cannot_meet(cmMachine* m) {
    string reason;
    reason.sprintf("Machine %s cannot be used: cannot meet the adapter requirement.\n", m->name.data());
    SchedulingReasons::addReason(reason);
}

// The adapters of the machine, in order, each asked for the usages not yet
// satisfied, until every usage is; their satisfied usages are recorded in
// the allocation. Answers the tasks served, or 0 when a usage is left.
int serve_usages(cmStep* step, Node* node, Machine_Allocation* ma, const std::vector<CvNetworkUsage*>& usages,
                 CvAdapter::_can_service_when when, bool trace) {
    if (!ma) cvexcept("Null machine allocation in the adapter check of step %s.", step->id().data());
    cmMachine* m = ma->cm_machine;
    const int tasks = node->initiatorCount(0);
    std::vector<const CvNetworkUsage*> open(usages.begin(), usages.end());
    int served = kNoLimit;
    MachineResources::adapter_iterator it{};
    for (CvAdapter* a = m->resources().getFirstAdapter(it); a; a = m->resources().getNextAdapter(it)) {
        CvAdapter_Allocation* alloc = ma->getAdapterAllocation(*a);
        alloc->clearSatisfiedReqs();
        if (open.empty()) continue;
        if (trace)
            dprintfx(kTrace, "calling canService for step %s on  adapter %s  with mpl %d  \n", step->id().data(),
                     a->adapterName().data(), 0);
        int least = kNoLimit;
        for (auto u = open.begin(); u != open.end();) {
            const std::vector<CvAdapter*> fit = adapters_of_usage(m, **u);
            const int n = std::find(fit.begin(), fit.end(), a) != fit.end() ? a->canService(request_of(**u), tasks, when) : 0;
            if (n > 0) {
                alloc->satisfiedAdpReqs.push_back(*u);
                least = std::min(least, n);
                u = open.erase(u);
            } else {
                ++u;
            }
        }
        if (!alloc->satisfiedAdpReqs.empty()) {
            alloc->tasks = least;
            served = std::min(served, least);
        }
    }
    if (!open.empty()) {
        cannot_meet(m);
        dprintfx(kTrace, "%s: adapters on machine %s cannot service adapter requirements for step.\n",
                 step->id().data(), m->name.data());
        return 0;
    }
    return served;
}

}  // namespace

int HoldandDefer::check_step_adapters(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                      CvAdapter::_can_service_when when, int) {
    return serve_usages(cm_step, the_node, mach_alloc, cm_step->network_usages, when, false);
}

bool Scheduler::isAdptPmpt() const {
    CvCluster* c = CvConfig::this_cluster;
    return c && c->get_preemption_support_type() == PMPT_SUP_NO_ADAPTER;
}

int Scheduler::check_adapter_usage(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                   CvAdapter::_can_service_when timing, int) {
    return adapterUsage(cm_step, the_node, mach_alloc, cm_step->network_usages, timing);
}

int Scheduler::check_adapter_usage(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                   const std::vector<CvNetworkUsage*>& step_reqs, CvAdapter::_can_service_when timing,
                                   int) {
    return adapterUsage(cm_step, the_node, mach_alloc, step_reqs, timing);
}

int Scheduler::adapterUsage(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                            const std::vector<CvNetworkUsage*>& reqs, CvAdapter::_can_service_when timing) {
    dprintfx(kEntry, "check_adapter_usage: Entered\n");
    if (!mach_alloc) cvexcept("Null machine allocation in check_adapter_usage for step %s.", cm_step->id().data());
    cmMachine* m = mach_alloc->cm_machine;
    dprintfx(kTrace, " checking adapters on machine %s to service step %s for mpl %d \n", m->name.data(),
             cm_step->id().data(), 0);
    if (cm_step->holds_adapter_resources && cm_step->state() != Step::STATE_IDLE) {
        dprintfx(kEntry, "check_adapter_usage: Exiting(%d)\n", __LINE__);
        return kNoLimit;
    }
    if (isAdptPmpt() && timing == CvAdapter::PREEMPT) timing = CvAdapter::NOW;
    const bool not_started = cm_step->state() == Step::STATE_IDLE || timing == CvAdapter::IDEAL ||
                             timing == CvAdapter::FUTURE || timing == CvAdapter::SOMETIME;
    const int tasks = not_started ? check_au_for_nonstarted_job(cm_step, the_node, mach_alloc, reqs, timing, 0)
                                  : check_au_for_started_job(cm_step, the_node, mach_alloc, timing, 0);
    if (tasks > 0) {
        dprintfx(kTrace, " adapter on machine %s can service step %s for mpl %d \n", m->name.data(),
                 cm_step->id().data(), 0);
        dprintfx(kTrace, "check_adapter_usage PASSES \n");
    } else {
        cannot_meet(m);
        dprintfx(kTrace, "adapter on machine %s cannot service step %s for mpl %d \n", m->name.data(),
                 cm_step->id().data(), 0);
        dprintfx(kTrace, "check_adapter_usage FAILS \n");
    }
    dprintfx(kEntry, "check_adapter_usage: Exiting(%d)\n", __LINE__);
    return tasks;
}

int Scheduler::check_au_for_nonstarted_job(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                           CvAdapter::_can_service_when timing, int mpl) {
    return check_au_for_nonstarted_job(cm_step, the_node, mach_alloc, cm_step->network_usages, timing, mpl);
}

// The requirements to serve are those of the list handed in, however many
// the step has of its own.
int Scheduler::check_au_for_nonstarted_job(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                           const std::vector<CvNetworkUsage*>& step_reqs,
                                           CvAdapter::_can_service_when timing, int mpl) {
    const int tasks = serve_usages(cm_step, the_node, mach_alloc, step_reqs, timing, true);
    if (tasks > 0)
        dprintfx(kTrace, "%s: adapters on machine %s can service adapter requirements for step in mpl %d.\n",
                 cm_step->id().data(), mach_alloc->cm_machine->name.data(), mpl);
    return tasks;
}

int Scheduler::check_au_for_started_job(cmStep*, Node*, Machine_Allocation* mach_alloc, CvAdapter::_can_service_when,
                                        int) {
    if (!mach_alloc) cvexcept("Null machine allocation in check_au_for_started_job.");
    return 0;
}
