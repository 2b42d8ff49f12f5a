// Node selection by host list: every node of the step goes to exactly the
// machine its host-list entry names, or the step does not start. The nodes
// are walked in order, not the machines; each failed node says which host
// was refused and why.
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
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/RunPolicy.h"
#include "job/Node.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kSched = 0x100000;
constexpr uint64_t kBitMaps = 0x20000;
constexpr uint64_t kReservations = 0x100100000;
constexpr uint64_t kFloating = 0x400000000;
// The tag under which checkResources takes and releases its reference to an allocation, also used
// to name the floating resource check.
const char* const kLabel = "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, uint64_t, int)";

// Formats a reason, adds it to the scheduling reasons and hands the same text back, so that
// modeAllows can write it to the step's selection record too without formatting it twice.
string add_reason(const char* format, auto... args) {
    string reason;
    reason.sprintf(format, args...);
    SchedulingReasons::addReason(reason);
    return reason;
}

bool has_adapter_requirements(cmStep* step) { return step->adapterReqCount() > 0 || !step->networkUsages().empty(); }

// Why one node does not get its machine.
enum class Failure { NONE, HOST, OTHER, ADAPTERS };

// One placement attempt. Each node passes from placeNode through placeOnMachine and checkLocked to
// checkResources, and the Failure that comes back is what run() counts. Accepted machines go into
// `acc`, while `taken` and `hosts_ok` carry what earlier nodes did over to later ones. Neither is
// reset, so an object is good for a single run().
class HostListWalk {
public:
    HostListWalk(Hard& hard, cmStep* step, Accumulator* acc, uint64_t fabric, int whatfor)
        : hard(hard), step(step), acc(acc), whatfor(whatfor), nodes(scheduling::step_nodes(step)),
          id(step->id().data()), guard(step, whatfor, "schedule_by_hostlist") {
        (void)fabric;
        SchedulingServices* daemon = SchedulingServices::current();
        if (!daemon) cvexcept("Node selection needs the daemon's server path.");
        // The value 1 selects the reservation path here; further on it also skips the overlap
        // question, check_resources and the room check.
        path = whatfor == 1 ? &daemon->reservationServerPath() : &daemon->serverPath();
        // Indexed by a machine's index_number, which therefore has to stay below number_bits().
        taken.assign(static_cast<size_t>(hard.number_bits()), 0);
    }

    // Returns 0 when every node has its machine, 1 when adapters alone stood in the way, so that
    // another fabric may help, and -1 otherwise. On a nonzero return, the machines accepted before
    // or after the failing node are still in the run lists of `acc`.
    int run() {
        dprintfx(kSched, "schedule_by_hostlist: cm_step node count is %d max_nodes is %d\n",
                 static_cast<int>(nodes.size()), step->max_nodes);
        int nodes_to_go = static_cast<int>(nodes.size());
        int adapters_failed = 0;
        // The walk goes on after a failure, though the step can no longer start, so that later
        // nodes can report their refused hosts as well.
        for (size_t n = 0; n < nodes.size(); ++n) {
            const Failure f = placeNode(static_cast<int>(n));
            if (f == Failure::NONE) --nodes_to_go;
            if (f == Failure::ADAPTERS) ++adapters_failed;
            if (f == Failure::HOST) hosts_ok = false;
        }
        if (nodes_to_go == 0) {
            scheduling::record_candidate(step, *acc);
            return 0;
        }
        dprintfx(kSched,
                 "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these two number are "
                 "not equal, no need to try next fabric.\n",
                 nodes_to_go, adapters_failed);
        // With three nodes of which two fail, both for adapters, the counts are 2 and 2 and the
        // answer is 1. If one of the two failed over its host, they are 2 and 1 and the answer is
        // -1.
        return nodes_to_go == adapters_failed ? 1 : -1;
    }

private:
    Failure placeNode(int n) {
        Node* node = nodes[static_cast<size_t>(n)];
        const int entry = node->hostListIndex();
        const int listed = static_cast<int>(step->host_list.size());
        // Entries count from 0, so a list of three names accepts 0 to 2. The test must come before
        // the name is read from the list.
        if (entry < 0 || entry >= listed) {
            add_reason("Node %d of step %s names host list entry %d, but the host list holds %d names.\n", n, id, entry,
                       listed);
            return Failure::HOST;
        }
        const char* name = step->host_list[static_cast<size_t>(entry)].data();
        dprintfx(kSched, "schedule_by_hostlist:host list index is %i, machine is %s\n", entry, name);
        Machine* found = Machine::find_machine(name);
        auto* m = dynamic_cast<cmMachine*>(found);
        // Null means either that no machine has this name or that the one found is not a
        // cmMachine. In the second case the look-up's reference must be given back here, as the
        // release further down is not reached.
        if (!m) {
            if (found) found->rel_ref(nullptr);
            add_reason("Machine %s in hostlist is not in the cluster.\n", name);
            return Failure::HOST;
        }
        const Failure f = placeOnMachine(n, node, m, name);
        // Releasing here, after the call, covers all the early returns in placeOnMachine.
        m->rel_ref(nullptr);
        return f;
    }

