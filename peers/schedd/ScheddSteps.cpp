// The schedd's part in running steps: start orders handed to the startds,
// the starters' outcomes reported to the central manager, terminate orders,
// and the resynchronisation answer.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>

#include "util/PeerText.h"
#include "util/Printer.h"
#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "job/Node.h"
#include "job/NodeMachineUsage.h"
#include "job/Step.h"
#include "JobNewTransaction.h"
#include "MonitorPrograms.h"
#include "Schedd.h"

#include <csignal>
#include "ScheddHistory.h"
#include "StarterOrder.h"
#include "StepReportTransaction.h"

namespace {

constexpr int kGraceSeconds = 10;
constexpr const char* STARTING = "starting";
constexpr const char* RUNNING = "running";
constexpr const char* COMPLETED = "completed";
constexpr const char* REMOVED = "removed";

// "<host>.<job>.<step>", the host possibly with dots of its own.
bool split_step_id(const std::string& id, long& job, int& step) {
    const size_t last = id.rfind('.');
    if (last == std::string::npos || last == 0) return false;
    const size_t middle = id.rfind('.', last - 1);
    if (middle == std::string::npos) return false;
    char* end = nullptr;
    job = std::strtol(id.c_str() + middle + 1, &end, 10);
    if (end != id.c_str() + last || job <= 0) return false;
    step = static_cast<int>(std::strtol(id.c_str() + last + 1, &end, 10));
    return *end == '\0' && step >= 0 && id.compare(0, middle, official_hostname().data()) == 0;
}

std::vector<std::string> machines_of(Step& record) {
    std::vector<std::string> out;
    std::vector<Node*> nodes;
    record.nodes().list.traverse([&nodes](Node* n) { nodes.push_back(n); });
    for (Node* node : nodes)
        for (NodeMachineUsage* usage : node->machineUsages()) {
            const std::string name = usage->machineName().data();
            if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
        }
    return out;
}

// The step's processor list: node by node, each machine once per task it
// runs there.
std::vector<string> task_hosts_of(Step& record) {
    std::vector<string> hosts;
    std::vector<Node*> nodes;
    record.nodes().list.traverse([&nodes](Node* n) { nodes.push_back(n); });
    for (Node* node : nodes)
        for (NodeMachineUsage* usage : node->machineUsages())
            for (int task = 0; task < usage->count() && static_cast<int>(hosts.size()) < StarterOrder::MAX_HOSTS;
                 ++task)
                hosts.push_back(usage->machineName());
    return hosts;
}

// The machines a starting or running step is on, on its first node, as
// the central manager's start order names them: a central manager that
// resynchronises takes a running step without machines for a lost one.
void addMachines(Step& record, const std::vector<std::string>& machines) {
    Node* first = nullptr;
    record.nodes().list.traverse([&first](Node* n) {
        if (!first) first = n;
    });
    if (!first) {
        first = new Node;
        record.addNode(first);
    }
    for (const std::string& machine : machines)
        if (!first->machineUsage(string(machine.c_str()))) first->addMachine(string(machine.c_str()));
}

// The completion code as a wait status: the exit status in the high byte,
// or the signal.
int completion_code(const std::string& line, bool& ended) {
    ended = true;
    if (line.rfind("exited ", 0) == 0) return (std::atoi(line.c_str() + 7) & 0xff) << 8;
    if (line.rfind("signalled ", 0) == 0) return std::atoi(line.c_str() + 10) & 0x7f;
    ended = false;
    return 0;
}

bool ended_state(const std::string& state) { return state == COMPLETED || state == REMOVED; }

bool same_host(const std::string& a, const std::string& b) {
    const std::string self = official_hostname().data();
    return a == b || (a == self && b == "localhost") || (b == self && a == "localhost");
}

}  // namespace

long Schedd::jobOfStep(const std::string& id) {
    long job = 0;
    int step = 0;
    return split_step_id(id, job, step) ? job : 0;
}

MachineQueue& Schedd::startdQueue(const std::string& host) {
    std::lock_guard<std::mutex> hold(startds_mtx_);
    std::unique_ptr<MachineQueue>& q = startds_[host];
    if (!q) {
        q = std::make_unique<MachineQueue>(MachineQueue::STARTD_QUEUE, nullptr, string(("startd on " + host).c_str()));
        // On this machine the startd's socket in the communication directory.
        string unix_path;
        if (same_host(host, official_hostname().data())) {
            unix_path = commDirectory();
            unix_path += "/Corv_startd_stream";
        }
        q->setTarget({string(host.c_str())}, CvConfig::this_cluster->get_startd_stream_port(), unix_path);
        q->setRetryDelay(5000);
        q->setTimeout(30000);
    }
    return *q;
}

