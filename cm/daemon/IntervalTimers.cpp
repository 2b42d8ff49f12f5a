#include "IntervalTimers.h"

#include "base/NotYetBuilt.h"
#include "cm.h"
#include "machines/cmQzBlockManager.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "fwork/TransActionCounter.h"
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

NotYetBuilt sysprio_recalculation{"Rebalance::IntervalAction: the SYSPRIO recalculation of waiting steps"};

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
    ActionTrace trace("Rebalance::IntervalAction");
    dprintfx(D_CM, "Entering Rebalancing waiting jobs interval - %d secs \n", interval() / 1000);
    note_not_yet_built(sysprio_recalculation);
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
