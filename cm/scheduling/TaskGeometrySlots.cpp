// Where one machine goes in a task-geometry step's placement. The step's
// task_ordering lists its nodes (each a group of tasks sharing a machine)
// in the order they are filled; the top row is the first position not yet
// filled. A machine that fits the top row fills it; one that fits a later
// position becomes a candidate slot of that position and the following
// ones, so that when the top row moves down the next positions fill from
// their slots without another walk. A machine fills one position at most:
// a slot or a non-preferred entry whose machine is already placed is
// passed over. Each position filled draws its node's floating resources
// from the step's future resolve, so a later position sees only what the
// earlier ones left.
#include <cstdint>
#include <vector>

#include "FitReason.h"
#include "FloatingResolve.h"
#include "Hard.h"
#include "NodeSelectionRules.h"
#include "ParsedPreferences.h"
#include "SchedStructs.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "util/BitVector.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kBitMaps = 0x20000;
constexpr uint64_t kSched = 0x100000;
const char* const kLabel = "int Hard::check_all_nodes(cmStep*, Accumulator*, cmMachine*, int&, int)";

int node_count(cmStep* step) { return static_cast<int>(step->task_ordering.size()); }

int ordered_node(cmStep* step, int seq) { return step->task_ordering[static_cast<size_t>(seq)]; }

Node* node_at(const std::vector<Node*>& nodes, int n) { return nodes[static_cast<size_t>(n)]; }

// The first position of the task order the machine may take; earlier ones are skipped by
// check_all_nodes. A machine beyond the end of the vector gets 0, which leaves every position open
// to it.
int qualified_from(cmStep* step, cmMachine* m) {
    const auto i = static_cast<size_t>(m->index_number);
    return i < step->node_qualified.size() ? step->node_qualified[i] : 0;
}

// Looks through the run lists of all nodes, because one machine may serve only one position of the
// whole step.
bool placed(Accumulator* acc, cmMachine* m) {
    for (UiList<Machine_Allocation>& list : acc->run_list)
        for (Machine_Allocation* ma : list)
            if (ma->cm_machine == m) return true;
    return false;
}

// The first slot of the list made here whose machine is not placed yet.
Slot* first_free_slot(Accumulator* acc, int n) {
    // Slots are not removed when their machine is placed elsewhere, so they are passed over here
    // on each call. The first slot with a time other than 0 ends the search, and the result is
    // then null.
    Slot* s = acc->slot_anchor[static_cast<size_t>(n)];
    while (s && s->time == 0 && placed(acc, s->cm_machine)) s = s->next;
    return s && s->time == 0 ? s : nullptr;
}

// Only lists with an index below `before` are searched. The walk goes on after a removal, so a
// machine listed twice loses both entries, each with the reference its list held.
void remove_from_non_preferred(Accumulator* acc, int before, cmMachine* m) {
    for (int earlier = 0; earlier < before; ++earlier) {
        UiList<Machine_Allocation>& list = acc->non_pref_list[static_cast<size_t>(earlier)];
        UiList<Machine_Allocation>::cursor_t cursor = nullptr;
        for (Machine_Allocation* e = list.next(cursor); e; e = list.next(cursor))
            if (e->cm_machine == m) {
                list.delete_next(cursor);
                e->rel_ref(kLabel);
            }
    }
}

// The floating share of node n drawn for the machine about to fill one of
// its positions. When what the positions filled before left does not cover
// it, the machine is refused for the node as the machine check refuses it:
// the reason listed, and the machine no longer reusable for the node.
bool draws_floating_share(cmStep* step, Accumulator* acc, int n, Node* node, cmMachine* m) {
    // With no future open, as in a reservation's walk, there is nothing to draw and the machine is
    // accepted.
    scheduling::FloatingFuture* future = scheduling::FloatingFuture::open_for(step);
    if (!future) return true;
    // A successful draw uses up the share and nothing here gives it back, so callers draw last,
    // when filling the position is the only step left.
    const scheduling::FloatingFuture::Draw drawn = future->draw(node);
    if (drawn == scheduling::FloatingFuture::Draw::TAKEN) return true;
    const bool reservation_short = drawn == scheduling::FloatingFuture::Draw::RESERVATION_SHORT;
    scheduling::add_consumables_refusal(reservation_short ? future->reservation() : nullptr, m->name.data());
    // check_all_nodes may have set this bit earlier. Clearing it lowers the count by which the
    // walk decides whether another fabric is worth trying.
    acc->stepVector_reusable[static_cast<size_t>(n)]->clear(m->index_number);
    return false;
}

