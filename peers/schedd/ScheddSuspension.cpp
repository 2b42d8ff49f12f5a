// Suspending and resuming a running step on the central manager's preempt
// and resume orders. The step is asked to stop (or go on) on each of its
// machines; once every startd answered, the new state is stored with its
// report to the central manager in one transaction, so neither a kill nor
// a restart loses the report. The states on the way ("suspending",
// "resuming") are stored too: a restarted schedd asks the startds again.
#include <algorithm>

#include "JobQueue.h"
#include "Schedd.h"
#include "StepReportTransaction.h"
#include "config/MachineQueue.h"
#include "util/PeerText.h"
#include "util/Printer.h"

void Schedd::askMachines(const QueuedStep& step, AllCommands order) {
    {
        std::lock_guard<std::mutex> tables(tables_mtx_);
        SuspensionWait& wait = suspension_waits_[step.id];
        wait.order = order;
        wait.machines = std::set<std::string>(step.machines.begin(), step.machines.end());
    }
    for (const std::string& machine : step.machines)
        startdQueue(machine).enQueue(new StartdOrderTransaction(order, step.id, machine));
}

bool Schedd::preemptStep(const std::string& id, const std::string& preempting, int adapter_preemptable) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    QueuedStep step;
    if (!queue_.findStep(id, step)) {
        QueuedJob job;
        const bool ours = queue_.find(jobOfStep(id), job);
        dprintfx(D_ALWAYS, "Corv_schedd: preempt order for step %s, which %s.\n", peer_text(id.c_str()).data(),
                 ours ? "has not started; it changes nothing" : "is not in the queue");
        return ours;
    }
    dprintfx(D_ALWAYS, "Corv_schedd: preempt order for step %s (for step %s, adapter preemptable %d).\n", id.c_str(),
             peer_text(preempting.c_str()).data(), adapter_preemptable);
    if (step.state == STEP_SUSPENDING || step.state == STEP_SUSPENDED) {
        dprintfx(D_ALWAYS, "Corv_schedd: step %s is %s already; the preempt order is not carried out again.\n",
                 id.c_str(), step.state.c_str());
        return true;
    }
    if (step.state != "running" && step.state != STEP_RESUMING) {
        dprintfx(D_ALWAYS, "Corv_schedd: step %s is %s, not running; the preempt order changes nothing.\n", id.c_str(),
                 step.state.c_str());
        return true;
    }
    step.state = STEP_SUSPENDING;
    if (!putAndReport(step)) return true;
    askMachines(step, JobPreemptCmd);
    return true;
}

bool Schedd::resumeStep(const std::string& id) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    QueuedStep step;
    if (!queue_.findStep(id, step)) {
        QueuedJob job;
        const bool ours = queue_.find(jobOfStep(id), job);
        dprintfx(D_ALWAYS, "Corv_schedd: resume order for step %s, which %s.\n", peer_text(id.c_str()).data(),
                 ours ? "has not started; it changes nothing" : "is not in the queue");
        return ours;
    }
    if (step.state == STEP_RESUMING) {
        dprintfx(D_ALWAYS, "Corv_schedd: step %s is resuming already; the resume order is not carried out again.\n",
                 id.c_str());
        return true;
    }
    if (step.state != STEP_SUSPENDED && step.state != STEP_SUSPENDING) {
        dprintfx(D_ALWAYS, "Corv_schedd: step %s is %s, not suspended; the resume order changes nothing.\n", id.c_str(),
                 step.state.c_str());
        return true;
    }
    dprintfx(D_ALWAYS, "Corv_schedd: resume order for step %s.\n", id.c_str());
    step.state = STEP_RESUMING;
    if (!putAndReport(step)) return true;
    askMachines(step, JobResumeCmd);
    return true;
}

// `answer` is the startd's: 1 done, 0 the step does not run there (its end
// comes in as a report of its own), 2 not every process stopped yet (the
// order goes again).
// The wait's entry is found and dropped under the tables' mutex; its
// machines change under the job's lock, which every user of the entry holds.
void Schedd::machineAnswered(const std::string& id, const std::string& machine, AllCommands order, int answer) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    const bool suspend = order == JobPreemptCmd;
    QueuedStep step;
    SuspensionWait* wait = nullptr;
    {
        std::lock_guard<std::mutex> tables(tables_mtx_);
        auto it = suspension_waits_.find(id);
        if (it != suspension_waits_.end() && it->second.order == order) wait = &it->second;
    }
    const auto dropWait = [&] {
        std::lock_guard<std::mutex> tables(tables_mtx_);
        suspension_waits_.erase(id);
    };
    if (!queue_.findStep(id, step) || step.state != (suspend ? STEP_SUSPENDING : STEP_RESUMING)) {
        // The step ended or was vacated meanwhile: nothing waits any more.
        if (wait) dropWait();
        return;
    }
    // (an answer of an earlier phase the step has left is not counted)
    if (!wait || !wait->machines.count(machine)) return;
    if (suspend && answer == 2) {
        startdQueue(machine).enQueue(new StartdOrderTransaction(order, id, machine));
        return;
    }
    if (answer != 1)
        dprintfx(D_ALWAYS, "Corv_schedd: the startd on %s does not run step %s; it is not %s there.\n",
                 peer_text(machine.c_str()).data(), id.c_str(), suspend ? "suspended" : "continued");
    wait->machines.erase(machine);
    if (!wait->machines.empty()) return;
    dropWait();
    step.state = suspend ? STEP_SUSPENDED : "running";
    StepReport r = reportOf(suspend ? JobPreemptedCmd : JobResumedCmd, step);
    if (putAndReport(step, &r))
        dprintfx(D_ALWAYS, "Corv_schedd: step %s is %s on every machine.\n", id.c_str(),
                 suspend ? "suspended" : "running again");
}

// At start-up: the orders of a suspension or a resumption the last run did
// not see answered go again (the startds take either twice).
void Schedd::askSuspensionsLeft() {
    for (const QueuedStep& step : queue_.activeSteps()) {
        JobLocks::Hold hold(job_locks_, step.job);
        if (step.state == STEP_SUSPENDING) askMachines(step, JobPreemptCmd);
        if (step.state == STEP_RESUMING) askMachines(step, JobResumeCmd);
    }
}
