// Node selection by blocking: a step's tasks go to machines in blocks of
// the step's blocking factor, one block per machine per sweep, sweeps
// repeating until every task is placed or a sweep places nothing. A
// scale-across step that finds no machine for a whole block still tries to
// place its remainder once.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ClusterFloating.h"
#include "FreeSlotsEvaluation.h"
#include "Hard.h"
#include "NodeSelectionRules.h"
#include "SchedStructs.h"
#include "SelectionRecord.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kSched = 0x100000;
constexpr uint64_t kResult = 0x120000;
constexpr uint64_t kNoNextFabric = 0x100002;
constexpr int kNotEnoughTasks = 717;
const char* const kLabel = "schedule_by_blocking";

using Candidate = FreeSlotsEvaluation::Candidate;

// The sweeps of the assignment phase over the machines that offered slots,
// in evaluation order; a machine whose slots are all taken leaves the list.
class BlockSweeps {
public:
    // The remainder is what whole blocks leave over: 10 tasks in blocks of 4 give 2, 8 tasks give
    // 0. The modulo needs a blocking factor of at least 1, which schedule_by_blocking() checks
    // beforehand. The machines are held by reference, so an entry the sweeps erase is gone from
    // the caller's vector too.
    BlockSweeps(cmStep* step, Accumulator* acc, std::vector<Candidate>& machines, int blocking, int tasks)
        : step(step), acc(acc), machines(machines), block(blocking), remainder(tasks % blocking),
          id(step->id().data()) {}

    // Each pass lowers workers_needed or ends the loop. With 10 tasks, blocks of 4 and three
    // machines of 4 free slots, one sweep places 4, 4 and a last block of 2. If a scale-across
    // step finds no room for 4 anywhere, the block becomes 2, one more sweep places it at most
    // once, and 8 tasks stay unplaced.
    void run() {
        while (acc->workers_needed > 0) {
            const int placed = sweep();
            // Tested before the count of placed blocks: the sweep for the remainder is the last
            // one, whether or not it found a machine.
            if (retry_remainder) return;
            if (step->scaleAcross() && block > remainder && placed == 0) {
                // Tasks that are an exact multiple of the blocking factor leave no smaller block
                // to try.
                if (remainder <= 0) return;
                dprintfx(kSched, "SA: schedule_by_blocking : could not find any block, try remainder for SA job.\n");
                block = remainder;
                retry_remainder = true;
                continue;
            }
            if (placed == 0) return;
        }
    }

private:
    int sweep() {
        int placed = 0;
        for (Candidate& c : machines) {
            if (acc->workers_needed <= 0) break;
            cmMachine* m = c.machine;
            LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
            // The answer is kept in a variable so that the unlock below runs for a refused block
            // as well as for a placed one.
            const bool took = consider(c);
            LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
            if (took) ++placed;
            if (took && retry_remainder) break;
        }
        // Erasing waits until the loop over the same vector is done. The reference of an erased
        // machine is released here, that of a surviving one by schedule_by_blocking() after the
        // run, so each is released once.
        std::erase_if(machines, [](const Candidate& c) {
            const bool exhausted = c.allocation->num_tasks >= c.allocation->max_tasks;
            if (exhausted) c.allocation->rel_ref(kLabel);
            return exhausted;
        });
        return placed;
    }