    Failure placeOnMachine(int n, Node* node, cmMachine* m, const char* name) {
        // The questions up to the path look-up are settled before the machine's lock is taken, so
        // a host refused by them is neither locked nor counted as visited.
        if (guard.outsideFirmReservation(m)) {
            const char* res = guard.reservation()->getReservationID().data();
            dprintfx(kReservations, "RES(schedule_by_hostlist): Machine %s is not in reservation %s.\n", name, res);
            add_reason("Machine %s in hostlist is not in reservation %s.\n", name, res);
            return Failure::HOST;
        }
        if (step->isContainerStep() && !m->get_reservation_permitted()) {
            dprintfx(kReservations, "RES(schedule_by_hostlist): Machine %s does not permit reservation.        \n", name);
            add_reason("Machine %s in hostlist does not permit reservation.\n", name);
            return Failure::HOST;
        }
        if (!onPath(m)) {
            add_reason("Machine %s in hostlist is unavailable.\n", name);
            return Failure::HOST;
        }
        // The lock is held over the whole of checkLocked, which has many returns; keeping them in
        // a method of their own leaves one place to unlock.
        LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
        ++hard.walk_counts.machines_visited;
        const Failure f = checkLocked(n, node, m, name);
        LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
        return f;
    }

    // The path's look-up hands out a reference of its own.
    bool onPath(cmMachine* m) const {
        cmMachine* found = path->do_find(m);
        if (found) found->rel_ref(nullptr);
        return found != nullptr;
    }

    Failure checkLocked(int n, Node* node, cmMachine* m, const char* name) {
        dprintfx(kSched, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id, name);
        // A negative answer refuses the machine and 0 asks for all the checks below. A positive
        // answer skips them: 1 leaves only the adapters to check, while a larger value still gets
        // the full resource check.
        const int rc0 = hard.reuse_check(step, acc, n, m);
        if (rc0 < 0) return Failure::OTHER;
        if (rc0 == 0) {
            if (whatfor != 1 && guard.overlaps(m)) {
                scheduling::record_selection_line(
                    step, ">:Schedule_by_hostlist>>:Step %s cannot run on machine %s because it would overlap with a "
                          "reservation",
                    id, name);
                return Failure::OTHER;
            }
            // The mode is asked before `hosts_ok`, so a later node's mode conflict is still
            // reported after an earlier host has failed.
            if (!modeAllows(m, name)) return Failure::HOST;
            // Once a host has failed, run() can no longer return 1, since that node counts as
            // failed but not for adapters. The affinity and adapter checks could not change the
            // result and are skipped.
            if (!hosts_ok) return Failure::OTHER;
            if (!idealChecksPass(node, m, name)) return Failure::OTHER;
        }
        return checkResources(n, node, m, rc0 == 1);
    }

