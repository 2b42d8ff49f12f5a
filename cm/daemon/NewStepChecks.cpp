// New steps tested against what the configured scheduler can do
// (cm::check_new_steps): a step it cannot schedule becomes NOTRUN with the
// reasons in its messages, and its schedd is told.

#include <string>
#include <vector>

#include "steps/StepHooks.h"
#include "steps/StepRas.h"
#include "cm.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "job/Node.h"
#include "job/Task.h"
#include "util/Printer.h"

namespace {

// Gathers the verdict of one check run in three forms: `count` decides whether the step can be
// scheduled (0 means it can), `reasons` is the plain text for the daemon's log, and `catalog`
// holds the numbered messages that go into the step and its job-life record.
struct Failures {
    int count = 0;
    std::string reasons;
    std::vector<std::string> catalog;
    void add(const char* reason, const char* message) {
        ++count;
        reasons += reason;
        reasons += "\n";
        char text[512];
        // `message` is itself the format, so each one passed in must hold exactly one %s, which
        // takes the daemon's name. Text beyond 511 characters is cut, but the line break is added
        // afterwards, so every catalog entry still ends its line.
        snprintf(text, sizeof text, message, cm::thecm ? cm::thecm->myName() : "Corv_negotiator");
        catalog.push_back(std::string(text) + "\n");
    }
};

// Narrows the hard limit to int without wrapping: 4294967295 would otherwise typically turn into
// -1, which failedChecks reads as "not specified". With the clamp it becomes 2147483647, while a
// real -1 passes through unchanged.
int hardWallClockLimit(cmStep* step) {
    const long hard = step->stepVars().wallClockLimit.hard();
    return hard > 0x7fffffffL ? 0x7fffffff : static_cast<int>(hard);
}

Node* firstNode(cmStep* step) {
    UiLink<Node>* link = nullptr;
    return step->cmGetFirstNode(link);
}

// The first task that is not the master task, with more than one instance.
bool multipleTasksOnFirstNode(cmStep* step) {
    Node* node = firstNode(step);
    if (!node) return false;
    bool found = false;
    // The callback has no result with which to end the traversal, so once `found` is set the
    // remaining tasks merely skip the test.
    node->tasks().list.traverse([&found](Task* t) {
        if (!found && !t->isMaster() && t->numTasks() > 1) found = true;
    });
    return found;
}

// The checks are independent and none returns early, so a step that breaks several rules gets a
// reason for each of them in one go.
void checkDefaultScheduler(cmStep* step, Failures& f) {
    constexpr const char* kTasks = "The default scheduler does not support multiple tasks per node.";
    constexpr const char* kTasksMsg = "%s: 2544-852 The default scheduler does not support multiple tasks per node.";
    if (step->nodes().list.size() > 1) f.add(kTasks, kTasksMsg);
    if (multipleTasksOnFirstNode(step)) f.add(kTasks, kTasksMsg);
    if (step->adapterReqCount() > 1)
        f.add("The default scheduler does not support multiple adapter requirements.",
              "%s: 2544-853 The default scheduler does not support multiple adapter requirements.");
    if (step->taskGeometry().length() > 0)
        f.add("The default scheduler does not support task geometry function.",
              "%s: 2544-871 The default scheduler does not support task geometry function.");
    if (step->stepVars().blockingKind != StepVars::BLOCKING_UNSPECIFIED)
        f.add("The default scheduler does not support the blocking function.",
              "%s: 2544-872 The default scheduler does not support the blocking function.");
    int cursor = 0;
    // The instance check applies only to a step with exactly one adapter requirement; two or more
    // have already been reported above. One instance passes, two fail.
    const AdapterReq* only = step->adapterReqCount() == 1 ? step->getFirstAdapterReq(cursor) : nullptr;
    if (only && only->_subsystem == AdapterReq::US && only->instances > 1)
        f.add("The default scheduler does not support adapter requests for more than one instance.",
              "%s: 2544-878 The default scheduler does not support adapter requests for more than one instance.");
    if (step->stepVars().restartOnSameNodes())
        f.add("The default scheduler does not support the restart on same node option.",
              "%s: 2544-876 The default scheduler does not support the restart on same node option.");
}

// Without a cluster configuration the default scheduler's rules apply. Under backfill the wall
// clock limit is the only thing tested.
Failures failedChecks(cmStep* step) {
    Failures f;
    if (CvConfig::this_cluster && CvConfig::this_cluster->isBackfill()) {
        if (hardWallClockLimit(step) == -1)
            f.add("Wall_clock_limit not specified, but is required when using Backfill scheduler.",
                  "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.");
    } else {
        checkDefaultScheduler(step, f);
    }
    return f;
}

// The job-life record of the verdict, written before the state changes:
// the reasons are the catalog messages, one detail line for each line.
void sendNotRunRas(cmStep* step, const Failures& f) {
    if (!job_life_ras_wanted(step)) return;
    std::string messages;
    for (const std::string& text : f.catalog) messages += text;
    string reasons(">>:");
    reasons += replace_line_breaks(string(messages.c_str()), ">>:");
    send_step_state_ras(step, "system event", Step::STATE_NOTRUN,
                        {string(">:Step cannot be scheduled."), string(">:Reason:"), reasons});
}

void reportUnschedulable(cm& daemon, cmStep* step, const Failures& f) {
    dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n", step->id().data(),
             f.reasons.c_str());
    for (const std::string& text : f.catalog) step->messages(string(text.c_str()));
    send_not_run_notice(step);
    dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
             step->cm_machine ? step->cm_machine->name.data() : "", step->id().data());
    sendNotRunRas(step, f);
    // The step leaves its queue while it still has its old state and is filed again as NOTRUN,
    // under one hold of its lock, so a thread that takes the lock never finds it between queues.
    step->lock();
    daemon.dequeue_step(step);
    step->state(Step::STATE_NOTRUN);
    daemon.enqueue_step(step);
    step->unlock();
}

