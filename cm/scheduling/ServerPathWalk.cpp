// The machine-by-machine search of node selection by nodes: one machine
// path in path order, machines with virtually preempted steps first, each
// machine checked against the step's nodes and placed on a node's run list
// or, when it misses the step's preferences, on its non-preferred list. The
// check results of one attempt are reused from fabric to fabric, and an
// idle member of a machine group stands for the group's other idle members.
// Where nothing reads a refusal's traces, a machine whose starters are full
// is refused without the node check, and one the count of free starters
// before the walk found full is passed over. A machine another step took
// is refused by the machine check's refusal alone, without the node check
// around it, where that check's entry lines are not traced; one found free
// so goes to the node check, whose machine check does not ask again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "FitReason.h"
#include "FullStarters.h"
#include "Hard.h"
#include "NodeSelectionRules.h"
#include "ParsedPreferences.h"
#include "PathOrder.h"
#include "ReservationGuard.h"
#include "SchedStructs.h"
#include "SchedulingServices.h"
#include "SearchCounts.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineGroup.h"
#include "steps/MachineTaskMap.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/RunPolicy.h"
#include "job/Node.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kPathTrace = 0x10000;
constexpr uint64_t kBitMaps = 0x20000;
constexpr uint64_t kWalk = 0x100000;
constexpr uint64_t kReservations = 0x100100000;
constexpr int kNoSample = -255;
const char* const kAllocLabel =
    "int Hard::schedule_by_serverpath(cmStep*, Accumulator*, Accumulator*, BTreeManager<cmMachine, cmMachine>*, "
    "BitVector&, uint64_t, int, BitArray*)";

// Whether a printer may write lines of `mask`, asked before the per-machine
// trace lines' arguments are gathered: dprintfx writes nothing when this
// is false.
bool mayTrace(uint64_t mask) { return Printer::anyMaySelect(mask); }

char mark(const BitVector* v, int i) { return v && v->test(i) ? 'X' : '-'; }

BitVector*& ensure(BitVector*& v, int bits) {
    if (!v) v = new BitVector(bits, 0);
    return v;
}

// The lines of a machine's check state, out of line: the untraced check
// keeps none of their arguments, which a walk would pay at every visit.
[[gnu::noinline, gnu::cold]] void trace_check_state(cmStep* step, const Accumulator* acc, int n, cmMachine* m) {
    const int i = m->index_number;
    const size_t node = static_cast<size_t>(n);
    dprintfx(kBitMaps,
             "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = [%c,%c,%c]  for step %s\n", i,
             m->name.data(), n, n, mark(acc->stepVector_unusable, i), mark(acc->stepVector_checkHistory[node], i),
             mark(acc->stepVector_reusable[node], i), step->id().data());
}

[[gnu::noinline, gnu::cold]] void trace_marked_checked(cmStep* step, cmMachine* m) {
    dprintfx(kWalk, "Machine %s is marked checked for step %s\n", m->name.data(), step->id().data());
}

// Hard::reuse_check, inline in the walk: -2 the machine is unusable to the
// attempt, 0 its first check for node n (marked checked now), 1 it was
// checked before and found reusable, -1 checked and not.
inline int check_state(const Hard& hard, cmStep* step, Accumulator* acc, int n, cmMachine* m) {
    const int i = m->index_number;
    const size_t node = static_cast<size_t>(n);
    if (mayTrace(kBitMaps)) trace_check_state(step, acc, n, m);
    if (acc->stepVector_unusable && acc->stepVector_unusable->test(i)) return -2;
    BitVector*& history = acc->stepVector_checkHistory[node];
    if (!history || !history->test(i)) {
        ensure(history, hard.number_bits())->set(i);
        if (mayTrace(kWalk)) trace_marked_checked(step, m);
        return 0;
    }
    const BitVector* reusable = acc->stepVector_reusable[node];
    return reusable && reusable->test(i) ? 1 : -1;
}