StepReport Schedd::reportOf(AllCommands code, const QueuedStep& step, int value, const std::string& machine) {
    StepReport r;
    r.code = code;
    r.step_id = step.id;
    r.dispatch = step.dispatch;
    r.value = value;
    r.machine = machine;
    return r;
}

void Schedd::send(const StepReport& r) {
    dprintfx(D_ALWAYS, "Corv_schedd: step %s: %s to the central manager.\n", r.step_id.c_str(),
             transaction_name(static_cast<AllCommands>(r.code)));
    reports_->enQueue(new StepReportTransaction(r, queue_));
}

bool Schedd::putAndReport(const QueuedStep& step, StepReport* report) {
    std::string error;
    if (!queue_.putStep(step, report, error)) {
        dprintfx(D_ALWAYS, "Corv_schedd: cannot store step %s: %s\n", step.id.c_str(), error.c_str());
        return false;
    }
    if (report) send(*report);
    if (!step_runs(step.state)) endCheckpoint(step.id, false, 0, "");
    return true;
}

bool Schedd::dropAndReport(const QueuedStep& step, StepReport report) {
    std::string error;
    if (!queue_.dropStep(step.id, &report, error)) {
        dprintfx(D_ALWAYS, "Corv_schedd: cannot store step %s: %s\n", step.id.c_str(), error.c_str());
        return false;
    }
    send(report);
    endCheckpoint(step.id, false, 0, "");
    return true;
}

// The reports the last run stored and the central manager did not answer
// go again at once: the central manager may never have heard of them.
void Schedd::sendReportsLeft() {
    const std::vector<StepReport> left = queue_.reports();
    dprintfx(D_ALWAYS, "Corv_schedd: %d step reports to send to the central manager again.\n",
             static_cast<int>(left.size()));
    for (const StepReport& r : left) send(r);
}

bool Schedd::startStep(const std::string& id, Step& record) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    long number = 0;
    int step_number = 0;
    QueuedJob job;
    if (!split_step_id(id, number, step_number) || !queue_.find(number, job)) {
        dprintfx(D_ALWAYS, "Corv_schedd: start order for step %s, which is not in the queue.\n", peer_text(id.c_str()).data());
        return false;
    }
    QueuedStep step;
    if (queue_.findStep(id, step) && !ended_state(step.state)) {
        // A start order for a step already handed over is answered, never
        // carried out twice.
        dprintfx(D_ALWAYS, "Corv_schedd: step %s is %s already; the start order is not carried out again.\n",
                 id.c_str(), step.state.c_str());
        return true;
    }
    if (ended_state(step.state)) return false;
    step = QueuedStep();
    step.id = id;
    step.job = number;
    step.number = step_number;
    step.state = STARTING;
    step.dispatch = record.dispatchTime();
    step.machines = machines_of(record);
    if (step.machines.empty()) {
        dprintfx(D_ALWAYS, "Corv_schedd: start order for step %s names no machine.\n", id.c_str());
        return false;
    }
    std::string error;
    if (!queue_.putStep(step, error)) {
        dprintfx(D_ALWAYS, "Corv_schedd: cannot store step %s: %s\n", id.c_str(), error.c_str());
        return false;
    }
    StarterOrder order;
    order.owner = job.owner.c_str();
    order.step_id = id.c_str();
    order.step_number = step_number;
    order.grace_seconds = kGraceSeconds;
    order.job.command_file = job.command_file.c_str();
    order.job.initial_dir = job.initial_dir.c_str();
    for (const std::string& e : job.environment) order.job.environment.push_back(string(e.c_str()));
    order.job.umask = job.umask;
    order.hosts = task_hosts_of(record);
    sessions_.stepStarting(number, step_number, order.hosts);
    order.dispatch = step.dispatch;
    order.interactive = (job.interactive & INTERACTIVE_JOB) ? 1 : 0;
    const auto encoded = std::make_shared<const EncodedStarterOrder>(order);
    for (const std::string& machine : step.machines)
        startdQueue(machine).enQueue(new StartdOrderTransaction(encoded, machine));
    dprintfx(D_ALWAYS, "Corv_schedd: step %s of %s starts on %d machines.\n", id.c_str(), job.owner.c_str(),
             static_cast<int>(step.machines.size()));
    return true;
}

