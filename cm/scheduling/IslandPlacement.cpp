// Spreading a step over islands: the per-island candidates that node
// selection by nodes built are ranked, the islands chosen, and the step's
// machines taken from them in turn into the final candidate.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "Hard.h"
#include "NodeSelectionRules.h"
#include "PlacementCombining.h"
#include "SchedStructs.h"
#include "machines/MachineServices.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kSched = 0x100000;
// Passed to get_ref for each machine entry put on a run list here, so the references taken by both
// the one-node and the two-node path carry the same label.
const char* const kIslands =
    "bool Hard::schedule_by_islands(cmStep*, Accumulator*, const std::vector<Accumulator*>&, bool, string&)";

bool master_only(cmMachine* m) { return m->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE); }

// Copies the list's pointers so that an index can serve as a cursor. No reference is taken for the
// copy: the entries stay with the island's list until get_ref is called for one that is really
// used.
std::vector<Machine_Allocation*> entries(UiList<Machine_Allocation>& list) {
    std::vector<Machine_Allocation*> out;
    for (Machine_Allocation* ma : list) out.push_back(ma);
    return out;
}

// Compares the machine, not the allocation entry, so two different entries for the same machine
// count as a match.
bool in_list(UiList<Machine_Allocation>& list, cmMachine* m) {
    for (Machine_Allocation* ma : list)
        if (ma->cm_machine == m) return true;
    return false;
}

// One island's machines for one node, and how far the taking got.
struct IslandLists {
    // Preferred and non-preferred entries, each with its own cursor. A cursor moves forward and
    // never back, so a machine that was turned down once is not offered again from that list.
    std::vector<Machine_Allocation*> run, non_pref;
    size_t next_run = 0, next_non_pref = 0;
    bool runLeft() const { return next_run < run.size(); }
    bool nonPrefLeft() const { return next_non_pref < non_pref.size(); }
};

// With `record` set the text also goes to SchedulingReasons. The callers set it when the number of
// islands is the obstacle, and leave it off when machines or the master are lacking.
void refuse(string& reason, const string& text, bool record) {
    reason = text;
    dprintfx(kSched, "schedule_by_islands: %s", reason.data());
    if (record) SchedulingReasons::addReason(reason);
}

// Lives for one call. The one-node path counts first, decides, and then fills final_acc directly;
// the two-node path fills a temporary candidate and hands it over on success. Either way a false
// result leaves final_acc as it came in.
class IslandSpread {
public:
    IslandSpread(cmStep* step, Accumulator* final_acc, const std::vector<Accumulator*>& isles, bool cnp, string& reason)
        : step(step), final_acc(final_acc), cnp(cnp), reason(reason), nodes(scheduling::step_nodes(step)),
          id(step->id().data()) {
        // The most machines the step could use over its nodes. It caps the island counts below,
        // since an island that supplies no machine would serve no purpose.
        const int machines = [&] {
            int sum = 0;
            for (Node* n : nodes) sum += n->maxInstances();
            return sum;
        }();
        pref = resolve(step->islandCount().empty() ? 0 : step->islandCount()[0], machines);
        // Without a second entry the non-preferred count equals the preferred one, which leaves no
        // range to move in. Either count may be the larger: 4 and 2 give pref 4, nonpref 2,
        // min_islands 2 and max_islands 4.
        nonpref = resolve(step->islandCount().size() > 1 ? step->islandCount()[1] : pref, machines);
        min_islands = std::min(pref, nonpref);
        max_islands = std::max(pref, nonpref);
        acc_list = isles;
        // The sort decides which islands are used, because later code takes them from the front.
        // It is stable, so islands that compare equal keep the caller's order, and it works on a
        // copied vector, so the caller's is not reordered.
        if (cnp)
            std::stable_sort(acc_list.begin(), acc_list.end(), nonpref_compare(step));
        else
            std::stable_sort(acc_list.begin(), acc_list.end(), runlist_compare(step));
    }