// Node n gets the allocation (with a reference of its own) as a worker.
void fill_worker(Accumulator* acc, int n, Node* node, Machine_Allocation* ma) {
    // The slot keeps its own reference and stays in its list, so the run list needs another.
    ma->get_ref(kLabel);
    acc->run_list[static_cast<size_t>(n)].insert_last(ma);
    ++acc->run_list_count[static_cast<size_t>(n)];
    acc->incrementTaskCount(node->initiatorCount(0));
    --acc->workers_needed;
}

// 1 preferred, 0 not (or not to be determined yet).
int preference_of(cmStep* step, cmMachine* m) {
    // 0 is also the answer for a step without preferences, so callers must test for the preference
    // text before treating 0 as a machine to hold back.
    if (!scheduling::has_preferences_text(step)) return 0;
    const ParsedPreferences preferences(step);
    const int met = preferences.evaluate(m, step);
    int prefer = met;
    // A negative result means the preferences cannot be evaluated yet; the machine is then treated
    // as not preferred rather than refused.
    if (met < 0) {
        dprintfx(kSched, "Step %s has preferences which cannot yet be determined \n", step->id().data());
        prefer = 0;
    }
    dprintfx(kSched, "Step %s has preferences %s, prefer = %d \n", step->id().data(), preferences.body().data(), prefer);
    return prefer;
}

}  // namespace

// Tries one machine against the positions in task order. Returns 1 once the whole geometry is
// filled, and 0 when the walk should go on with another machine. A machine that fits is placed,
// saved as not preferred or turned into slots, and the loop ends there.
int Hard::check_all_nodes(cmStep* cm_step, Accumulator* acc, cmMachine* cm_machine, int& nodes_to_go, int whatfor) {
    const char* id = cm_step->id().data();
    const char* name = cm_machine->name.data();
    const int i = cm_machine->index_number;
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    const bool master_only = cm_machine->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE);
    const bool with_preferences = scheduling::has_preferences_text(cm_step);
    dprintfx(kSched, "Check_all_nodes: Machine %s, step %s, top row %d\n", name, id, acc->top_row);
    const int prefer = preference_of(cm_step, cm_machine);
    for (int seq = 0; seq < node_count(cm_step); ++seq) {
        const int n = ordered_node(cm_step, seq);
        Node* node = node_at(nodes, n);
        if (acc->run_list_count[static_cast<size_t>(n)] >= node->maxInstances()) {
            dprintfx(kSched, "Check_all_nodes: Runlist for n %d = max instance %d\n", n, node->maxInstances());
            continue;
        }
        // A machine reserved for the master fits node 0 only, and while the master is open no
        // other machine may take node 0.
        if (master_only ? n != 0 : n == 0 && acc->master_needed > 0) continue;
        dprintfx(kSched, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", name, id,
                 qualified_from(cm_step, cm_machine), seq);
        if (seq < qualified_from(cm_step, cm_machine)) continue;
        const int rc0 = reuse_check(cm_step, acc, n, cm_machine);
        // -2 ends the search for this machine, -1 rules out just this position, and a 1 is passed
        // on to the resource check.
        if (rc0 == -2) return 0;
        if (rc0 == -1) continue;
        dprintfx(kBitMaps, "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n", i, n, id, i);
        auto* ma = new Machine_Allocation;
        // This reference belongs to the function. Each way out either hands it to a list or gives
        // it up.
        ma->get_ref(kLabel);
        ma->cm_machine = cm_machine;
        int rc = 0;
        // For a reservation rc stays 0, so the machine counts as fitting without a resource check.
        if (whatfor != 1) {
            ++walk_counts.resource_checks;
            rc = check_resources(node, ma, rc0 == 1);
        }
        // Any result besides 0 and 1 refuses the position. -2 refuses the machine for the whole
        // step, so it is marked unusable and no later position is tried.
        if (rc != 0 && rc != 1) {
            ma->rel_ref(kLabel);
            if (rc != -2) continue;
            acc->stepVector_unusable->set(i);
            return 0;
        }
        dprintfx(kBitMaps, "Machine %s is marked reusable for step %s.\n", name, id);
        // Set for 0 and for 1 alike: with 1 the machine counts as reusable for the node but is not
        // placed now.
        acc->stepVector_reusable[static_cast<size_t>(n)]->set(i);
        if (rc == 1) {
            ma->rel_ref(kLabel);
            continue;
        }
        dprintfx(kSched, "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n", i,
                 id, n, acc->master_needed, acc->workers_needed, seq);
        // The machine fits a position below the top row, so it can only wait there as a slot. The
        // slots take references of their own, which is why this one is dropped. A master machine
        // is exempt because node 0 is filled independently of the top row.
        if (seq != acc->top_row && !master_only) {
            process_secondary_nodes(cm_step, acc, ma, prefer, seq);
            ma->rel_ref(kLabel);
            return 0;
        }
        if (with_preferences && !master_only && prefer == 0) {
            // Entry 0 collects the non-preferred machines of all positions, and non_pref_node
            // remembers which position each one fitted. The function's reference passes to the
            // list, and the top row stays open for a preferred machine.
            acc->non_pref_list[0].insert_last(ma);
            acc->non_pref_node[i] = seq;
            dprintfx(kSched,
                     "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, list "
                     "size %d\n",
                     id, name, seq, acc->non_pref_list[0].size());
            return 0;
        }
        // A refusal applies to this node only; a later position with a smaller share may still
        // take the machine.
        if (!draws_floating_share(cm_step, acc, n, node, cm_machine)) {
            ma->rel_ref(kLabel);
            continue;
        }
        --nodes_to_go;
        ++acc->run_list_count[static_cast<size_t>(n)];
        if (master_only) {
            // The master goes to the front of node 0's list. Unlike a worker, it adds nothing to
            // the task count and does not move the top row.
            acc->run_list[static_cast<size_t>(n)].insert_first(ma);
            --acc->master_needed;
        } else {
            acc->run_list[static_cast<size_t>(n)].insert_last(ma);
            acc->incrementTaskCount(node->initiatorCount(0));
            --acc->workers_needed;
            acc->top_row = seq + 1;
        }
        remove_from_non_preferred(acc, n, cm_machine);
        if (acc->master_needed == 0 && nodes_to_go == 0) return 1;
        if (master_only) return 0;
        // The next positions may already have slots waiting, so they are filled now without
        // waiting for another machine.
        return move_top_row_down(cm_step, acc, nodes_to_go);
    }
    return 0;
}