void Schedd::killOn(const QueuedStep& step, const std::string& except) {
    for (const std::string& machine : step.machines)
        if (machine != except) startdQueue(machine).enQueue(new StartdOrderTransaction(KillJobCmd, step.id, machine));
}

// Every change is stored before the startd is answered; false when it could
// not be (the startd sends the line again).
bool Schedd::stepStatus(const std::string& id, const std::string& machine, const std::string& line) {
    // A start that failed while a terminate order was ending the step (its
    // starter killed before it reported) ends the step as the order asks: a
    // cancelled step is removed, never put back in the queue as rejected.
    if (line.rfind("rejected ", 0) == 0 && beingTerminated(id))
        return stepStatus(id, machine, "signalled " + std::to_string(SIGTERM));
    if (line.rfind("rejected ", 0) == 0) return startRefused(id, machine, line.substr(9));
    if (line.rfind("started ", 0) == 0) return stepStartedOn(id, line);
    return stepEndedOn(id, machine, line);
}

namespace {

void noteNotRunning(const std::string& id, const std::string& line) {
    dprintfx(D_ALWAYS, "Corv_schedd: a report for step %s, which does not run here: %s\n", peer_text(id.c_str()).data(),
             peer_text(line.c_str()).data());
}

void answer(WaitingEnds::End& end, bool stored) {
    end.answered = true;
    end.stored = stored;
}

}  // namespace

bool Schedd::stepStartedOn(const std::string& id, const std::string& line) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    QueuedStep step;
    if (!queue_.findStep(id, step) || ended_state(step.state)) {
        noteNotRunning(id, line);
        return true;
    }
    if (step.state != STARTING) return true;
    step.state = RUNNING;
    StepReport r = reportOf(JobStartedCmd, step);
    if (!putAndReport(step, &r)) return false;
    runMonitor(step.job, id, "Running");
    sessions_.stepChanged(step.job, step.number, id, Step::STATE_RUNNING);
    return true;
}

// The end is left before the job's lock is waited for: a holder of the lock
// may take it with the step's other ends and answer it, or this thread
// takes it, with whatever ends of the step were left meanwhile.
bool Schedd::stepEndedOn(const std::string& id, const std::string& machine, const std::string& line) {
    const WaitingEnds::Ticket mine = waiting_ends_.add(id, machine, line);
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    if (!mine->answered) applyEnds(id, waiting_ends_.take(id));
    return mine->stored;
}

void Schedd::applyEnds(const std::string& id, const std::vector<WaitingEnds::Ticket>& ends) {
    for (size_t from = 0; from < ends.size();) from = applyEndRound(id, ends, from);
}

// The ends of a round change the step as they would one after the other,
// each stored before the next is read; only the step's last end (which
// stores its report) ends the round, so that what comes after it reads the
// step as that store left it.
size_t Schedd::applyEndRound(const std::string& id, const std::vector<WaitingEnds::Ticket>& ends, size_t from) {
    QueuedStep step;
    const bool runs = queue_.findStep(id, step) && !ended_state(step.state);
    std::vector<WaitingEnds::End*> changed;
    bool last = false;
    size_t next = from;
    while (next < ends.size() && !last) {
        WaitingEnds::End& end = *ends[next++];
        if (!runs) {
            noteNotRunning(id, end.line);
            answer(end, true);
            continue;
        }
        // A flush on the machine vacates the step there.
        const bool vacated = end.line == "vacated";
        bool ended = vacated;
        const int code = vacated ? 0 : completion_code(end.line, ended);
        auto it = std::find(step.machines.begin(), step.machines.end(), end.machine);
        if (!ended || it == step.machines.end()) {
            answer(end, true);
            continue;
        }
        step.machines.erase(it);
        if (vacated && step.terminate < 0) step.terminate = 1;
        if (step.status == 0) step.status = code;
        changed.push_back(&end);
        last = step.machines.empty();
    }
    if (changed.empty()) return next;
    bool stored = false;
    if (!last) {
        stored = putAndReport(step);
    } else if (step.terminate > 0) {
        // Vacated: the step goes back to the central manager's queue.
        StepReport r = reportOf(JobVacatedCmd, step, 0);
        stored = dropAndReport(step, r);
    } else {
        step.state = step.terminate == 0 ? REMOVED : COMPLETED;
        StepReport r =
            step.state == REMOVED ? reportOf(JobRemovedCmd, step) : reportOf(JobCompletedCmd, step, step.status);
        stored = putAndReport(step, &r);
    }
    for (WaitingEnds::End* end : changed) answer(*end, stored);
    if (!stored) return next;
    for (WaitingEnds::End* end : changed) {
        forgetAcceptedStart(id, end->machine);
        chargeFairShare(step);
    }
    if (!last || step.terminate > 0) return next;
    QueuedJob job;
    if (queue_.find(step.job, job))
        record_step_history(*history_, job, step, {changed.back()->machine}, time(nullptr));
    if (step.state == REMOVED)
        runMonitor(step.job, id, "Removed");
    else
        runMonitor(step.job, id, "Completed", step.status);
    sessions_.stepChanged(step.job, step.number, id,
                          step.state == REMOVED ? Step::STATE_REMOVED : Step::STATE_COMPLETED);
    endJobIfDone(step.job);
    return next;
}