    bool run() {
        // Node counts other than one or two end here with `reason` left untouched.
        if (nodes.size() != 1 && nodes.size() != 2) return false;
        // Catches a missing or zero count, a negative one with no islands to count, and a step
        // without machines. It must come before the placing, because ceilDiv divides by pref.
        if (pref < 1) {
            string text;
            text.sprintf("Step %s asks for islands, but no island can be counted for it.\n", id);
            refuse(reason, text, true);
            return false;
        }
        return nodes.size() == 1 ? oneNode() : twoNodes();
    }

private:
    // A negative count stands for as many islands as the current daemon knows, or 0 when there is
    // no daemon. The cap applies afterwards: -1 with 10 islands and a step of 6 machines gives 6.
    static int resolve(int count, int machines) {
        if (count < 0) {
            MachineServices* daemon = MachineServices::current();
            count = daemon ? static_cast<int>(daemon->islands().size()) : 0;
        }
        return std::min(count, machines);
    }

    // Rounds up, so that the shares of b islands together cover a: 10 machines over 4 islands give
    // 3 each. It needs b above 0.
    static int ceilDiv(int a, int b) { return (a + b - 1) / b; }

    // ---- one node ----

    bool oneNode() {
        const int n_max = nodes[0]->maxInstances(), n_min = nodes[0]->minInstances();
        bool master = final_acc->master_needed > 0;
        int isle_count = 0, found = 0;
        bool min_satisfied = false;
        // A dry count that takes nothing. takeOneNode later reads the first isle_count entries of
        // acc_list, so this count matches the islands walked here as long as the sort has put
        // islands with nothing to offer behind the others.
        for (Accumulator* x : acc_list) {
            const int run = x->run_list[0].size(), np = x->non_pref_list[0].size();
            if (run == 0 && !(cnp && np > 0)) continue;
            ++isle_count;
            if (!master) {
                // While a master is still needed, a run list counts only if its first entry is a
                // master-only machine. That machine is set aside for the master, so a run list of
                // 5 adds 4 to `found`.
                found += run;
            } else if (run > 0 && master_only(x->run_list[0].first()->cm_machine)) {
                master = false;
                found += run - 1;
            }
            if (cnp) found += np;
            // Remembers that the minimum was reached with an allowed number of islands. The flag
            // stays set while the walk goes on to further islands in search of n_max.
            if (found >= n_min && isle_count >= min_islands && isle_count <= max_islands) min_satisfied = true;
            if (found >= n_max && isle_count >= pref) break;
        }
        if (!oneNodeAllowed(isle_count, found, master, min_satisfied, n_min, n_max)) return false;
        // The share each island should give. With n_max 12 and pref 3 it is 4. If the walk needed
        // 5 islands and found 10 machines, the share drops to 10 / 5 = 2, so that the load is
        // spread over the islands actually counted.
        int optimal = ceilDiv(n_max, pref);
        if (isle_count > pref) optimal = ceilDiv(std::min(found, n_max), isle_count);
        return takeOneNode(isle_count, optimal, n_min, n_max);
    }