// Keeps a step in the list at most once. A list that is not empty makes NegotiatorLoop::catchUp
// end its wait, so the next pass starts without the pacing delay.
void holdForImmediateTreatment(cm& daemon, cmStep* step) {
    for (int i = 0; i < daemon.immediate_steps_list.size(); ++i)
        if (daemon.immediate_steps_list[i] == step) return;
    // The list entry needs a reference of its own, because check_new_steps gives up the one it
    // holds when it is done with the step.
    step->get_ref("void cm::check_new_steps(UiList<string>*)");
    daemon.immediate_steps_list.insert(step);
    dprintfx(D_CM, "Added Step %s to immediate_steps_list\n", step->id().data());
}

}  // namespace

// Resolves all ids first and then checks the steps found; an id that matches no step is skipped.
void cm::check_new_steps(UiList<string>* step_id_list) {
    if (CvConfig::this_cluster && CvConfig::this_cluster->isApi()) return;
    std::vector<cmStep*> found;
    UiList<string>::cursor_t at = nullptr;
    for (string* id = step_id_list->next(at); id; id = step_id_list->next(at)) {
        cmStep* step = global_steppath.find_r(id);
        if (step) found.push_back(step);
    }
    for (cmStep* step : found) {
        const Step::state_code s = step->state();
        // A step in another state keeps its messages and its place; only its reference is released
        // below.
        if (s == Step::STATE_IDLE || s == Step::STATE_HOLD) {
            dprintfx(D_CM, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n",
                     step->id().data());
            // Messages of an earlier check go first, so that those left on the step describe this
            // verdict alone.
            step->clearMessages();
            const Failures f = failedChecks(step);
            if (f.count == 0 && step->immediate()) holdForImmediateTreatment(*this, step);
            if (f.count > 0) reportUnschedulable(*this, step, f);
        }
        step->rel_ref("void cm::check_new_steps(UiList<string>*)");
    }
}
