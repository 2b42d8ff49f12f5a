/*
 * Checks a node's machine allocations one by one against the step about to run there and hands
 * back a single result code. The constructor takes the references that the destructor gives back;
 * do_work walks the allocations and passes each to complete, which tries CPU affinity first and
 * adapters second. The first failing code ends the walk and becomes the result.
 */
#include "CompleteUsageWorkItem.h"

#include "SchedStructs.h"
#include "Scheduler.h"
#include "config/CvAdapter.h"
#include "config/RSetReq.h"
#include "base/SchedulerNotices.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kCounts = 0x100000;

// The step asks for particular CPUs, cores or modules.
bool asks_resource_set(cmStep* step) {
    return step->rsetReq().rsetType != RSET_NONE || step->rsetReq().pcoreReq.coreType != 0;
}

// Module affinity asked for only as a preference: a machine that cannot
// meet it still takes the step.
bool affinity_only_preferred(cmStep* step) {
    const McmReq& req = step->rsetReq().mcmReq;
    const bool preferred = req.memAffinity == MCM_MEM_PREF || req.sniAffinity == MCM_SNI_PREF;
    const bool required = req.memAffinity == MCM_MEM_REQ || req.sniAffinity == MCM_SNI_REQ;
    // One required affinity outweighs a preferred one: memory MCM_MEM_PREF with adapter
    // MCM_SNI_REQ gives false, and so does a step that asks for neither.
    return preferred && !required;
}

// Null when the current scheduler is not a Scheduler; complete then passes the machine unchecked.
Scheduler* the_scheduler() { return dynamic_cast<Scheduler*>(base::scheduler()); }

}  // namespace

CompleteUsageWorkItem::CompleteUsageWorkItem(cmStep* step, std::vector<Machine_Allocation*>* mlist, Node* n,
                                             std::atomic<bool>& flag)
    : machine_list(mlist), node(n), continue_processing(flag) {
    // cm_step is set only after both checks, so do_work can tell a half-built item by its null
    // step. The vector is already held by then and is deleted even when the step is null.
    if (!step) {
        dprintfx(D_ALWAYS, "CompleteUsageWorkItem received a NULL cmStep pointer.\n");
        return;
    }
    if (!mlist) {
        dprintfx(D_ALWAYS, "CompleteUsageWorkItem received a NULL mlist pointer.\n");
        return;
    }
    cm_step = step;
    cm_step->get_ref(__PRETTY_FUNCTION__);
    // The networks checked against stay alive with the item, whatever the
    // step does with its own list meanwhile.
    step_req = step->networkUsages();
    for (CvNetworkUsage* u : step_req) u->get_ref(__PRETTY_FUNCTION__);
}

CompleteUsageWorkItem::~CompleteUsageWorkItem() {
    for (CvNetworkUsage* u : step_req) u->rel_ref(__PRETTY_FUNCTION__);
    if (cm_step) cm_step->rel_ref(__PRETTY_FUNCTION__);
    delete machine_list;
}

ResultItem* CompleteUsageWorkItem::do_work() {
    int rc = CompleteUsageResultItem::COMPLETE;
    if (!cm_step || !node) return new CompleteUsageResultItem(rc);
    for (Machine_Allocation* allocation : *machine_list) {
        // A stop requested elsewhere leaves rc at COMPLETE, so that answer does not cover the
        // machines not reached.
        if (!continue_processing.load()) break;
        rc = complete(allocation);
        if (rc != CompleteUsageResultItem::COMPLETE) {
            continue_processing.store(false);
            break;
        }
    }
    return new CompleteUsageResultItem(rc);
}

int CompleteUsageWorkItem::complete(Machine_Allocation* a) {
    cmMachine* m = a->cm_machine;
    dprintfx(kCounts, "completeUsageDataForJobStart is looking at mach %s\n", m->name.data());
    Scheduler* scheduler = the_scheduler();
    if (!scheduler) return CompleteUsageResultItem::COMPLETE;
    const bool affinity_checked = m->get_rset_support_type_const() != RSET_NONE || asks_resource_set(cm_step);
    if (affinity_checked && a->cpuUsages().empty()) {
        int tasks = 0;
        const int rc = scheduler->check_rset_usage(node, a, CvAdapter::NOW, tasks);
        // The task count decides, not rc, which is only logged.
        if (tasks == 0) {
            dprintfx(kCounts, "AFNT : RSET check fails on machine %s for step %s, rc = %d.\n", m->name.data(),
                     cm_step->id().data(), rc);
            // A core request fails here even when the module affinity is merely preferred. A step
            // without any affinity request fails too, if the machine's own resource-set support
            // brought it here. Only a pure preference goes on to the adapter check.
            if (cm_step->rsetReq().pcoreReq.coreType != 0 || !affinity_only_preferred(cm_step))
                return CompleteUsageResultItem::NO_AFFINITY;
            dprintfx(kCounts, "AFNT : still returning success since affinity is requested as preference.\n");
        }
    }
    if (cm_step->adapterReqCount() > 0 && cm_step->rsetReq().mcmReq.sniAffinity != MCM_SNI_REQ &&
        scheduler->check_adapter_usage(cm_step, node, a, step_req, CvAdapter::NOW, 2) == 0) {
        dprintfx(kCounts, "Machine %s does not have free adapter to run the job step %s.\n", m->name.data(),
                 cm_step->id().data());
        return CompleteUsageResultItem::NO_ADAPTER;
    }
    return CompleteUsageResultItem::COMPLETE;
}