    bool modeAllows(cmMachine* m, const char* name) {
        RunPolicy* policy = m->getRunPolicy();
        // A machine without a run policy counts as "general", which neither test below refuses.
        const string mode = policy ? policy->machine_mode : string("general");
        dprintfx(kSched, "schedule_by_hostlist: machine %s mode is %s\n", name, mode.data());
        if (step->step_type == cmStep::BATCH && mode == "interactive") {
            recordRefusal(add_reason("Batch step %s cannot run on machine %s, machine mode is %s\n", id, name,
                                     mode.data()));
            return false;
        }
        if (step->step_type == cmStep::INTERACTIVE && mode == "batch") {
            dprintfx(kSched, "Interactive step %s cannot run on machine %s, machine mode is %s\n", id, name,
                     mode.data());
            recordRefusal(add_reason("Interactive step cannot run on machine %s, machine mode is %s.\n", name,
                                     mode.data()));
            return false;
        }
        return true;
    }

    // The reason is passed as an argument rather than as the format, so a percent sign in a name
    // is not taken for a conversion.
    void recordRefusal(const string& reason) { scheduling::record_selection_line(step, ">:%s", reason.data()); }

    // The affinity and adapter checks of the ideal machine.
    bool idealChecksPass(Node* node, cmMachine* m, const char* name) {
        // A requirement on either side is enough: the machine's affinity support or the step's own
        // request brings the check about.
        const bool rset = m->get_rset_support_type_const() != RSET_NONE || step->rsetReq().rsetType != RSET_NONE;
        if (rset) {
            // The probe only carries the machine into the check and ends with this block; the
            // allocation that is kept is made in checkResources.
            Machine_Allocation probe;
            probe.cm_machine = m;
            int instances = 0;
            if (hard.check_rset_usage(node, &probe, CvAdapter::IDEAL, instances) < 0) {
                dprintfx(kSched, "MCM check fails in machine %s for step %s\n", name, id);
                add_reason("Machine %s cannot be used: cannot meet the affinity requirement.\n", name);
                return false;
            }
        }
        if (has_adapter_requirements(step)) {
            Machine_Allocation probe;
            probe.cm_machine = m;
            // The result is compared with the node's task count, so a machine yielding 3 for a
            // node of 4 tasks is refused.
            if (hard.check_adapter_usage(step, node, &probe, CvAdapter::IDEAL, 0) < node->initiatorCount(0)) {
                dprintfx(kSched, "Adapter check fails in machine %s for step %s\n", name, id);
                add_reason("Machine %s cannot be used: cannot meet the adapter requirement.\n", name);
                return false;
            }
        }
        return true;
    }

    Failure checkResources(int n, Node* node, cmMachine* m, bool adapters_only) {
        const int i = m->index_number;
        auto* ma = new Machine_Allocation;
        // This reference is released below if the machine is refused. On success it is not
        // released here, and the allocation goes into the run list.
        ma->get_ref(kLabel);
        ma->cm_machine = m;
        // Stays 0 when `whatfor` is 1, so the machine is accepted without a resource check.
        int rc = 0;
        if (whatfor != 1) {
            ++hard.walk_counts.resource_checks;
            rc = hard.check_resources(node, ma, adapters_only);
        }
        // The bit is set before the room check, which depends on this walk's earlier nodes; a
        // machine turned down only there keeps it.
        if (rc == 0 || rc == 1) {
            dprintfx(kBitMaps, "Machine %s is marked reusable for step %s.\n", m->name.data(), id);
            acc->stepVector_reusable[static_cast<size_t>(n)]->set(i);
        }
        if (rc == 0 && whatfor != 1 && !roomBesideEarlierNodes(node, ma)) rc = -1;
        if (rc != 0) {
            // Only -2 marks the machine unusable, and it does so for the step as a whole, not for
            // one node. The -1 from the room check leaves that vector alone.
            if (rc == -2) acc->stepVector_unusable->set(i);
            ma->rel_ref(kLabel);
            return rc == 1 ? Failure::ADAPTERS : Failure::OTHER;
        }
        const int inits = node->initiatorCount(0);
        acc->run_list[static_cast<size_t>(n)].insert_last(ma);
        ++acc->run_list_count[static_cast<size_t>(n)];
        acc->incrementTaskCount(inits);
        // Counted only once the machine is accepted, so refused nodes do not use up room for later
        // ones.
        taken[static_cast<size_t>(i)] += inits;
        return Failure::NONE;
    }