    // The tests run in a fixed order and the first that fails supplies the reason, with island
    // counts ahead of machine counts. takeOneNode has no refusal of its own, so whatever must
    // prevent a start has to be tested here.
    bool oneNodeAllowed(int isle_count, int found, bool master, bool min_satisfied, int n_min, int n_max) {
        string text;
        const int listed = static_cast<int>(acc_list.size());
        if (!cnp && isle_count < pref) {
            text.sprintf("Step %s requires %d islands, but only %d islands have machines available.\n", id, pref,
                         isle_count);
            refuse(reason, text, true);
            return false;
        }
        // This matters when non-preferred use is allowed. Otherwise the test above has already
        // demanded pref islands, and pref is never below min_islands.
        if (isle_count < min_islands) {
            text.sprintf("Step %s requires a minimum of %d islands, but only %d islands have machines available.\n", id,
                         min_islands, isle_count);
            refuse(reason, text, true);
            return false;
        }
        // Still set when no island walked had a master-only machine at the head of its run list.
        if (master) {
            text.sprintf("Unable to start step %s because the master node requirement cannot be met.\n", id);
            refuse(reason, text, false);
            return false;
        }
        if (found < n_min) {
            text.sprintf("Not enough machines in %d islands to start step %s. machines_found=%d, min_instances=%d.\n",
                         listed, id, found, n_min);
            refuse(reason, text, false);
            return false;
        }
        // Without non-preferred use the step must get its full n_max on exactly pref islands:
        // fewer were refused above, more are refused here.
        if (!cnp) {
            if (found < n_max) {
                text.sprintf(
                    "Not enough preferred machines in %d islands to start step %s. machines_found=%d, "
                    "max_instances=%d.\n",
                    listed, id, found, n_max);
                refuse(reason, text, false);
                return false;
            }
            if (isle_count > pref) {
                text.sprintf("Unable to start step %s on %d islands. %d islands from acc_list would be necessary.\n",
                             id, pref, isle_count);
                refuse(reason, text, false);
                return false;
            }
            return true;
        }
        if (min_satisfied) return true;
        // This test and the next both compare isle_count with the larger of the two counts. They
        // are separate because the message names a different limit in each case.
        if (pref >= nonpref && isle_count > pref) {
            text.sprintf("Unable to start step %s on %d islands. Found %d machines in %d islands.\n", id, pref, found,
                         isle_count);
            refuse(reason, text, false);
            return false;
        }
        if (pref < nonpref && isle_count > nonpref) {
            text.sprintf("Unable to start step %s on %d islands (nonpreferred). Found %d machines in %d islands.\n", id,
                         nonpref, found, isle_count);
            refuse(reason, text, false);
            return false;
        }
        return true;
    }

    // DONE does not tell whether the machine was used. At the task bound it is left where it was;
    // at the full count it has just been added. The callers finish with success in both cases.
    enum class Taken { TAKEN, DONE };

    // Takes one machine into node 0; DONE when the step has what it needs
    // or the task bound stops a variable count.
    Taken takeForOneNode(Machine_Allocation* ma, bool from_non_pref, int n_min, int n_max) {
        const int inits = nodes[0]->initiatorCount(0);
        // Only a machine from the preferred list can become the master here.
        const bool as_master = !from_non_pref && final_acc->master_needed > 0 && master_only(ma->cm_machine);
        // The bound is tested before anything is changed. With 12 tasks counted, 4 more per
        // machine and a maximum of 15, the machine is declined and the step keeps 12. A fixed
        // count ignores the bound, and the master is exempt because it adds nothing to task_count.
        if (!as_master && n_max != n_min && final_acc->task_count + inits > step->max_cluster_tasks_virtual)
            return Taken::DONE;
        // The entry is about to be on the candidate's list as well as on the island's, so it needs
        // a reference of its own.
        ma->get_ref(kIslands);
        if (as_master) {
            // The master goes to the front of run_list[0], the same place where oneNode looks for
            // one in an island's list.
            final_acc->run_list[0].insert_first(ma);
            final_acc->master_needed = 0;
            dprintfx(kSched, "schedule_by_islands: %s: Add machine %s as master node\n", id, ma->cm_machine->name.data());
        } else {
            final_acc->run_list[0].insert_last(ma);
            --final_acc->workers_needed;
            final_acc->task_count += inits;
            dprintfx(kSched,
                     from_non_pref ? "schedule_by_islands: %s: Add machine %s from non_pref_list to run_list[0]. "
                                     "workers_needed %d\n"
                                   : "schedule_by_islands: %s: Add machine %s to run_list[0]. workers_needed %d\n",
                     id, ma->cm_machine->name.data(), final_acc->workers_needed);
        }
        ++final_acc->run_list_count[0];
        if (final_acc->master_needed == 0 && final_acc->run_list[0].size() == n_max) return Taken::DONE;
        return Taken::TAKEN;
    }