    // Runs under the machine's read lock. It places one whole block or leaves the task counts as
    // they were.
    bool consider(Candidate& c) {
        Machine_Allocation* ma = c.allocation;
        cmMachine* m = c.machine;
        // When fewer tasks than a block are left, the block shrinks to them: with 2 of 10 left, 4
        // becomes 2. It does not grow back.
        block = std::min(block, acc->workers_needed);
        dprintfx(kSched,
                 "schedule_by_blocking : Consider machine %s, index = %d, max_tasks_on_machine = %d, "
                 "max_tasks_on_cluster[ideal/virtual] = %d/%d, tasks_assigned_on_machine = %d, "
                 "tasks_assigned_on_cluster = %d, blocking_factor = %d, remainder = %d\n",
                 m->name.data(), m->index_number, ma->max_tasks, step->max_cluster_tasks,
                 step->max_cluster_tasks_virtual, ma->num_tasks, acc->task_count, block, remainder);
        // The tighter of two limits counts. A machine with 4 of 8 slots taken has 4 left, but with
        // 8 tasks assigned and a cluster limit of 10 the room is 2, and a block of 4 is refused,
        // not split.
        const int room = std::min(ma->max_tasks - ma->num_tasks, step->max_cluster_tasks_virtual - acc->task_count);
        if (block > room) return false;
        // The remainder starts below the blocking factor, so the two are equal only once the block
        // has shrunk to it.
        if (remainder == block) {
            dprintfx(kSched, "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index = %d\n",
                     block, m->name.data(), m->index_number);
            remainder = 0;
        }
        // The candidate's own record counts the tasks of all sweeps; the room above and the
        // exhausted test in sweep() both rely on it.
        ma->num_tasks += block;
        if (Machine_Allocation* placed = onRunList(m)) {
            placed->num_tasks += block;
            dprintfx(kSched, "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to machine %s\n",
                     block, id, m->name.data());
        } else {
            // The run list gets a record of its own, copied from the candidate and then set to
            // this block alone. Later blocks add to that record, so run_list_count counts
            // machines: two blocks of 4 on one machine make one entry of 8 tasks.
            auto* first = new Machine_Allocation;
            *first = *ma;
            first->swapAdpAllocations(ma->adpAllocations);
            first->num_tasks = block;
            first->get_ref(kLabel);
            acc->run_list[0].insert_last(first);
            ++acc->run_list_count[0];
            dprintfx(kSched, "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n",
                     block, id, m->name.data());
        }
        acc->incrementTaskCount(block);
        acc->workers_needed -= block;
        dprintfx(kSched, "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
                 m->name.data(), m->index_number, block, ma->num_tasks, acc->workers_needed);
        return true;
    }

    Machine_Allocation* onRunList(cmMachine* m) {
        for (Machine_Allocation* placed : acc->run_list[0])
            if (placed->cm_machine == m) return placed;
        return nullptr;
    }

    cmStep* step;
    Accumulator* acc;
    std::vector<Candidate>& machines;
    int block;
    int remainder;
    bool retry_remainder = false;
    const char* id;
};

// How the first node's failure ends: whether another fabric is worth trying.
int unplaced_result(Accumulator* acc, const char* method) {
    // Without a single reusable machine the answer is -1, which stops the search over fabrics;
    // otherwise it is 1.
    const bool none = acc->stepVector_reusable[0]->ones() == 0;
    dprintfx(kSched, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n", method, 0, none ? "NO" : "some");
    if (!none) return 1;
    dprintfx(kNoNextFabric, "\tNo need to try next fabric.\n");
    return -1;
}

}  // namespace

int Hard::schedule_by_blocking(cmStep* cm_step, Accumulator* acc, uint64_t, int whatfor) {
    Node* node = cm_step->firstNode();
    const char* id = cm_step->id().data();
    const int blocking = cm_step->stepVars().blocking;
    // Also keeps a blocking factor of 0 away from the modulo operations below.
    if (!node || blocking < 1) {
        string reason;
        reason.sprintf("Step %s asks for blocks of %d tasks; a block holds at least one task.\n", id, blocking);
        SchedulingReasons::addReason(reason);
        dprintfx(kSched, "schedule_by_blocking: %s", reason.data());
        dprintfx(kNoNextFabric, "\tNo need to try next fabric.\n");
        return -1;
    }
    const int tasks = node->minInstances();
    // All tasks are placed as workers, so workers_needed alone tells how many are still unplaced.
    acc->master_needed = 0;
    acc->workers_needed = tasks;
    dprintfx(kSched, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n", id, blocking,
             tasks, tasks % blocking);
    scheduling::initialize_resource_req_state(node);
    scheduling::prepare_check_state(acc, 1, number_bits());

    {
        FreeSlotsEvaluation evaluation(*this, cm_step, acc, whatfor, FreeSlotsEvaluation::Method::BLOCKING);
        std::vector<Candidate> machines = evaluation.run();
        BlockSweeps(cm_step, acc, machines, blocking, tasks).run();
        // Releases the candidates the sweeps did not erase, while the evaluation that supplies the
        // label still exists.
        for (Candidate& c : machines) c.allocation->rel_ref(evaluation.label());
    }
    scheduling::release_selected_groups(selectedMGs, "by_blocking");
    acc->traverseMachineAllocations(&Machine_Allocation::scrubUsages);
    dprintfx(kResult, "schedule_by_blocking: Step %s can start %d tasks, needed %d\n", id, tasks - acc->workers_needed,
             tasks);
    if (acc->workers_needed == 0) {
        scheduling::record_candidate(cm_step, *acc);
        return 0;
    }
    StepScheduleResult::storeGlobalScheduleResult(
        kNotEnoughTasks, "Not enough %s to start the complete step %s, available = %d, needed = %d\n",
        "satisfied task instances", id, tasks - acc->workers_needed, tasks);
    return unplaced_result(acc, "by_blocking");
}
