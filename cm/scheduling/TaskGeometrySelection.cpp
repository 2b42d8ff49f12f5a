// Node selection by task geometry: each node of the step is one group of
// tasks that must share one machine, the groups filled in the order of the
// step's task_ordering. This walk hands every eligible machine to
// check_all_nodes (TaskGeometrySlots.cpp) until the geometry is complete,
// then completes it from the slots and the machines that missed the
// step's preferences, or tells whether another fabric is worth trying.
// One future resolve of the floating resources spans the walk and the
// completion: each position filled draws its node's share from it.
#include <cstdint>
#include <optional>
#include <vector>

#include "ClusterFloating.h"
#include "FloatingResolve.h"
#include "Hard.h"
#include "NodeSelectionRules.h"
#include "ReservationGuard.h"
#include "SchedStructs.h"
#include "SelectionRecord.h"
#include "SchedulingServices.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kSched = 0x100000;
constexpr uint64_t kNoNextFabric = 0x100002;
const char* const kLabel = "int Hard::schedule_by_task_geometry(cmStep*, Accumulator*, uint64_t, int)";

bool needs_master(cmStep* step) {
    return step->class_rec && (step->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT);
}

// A task order that is not a permutation of the step's nodes would index
// past them.
bool task_order_fits(cmStep* step, size_t nodes) {
    if (step->task_ordering.size() != nodes) return false;
    std::vector<bool> seen(nodes, false);
    for (int n : step->task_ordering) {
        if (n < 0 || static_cast<size_t>(n) >= nodes || seen[static_cast<size_t>(n)]) return false;
        seen[static_cast<size_t>(n)] = true;
    }
    return true;
}

}  // namespace

int Hard::schedule_by_task_geometry(cmStep* cm_step, Accumulator* acc, uint64_t, int whatfor) {
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    const char* id = cm_step->id().data();
    if (nodes.empty() || !task_order_fits(cm_step, nodes.size())) {
        string reason;
        reason.sprintf("Step %s has %d nodes, but its task order does not name each of them once.\n", id,
                       static_cast<int>(nodes.size()));
        SchedulingReasons::addReason(reason);
        dprintfx(kSched, "schedule_by_task_geometry: %s", reason.data());
        return -1;
    }
    acc->master_needed = needs_master(cm_step) ? 1 : 0;
    acc->top_row = acc->master_needed && cm_step->task_ordering[0] == 0 ? 1 : 0;
    acc->workers_needed = static_cast<int>(nodes.size()) - acc->master_needed;
    // Machines picked for a reservation have no resources checked.
    std::optional<scheduling::FloatingFuture> future;
    if (whatfor != 1) future.emplace(cm_step, kLabel);
    for (Node* node : nodes) scheduling::initialize_resource_req_state(node);
    scheduling::prepare_check_state(acc, nodes.size(), number_bits());

    SchedulingServices* daemon = SchedulingServices::current();
    if (!daemon) cvexcept("Node selection needs the daemon's server path.");
    SchedulingServices::MachinePath& path = whatfor == 1 ? daemon->reservationServerPath() : daemon->serverPath();
    BitVector* wanted = cm_step->step_vector.empty() ? nullptr : cm_step->step_vector[0];
    int nodes_to_go = static_cast<int>(nodes.size());
    int complete = 0;
    {
        ReservationGuard guard(cm_step, whatfor, "schedule_by_task_geometry");
        for (int pass = 0; pass < 2 && !complete && wanted; ++pass) {
            if (pass == 0 && cmMachine::machinesWithVirtuallyPreemptedSteps() == 0) continue;
            SchedulingServices::MachinePath::Cursor_t cursor(0, 5);
            for (cmMachine* m = path.first(cursor); m && !complete; m = path.next(cursor)) {
                if (!wanted->test(m->index_number)) continue;
                if ((m->virtually_preempted_step_count != 0) != (pass == 0)) continue;
                LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
                ++walk_counts.machines_visited;
                dprintfx(kSched,
                         "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt "
                         "preempt cnt=%d\n",
                         id, m->name.data(), acc->master_needed, acc->workers_needed, m->virtually_preempted_step_count);
                const bool master_only = m->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE);
                const bool wanted_now = master_only ? acc->master_needed != 0 : acc->workers_needed != 0;
                if (!guard.overlaps(m) && wanted_now && !guard.firmlyBoundElsewhere(m))
                    complete = check_all_nodes(cm_step, acc, m, nodes_to_go, whatfor);
                LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
            }
        }
    }
    if (!complete && acc->master_needed == 0 && scheduling::has_preferences_text(cm_step))
        complete = preference_nodes_for_tg(cm_step, acc) == 0;
    if (complete) {
        scheduling::record_candidate(cm_step, *acc);
        return 0;
    }
    for (size_t n = 0; n < nodes.size(); ++n) {
        const int count = acc->stepVector_reusable[n]->ones();
        dprintfx(kSched, "by_task_geo: Node %d has %d reusable machines, requires %d as minimal.\n", static_cast<int>(n),
                 count, nodes[n]->maxInstances());
        if (count < nodes[n]->maxInstances()) {
            dprintfx(kNoNextFabric, "\tNo need to try next fabric.\n");
            return -1;
        }
    }
    return 1;
}
