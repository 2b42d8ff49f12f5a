// Step selections: the scan callbacks that collect steps through a filter
// with a reference each, the walk that acts on them and gives the
// references back, the widening of a selection to whole coscheduled sets
// and recurring jobs, and what a command does to one step: terminate it, or
// forward the command to the main scale-across cluster.

#include "ScanSteps.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "JobControlServices.h"
#include "StepsState.h"
#include "cmJob.h"
#include "cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMCluster.h"
#include "thread/Clock.h"
#include "thread/Condition.h"
#include "thread/LockTrace.h"
#include "util/Mutex.h"
#include "thread/Process.h"
#include "thread/SynchronizationEvent.h"
#include "thread/Thread.h"
#include "util/Printer.h"
#include "util/Catalog.h"

void ScanSteps::update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* filter) {
    if (!step || !list || !filter) {
        dprintfx(D_ALWAYS, "Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
                 static_cast<void*>(list), static_cast<void*>(filter));
        return;
    }
    if (!filter->check_step(step)) return;
    step->get_ref("static void ScanSteps::update_step_list(cmStep*, Vector<cmStep*>*, ScanSteps*)");
    list->insert(step);
}

void ScanSteps::update_list(cmStep* step, void* list, void* filter) {
    update_step_list(step, static_cast<Vector<cmStep*>*>(list), static_cast<ScanSteps*>(filter));
}

void ScanSteps::update_context_list(Context* ctx, void* list, void* filter) {
    update_step_list(dynamic_cast<cmStep*>(ctx), static_cast<Vector<cmStep*>*>(list), static_cast<ScanSteps*>(filter));
}

void ScanSteps::process_step_list(Vector<cmStep*>* list) {
    for (int i = 0; i < list->size(); ++i) {
        cmStep* step = (*list)[i];
        if (check_step(step) && step->state() != Step::STATE_TERMINATED) process_step(step);
        step->rel_ref("void ScanSteps::process_step_list(Vector<cmStep*>*)");
    }
    list->clear();
}

void insert_context(Context* ctx, void* list, void* extra) {
    if (!ctx || !list || extra)
        cvexcept("Invalid entry to insert_context (%p %p %p).", static_cast<void*>(ctx), list, extra);
    ctx->get_ref(nullptr);
    static_cast<Vector<Context*>*>(list)->insert(ctx);
}

// ---- widening a selection ----

template <class InSet, class Mark, class Members>
void ScanSteps::widen(Vector<cmStep*>* list, const char* label, InSet in_set, Mark mark, Members members,
                      bool set_recurring) {
    bool any = false;
    for (int i = 0; i < list->size(); ++i)
        if (in_set((*list)[i])) {
            mark((*list)[i]) = false;
            any = true;
        }
    if (!any) return;
    Vector<cmStep*> widened;
    for (int i = 0; i < list->size(); ++i) {
        cmStep* step = (*list)[i];
        if (!in_set(step)) {
            step->get_ref(label);
            widened.insert(step);
            continue;
        }
        if (mark(step)) continue;   // an earlier entry brought its set in
        std::vector<cmStep*> set = members(step);
        bool accepted = true;
        for (cmStep* member : set) {
            if (accepted && !check_step(member)) accepted = false;
            mark(member) = true;
        }
        if (!accepted) continue;
        for (cmStep* member : set) {
            if (set_recurring) member->setRecurring(1);
            member->get_ref(label);
            widened.insert(member);
        }
    }
    for (int i = 0; i < list->size(); ++i) (*list)[i]->rel_ref(label);
    list->clear();
    for (int i = 0; i < widened.size(); ++i) list->insert(widened[i]);
}

namespace {

// The steps of the entry's job in the job's order: its coscheduled ones, or
// all of them. A step without a job is a set of its own.
std::vector<cmStep*> coscheduled_set(cmStep* step) {
    std::vector<cmStep*> set;
    auto* job = dynamic_cast<cmJob*>(step->job());
    if (!job) return {step};
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = job->getFirstCoscheduleStep(link); s; s = job->getNextCoscheduleStep(link)) set.push_back(s);
    return set;
}