// Offers the machine to position seq and the ones after it, up to and including the first whose
// list had no slot from this walk. If position 2 already has one and position 3 has none, the
// machine gets slots at 2 and 3 but not at 4.
int Hard::process_secondary_nodes(cmStep* cm_step, Accumulator* acc, Machine_Allocation* mach_alloc, int prefer,
                                  int seq) {
    const char* id = cm_step->id().data();
    dprintfx(kSched, "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer %d\n", id,
             acc->master_needed, acc->workers_needed, seq, acc->top_row, prefer);
    for (int s = seq; s < node_count(cm_step); ++s) {
        const int n = ordered_node(cm_step, s);
        if (n == 0 && acc->master_needed > 0) continue;
        Slot*& anchor = acc->slot_anchor[static_cast<size_t>(n)];
        // Must be read before the insertion, which changes the anchor through the reference.
        const bool breaks_away = !anchor || anchor->time != 0;
        mach_alloc->get_ref(kLabel);
        auto* slot = new Slot;
        slot->index = mach_alloc->cm_machine->index_number;
        slot->cm_machine = mach_alloc->cm_machine;
        slot->prefer = prefer;
        slot->mach_alloc = mach_alloc;
        slot->order_insert(&anchor);
        ++acc->num_slots[static_cast<size_t>(n)];
        // The bound grows with the distance from the top row: for position 5 and top row 3 it is
        // 2. The number of slots freed is taken off again so that num_slots matches the list.
        const int freed = Slot::within_bound(&anchor, s - acc->top_row);
        acc->num_slots[static_cast<size_t>(n)] -= freed;
        dprintfx(kSched, "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n", id, n, freed,
                 acc->num_slots[static_cast<size_t>(n)], s, acc->top_row);
        if (breaks_away) break;
    }
    return 0;
}