bool Schedd::beingTerminated(const std::string& id) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    QueuedStep step;
    return queue_.findStep(id, step) && !ended_state(step.state) && step.terminate >= 0;
}

void Schedd::forgetAcceptedStart(const std::string& id, const std::string& machine) {
    std::lock_guard<std::mutex> hold_verify(verify_mtx_);
    accepted_starts_.erase(id + "\n" + machine);
}

bool Schedd::startRefused(const std::string& id, const std::string& machine, const std::string& reason, bool refused) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    QueuedStep step;
    if (!queue_.findStep(id, step) || step.state != STARTING) return true;
    if (refused)
        dprintfx(D_ALWAYS, "Corv_schedd: the startd on %s rejected step %s: %s\n", peer_text(machine.c_str()).data(),
                 id.c_str(), peer_text(reason.c_str()).data());
    else
        dprintfx(D_ALWAYS, "Corv_schedd: the startd on %s does not know step %s (%s); the step is reported rejected.\n",
                 peer_text(machine.c_str()).data(), id.c_str(), reason.c_str());
    killOn(step, machine);
    return dropAndReport(step, reportOf(JobRejectedCmd, step, 0, machine));
}

bool Schedd::terminateStep(const std::string& id, int term_type, const std::string& user) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    long number = 0;
    int step_number = 0;
    QueuedJob job;
    if (!split_step_id(id, number, step_number) || !queue_.find(number, job)) return false;
    dprintfx(D_ALWAYS, "Corv_schedd: terminate order %d for step %s by %s.\n", term_type, id.c_str(),
             peer_text(user.c_str()).data());
    QueuedStep step;
    std::string error;
    if (queue_.findStep(id, step)) {
        if (ended_state(step.state)) return true;
        step.terminate = term_type;
        queue_.putStep(step, error);
        killOn(step);
        return true;
    }
    // Not started: a removal ends it here; anything else leaves it queued.
    if (term_type != 0) return true;
    step.id = id;
    step.job = number;
    step.number = step_number;
    step.state = REMOVED;
    step.terminate = 0;
    StepReport r = reportOf(JobRemovedCmd, step);
    if (!putAndReport(step, &r)) return false;
    record_step_history(*history_, job, step, {}, time(nullptr));
    runMonitor(number, id, "Removed");
    sessions_.stepChanged(number, step_number, id, Step::STATE_REMOVED);
    endJobIfDone(number);
    return true;
}

void Schedd::stepNotRun(const std::string& id, const std::string& messages) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    long number = 0;
    int step_number = 0;
    QueuedJob job;
    if (!split_step_id(id, number, step_number) || !queue_.find(number, job)) return;
    dprintfx(D_ALWAYS, "Corv_schedd: step %s will not run: %s\n", id.c_str(), peer_text(messages.c_str()).data());
    QueuedStep step;
    const bool ended_before = queue_.findStep(id, step) && ended_state(step.state);
    step.id = id;
    step.job = number;
    step.number = step_number;
    step.state = REMOVED;
    std::string error;
    if (!queue_.putStep(step, error)) return;
    if (!ended_before) runMonitor(number, id, "Removed");
    if (!ended_before) sessions_.stepChanged(number, step_number, id, Step::STATE_NOTRUN);
    endJobIfDone(number);
}