    bool doneOneNode() {
        dprintfx(kSched, "schedule_by_islands: %s: Returning true with %d machines in run_list[0]\n", id,
                 final_acc->run_list[0].size());
        return true;
    }

    // Works in three passes: each island's share first, then one preferred machine per island and
    // round, then non-preferred ones in the same way. With n_max 10, a share of 4 and islands of
    // 6, 3 and 2 machines, the first pass takes 4, 3 and 2, and the second takes the tenth from
    // the first island.
    bool takeOneNode(int isle_count, int optimal, int n_min, int n_max) {
        std::vector<IslandLists> isles;
        for (int u = 0; u < isle_count && u < static_cast<int>(acc_list.size()); ++u)
            isles.push_back({entries(acc_list[u]->run_list[0]), entries(acc_list[u]->non_pref_list[0])});
        for (IslandLists& isle : isles) {
            // Counts both lists together, so non-preferred machines fill only what the island's
            // preferred ones left open of its share.
            int given = 0;
            while (given < optimal && isle.runLeft()) {
                ++given;
                if (takeForOneNode(isle.run[isle.next_run++], false, n_min, n_max) == Taken::DONE) return doneOneNode();
            }
            while (cnp && given < optimal && isle.nonPrefLeft()) {
                ++given;
                if (takeForOneNode(isle.non_pref[isle.next_non_pref++], true, n_min, n_max) == Taken::DONE)
                    return doneOneNode();
            }
        }
        dprintfx(kSched,
                 "schedule_by_islands: %s: After taking up to optimal_step_nodes from %d accumulators, still need %d "
                 "workers, %d master.\n",
                 id, static_cast<int>(isles.size()), final_acc->workers_needed, final_acc->master_needed);
        auto needs = [&] { return final_acc->master_needed > 0 || final_acc->workers_needed > 0; };
        // `any` ends the loop once a full round finds no island with a machine left; without it an
        // unmet need would keep the loop going for ever.
        for (bool any = true; any && needs();) {
            any = false;
            for (IslandLists& isle : isles) {
                if (!isle.runLeft() || !needs()) continue;
                any = true;
                if (takeForOneNode(isle.run[isle.next_run++], false, n_min, n_max) == Taken::DONE) return doneOneNode();
            }
        }
        dprintfx(kSched, "schedule_by_islands: %s: After taking all preference nodes, still need %d workers, %d master.\n",
                 id, final_acc->workers_needed, final_acc->master_needed);
        // Starting from cnp skips this pass when non-preferred machines are not allowed. Only
        // workers are looked at, since these machines cannot fill the master's place.
        for (bool any = cnp; any && final_acc->workers_needed > 0;) {
            any = false;
            for (IslandLists& isle : isles) {
                if (!isle.nonPrefLeft() || final_acc->workers_needed <= 0) continue;
                any = true;
                if (takeForOneNode(isle.non_pref[isle.next_non_pref++], true, n_min, n_max) == Taken::DONE)
                    return doneOneNode();
            }
        }
        return doneOneNode();
    }

    // ---- two nodes ----