// Whether any category beyond D_ALWAYS is traced: the node check traces
// each refusal, and the walk each machine's bit maps.
bool traced() {
    const Printer* printer = Printer::defPrinter();
    return printer && (printer->flags() & ~(D_ALWAYS | D_CATALOG)) != 0;
}

bool one_fabric() {
    CvCluster* cluster = CvConfig::this_cluster;
    return !cluster || cluster->get_networkid_list_copy().size() <= 1;
}

// Whether a machine whose starters leave no room for the node may be
// refused without the node check. That check begins with the machine check
// and then the starters, and refuses such a machine either way (-2 or -1).
// What such a refusal leaves that the quick one does not is never read:
// - its reasons: the walk is one of a first look, whose refusals go
//   unlisted; what is listed all the same (a START_CLASS refusal) is
//   dropped when the look finds no start and read by no message when it
//   finds one, as for a probe that ends before its walk;
// - its trace lines: nothing beyond D_ALWAYS is traced, and a step with no
//   adapter statement has no D_ALWAYS line in the check;
// - the unusable bit of a machine refused by the machine check, which only
//   a later visit of the machine in the attempt reads: with one node the
//   walk visits each machine once, and with one fabric the attempt makes
//   one walk (the whole cluster's path: no topology groups, no islands);
// - the allocation the check was made with, which nothing kept.
// The rest (the checked bit, the tasks met, the visit's count) the quick
// refusal leaves as the check's does. A machine passed over leaves none of
// them, nor is it visited:
// - the checked bit, like the unusable bit, is read only by a later visit;
// - the tasks met go to the step's decision record, which no decision,
//   message or report reads (the first look already ends probes before
//   their walk, with no record of their machines);
// - nothing else of the visit can place the machine or end the walk: the
//   node's tasks all fit in the cluster's task bound, so the bound never
//   ends it.
bool quick_refusals_allowed(Hard& hard, cmStep* step, const std::vector<Node*>& nodes, Accumulator* final_acc,
                            Accumulator* acc, int whatfor, BitArray* skip_list) {
    if (!hard.probes_may_end_early || !scheduling::UnlistedFitRefusals::active() || whatfor != 0) return false;
    if (nodes.size() != 1 || final_acc != acc || skip_list || scheduling::island_topology(step)) return false;
    if (step->adapterReqCount() > 0 || !step->networkUsages().empty()) return false;
    return !traced() && one_fabric();
}

// Whether no placement of the walk can reach the cluster-wide task bound.
bool within_task_bound(cmStep* step, const std::vector<Node*>& nodes, Accumulator* acc) {
    long tasks = acc->task_count;
    for (Node* node : nodes) tasks += static_cast<long>(node->maxInstances()) * node->initiatorCount(0);
    return tasks <= step->max_cluster_tasks_virtual;
}

// One walk of one machine path.
class ServerPathWalk {
public:
    ServerPathWalk(Hard& hard, cmStep* step, Accumulator* final_acc, Accumulator* acc,
                   BTreeManager<cmMachine, cmMachine>* path, BitVector& wanted, int whatfor, BitArray* skip_list)
        : hard(hard), step(step), final_acc(final_acc), acc(acc), path(path), wanted(wanted), whatfor(whatfor),
          skip_list(skip_list), nodes(scheduling::step_nodes(step)), preferences(step),
          with_preferences(scheduling::placement_has_preferences(step)),
          island(scheduling::island_topology(step)), id(step->id().data()),
          quick_refusals(quick_refusals_allowed(hard, step, nodes, final_acc, acc, whatfor, skip_list)),
          guard(step, whatfor, "schedule_by_serverpath"), tasks_read(step->max_machine_tasks) {
        nodes_to_go = static_cast<int>(nodes.size());
        node_inits.reserve(nodes.size());
        for (Node* node : nodes) node_inits.push_back(node->initiatorCount(0));
        if (quick_refusals && within_task_bound(step, nodes, acc)) full_starters = scheduling::FullStarters::current();
        non_pref_members.resize(nodes.size());
        for (size_t n = 0; n < nodes.size() && n < acc->non_pref_list.size(); ++n)
            acc->non_pref_list[n].traverse([&](Machine_Allocation* ma) { non_pref_members[n].set(index(ma)); });
    }

