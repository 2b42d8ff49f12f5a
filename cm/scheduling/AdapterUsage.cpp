// How many tasks of a step a machine's adapters can serve: every network
// usage of the step must be satisfied by some adapter of the machine; the
// answer is the smallest task count among the adapters that satisfied one.
// A step that holds no usages yet is asked for its network statements on
// the fabric selected for the check (CvSwitchAdapter::_use_fabric_global).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "SchedStructs.h"
#include "Scheduler.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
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
    return serve_usages(cm_step, the_node, mach_alloc, cm_step->adapterRequests(CvNetworkUsage::ALL_SWITCH_NETWORKS),
                        when, false);
}

// Adapter preemption is in force under full preemption support: a step
// suspended there gives its adapter windows up to the steps that preempt
// it. NO_ADAPTER suspends a step with its windows kept, so there are none
// to hand over.
bool Scheduler::isAdptPmpt() const {
    CvCluster* c = CvConfig::this_cluster;
    return c && c->get_preemption_support_type() == PMPT_SUP_FULL;
}

// A step not yet placed is checked on the fabric the attempt under way
// tries; the vector map's build sets it to 0, any fabric.
int Scheduler::check_adapter_usage(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                   CvAdapter::_can_service_when timing, int) {
    return adapterUsage(cm_step, the_node, mach_alloc, cm_step->adapterRequests(CvSwitchAdapter::_use_fabric_global),
                        timing);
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
    return check_au_for_nonstarted_job(cm_step, the_node, mach_alloc,
                                       cm_step->adapterRequests(CvSwitchAdapter::_use_fabric_global), timing, mpl);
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

namespace {

// The task instances a step asks the resource sets for: a blocking step
// any number from one to all its tasks, another exactly the node's.
struct InstanceRange {
    int min_ins;
    int max_ins;
};

InstanceRange instances_asked(cmStep* step, Node* node) {
    if (step->stepVars().blockingKind == StepVars::BLOCKING_UNSPECIFIED) {
        const int tasks = node->initiatorCount(0);
        return {tasks, tasks};
    }
    int total = 0;
    step->nodes().list.traverse([&total](Node* n) { total += n->minInstances() * n->initiatorCount(0); });
    return {1, total};
}

bool mcm_affinity_preferred(const McmReq& req) {
    return req.memAffinity == MCM_MEM_PREF || req.sniAffinity == MCM_SNI_PREF;
}

}  // namespace

int Scheduler::check_rset_usage(Node* the_node, Machine_Allocation* mach_alloc, CvAdapter::_can_service_when timing,
                                int& rc_rset_ins) {
    dprintfx(kEntry, "check_rset_usage: Entered\n");
    if (!mach_alloc) cvexcept("Null machine allocation in check_rset_usage.");
    auto* step = dynamic_cast<cmStep*>(the_node->step());
    if (!step) cvexcept("check_rset_usage was given a node of no step.");
    if (step->stepVars().smtRequired != SMT_AS_IS) {
        rc_rset_ins = kNoLimit;
        dprintfx(kEntry, "check_rset_usage: Exiting(%d)\n", __LINE__);
        return 0;
    }
    const InstanceRange asked = instances_asked(step, the_node);
    int pref_level = 0;
    RSetReq request = step->rsetReq();
    request.step = step;
    std::vector<RSetUsage*> rset_usages;
    const int rc_reason = mach_alloc->cm_machine->checkRSetUsage(request, asked.min_ins, asked.max_ins, rset_usages,
                                                                 timing, rc_rset_ins, pref_level);
    if (timing == CvAdapter::NOW && !rset_usages.empty()) {
        // Each record gives up its reference only after ours is taken, so
        // that no usage is freed on the way into the allocation.
        std::vector<CpuUsage*> cpu_usages;
        for (RSetUsage* record : rset_usages) {
            CpuUsage* usage = record->cpuUsage();
            cpu_usages.push_back(usage);
            if (usage) usage->get_ref();
            delete record;
        }
        mach_alloc->addUsages(cpu_usages.begin(), cpu_usages.end(), rc_rset_ins, pref_level);
        for (CpuUsage* usage : cpu_usages)
            if (usage) usage->rel_ref();
        if (mcm_affinity_preferred(step->rsetReq().mcmReq) && pref_level < -1)
            dprintfx(kTrace, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", pref_level);
    } else {
        for (RSetUsage* record : rset_usages) delete record;
    }
    dprintfx(kTrace, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
             asked.min_ins <= rc_rset_ins ? "PASSES" : "FAILS", rc_rset_ins, rc_reason);
    dprintfx(kEntry, "check_rset_usage: Exiting(%d)\n", __LINE__);
    return rc_reason;
}