bool Schedd::startStillWanted(const std::string& id, const std::string& machine, long dispatch) {
    JobLocks::Hold hold(job_locks_, jobOfStep(id));
    QueuedStep step;
    if (!queue_.findStep(id, step) || (step.state != STARTING && !step_runs(step.state))) return false;
    return step.dispatch == dispatch && std::find(step.machines.begin(), step.machines.end(), machine) != step.machines.end();
}

void Schedd::startAccepted(const std::string& id, const std::string& machine) {
    std::lock_guard<std::mutex> hold(verify_mtx_);
    accepted_starts_.insert(id + "\n" + machine);
}

// A starting step is asked about only on the machines whose startd took it:
// before that, the start order may still be on its way there.
void Schedd::verifySteps() {
    for (const QueuedStep& step : queue_.activeSteps()) {
        for (const std::string& machine : step.machines) {
            const std::string key = step.id + "\n" + machine;
            {
                std::lock_guard<std::mutex> hold(verify_mtx_);
                const bool asked = step_runs(step.state) || unconfirmed_starts_.count(step.id) ||
                                   accepted_starts_.count(key);
                if (!asked || !verifying_.insert(key).second) continue;
            }
            startdQueue(machine).enQueue(new StartdOrderTransaction(VerifyJobCmd, step.id, machine, step.dispatch));
        }
    }
}

void Schedd::stepVerified(const std::string& id, const std::string& machine, bool known) {
    bool unconfirmed = false, accepted = false, declared_down = false;
    {
        std::lock_guard<std::mutex> hold(verify_mtx_);
        verifying_.erase(id + "\n" + machine);
        declared_down = declared_down_.erase(id + "\n" + machine) != 0;
        unconfirmed = unconfirmed_starts_.erase(id) != 0;
        if (!known) accepted = accepted_starts_.erase(id + "\n" + machine) != 0;
        // A start from the last run that the startd has: it took the step,
        // which is asked about again until its end is heard (the startd
        // may die before its reports reach this run).
        if (known && unconfirmed) accepted_starts_.insert(id + "\n" + machine);
    }
    if (known) return;
    // Its end would be known there (it is kept until this schedd took it):
    // the step never ran, or it went with its startd while it ran.
    if (unconfirmed && !accepted && !declared_down) {
        startRefused(id, machine,
                     "the start order went with the schedd's last run, or its startd stopped while the step ran", false);
        return;
    }
    vacateLostStep(id, machine, accepted || declared_down);
}

// The central manager declared the machines down: a step there cannot start
// or go on there, whether or not its startd reported it started. Their
// startd is asked first all the same: one that was only restarted keeps the
// end of a step it ran until this schedd took it, and a step that ended must
// not run again. A startd that does not know the step, or stays
// unreachable, lost it.
void Schedd::machinesDown(const std::string& id, const std::vector<std::string>& machines) {
    QueuedStep step;
    {
        JobLocks::Hold hold(job_locks_, jobOfStep(id));
        if (!queue_.findStep(id, step) || (!step_runs(step.state) && step.state != STARTING)) return;
    }
    for (const std::string& machine : machines) {
        if (std::find(step.machines.begin(), step.machines.end(), machine) == step.machines.end()) continue;
        const std::string key = id + "\n" + machine;
        {
            std::lock_guard<std::mutex> hold(verify_mtx_);
            declared_down_.insert(key);
            if (!verifying_.insert(key).second) continue;
        }
        startdQueue(machine).enQueue(new StartdOrderTransaction(VerifyJobCmd, id, machine, step.dispatch));
    }
}

// The step no longer runs on `machine` (its startd lost it, or the central
// manager declared the machine down): it is vacated there and starts again
// from the beginning, wherever it goes. A starting step is vacated only when
// `starting_too` (its startd took it, or the machine is down).
void Schedd::vacateLostStep(const std::string& id, const std::string& machine, bool starting_too) {
    {
        JobLocks::Hold hold(job_locks_, jobOfStep(id));
        QueuedStep step;
        if (!queue_.findStep(id, step)) return;
        if (!step_runs(step.state) && !(step.state == STARTING && starting_too)) return;
        auto it = std::find(step.machines.begin(), step.machines.end(), machine);
        if (it == step.machines.end()) return;
        dprintfx(D_ALWAYS, "Corv_schedd: the startd on %s no longer runs step %s; the step is vacated.\n",
                 machine.c_str(), id.c_str());
        // The step starts again from the beginning, wherever it goes.
        killOn(step, machine);
        step.machines = {machine};
        if (step.terminate < 0) step.terminate = 1;
        std::string error;
        queue_.putStep(step, error);
    }
    stepStatus(id, machine, "vacated");
}