    // Offers a machine to node i of `temp`: true when it was taken.
    bool offer(Accumulator& temp, int i, Machine_Allocation* ma, bool from_non_pref) {
        cmMachine* m = ma->cm_machine;
        // The master test comes first and ignores i: the master belongs to node 0 even when it was
        // offered for node 1. The true result still makes the caller count it towards the share of
        // node i. It lowers no worker count and adds no tasks.
        if (temp.master_needed > 0 && master_only(m)) {
            ma->get_ref(kIslands);
            temp.run_list[0].insert_first(ma);
            ++temp.run_list_count[0];
            temp.master_needed = 0;
            dprintfx(kSched, "schedule_by_islands: %s: Add machine %s as master node\n", id, m->name.data());
            return true;
        }
        if (master_only(m)) return false;
        // The same machine can be listed for both nodes of an island. Node 0 is served first, so
        // node 1 has to turn down what node 0 already holds.
        if (i == 1 && in_list(temp.run_list[0], m)) return false;
        if (from_non_pref && (in_list(temp.run_list[0], m) || in_list(temp.run_list[1], m))) return false;
        ma->get_ref(kIslands);
        temp.run_list[i].insert_last(ma);
        ++temp.run_list_count[i];
        --temp.workers_needed;
        temp.task_count += nodes[static_cast<size_t>(i)]->initiatorCount(0);
        dprintfx(kSched,
                 from_non_pref
                     ? "schedule_by_islands: %s: Add machine %s from non_pref_list to run_list[%d]. workers_needed %d\n"
                     : "schedule_by_islands: %s: Add machine %s to run_list[%d]. workers_needed %d\n",
                 id, m->name.data(), i, temp.workers_needed);
        return true;
    }

    // Takes from `lists` for node i until `count` reaches `up_to`.
    void takeUpTo(Accumulator& temp, int i, IslandLists& lists, bool non_pref, int& count, int up_to) {
        // A machine that is turned down moves the cursor but not the count. With up_to 3 and five
        // machines of which the second is refused, the first, third and fourth are taken.
        while (count < up_to && (non_pref ? lists.nonPrefLeft() : lists.runLeft())) {
            Machine_Allocation* ma = non_pref ? lists.non_pref[lists.next_non_pref++] : lists.run[lists.next_run++];
            if (offer(temp, i, ma, non_pref)) ++count;
        }
    }

    // Tried after each stage. final_acc has only been read up to here, so an attempt that fails
    // leaves nothing in it to undo.
    bool placed(Accumulator& temp) {
        if (temp.master_needed > 0 || temp.workers_needed > 0) return false;
        transferAcc(step, &temp, final_acc, 0, false);
        dprintfx(kSched,
                 "schedule_by_islands: %s: Returning true with %d machines in run_list[0] and %d machines in "
                 "run_list[1]\n",
                 id, final_acc->run_list[0].size(), final_acc->run_list[1].size());
        return true;
    }