    ~ServerPathWalk() {
        if (spare) spare->rel_ref(kAllocLabel);
    }
    ServerPathWalk(const ServerPathWalk&) = delete;
    ServerPathWalk& operator=(const ServerPathWalk&) = delete;

    int run() {
        dprintfx(D_FUNC_EXIT | kWalk, "schedule_by_serverpath: Entered\n");
        for (int pass = 0; pass < 2 && result < 1 && !ended; ++pass) walkPass(pass);
        return result;
    }

private:
    enum class Next { NODE, MACHINE, END };
    // What the walk's own ask of the machine check's taken-machine refusal
    // answered: not asked, refused, or taken by no other step.
    enum class Taken { UNASKED, REFUSED, FREE };

    static int index(Machine_Allocation* ma) { return ma->cm_machine->index_number; }

    void walkPass(int pass) {
        // Pass 0 visits only machines with virtually preempted steps; with
        // none it would only trace the machines it passes over.
        if (pass == 0 && cmMachine::machinesWithVirtuallyPreemptedSteps() == 0 && !dprintf_flag_is_set(kPathTrace))
            return;
        const scheduling::MachineOrder order = scheduling::path_order(*path);
        auto at = order->begin();
        if (const scheduling::FullStarters::Classified* known = classifiedPlaces(pass, order->size()))
            at += static_cast<std::ptrdiff_t>(walkClassified(*order, *known));
        for (; at != order->end() && result < 1 && !ended; ++at) {
            cmMachine* m = *at;
            if (passedOver(m, pass) || knownFull(m)) continue;
            visitLocked(m);
        }
    }

    void visitLocked(cmMachine* m) {
        LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
        ++hard.walk_counts.machines_visited;
        visit(m);
        LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
    }

    // The places the count before the walk classified, when the walk may
    // go by them: the last pass with no machine preempting (so no machine
    // the count found full is passed over for its pass) and the count made
    // over this order. Every machine the count found full is wanted and on
    // the path (which every machine of it is while the caller holds it).
    const scheduling::FullStarters::Classified* classifiedPlaces(int pass, size_t places) const {
        if (!full_starters || pass != 1 || cmMachine::machinesWithVirtuallyPreemptedSteps() != 0) return nullptr;
        const scheduling::FullStarters::Classified* known = full_starters->classified();
        if (!known || known->until > places || path != whole_cluster_path()) return nullptr;
        return known;
    }

    static BTreeManager<cmMachine, cmMachine>* whole_cluster_path() {
        SchedulingServices* daemon = SchedulingServices::current();
        return daemon ? &daemon->serverPath() : nullptr;
    }

    // The walk of the classified places: the counted machines visited in
    // their order, the full ones between them passed over by number, as
    // the place-by-place walk would pass each. Answers the place the walk
    // goes on from.
    size_t walkClassified(const std::vector<cmMachine*>& order, const scheduling::FullStarters::Classified& known) {
        for (const auto& [place, full_before] : known.counted_at) {
            cmMachine* m = order[place];
            if (passedOver(m, 1) || knownFull(m)) continue;
            visitLocked(m);
            if (result >= 1 || ended) {
                scheduling::search_counts().machines_passed_full += full_before;
                return order.size();
            }
        }
        scheduling::search_counts().machines_passed_full += known.full_before_until;
        return known.until;
    }