// Fills positions from their slots, starting at the top row, until one cannot be filled. That
// position stays the top row for the machines still to come. Returns 1 only when the whole step is
// complete.
int Hard::move_top_row_down(cmStep* cm_step, Accumulator* acc, int& nodes_to_go) {
    const char* id = cm_step->id().data();
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    const bool with_preferences = scheduling::has_preferences_text(cm_step);
    dprintfx(kSched, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", id, acc->master_needed,
             acc->workers_needed, acc->top_row);
    const int last = node_count(cm_step) - 1;
    for (int more = acc->top_row; more <= last; ++more) {
        const int m = ordered_node(cm_step, more);
        // The master's row is stepped over, as its machine comes separately. With the order 2, 0,
        // 1 and the master open, filling node 2 moves the top row to 1 and this moves it on to 2,
        // where node 1 waits.
        if (acc->master_needed > 0 && m == 0) {
            acc->top_row = more + 1;
            continue;
        }
        Slot* slot = first_free_slot(acc, m);
        if (!slot) return 0;
        if (with_preferences && slot->prefer == 0) {
            // The slot keeps its reference, so the non-preferred list takes one as well. The row
            // stays open, and preference_nodes_for_tg may use the machine later.
            slot->mach_alloc->get_ref(kLabel);
            acc->non_pref_list[0].insert_last(slot->mach_alloc);
            acc->non_pref_node[slot->index] = more;
            dprintfx(kSched,
                     "Move_top_row_down: Step %s has preference - machine %s is saved in non pref. list, list size %d, "
                     "more %d, m %d\n",
                     id, slot->cm_machine->name.data(), acc->non_pref_list[0].size(), more, m);
            return 0;
        }
        if (!draws_floating_share(cm_step, acc, m, node_at(nodes, m), slot->cm_machine)) return 0;
        fill_worker(acc, m, node_at(nodes, m), slot->mach_alloc);
        ++acc->top_row;
        --nodes_to_go;
        dprintfx(kSched,
                 "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker %d, nodes_to_go %d, "
                 "more %d, top row %d\n",
                 id, m, acc->master_needed, acc->workers_needed, nodes_to_go, more, acc->top_row);
        // The master's position is part of nodes_to_go, so the step cannot be complete while it is
        // open.
        if (acc->master_needed != 0) continue;
        if (nodes_to_go == 0) return 1;
        if (more == last) return 0;
    }
    return 0;
}

// Completes the geometry after the walk, accepting machines that missed the preferences. Its
// result is 0 for success and -1 for failure, unlike the 1 and 0 of the functions above. It counts
// the open positions afresh, so those the walk filled are counted off again at the end of the
// loop.
int Hard::preference_nodes_for_tg(cmStep* cm_step, Accumulator* acc) {
    const char* id = cm_step->id().data();
    const std::vector<Node*> nodes = scheduling::step_nodes(cm_step);
    int nodes_to_go = node_count(cm_step);
    dprintfx(kSched, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", id, nodes_to_go);
    bool job_can_run = true;
    for (int seq = 0; seq < node_count(cm_step) && nodes_to_go > 0; ++seq) {
        const int n = ordered_node(cm_step, seq);
        Node* node = node_at(nodes, n);
        const size_t slot_of = static_cast<size_t>(n);
        if (acc->run_list_count[slot_of] < node->minInstances()) {
            UiList<Machine_Allocation>& non_pref = acc->non_pref_list[0];
            dprintfx(kSched, "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, non_pref_list size %d\n",
                     id, seq, n, nodes_to_go, non_pref.size());
            // After one position has failed, slots are no longer tried.
            Slot* slot = job_can_run ? first_free_slot(acc, n) : nullptr;
            if (slot && draws_floating_share(cm_step, acc, n, node, slot->cm_machine)) {
                fill_worker(acc, n, node, slot->mach_alloc);
                // The continue below skips the common count at the end of the loop, so the
                // position is counted off here.
                if (acc->run_list_count[slot_of] == node->minInstances()) --nodes_to_go;
                dprintfx(kSched,
                         "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, nodes_to_go %d\n",
                         id, n, acc->workers_needed, nodes_to_go);
                continue;
            }
            // With no slot and no saved machine this position cannot be filled, and the count left
            // over makes the result -1.
            if (non_pref.size() == 0) break;
            int at = 0;
            UiList<Machine_Allocation>::cursor_t cursor = nullptr;
            for (Machine_Allocation* e = non_pref.next(cursor); e; e = non_pref.next(cursor), ++at) {
                dprintfx(kSched, "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", id,
                         non_pref.size(), at, e->cm_machine->name.data());
                if (placed(acc, e->cm_machine)) continue;
                // A machine saved for a later position does not serve an earlier one, and meeting
                // one ends the search. Saved at position 3, it stops the search for position 2 but
                // can be used for position 4.
                if (acc->non_pref_node[e->cm_machine->index_number] > seq) break;
                if (!draws_floating_share(cm_step, acc, n, node, e->cm_machine)) break;
                // The entry moves to the run list with the reference it already has, so none is
                // added, in contrast to fill_worker. The break that follows keeps the cursor from
                // being used again.
                non_pref.delete_next(cursor);
                acc->run_list[slot_of].insert_last(e);
                ++acc->run_list_count[slot_of];
                acc->incrementTaskCount(node->initiatorCount(0));
                --acc->workers_needed;
                break;
            }
        }
        if (acc->run_list_count[slot_of] == node->minInstances())
            --nodes_to_go;
        else
            job_can_run = false;
    }
    // Each position that reached its minimum was counted off once, so 0 means that none is
    // missing.
    return nodes_to_go == 0 ? 0 : -1;
}
