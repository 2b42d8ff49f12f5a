#include "Scheduler.h"
#include "SchedulingServices.h"
#include "SearchCounts.h"
#include "VectorMapShares.h"

#include <algorithm>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/NotYetBuilt.h"
#include "daemon/cm.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

NotYetBuilt dispatching{"Scheduler::do_dispatching: the dispatching cycle"};

constexpr int kNoDomain = 99999999;

int nowSeconds() { return static_cast<int>(Clock::current()->now().tv_sec); }

// A limit of the step variables narrowed to 32 bits, as the step times are.
int narrowed(long limit) {
    if (limit > 0x7fffffffL) return 0x7fffffff;
    if (limit < -0x7fffffffL - 1) return -0x7fffffff - 1;
    return static_cast<int>(limit);
}

enum class WallClockMove { ON, OFF, NONE };

WallClockMove moveFor(Step::state_code state) {
    switch (state) {
        case Step::STATE_PENDING:
        case Step::STATE_RUNNING: return WallClockMove::ON;
        case Step::STATE_IDLE:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED: return WallClockMove::OFF;
        default: return WallClockMove::NONE;
    }
}

}  // namespace

std::atomic<uint64_t> SchedulingReasons::forgotten{0};
SharedLines SchedulingReasons::reasons;
std::mutex SchedulingReasons::reasons_lock;

// Classes are numbered in the class path's order; a machine takes the
// first known domain among its classes, else the smallest number its
// classes have, and gives it to all of them.
void Scheduler::scheduler_init() {
    cm* daemon = cm::thecm;
    if (!daemon) return;
    LOCK_TRACE(lockNamedWrite, &daemon->classpath.lock, "classpath");
    int next = 1;
    daemon->classpath.do_scan([](ClassRec* rec, void* counter, void*) { rec->class_domain = (*static_cast<int*>(counter))++; },
                              &next, nullptr);
    LOCK_TRACE(unlockNamed, &daemon->classpath.lock, "classpath");

    std::vector<int> domains;
    std::vector<cmMachine*> machines;
    for (cmMachine* m = daemon->serverpath.first(); m; m = daemon->serverpath.next()) machines.push_back(m);
    for (cmMachine* m : machines) {
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        int domain = kNoDomain;
        bool matched = false;
        int smallest = kNoDomain;
        for (auto& [name, rec] : m->runclasstree) {
            const int d = rec->class_rec->class_domain;
            for (int known : domains)
                if (known == d) matched = true;
            if (matched) {
                domain = d;
                break;
            }
            smallest = std::min(smallest, d);
        }
        if (!matched) domain = smallest;
        for (auto& [name, rec] : m->runclasstree) rec->class_rec->class_domain = domain;
        if (!matched) domains.push_back(domain);
        dprintfx(D_SCHED, "For machine %s, existing domain is %d, its domain is %d\n", m->name.data(), matched ? 1 : 0,
                 domain);
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    }
    num_domains = static_cast<int>(domains.size());
    dprintfx(D_SCHED, "Number of domains is %d\n", num_domains);
}

Scheduler::~Scheduler() {
    step_FR_list_lock.p();
    while (cmStep* s = step_FR_list.delete_first()) s->rel_ref("void Scheduler::remove_floating_step(cmStep*)");
    step_FR_list_lock.v();
}

int HoldandDefer::do_dispatching() {
    if (SchedulingServices* daemon = SchedulingServices::current()) {
        do_negotiations(*daemon);
        daemon->endImmediateStepsNotStarted();
    }
    return 0;
}

// Floating resources are given back by the step's release; the list keeps
// the step alive until then, so its inventory never reads a freed step.
void Scheduler::add_floating_step(cmStep* step) {
    const char* fn = "void cm::start_step(cmStep*)";
    step_FR_list_lock.p();
    dprintfx(0x500000000ULL, "%s: Current number of step_FR_list (%i) \n", fn, step_FR_list.size());
    step->get_ref("void Scheduler::add_floating_step(cmStep*)");
    step_FR_list.insert_last(step);
    dprintfx(0x500000000ULL, "%s: Step %s in step_FR_list \n", fn, step->id().data());
    step_FR_list_lock.v();
}

void Scheduler::remove_floating_step(cmStep* step) {
    step_FR_list_lock.p();
    UiList<cmStep>::cursor_t at = nullptr;
    while (step_FR_list.delete_elem(step, at)) {
        step->rel_ref("void Scheduler::remove_floating_step(cmStep*)");
        at = nullptr;
    }
    step_FR_list_lock.v();
}

int Scheduler::do_dispatching() {
    // Every configured kind has its own cycle (Hard's is in
    // DispatchingCycle.cpp); the base form runs none.
    note_not_yet_built(dispatching);
    return -1;
}

void Scheduler::inform_changes(cmMachine* m) {
    const int now = nowSeconds();
    domain_changed = now;
    m->domain_changed = now;
    vector_map_shares->noteChange(m, m->index_number);
    dprintfx(D_CM, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
             m->name.data(), now);
}