std::vector<cmStep*> job_set(cmStep* step) {
    std::vector<cmStep*> set;
    Job* job = step->job();
    if (!job) return {step};
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
        if (auto* cm_s = dynamic_cast<cmStep*>(s)) set.push_back(cm_s);
    return set;
}

}  // namespace

void ScanSteps::check_for_coschedule_steps(Vector<cmStep*>* list) {
    widen(
        list, "void ScanSteps::check_for_coschedule_steps(Vector<cmStep*>*)",
        [](cmStep* s) { return s->stepVars().coschedule(); },
        [](cmStep* s) -> bool& { return s->secondary_coschedule_step; }, coscheduled_set, false);
}

void ScanSteps::check_for_recurring_steps(Vector<cmStep*>* list) {
    widen(
        list, "void ScanSteps::check_for_recurring_steps(Vector<cmStep*>*)",
        [](cmStep* s) { return s->recurring() != 0; },
        [](cmStep* s) -> bool& { return s->secondary_recurring_step; }, job_set, true);
}

// ---- acting for a command ----

void ScanSteps::terminate_step(cmStep* step, string* user, const char* command) {
    if (step->stepVars().isDistribute()) {
        process_scale_across_step(step, command);
        return;
    }
    JobControlServices* daemon = JobControlServices::current();
    // cmStep::terminate files the step in its pending state: Queues, then
    // the step.
    if (daemon) daemon->lockQueues(__PRETTY_FUNCTION__);
    step->lock();
    if (step->preemptionAndHold().preemptor.length() > 0) step->preemptionAndHoldForWrite().preemptor = "";
    step->terminate(*user, 0);
    step->unlock();
    if (daemon) {
        daemon->unlockQueues(__PRETTY_FUNCTION__);
        steps::state()->let_ended_jobs_go();
    }
    if (CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query()) step->copyStepForQuery(0);
}

namespace {

// The query copy's messages get the text too, when the cluster keeps
// copies and the step has one.
void appendToQueryCopy(cmStep* step, const string& text) {
    if (!CvConfig::this_cluster || !CvConfig::this_cluster->get_copy_step_for_query()) return;
    LOCK_TRACE(lockNamedRead, &step->step_for_query_lock, "step_for_query_lock");
    if (cmStep* copy = step->getStepForQuery()) {
        copy->lock();
        copy->messages(text);
        copy->unlock();
    }
    LOCK_TRACE(unlockNamed, &step->step_for_query_lock, "step_for_query_lock");
}

}  // namespace

bool ScanSteps::externalSchedulerInteractiveCancel(Vector<cmStep*>* list) {
    if (list->size() == 0) return false;
    cmStep* first = (*list)[0];
    return first->state() == Step::STATE_IDLE && first->interactive() && CvConfig::this_cluster &&
           CvConfig::this_cluster->isApi();
}

string ScanSteps::externalSchedulerCancelText() {
    char when[256] = "";
    const time_t now = Clock::current()->now().tv_sec;
    struct tm local {};
    if (localtime_r(&now, &local)) strftime(when, sizeof when, "%c", &local);
    string text;
    cv_catmsg(text, 22, 47, "The job step was canceled by %s at: %s\n", "the external scheduler", when);
    return text;
}

void ScanSteps::remove_step(Vector<cmStep*>* list) {
    if (list->size() == 0) {
        dprintfx(D_RESERVATION, "%s: No steps to be removed from the reservation. \n", __PRETTY_FUNCTION__);
        return;
    }
    if (externalSchedulerInteractiveCancel(list)) {
        cmStep* first = (*list)[0];
        dprintfx(D_CM, "Got Remove command from external Scheduler.\n");
        const string text = externalSchedulerCancelText();
        first->messages(text);
        appendToQueryCopy(first, text);
        JobControlServices::current()->removeWaitingStep(first);
        for (int i = 0; i < list->size(); ++i) (*list)[i]->rel_ref("void ScanSteps::remove_step(Vector<cmStep*>*)");
        list->clear();
        return;
    }
    check_for_coschedule_steps(list);
    process_step_list(list);
}

// ---- forwarding to the main cluster ----

int ScanSteps::forward_timeout_ms = 60000;