// The job's count of unfinished steps is kept with its steps' ends, so a
// step's end costs the same however wide its job is; only the job's last
// end reads its steps.
bool Schedd::endJobIfDone(long number) {
    if (queue_.unfinishedSteps(number) != 0) return false;
    bool all_completed = true;
    int status = 0;
    queue_.stepOutcome(number, all_completed, status);
    const char* how = all_completed ? COMPLETED : REMOVED;
    std::string error;
    if (queue_.end(number, status, how, error)) {
        dprintfx(D_ALWAYS, "Corv_schedd: job %ld %s; it moved to the history.\n", number, how);
        return true;
    }
    dprintfx(D_ALWAYS, "Corv_schedd: job %ld could not move to the history: %s\n", number, error.c_str());
    return false;
}

// A job whose steps all ended before the last stop, but that did not reach
// the history then (the schedd died in between). The reports of its steps'
// ends are in the queue and go again with the others.
void Schedd::endJobsLeftEnded() {
    for (const QueuedJob& job : queue_.pending()) {
        JobLocks::Hold hold(job_locks_, job.number);
        endJobIfDone(job.number);
    }
}

void Schedd::runMonitor(long job, const std::string& step_id, const char* state, int code) {
    JobMonitor monitor;
    QueuedJob queued;
    if (!monitors_ || !queue_.findMonitor(job, monitor.program, monitor.arg) || !queue_.find(job, queued)) return;
    monitors_->stepChanged(queued, monitor, step_id, state, code);
}

// Each job is read under its lock, so its steps' states are those of one
// moment, and all are written after: the write waits for the central
// manager, which must not keep the step reports and orders waiting. A job
// that ended while the others were read is left out: its steps are gone
// from the queue, and it must not go back to the central manager as idle.
std::vector<Job*> Schedd::jobsWithStepStates(std::vector<QueuedJob>& jobs) {
    std::vector<QueuedJob> pending = queue_.pending();
    jobs.clear();
    std::vector<Job*> records;
    for (const QueuedJob& listed : pending) {
        JobLocks::Hold hold(job_locks_, listed.number);
        QueuedJob queued;
        if (!queue_.find(listed.number, queued)) continue;
        jobs.push_back(queued);
        Job* job = job_for_central_manager(queued, &queue_);
        if (!job) continue;
        UiLink<JobStep>* link = nullptr;
        for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link)) {
            QueuedStep step;
            if (!queue_.findStep(s->id().data(), step)) continue;
            if (step.state == STARTING) s->insertState(Step::STATE_STARTING);
            else if (step.state == RUNNING) s->insertState(Step::STATE_RUNNING);
            else if (step.state == STEP_SUSPENDED) s->insertState(Step::STATE_PREEMPTED);
            // The report of the change on its way finds the step waiting for it.
            else if (step.state == STEP_SUSPENDING) s->insertState(Step::STATE_PREEMPT_PENDING);
            else if (step.state == STEP_RESUMING) s->insertState(Step::STATE_RESUME_PENDING);
            else if (step.state == COMPLETED) s->insertState(Step::STATE_COMPLETED);
            else s->insertState(Step::STATE_REMOVED);
            s->dispatchTime(step.dispatch);
            if (step.state == STARTING || step_runs(step.state)) addMachines(*s, step.machines);
        }
        records.push_back(job);
    }
    return records;
}

bool Schedd::sendAllJobs(CvStream& out) {
    std::vector<QueuedJob> jobs;
    const std::vector<Job*> records = jobsWithStepStates(jobs);
    bool ok = true;
    for (Job* job : records) {
        ok = ok && out.route(static_cast<Element&>(*job));
        job->rel_ref(__PRETTY_FUNCTION__);
    }
    Element* end = Element::allocate_int(0);
    ok = ok && out.route(*end);
    discard_new_element(end);
    if (!ok) return false;
    std::string error;
    for (const QueuedJob& queued : jobs)
        if (!queued.handed_over) queue_.markHandedOver(queued.number, error);
    dprintfx(D_ALWAYS, "Corv_schedd: %d jobs sent to the central manager for its resynchronisation.\n",
             static_cast<int>(jobs.size()));
    return true;
}