    bool passedOver(cmMachine* m, int pass) {
        const int i = m->index_number;
        if (skip_list && skip_list->test(i)) return true;
        if (!m->flagIsSet(cmMachine::ON_SERVERPATH)) {
            dprintfx(kPathTrace, "Skip machine %s, since thi machine never on server path.\n", m->name.data());
            return true;
        }
        if (whatfor == 1 && !onReservationPath(m)) return true;
        if (!wanted.test(i)) return true;
        const bool preempting = m->virtually_preempted_step_count != 0;
        return pass == 0 ? !preempting : preempting;
    }

    bool knownFull(cmMachine* m) const {
        if (!full_starters || !full_starters->full(m->index_number)) return false;
        ++scheduling::search_counts().machines_passed_full;
        return true;
    }

    static bool onReservationPath(cmMachine* m) {
        SchedulingServices* daemon = SchedulingServices::current();
        cmMachine* found = daemon ? daemon->reservationServerPath().do_find(m) : nullptr;
        // The look-up hands out a reference of its own.
        if (found) found->rel_ref(nullptr);
        return found != nullptr;
    }

    void visit(cmMachine* m) {
        if (mayTrace(kWalk))
            dprintfx(kWalk,
                     "schedule_by_serverpath:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
                     id, m->name.data(), acc->master_needed, acc->workers_needed, m->virtually_preempted_step_count);
        if (overlapsReservation(m)) return;
        const bool master_only = m->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE);
        if (master_only ? acc->master_needed <= 0 : acc->workers_needed <= 0) return;
        bool node_ok = false;
        for (int n = 0; n < static_cast<int>(nodes.size()); ++n) {
            const Next next = tryNode(m, n, master_only, node_ok);
            if (next == Next::END) ended = true;
            if (next != Next::NODE) return;
        }
    }

    bool overlapsReservation(cmMachine* m) { return guard.overlaps(m); }

    bool firmlyBoundElsewhere(cmMachine* m) { return guard.firmlyBoundElsewhere(m); }

    // The cluster-wide task bound: nothing when one more instance of the
    // node (`inits` tasks) fits in it, else where the walk goes on.
    std::optional<Next> taskBound(Node* node, int inits) {
        if (acc->task_count + inits <= step->max_cluster_tasks_virtual) return std::nullopt;
        if (node->maxInstances() != node->minInstances()) return Next::END;
        dprintfx(kReservations, "Hard::schedule_by_serverpath: assigned_tasks(%d) exceeded max_cluster_tasks_virtual(%d).",
                 acc->task_count + inits, step->max_cluster_tasks_virtual);
        if (step->stepVars().scaleAcross()) {
            dprintfx(kReservations, " Try next type of node for scale-across step.\n");
            return Next::NODE;
        }
        if (whatfor == 1) {
            dprintfx(kReservations, " Break.\n");
            return Next::MACHINE;
        }
        cvexcept("\nNormal step will not be able to come here if not for RES.\n");
        return Next::END;
    }

    Next tryNode(cmMachine* m, int n, bool master_only, bool& node_ok) {
        Node* node = nodes[static_cast<size_t>(n)];
        if (node_ok && !island) return Next::MACHINE;
        if (acc->run_list_count[n] == node->maxInstances()) {
            dprintfx(kWalk, "schedule_by_serverpath: runlist %d = max instance %d, skip\n", acc->run_list_count[n],
                     acc->run_list_count[n]);
            return Next::NODE;
        }
        if (master_only && n > 0) return Next::MACHINE;
        const int i = m->index_number;
        BitVector* matching = static_cast<size_t>(n) < step->step_vector.size() ? step->step_vector[n] : nullptr;
        if (!matching || !matching->test(i)) return Next::NODE;
        // The vector map's task figure bounds the node's tasks on the machine.
        const int inits = node_inits[static_cast<size_t>(n)];
        if (const int tasks = tasks_read.get(i, m->machine_group_index()); tasks > 0 && tasks < inits)
            return Next::NODE;
        const int rc0 = check_state(hard, step, final_acc, n, m);
        if (rc0 == -2) return Next::MACHINE;
        if (rc0 == -1) return Next::NODE;
        if (firmlyBoundElsewhere(m)) return Next::NODE;
        if (mayTrace(kBitMaps)) dprintfx(kBitMaps, "Machine %d is in [%d] bit map for step %s\n", i, n, id);
        if (const std::optional<Next> bound = taskBound(node, inits)) return *bound;
        if (rc0 == 0 && refusedForStarters(m, node)) return Next::NODE;
        const Taken taken = rc0 == 0 ? askTaken(m) : Taken::UNASKED;
        if (taken == Taken::REFUSED) return Next::MACHINE;

        // The check and what follows it run with no line held back.
        taken_lines.list();
        Machine_Allocation* ma = takeAllocation(m);
        int rc = 0;
        // The check reads the machine and changes none of its amounts, so
        // the group it may stand for is the same after it.
        cmMachineGroup* group = sampleGroup(m);
        const bool picked = pickFromGroup(group, m, n, ma, rc);
        if (whatfor == 1) {
            rc = 0;
        } else if (!picked) {
            ++hard.walk_counts.resource_checks;
            const scheduling::UntakenMachine untaken(step, taken == Taken::FREE ? m : nullptr);
            rc = hard.check_resources(node, ma, rc0 == 1);
            saveToGroup(group, m, n, ma, rc);
        }
        if (rc == 0 || rc == 1) {
            dprintfx(kBitMaps, "Machine %s is marked reusable for step %s.\n", m->name.data(), id);
            ensure(final_acc->stepVector_reusable[n], hard.number_bits())->set(i);
        }
        if (rc == 0) {
            dprintfx(kWalk, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", i, id, n,
                     acc->master_needed, acc->workers_needed);
            place(m, n, node, ma, master_only, node_ok);
            return Next::NODE;
        }
        if (rc == -2) ensure(final_acc->stepVector_unusable, hard.number_bits())->set(i);
        dropAllocation(ma);
        StepScheduleResult::storeMachineTasksMet(*m, 0);
        return rc == -2 ? Next::MACHINE : Next::NODE;
    }

    // The node check's refusal of a machine whose starters are full, made
    // without it where quick refusals are allowed. A machine that may stand
    // for its group, or take its group's answer, is left to the check, as
    // is one the count of free starters took.
    bool refusedForStarters(cmMachine* m, Node* node) {
        if (!quick_refusals || sampleGroup(m)) return false;
        if (full_starters && full_starters->counted(m->index_number)) return false;
        if (scheduling::starters_leave_room(step, m, node->initiatorCount(0))) return false;
        ++scheduling::search_counts().machines_refused_unchecked;
        StepScheduleResult::storeMachineTasksMet(*m, 0);
        return true;
    }

    // The node check's refusal of a machine another step took (used
    // exclusively, or running steps the step may not share): most machines
    // a burst's later steps visit are those the cycle placed earlier
    // not-shared steps on. The machine check's first refusal is then that
    // one, so the node check answers -2 after listing what the machine
    // check lists; such a machine is idle to no group, so it neither stands
    // for one nor takes one's answer. What the check leaves beyond its
    // lines (the visit's count, the unusable bit, the tasks met) is left
    // here the same. Its D_FUNC_EXIT lines are not written, nor is an
    // allocation taken for it (whose reference lines would come one visit
    // earlier or not at all), so where either is traced the check is made.
    // A machine found free is so to the check that follows, which then does
    // not ask again.
    Taken askTaken(cmMachine* m) {
        if (whatfor == 1 || mayTrace(D_FUNC_EXIT | D_REFCOUNT)) return Taken::UNASKED;
        if (!scheduling::machine_check_refuses_taken_machine(step, m)) return Taken::FREE;
        ++hard.walk_counts.resource_checks;
        ensure(final_acc->stepVector_unusable, hard.number_bits())->set(m->index_number);
        StepScheduleResult::storeMachineTasksMet(*m, 0);
        return Taken::REFUSED;
    }

    // Most machines checked are refused, so the allocation of one that
    // nothing kept (no run list, no machine group) serves the next check.
    Machine_Allocation* takeAllocation(cmMachine* m) {
        Machine_Allocation* ma = spare;
        spare = nullptr;
        if (ma) {
            ma->reset(m);
            return ma;
        }
        ma = new Machine_Allocation;
        ma->get_ref(kAllocLabel);
        ma->cm_machine = m;
        return ma;
    }

    void dropAllocation(Machine_Allocation* ma) {
        if (!spare && ma->display_ref() == 1)
            spare = ma;
        else
            ma->rel_ref(kAllocLabel);
    }

    // An idle machine of a group, for a step or on a machine that takes
    // whole machines, stands for the group's other idle members.
    cmMachineGroup* sampleGroup(cmMachine* m) {
        if (!(step->isNotShared() || m->isExclusive())) return nullptr;
        const bool idle = m->steps_running.testVirtual(1, 1) && m->exclusive_use.testVirtual(1, 1);
        if (!idle) return nullptr;
        cmMachineGroup* group = m->getMachineGroup();
        if (!group || group->isPending(m)) return nullptr;
        return group;
    }

    // A group holds a result of this node selection only once it is among
    // the selected groups: the others are not even sized for the step.
    bool selected(cmMachineGroup* group) const {
        for (cmMachineGroup* g : hard.selectedMGs)
            if (g == group) return true;
        return false;
    }

    bool pickFromGroup(cmMachineGroup* group, cmMachine* m, int n, Machine_Allocation* ma, int& rc) {
        if (!group || !selected(group) || group->byNode_isQualified[n] == kNoSample) return false;
        Machine_Allocation* sample = group->sampleMachAllocs[n];
        if (!sample) cvexcept("Machine group %s has a result but no sample for node %d.", group->getName().data(), n);
        rc = group->byNode_isQualified[n];
        ma->max_tasks = sample->max_tasks;
        ma->num_tasks = sample->num_tasks;
        ma->_mcm_pref_level = sample->_mcm_pref_level;
        dprintfx(kWalk, "by_nodes: pick from mg %s, sampleMachAllocs[%d] ==> %s, rc = %d\n", group->getName().data(), n,
                 m->name.data(), rc);
        return true;
    }

    void saveToGroup(cmMachineGroup* group, cmMachine* m, int n, Machine_Allocation* ma, int rc) {
        if (!group) return;
        if (!selected(group)) {
            group->get_ref("selected by_node");
            hard.selectedMGs.push_back(group);
            group->sampleMachAllocs.assign(nodes.size(), nullptr);
            group->byNode_isQualified.assign(nodes.size(), kNoSample);
        }
        dprintfx(kWalk, "by_nodes: save to   mg %s, sampleMachAllocs[%d] <== %s, rc = %d\n", group->getName().data(), n,
                 m->name.data(), rc);
        group->byNode_isQualified[n] = rc;
        if (Machine_Allocation* old = group->sampleMachAllocs[n]) old->rel_ref("by_node, release sampleMachAlloc.");
        ma->get_ref("by_node, save to mach group");
        group->sampleMachAllocs[n] = ma;
    }

    // 1 preferred, 0 not preferred.
    int preferred(cmMachine* m, Machine_Allocation* ma) {
        int prefer = 1;
        if (preferences.present()) {
            const int met = preferences.evaluate(m, step);
            if (met < 0) {
                dprintfx(kWalk, "Step %s has preferences which cannot yet be determined \n", id);
                prefer = 0;
            } else {
                prefer = met;
            }
            dprintfx(kWalk, "Step %s has preferences %s, i = %d \n", id, preferences.body().data(), prefer);
        }
        if (prefer == 1 && scheduling::mcm_aff_pref(step) && ma->_mcm_pref_level < -1) {
            dprintfx(kWalk, "AFNT: Step %s can use this node only as a non preferred machine with pref level %d\n", id,
                     ma->_mcm_pref_level);
            prefer = 0;
        }
        return prefer;
    }

    void place(cmMachine* m, int n, Node* node, Machine_Allocation* ma, bool master_only, bool& node_ok) {
        if (with_preferences && !master_only && preferred(m, ma) == 0) {
            acc->non_pref_list[n].insert_last(ma);
            for (int earlier = 0; earlier < n; ++earlier)
                if (non_pref_members[earlier].test(m->index_number)) ++acc->overlap_non_pref_number[n];
            non_pref_members[n].set(m->index_number);
            result = 0;
            return;
        }
        if (master_only) {
            acc->run_list[n].insert_first(ma);
            ++acc->run_list_count[n];
            --acc->master_needed;
        } else {
            acc->run_list[n].insert_last(ma);
            if (!node_ok) {
                acc->task_count += node->initiatorCount(0);
                ++acc->run_list_count[n];
                --acc->workers_needed;
            }
        }
        dropFromEarlierNonPreferred(m, n);
        if (acc->run_list_count[n] == node->maxInstances()) --nodes_to_go;
        result = nodes_to_go == 0 && acc->master_needed == 0 ? 1 : 0;
        node_ok = true;
    }

    void dropFromEarlierNonPreferred(cmMachine* m, int n) {
        const int i = m->index_number;
        for (int earlier = 0; earlier < n; ++earlier) {
            if (!non_pref_members[earlier].test(i)) continue;
            UiList<Machine_Allocation>& list = acc->non_pref_list[earlier];
            UiList<Machine_Allocation>::cursor_t cursor = nullptr;
            for (Machine_Allocation* e = list.next(cursor); e; e = list.next(cursor))
                if (e->cm_machine == m) {
                    list.delete_next(cursor);
                    e->rel_ref(kAllocLabel);
                }
            non_pref_members[earlier].clear(i);
        }
    }

    Hard& hard;
    cmStep* step;
    Accumulator* final_acc;
    Accumulator* acc;
    BTreeManager<cmMachine, cmMachine>* path;
    BitVector& wanted;
    int whatfor;
    BitArray* skip_list;
    std::vector<Node*> nodes;
    // Each node's initiators: its tasks, which no walk changes.
    std::vector<int> node_inits;
    ParsedPreferences preferences;
    bool with_preferences;
    bool island;
    const char* id;
    // Machines whose starters are full may be refused without the check.
    bool quick_refusals;
    // The machines the walk may pass over, when it may.
    const scheduling::FullStarters* full_starters = nullptr;
    int nodes_to_go = 0;
    int result = -1;
    bool ended = false;
    ReservationGuard guard;
    // Per node, the machines on its non-preferred list.
    std::vector<BitArray> non_pref_members;
    // A refused machine's allocation, held for the next check.
    Machine_Allocation* spare = nullptr;
    // The refusal lines of the machines other steps took, one a visit,
    // listed together (SchedulingReasons::LineRun): before the node check
    // of a machine that is not refused so, before any other reason of the
    // thread, and at the end of the walk, the first member to go.
    SchedulingReasons::LineRun taken_lines;
    // The step's vector map (its task figures), read machine after machine
    // in path order.
    MachineTaskMap::Cursor tasks_read;
};

}  // namespace

int Hard::reuse_check(cmStep* cm_step, Accumulator* acc, int n, cmMachine* cm_machine) {
    return check_state(*this, cm_step, acc, n, cm_machine);
}

int Hard::schedule_by_serverpath(cmStep* cm_step, Accumulator* final_acc, Accumulator* serverpath_acc,
                                 BTreeManager<cmMachine, cmMachine>* searching_path, BitVector& vector_map_machs_vec,
                                 uint64_t, int whatfor, BitArray* skip_list) {
    ServerPathWalk walk(*this, cm_step, final_acc, serverpath_acc, searching_path, vector_map_machs_vec, whatfor,
                        skip_list);
    return walk.run();
}