namespace {

class EndedSignal : public SynchronizationEvent {
public:
    void post_ready() override {
        mtx.lock();
        ended = true;
        cond.broadcast();
        mtx.unlock();
    }
    // Waits until the child ended or `ms` passed; reaps on the way, so no
    // signal thread is needed. Answers whether it ended.
    bool wait(Process& child, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        mtx.lock();
        while (!ended) {
            mtx.unlock();
            Process::handle(SIGCHLD);
            mtx.lock();
            if (ended || child.hasEnded()) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            cond.wait(mtx, static_cast<int>(std::min<long>(left.count(), 50)));
        }
        const bool done = ended || child.hasEnded();
        mtx.unlock();
        return done;
    }

private:
    Mutex mtx;
    Condition cond;
    bool ended = false;
};

// Runs `path` with `args` and waits at most `timeout_ms`; a child that
// overstays is killed. Answers the wait status, or -1 when it could not be
// started or was killed.
int run_bounded(const string& path, const std::vector<string>& args, int timeout_ms, const char* command) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.data()));
    for (const string& a : args) argv.push_back(const_cast<char*>(a.data()));
    argv.push_back(nullptr);
    EndedSignal ended;
    ProcessArgs pa;
    pa._command = path.data();
    pa._arg_array = argv.data();
    pa._sync_event = &ended;
    Process child(&pa);
    if (child.spawn() < 0) {
        dprintfx(D_ALWAYS, "SA: the %s command cannot be started: %s\n", command, strerror(-pa._spawn_rc));
        return -1;
    }
    if (ended.wait(child, timeout_ms)) return child.waitStatus();
    dprintfx(D_ALWAYS, "SA: the %s command did not end within %d ms; it is killed.\n", command, timeout_ms);
    kill(child.id(), SIGKILL);
    ended.wait(child, 5000);
    return -1;
}

}  // namespace

bool ScanSteps::process_scale_across_step(cmStep* step, const char* command) {
    static const char* const label = "void ScanSteps::process_scale_across_step(cmStep*, const char*)";
    CvCluster* cluster = CvConfig::this_cluster;
    const string releasedir = cluster ? cluster->get_releasedir() : string();
    if (releasedir.length() == 0) {
        dprintfx(D_ALWAYS, "RELEASEDIR is empty.\n");
        return false;
    }
    // The program and its arguments must be what they seem: an absolute
    // directory, a plain command name, and a step id that cannot pass for
    // an option.
    if (releasedir.data()[0] != '/' || strchr(command, '/') || step->id().data()[0] == '-') {
        dprintfx(D_ALWAYS, "SA: the %s command for step %s is not forwarded: RELEASEDIR \"%s\" is not absolute or the "
                 "command or step id is not plain.\n", command, step->id().data(), releasedir.data());
        return false;
    }
    CvMCluster* own = cluster->getMCluster();
    CvMCluster* main_cluster = cluster->getMainCluster();
    dprintfx(D_CM, "SA: %s scale across step %s.\n", command, step->id().data());
    bool sent = false;
    if (cluster->get_multicluster() && main_cluster && own) {
        dprintfx(D_CM,
                 "SA: This is not the main cluster. will forward this command for scale across step %s to the main "
                 "cluster %s. \n",
                 step->id().data(), main_cluster->name().data());
        string path;
        path.sprintf("%s/bin/%s", releasedir.data(), command);
        const std::vector<string> args = {string("-X"), main_cluster->name(), step->id()};
        dprintfx(D_ALWAYS, "SA: Generated cmd is %s %s %s %s\n", path.data(), args[0].data(), args[1].data(),
                 args[2].data());
        // The wait is bounded, and nobody waits for the process-wide
        // control behind it.
        const bool had_control = Thread::hasControl();
        if (had_control) Thread::loseControl();
        const int status = run_bounded(path, args, forward_timeout_ms, command);
        if (had_control) Thread::gainControl();
        sent = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!sent && status >= 0)
            dprintfx(D_ALWAYS, "SA: %s command has not been sent to the main central manager.\n", command);
    }
    if (own) own->rel_ref(label);
    if (main_cluster) main_cluster->rel_ref(label);
    return sent;
}