    // A machine named for an earlier node too must have room for the tasks
    // of every node it takes, not only for this node's on their own.
    bool roomBesideEarlierNodes(Node* node, Machine_Allocation* ma) {
        cmMachine* m = ma->cm_machine;
        const int earlier = taken[static_cast<size_t>(m->index_number)];
        // No earlier node of this walk put tasks here, so the answer of check_resources stands and
        // the slots need not be counted.
        if (earlier == 0) return true;
        int slots = 0;
        // A failed count is treated as no room. As `earlier` is not 0 here, that refuses the
        // machine.
        if (hard.get_free_machine_slots(step, node, ma, slots, false) != 0) slots = 0;
        // If an earlier node put 4 tasks here and this one brings 3, 7 slots are needed. A machine
        // with 6 is refused, although 3 tasks alone would fit.
        const int needed = earlier + node->initiatorCount(0);
        if (slots >= needed) return true;
        add_reason("Machine %s in hostlist has room for %d tasks of step %s, but its nodes there need %d.\n",
                   m->name.data(), slots, id, needed);
        return false;
    }

    Hard& hard;
    cmStep* step;
    Accumulator* acc;
    int whatfor;
    std::vector<Node*> nodes;
    // Points into the step's own id, so the step must outlive the walk.
    const char* id;
    ReservationGuard guard;
    SchedulingServices::MachinePath* path = nullptr;
    // Cleared for the rest of the call once a node fails a host check.
    bool hosts_ok = true;
    // Tasks of this placement on each machine, by index number.
    std::vector<int> taken;
};

// Floating resources for one instance of every node together, before any
// machine is looked at: each node in turn takes its share of what the
// earlier nodes left. A step drawing on a reservation takes what the
// reservation holds from it and the rest from the cluster. False, with the
// reason listed, when they do not suffice.
bool floating_resources_suffice(cmStep* step, const std::vector<Node*>& nodes) {
    // Declared before the passes and so destroyed after them; they work on the resource list it
    // provides.
    scheduling::FloatingReservation held(step, kLabel);
    CvResourceList* reserved = held.resources();
    CvCluster* cluster = CvConfig::this_cluster;
    std::optional<scheduling::FloatingResolvePass> reservation_pass;
    if (reserved) reservation_pass.emplace(*reserved, scheduling::ResolveWhen::IDEAL);
    std::optional<scheduling::FloatingResolvePass> cluster_pass;
    // One pass object serves all nodes, which is how the shares add up. Without a reservation
    // `reserved` is null and only the cluster is asked; with neither list, the answer is true.
    if (cluster) cluster_pass.emplace(cluster->resourceList(), scheduling::ResolveWhen::IDEAL, reserved);
    for (size_t n = 0; n < nodes.size(); ++n) {
        if (reservation_pass) {
            dprintfx(kFloating, "%s: Reservation FR node[%i] \n", kLabel, static_cast<int>(n));
            if (reservation_pass->resolve(nodes[n]) < 0) {
                SchedulingReasons::addReason("Reservation Floating consumable resources are not sufficient.\n");
                return false;
            }
        }
        if (cluster_pass && cluster_pass->resolve(nodes[n]) < 0) {
            SchedulingReasons::addReason("Floating consumable resources are not sufficient.\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int Hard::schedule_by_hostlist(cmStep* cm_step, Accumulator* acc, uint64_t fabric_index, int whatfor) {
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    for (Node* node : nodes) scheduling::initialize_resource_req_state(node);
    // A shortage of floating resources ends the call before `acc` is prepared or a machine is
    // locked.
    if (!floating_resources_suffice(cm_step, nodes)) return -1;
    // Must precede the walk, which sets bits by node and machine index in the vectors of `acc`.
    scheduling::prepare_check_state(acc, nodes.size(), number_bits());
    HostListWalk walk(*this, cm_step, acc, fabric_index, whatfor);
    return walk.run();
}
