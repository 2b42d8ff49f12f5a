// Node selection by packing: a step's tasks fill the machines with the most
// free task slots first, so that they land on as few machines as possible.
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
#include "util/BitVector.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kSched = 0x100000;
constexpr uint64_t kResult = 0x120000;
constexpr uint64_t kNoNextFabric = 0x100002;
constexpr int kNotEnoughTasks = 717;

using Candidate = FreeSlotsEvaluation::Candidate;

}  // namespace

int Hard::schedule_by_packing(cmStep* cm_step, Accumulator* acc, uint64_t, int whatfor) {
    Node* node = cm_step->firstNode();
    const char* id = cm_step->id().data();
    if (!node) return -1;
    scheduling::initialize_resource_req_state(node);
    scheduling::prepare_check_state(acc, 1, number_bits());
    const int tasks = node->minInstances();
    {
        FreeSlotsEvaluation evaluation(*this, cm_step, acc, whatfor, FreeSlotsEvaluation::Method::PACKING);
        std::vector<Candidate> machines = evaluation.run();
        // Most free slots first; machines with equal slots keep the order
        // they were evaluated in.
        std::stable_sort(machines.begin(), machines.end(),
                         [](const Candidate& a, const Candidate& b) { return a.slots > b.slots; });
        acc->master_needed = 0;
        acc->workers_needed = tasks;
        int limit = std::min(tasks, cm_step->max_cluster_tasks_virtual);
        size_t used = 0;
        for (; used < machines.size() && limit > 0; ++used) {
            Candidate& c = machines[used];
            const int take = std::min(c.slots, limit);
            c.allocation->num_tasks = take;
            acc->incrementTaskCount(take);
            acc->run_list[0].insert_last(c.allocation);
            ++acc->run_list_count[0];
            limit -= take;
            acc->workers_needed -= take;
            dprintfx(kSched, "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
                     c.machine->name.data(), c.machine->index_number, take, acc->workers_needed, limit);
        }
        for (size_t rest = used; rest < machines.size(); ++rest) machines[rest].allocation->rel_ref(evaluation.label());
    }
    scheduling::release_selected_groups(selectedMGs, "by_packing");
    acc->traverseMachineAllocations(&Machine_Allocation::scrubUsages);
    dprintfx(kResult, "schedule_by_packing: Step %s can start %d tasks, still needed %d\n", id,
             tasks - acc->workers_needed, tasks);
    if (acc->workers_needed == 0) {
        scheduling::record_candidate(cm_step, *acc);
        return 0;
    }
    const string reason = "Not enough resources to run all tasks.\n";
    SchedulingReasons::addReason(reason);
    dprintfx(kSched, "%s", reason.data());
    StepScheduleResult::storeGlobalScheduleResult(kNotEnoughTasks,
                                                  "Not enough %s to start step %s completely, available = %d, needed = %d\n",
                                                  "satisfied task instances", id, tasks - acc->workers_needed, tasks);
    const bool none = acc->stepVector_reusable[0]->ones() == 0;
    dprintfx(kSched, "by_packing: Node %d has %s reusable machines, requires 1 as minimal.\n", 0, none ? "NO" : "some");
    if (!none) return 1;
    dprintfx(kNoNextFabric, "\tNo need to try next fabric.\n");
    return -1;
}
