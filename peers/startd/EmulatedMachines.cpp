#include "EmulatedMachines.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "MachineReport.h"
#include "Startd.h"
#include "StarterOrder.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/MachineQueue.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "job/SubmitCall.h"
#include "util/HostsFile.h"
#include "util/Printer.h"

namespace {

// The executable and arguments of the order's step, as its job command
// file gives them.
void step_program(const StarterOrder& order, std::string& executable, std::string& arguments) {
    Vector<string> errors;
    Job* job = cv_parse_string(order.job.command_file.data(), errors);
    if (!job) return;
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
        if (s->number() == order.step_number) {
            executable = s->executable().data();
            arguments = s->arguments().data();
        }
    job->rel_ref(__PRETTY_FUNCTION__);
}

// `ends` (each step's next to each other) cut into the groups they are kept
// in, each of at most `size`. A step's ends that fit in a group of their own
// are not cut: its schedd hears of the step once its last machine's end is
// kept. A step of more fills the group it begins in.
std::vector<std::vector<Startd::StepEnd>> groups_of_steps(const std::vector<Startd::StepEnd>& ends, size_t size) {
    std::vector<std::vector<Startd::StepEnd>> groups(1);
    for (size_t first = 0; first < ends.size();) {
        size_t past = first;
        while (past < ends.size() && ends[past].step_id == ends[first].step_id) ++past;
        const size_t count = past - first;
        if (count <= size && groups.back().size() + count > size) groups.emplace_back();
        for (; first < past; ++first) {
            if (groups.back().size() == size) groups.emplace_back();
            groups.back().push_back(ends[first]);
        }
    }
    return groups;
}

}  // namespace

EmulatedMachines::EmulatedMachines(Startd& startd)
    : EmulatedMachines(Tellers{
          [&startd](const std::vector<Startd::StepLine>& lines) { startd.tellScheddLines(lines); },
          [&startd](const std::vector<Startd::StepEnd>& ends) { startd.tellScheddEnds(ends); }}) {}

EmulatedMachines::EmulatedMachines(Tellers tellers) : tellers_(std::move(tellers)) {
    clock_ = std::thread([this] { clockLoop(); });
}

EmulatedMachines::~EmulatedMachines() {
    {
        std::lock_guard<std::mutex> hold(mtx_);
        stopping_ = true;
        wake_.notify_all();
    }
    clock_.join();
}

std::string EmulatedMachines::take(int count) {
    const std::vector<HostsFileEntry> entries = hosts_file_entries();
    if (count < 1) return "the number of machines to emulate must be at least 1";
    if (static_cast<int>(entries.size()) < count)
        return "the cluster's hosts file (HOSTS_FILE) lists " + std::to_string(entries.size()) + " machines, not " +
               std::to_string(count);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(entries[i].name);
    emulate(names);
    return "";
}

void EmulatedMachines::emulate(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> hold(mtx_);
    for (const std::string& name : names) {
        names_.push_back(name);
        name_set_.insert(name);
        machines_[name];
    }
}

int EmulatedMachines::emulatedSeconds(const std::string& executable, const std::string& arguments) {
    const size_t slash = executable.rfind('/');
    if (executable.substr(slash == std::string::npos ? 0 : slash + 1) != "sleep") return 0;
    std::istringstream words(arguments);
    std::string first, more;
    if (!(words >> first) || (words >> more)) return 0;
    char* end = nullptr;
    const long seconds = std::strtol(first.c_str(), &end, 10);
    if (*end != '\0' || seconds < 0) return 0;
    return seconds > 365L * 24 * 3600 ? 365 * 24 * 3600 : static_cast<int>(seconds);
}

std::string EmulatedMachines::startStep(const StarterOrder& order, const std::string& machine,
                                        const std::string& job_class, bool drained) {
    const std::string id = order.step_id.data();
    if (!has(machine)) return "this startd emulates machines; the order reached none of them";
    if (drained) return "the startd is drained";
    std::string executable, arguments;
    step_program(order, executable, arguments);
    const int seconds = emulatedSeconds(executable, arguments);
    // A step whose end is being kept still runs here: the same start sent
    // again is taken, as before its end, and not carried out a second time
    // (its end cannot have reached the schedd yet).
    std::lock_guard<std::mutex> hold(mtx_);
    if (stopping_) return "the startd is stopping";
    if (machines_[machine].flushed) return "the startd is flushed";
    if (auto running = steps_.find({id, machine}); running != steps_.end())
        return same_start_again(order, running->second.dispatch) ? "" : "the step runs already";
    Step& step = steps_[{id, machine}];
    step.machine = machine;
    step.dispatch = order.dispatch;
    step.job_class = job_class;
    step.end = Clock::now() + std::chrono::seconds(seconds);
    dprintfx(D_ALWAYS, "Corv_startd: step %s of %s runs on the emulated machine %s for %d s.\n", id.c_str(),
             order.owner.data(), machine.c_str(), seconds);
    wake_.notify_all();
    return "";
}

