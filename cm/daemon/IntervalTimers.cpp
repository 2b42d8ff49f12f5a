#include "IntervalTimers.h"

#include "base/NotYetBuilt.h"
#include "cm.h"
#include "machines/cmQzBlockManager.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "fwork/TransActionCounter.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

// The entry and exit lines of every action.
class ActionTrace {
public:
    explicit ActionTrace(const char* action) : action_(action) {
        dprintfx(D_FUNC_ENTRY, "%s: Entered\n", action_);
    }
    ~ActionTrace() { dprintfx(D_FUNC_ENTRY, "%s: Exiting\n", action_); }
    ActionTrace(const ActionTrace&) = delete;
    ActionTrace& operator=(const ActionTrace&) = delete;

private:
    const char* action_;
};

struct CounterLine {
    const char* format;
    TransActionCounter::countType which;
};

const CounterLine kCounterLines[] = {
    {"Total Connections = %d.\n", TransActionCounter::TOTAL_CONNECTIONS},
    {"Failed Connections = %d.\n", TransActionCounter::FAILED_CONNECTIONS},
    {"Total Out Transactions = %d.\n", TransActionCounter::TOTAL_OUT_TRANSACTIONS},
    {"Failed Out Transactions = %d.\n", TransActionCounter::FAILED_OUT_TRANSACTIONS},
    {"Total In Transactions = %d.\n", TransActionCounter::TOTAL_IN_TRANSACTIONS},
    {"Failed In Transactions = %d.\n", TransActionCounter::FAILED_IN_TRANSACTIONS},
};

// States Rebalance leaves alone: steps on their machines or at their end.
bool kept_in_place(int state) {
    switch (state) {
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RUNNING:
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
        case Step::STATE_CANCELED:
        case Step::STATE_NOTRUN: return true;
        default: return false;
    }
}

bool copies_steps_for_query() {
    return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query();
}

}  // namespace

void ShowThreadCount::IntervalAction() {
    ActionTrace trace("ShowThreadCount::IntervalAction");
    TransActionCounter sum;
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    BTreeManager<Machine, char>::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m; m = Machine::machineNamePath.next(cursor))
        sum.accumData(m->transactionCounter());
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
    for (const CounterLine& line : kCounterLines)
        dprintfx(D_THREAD_COUNT, line.format, static_cast<int>(sum.getData(line.which)));
}

void MonitorMachines::IntervalAction() {
    ActionTrace trace("MonitorMachines::IntervalAction");
    cm::thecm->monitor_machines(interval() / 1000);
}

void Rebalance::IntervalAction() {
    static const char* const action = "Rebalance::IntervalAction";
    ActionTrace trace(action);
    dprintfx(D_CM, "Entering Rebalancing waiting jobs interval - %d secs \n", interval() / 1000);
    cm* daemon = cm::thecm;
    if (!daemon) return;
    Vector<cmStep*> changed;
    check_needed = 1;
    daemon->scan_steps(&changed, this);
    check_needed = 0;
    daemon->lockQueues(action);
    process_step_list(&changed);
    daemon->unlockQueues(action);
    for (cmStep* step : refiled) {
        if (copies_steps_for_query()) step->copyStepForQuery(0);
        step->rel_ref(action);
    }
    refiled.clear();
}

int Rebalance::check_step(cmStep* step) {
    // The write lock: computing SYSPRIO stores its inputs on the step.
    step->lock();
    int selected = 0;
    if (!kept_in_place(step->state())) {
        if (!check_needed) {
            selected = 1;
        } else {
            const int now = step->calculate_sysprio();
            if (now != step->sysprio()) {
                dprintfx(D_CM, "Sysprio of step %s has changed from %d to %d\n", step->id().data(), step->sysprio(),
                         now);
                selected = 1;
            }
        }
    }
    step->unlock();
    return selected;
}

// Under the Queues lock. The step's SYSPRIO is compared again: it may have
// been refiled since it was collected.
void Rebalance::process_step(cmStep* step) {
    cm* daemon = cm::thecm;
    step->lock();
    const int now = step->calculate_sysprio();
    if (now == step->sysprio()) {
        step->unlock();
        return;
    }
    daemon->dequeue_step(step);
    if (step->isQueued()) step->dequeue_usergroup();
    else step->dequeue_usergroup_notqueued();
    if (now != step->queueSysprio()) step->queueSysprio(now);
    step->sysprio(now);
    daemon->add_to_user(step);
    daemon->enqueue_step(step);
    dprintfx(D_CM, "Changed sysprio of step %s to %d\n", step->id().data(), now);
    step->unlock();
    step->get_ref("Rebalance::process_step");
    refiled.push_back(step);
}

void CleanQzBlocks::IntervalAction() {
    ActionTrace trace("CleanQzBlocks::IntervalAction");
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || !cluster->qzSupported() || !cluster->qzActive()) return;
    if (cm::thecm->qz_block_manager) cm::thecm->qz_block_manager->garbageCollector();
}

void MonitorLocalCMs::IntervalAction() {
    ActionTrace trace("MonitorLocalCMs::IntervalAction");
    cm::thecm->pollingLocalCM();
}

namespace {

NotYetBuilt local_cm_polling{"cm::pollingLocalCM: the polling of local central managers"};

}  // namespace

void cm::pollingLocalCM() { note_not_yet_built(local_cm_polling); }