    // Widens the search step by step: shares from the preferred number of islands, more preferred
    // machines from the same islands, then, if allowed, their non-preferred machines, and last
    // further islands up to max_islands.
    bool twoNodes() {
        // At least two, because run_list[0] and run_list[1] are both used whatever max_nodes says.
        Accumulator temp(std::max(step->max_nodes, 2));
        temp.master_needed = final_acc->master_needed;
        temp.workers_needed = final_acc->workers_needed;
        const int n_max[2] = {nodes[0]->maxInstances(), nodes[1]->maxInstances()};
        // Each node has its own share per island: maxima of 8 and 3 over 4 islands give 2 and 1.
        const int quota[2] = {ceilDiv(n_max[0], pref), ceilDiv(n_max[1], pref)};
        std::vector<std::array<IslandLists, 2>> isles;
        // isles mirrors the front of acc_list, entry for entry. The last stage depends on this
        // when it uses isles.size() as the index of the next unused island.
        auto add_island = [&](Accumulator* x) {
            isles.push_back({IslandLists{entries(x->run_list[0]), entries(x->non_pref_list[0])},
                             IslandLists{entries(x->run_list[1]), entries(x->non_pref_list[1])}});
        };
        const int used = std::min(static_cast<int>(acc_list.size()), pref);
        for (int u = 0; u < used; ++u) add_island(acc_list[static_cast<size_t>(u)]);
        for (auto& isle : isles)
            for (int i = 0; i < 2; ++i) {
                int count = 0;
                takeUpTo(temp, i, isle[i], false, count, quota[i]);
                if (cnp) takeUpTo(temp, i, isle[i], true, count, quota[i]);
            }
        if (placed(temp)) return true;
        dprintfx(kSched,
                 "schedule_by_islands: %s: After taking up to optimal_step_nodes from %d accumulators, still need %d "
                 "workers, %d master.\n",
                 id, used, temp.workers_needed, temp.master_needed);
        sweep(temp, isles, n_max, false);
        if (placed(temp)) return true;
        const int found = temp.run_list[0].size() + temp.run_list[1].size();
        string text;
        if (!cnp) {
            text.sprintf("Unable to start step %s on %d islands. Found %d machines in %d islands.\n", id, pref, found,
                         static_cast<int>(isles.size()));
            refuse(reason, text, false);
            return false;
        }
        dprintfx(kSched, "schedule_by_islands: %s: After taking all preference nodes, still need %d workers, %d master.\n",
                 id, temp.workers_needed, temp.master_needed);
        sweep(temp, isles, n_max, true);
        if (placed(temp)) return true;
        // No island can be added. This is also the end whenever nonpref is not above pref, because
        // max_islands then equals pref.
        if (static_cast<int>(isles.size()) >= max_islands || isles.size() >= acc_list.size()) {
            text.sprintf("Unable to start step %s on %d islands. Found %d machines in %d islands.\n", id, pref,
                         temp.run_list[0].size() + temp.run_list[1].size(), static_cast<int>(isles.size()));
            refuse(reason, text, false);
            return false;
        }
        while (static_cast<int>(isles.size()) < max_islands && isles.size() < acc_list.size()) {
            add_island(acc_list[isles.size()]);
            for (int i = 0; i < 2; ++i) {
                // Starts from what node i holds over all islands and aims at its full maximum, not
                // at the share: a node with 5 of 8 machines may take 3 from this one island.
                int count = temp.run_list[i].size();
                takeUpTo(temp, i, isles.back()[i], false, count, n_max[i]);
                takeUpTo(temp, i, isles.back()[i], true, count, n_max[i]);
            }
            // Tested after each island, so the step is not spread over more islands than it needs.
            if (placed(temp)) return true;
        }
        text.sprintf("Unable to start step %s on %d islands (nonpreferred). Found %d machines in %d islands.\n", id,
                     nonpref, temp.run_list[0].size() + temp.run_list[1].size(), static_cast<int>(isles.size()));
        refuse(reason, text, false);
        return false;
    }

    // One more machine per node and island each round while a node is short.
    void sweep(Accumulator& temp, std::vector<std::array<IslandLists, 2>>& isles, const int (&n_max)[2], bool non_pref) {
        // Ends after a round in which nothing was taken. The cursors only move forward, so that
        // round must come.
        for (bool any = true; any;) {
            any = false;
            for (auto& isle : isles)
                for (int i = 0; i < 2; ++i) {
                    if (temp.run_list[i].size() >= n_max[i]) continue;
                    IslandLists& lists = isle[i];
                    // Passes over machines that are turned down until one is taken, then goes on
                    // to the next node or island, which keeps the islands evenly loaded.
                    while (non_pref ? lists.nonPrefLeft() : lists.runLeft()) {
                        Machine_Allocation* ma =
                            non_pref ? lists.non_pref[lists.next_non_pref++] : lists.run[lists.next_run++];
                        if (offer(temp, i, ma, non_pref)) {
                            any = true;
                            break;
                        }
                    }
                }
        }
    }

    cmStep* step;
    Accumulator* final_acc;
    bool cnp;
    string& reason;
    std::vector<Node*> nodes;
    const char* id;
    int pref = 0, nonpref = 0, min_islands = 0, max_islands = 0;
    // The islands in order of use, best first. The accumulators themselves still belong to the
    // caller.
    std::vector<Accumulator*> acc_list;
};

}  // namespace

// The caller must have set master_needed and workers_needed in final_acc beforehand, since the
// placing counts down from them.
bool Hard::schedule_by_islands(cmStep* cm_step, Accumulator* final_acc, const std::vector<Accumulator*>& isle_acc_list,
                               bool consider_non_pref, string& reason) {
    IslandSpread spread(cm_step, final_acc, isle_acc_list, consider_non_pref, reason);
    return spread.run();
}