// Called holding the lock.
std::vector<EmulatedMachines::StepKey> EmulatedMachines::keysOf(const std::string& step_id,
                                                                const std::string& machine) {
    std::vector<StepKey> keys;
    if (!machine.empty()) {
        if (steps_.count({step_id, machine})) keys.emplace_back(step_id, machine);
        return keys;
    }
    for (auto it = steps_.lower_bound({step_id, ""}); it != steps_.end() && it->first.first == step_id; ++it)
        keys.push_back(it->first);
    return keys;
}

// Called holding the lock: the step ends with `outcome` at the clock's next
// turn.
bool EmulatedMachines::endStep(const StepKey& key, const std::string& outcome) {
    auto it = steps_.find(key);
    if (it == steps_.end()) return false;
    if (it->second.outcome.empty()) it->second.outcome = outcome;
    it->second.suspended = false;   // continued, then ended
    it->second.end = Clock::now();
    wake_.notify_all();
    return true;
}

bool EmulatedMachines::endSteps(const std::string& step_id, const std::string& machine, const std::string& outcome) {
    bool any = false;
    for (const StepKey& key : keysOf(step_id, machine)) any = endStep(key, outcome) || any;
    return any;
}

bool EmulatedMachines::killStep(const std::string& step_id, const std::string& machine) {
    std::unique_lock<std::mutex> hold(mtx_);
    waitForKeeps(hold);
    const bool known = endSteps(step_id, machine, std::string(STARTER_SIGNALLED) + " " + std::to_string(SIGTERM));
    if (known) dprintfx(D_ALWAYS, "Corv_startd: killing step %s.\n", step_id.c_str());
    return known;
}

bool EmulatedMachines::limitReached(const std::string& step_id, const std::string& machine, int limit_type) {
    std::unique_lock<std::mutex> hold(mtx_);
    waitForKeeps(hold);
    const bool hard = limit_type == 2;
    // A sleep that gets SIGXCPU ends by it.
    const bool known =
        endSteps(step_id, machine, std::string(STARTER_SIGNALLED) + " " + std::to_string(hard ? SIGTERM : SIGXCPU));
    if (known)
        dprintfx(D_ALWAYS, "Corv_startd: step %s reached its %s wall-clock limit.\n", step_id.c_str(),
                 hard ? "hard" : "soft");
    return known;
}

bool EmulatedMachines::runs(const std::string& step_id, const std::string& machine) {
    std::lock_guard<std::mutex> hold(mtx_);
    return !keysOf(step_id, machine).empty();
}

bool EmulatedMachines::suspendStep(const std::string& step_id, const std::string& machine) {
    std::unique_lock<std::mutex> hold(mtx_);
    waitForKeeps(hold);
    const std::vector<StepKey> keys = keysOf(step_id, machine);
    for (const StepKey& key : keys) {
        Step& step = steps_[key];
        if (step.suspended || !step.outcome.empty()) continue;
        step.suspended = true;
        step.left = std::max(Clock::duration::zero(), step.end - Clock::now());
        dprintfx(D_ALWAYS, "Corv_startd: step %s is suspended on the emulated machine %s.\n", step_id.c_str(),
                 key.second.c_str());
    }
    return !keys.empty();
}

bool EmulatedMachines::continueStep(const std::string& step_id, const std::string& machine) {
    std::unique_lock<std::mutex> hold(mtx_);
    waitForKeeps(hold);
    const std::vector<StepKey> keys = keysOf(step_id, machine);
    for (const StepKey& key : keys) {
        Step& step = steps_[key];
        if (!step.suspended) continue;
        step.suspended = false;
        step.end = Clock::now() + step.left;
        dprintfx(D_ALWAYS, "Corv_startd: step %s continues on the emulated machine %s.\n", step_id.c_str(),
                 key.second.c_str());
    }
    wake_.notify_all();
    return !keys.empty();
}

int EmulatedMachines::running() {
    std::unique_lock<std::mutex> hold(mtx_);
    waitForKeeps(hold);
    return static_cast<int>(steps_.size());
}

void EmulatedMachines::flush(const std::string& machine) {
    std::unique_lock<std::mutex> hold(mtx_);
    waitForKeeps(hold);
    int vacated = 0;
    for (auto& [name, state] : machines_)
        if (machine.empty() || name == machine) state.flushed = true;
    for (auto& [key, step] : steps_)
        if (machine.empty() || step.machine == machine) vacated += endStep(key, "vacated") ? 1 : 0;
    dprintfx(D_ALWAYS, "Corv_startd: flush of %s: %d steps are vacated.\n",
             machine.empty() ? "every emulated machine" : machine.c_str(), vacated);
}