void Scheduler::manage_wallclockqueue(cmStep* s) {
    cm* daemon = cm::thecm;
    const WallClockMove move = moveFor(s->state());
    const int hard = narrowed(s->stepVars().wallClockLimit.hard());
    if (hard != -1 && move == WallClockMove::ON) {
        daemon->wallclockhardqueue.enqueue(s);
        dprintfx(D_SCHED, "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
                 s->id().data(), s->expected_end_time);
    } else if (hard != -1 && move == WallClockMove::OFF) {
        daemon->wallclockhardqueue.dequeue(s);
        dprintfx(D_SCHED, "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n",
                 s->id().data());
    }
    const int soft = narrowed(s->stepVars().wallClockLimit.soft());
    if (soft != -1 && move == WallClockMove::ON) {
        daemon->wallclocksoftqueue.enqueue(s);
        dprintfx(D_SCHED, "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
                 s->id().data(), s->soft_limit_end_time);
    } else if (soft != -1 && move == WallClockMove::OFF) {
        daemon->wallclocksoftqueue.dequeue(s);
        dprintfx(D_SCHED, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n",
                 s->id().data());
    }
}

void Scheduler::processNewJobs(std::vector<cmJob*>* out) {
    dprintfx(D_FUNC_EXIT, "processNewJobs: Entered\n");
    cm* daemon = cm::thecm;
    Vector<cmJob*>& jobs = daemon->new_jobs_list;
    LOCK_TRACE(lockNamedWrite, &daemon->new_jobs_lock, "new_jobs_list");
    daemon->process_received_steps(&jobs);
    for (int i = 0; i < jobs.size(); ++i) {
        if (out)
            out->push_back(jobs[i]);
        else
            jobs[i]->rel_ref("void Scheduler::processNewJobs(std::vector<cmJob*, std::allocator<cmJob*> >*)");
    }
    jobs.clear();
    LOCK_TRACE(unlockNamed, &daemon->new_jobs_lock, "new_jobs_list");
    daemon->let_ended_jobs_go();
    dprintfx(D_FUNC_EXIT, "processNewJobs: Exiting(%d)\n", __LINE__);
}

namespace {
// The room the thread's last run ended with, for its next run to start
// with (an inner run starts with none while its outer run holds it).
thread_local std::vector<const SharedLines*> spare_run_room;
}  // namespace

void SchedulingReasons::listOpenRun() {
    if (open_run) open_run->list();
}

SchedulingReasons::LineRun::LineRun() : lines_(std::exchange(spare_run_room, {})), outer_(open_run) {
    if (outer_) outer_->list();
    open_run = this;
}

SchedulingReasons::LineRun::~LineRun() {
    list();
    open_run = outer_;
    if (lines_.size() > spare_run_room.size()) spare_run_room = std::move(lines_);
}

// What addReasonLine does with each line held, under one take of the lock.
void SchedulingReasons::LineRun::listHeld() {
    scheduling::search_counts().reason_lookups += static_cast<long>(held_);
    {
        std::lock_guard<std::mutex> hold(reasons_lock);
        // The lines new to the report are appended in the order offered, in
        // one pass that marks each; the round stays while the lock is held.
        const uint64_t this_round = round();
        reasons.appendFirstSegmentsIf(std::span(lines_.data(), held_),
                                      [this_round](SharedLines::LineId line) { return learnIn(this_round, line); });
    }
    held_ = 0;
}

void SchedulingReasons::LineRun::offerGrowing(const SharedLines& line) {
    constexpr size_t kFirstRoom = 64;
    lines_.resize(std::max(kFirstRoom, 2 * lines_.size()));
    lines_[held_++] = &line;
}

void SchedulingReasons::addReason(const string& reason) {
    addReasonText(std::string_view(reason.data(), static_cast<size_t>(reason.length())));
}

void SchedulingReasons::addReasonText(std::string_view reason) {
    listOpenRun();
    ++scheduling::search_counts().reason_lookups;
    // Nearly every text offered is new to this report, and most are lines
    // other steps' messages hold already: appending finds or makes the
    // line, and only a text known already is dropped again.
    std::lock_guard<std::mutex> hold(reasons_lock);
    const SharedLines::LineId line = reasons.append(reason);
    if (!learn(line)) reasons.dropLast();
}

// What addReasonText does with the text, less finding its line: the table
// holds each text once, so the line found for it would be this one.
void SchedulingReasons::addReasonLine(const SharedLines& line) {
    listOpenRun();
    ++scheduling::search_counts().reason_lookups;
    std::lock_guard<std::mutex> hold(reasons_lock);
    if (learn(line.line(0))) reasons.append(line);
}

std::vector<std::string> SchedulingReasons::recorded() {
    listOpenRun();
    std::lock_guard<std::mutex> hold(reasons_lock);
    std::vector<std::string> out;
    for (int i = 0; i < reasons.segments(); ++i) out.emplace_back(reasons.segment(i));
    return out;
}

void SchedulingReasons::clear() {
    listOpenRun();
    std::lock_guard<std::mutex> hold(reasons_lock);
    reasons.clear();
    forgotten.fetch_add(1, std::memory_order_acq_rel);
}

void SchedulingReasons::getReport(string& out) {
    SharedLines report;
    takeReport(report);
    string text;
    out += report.render(text);
}

void SchedulingReasons::takeReport(SharedLines& out) {
    listOpenRun();
    std::lock_guard<std::mutex> hold(reasons_lock);
    out.append(std::move(reasons));
    forgotten.fetch_add(1, std::memory_order_acq_rel);
}