void EmulatedMachines::resume(const std::string& machine) {
    std::lock_guard<std::mutex> hold(mtx_);
    for (auto& [name, state] : machines_)
        if (machine.empty() || name == machine) state.flushed = false;
}

void EmulatedMachines::report(MachineQueue& collector, const std::string& machine, bool drained) {
    const MachineFacts host = measure_machine(CvConfig::this_cluster->get_execute_directory().data(), "");
    std::vector<MachineFacts> reports;
    {
        std::unique_lock<std::mutex> hold(mtx_);
        waitForKeeps(hold);
        std::map<std::string, std::map<std::string, int>> in_use;
        for (auto& [key, step] : steps_) ++in_use[step.machine][step.job_class];
        for (const std::string& name : names_) {
            if (!machine.empty() && name != machine) continue;
            MachineFacts f = host;
            f.name = name;
            const auto& used = in_use[name];
            f.state = drained ? "Drained" : machines_[name].flushed ? "Flush" : used.empty() ? "Idle" : "Busy";
            f.run_policy = run_policy_text(name, f.cpus, used);
            reports.push_back(std::move(f));
        }
    }
    for (const MachineFacts& f : reports) {
        auto* t = new MachineReportTransaction(machine_record(f), f.name);
        t->setOrigin(string(f.name.c_str()));
        collector.enQueue(t);
    }
    dprintfx(D_ALWAYS, "Corv_startd: machine reports of %d emulated machines queued.\n", static_cast<int>(reports.size()));
}

void EmulatedMachines::waitForKeeps(std::unique_lock<std::mutex>& hold) {
    kept_.wait(hold, [&] { return !keeping_; });
}

// Called holding the lock. An emulated step has ended once its outcome is
// kept: a startd that dies before that loses a step still running, which
// its schedd finds and runs again. The steps that are due together are kept
// together, so that the last of them does not wait for a sync of the
// directory per step before it; a wave of more ends than the outcome store
// syncs at once is kept and told a group at a time (groups_of_steps), so
// that the first group's steps do not wait for the syncs of the groups
// after it. Each keep goes with the lock released; the steps it keeps stay
// in the table until it returned, so that a verification hears either that
// the step runs or that its outcome is on its way, and an order for any of
// them waits (waitForKeeps) until the last group was kept, as it waited for
// the lock before.
void EmulatedMachines::tellEnds(std::unique_lock<std::mutex>& hold, const std::vector<StepKey>& ended) {
    std::vector<Startd::StepEnd> ends;
    for (const StepKey& key : ended) {
        auto it = steps_.find(key);
        if (it == steps_.end()) continue;
        const std::string line = it->second.outcome.empty() ? std::string(STARTER_EXITED) + " 0" : it->second.outcome;
        ends.push_back({it->second.machine, key.first, line, it->second.dispatch});
    }
    if (ends.empty()) return;
    keeping_ = true;
    for (const std::vector<Startd::StepEnd>& group : groups_of_steps(ends, OutcomeStore::kFilesOpenAtOnce)) {
        hold.unlock();
        tellers_.ended(group);
        hold.lock();
        for (const Startd::StepEnd& e : group) {
            dprintfx(D_ALWAYS, "Corv_startd: step %s: %s\n", e.step_id.c_str(), e.line.c_str());
            steps_.erase({e.step_id, e.origin});
        }
    }
    keeping_ = false;
    kept_.notify_all();
}

// Tells each step's start once, and its end when its time is up or it was
// ended. The start lines go out with the lock released, and so do the
// ends' keep (tellEnds); a machine's lines keep their order, for this
// thread tells them all. (The lock is taken before the startd's own, never
// after it.)
void EmulatedMachines::clockLoop() {
    std::unique_lock<std::mutex> hold(mtx_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::hours(1);
        std::vector<Startd::StepLine> started;
        std::vector<StepKey> ended;
        for (auto& [key, step] : steps_) {
            if (!step.started_told) {
                step.started_told = true;
                started.push_back({step.machine, key.first, std::string(STARTER_STARTED) + " 0"});
            }
            if (step.suspended) continue;   // its clock stands still
            if (step.end <= now)
                ended.push_back(key);
            else
                next = std::min(next, step.end);
        }
        if (!started.empty()) {
            hold.unlock();
            tellers_.started(started);
            hold.lock();
        }
        tellEnds(hold, ended);
        if (started.empty() && ended.empty() && !stopping_) wake_.wait_until(hold, next);
    }
}
