// Preempting a running step, a user's resume of a step the user preempted,
// and whether a preempted step may be scheduled again while its preemptor
// runs.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "JobControlServices.h"
#include "StepRas.h"
#include "StepsState.h"
#include "base/OrderSender.h"
#include "base/SchedulerNotices.h"
#include "cmJob.h"
#include "cmStep.h"
#include "util/Printer.h"

namespace {

// The word after the first blank of `id` ("user ann" gives "ann"); empty
// when there is none.
std::string second_word(const string& id) {
    std::string text = id.data();
    const size_t blank = text.find(' ');
    if (blank == std::string::npos) return "";
    const size_t start = text.find_first_not_of(' ', blank);
    if (start == std::string::npos) return "";
    const size_t end = text.find(' ', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool ras_state(Step::state_code s) {
    return s == Step::STATE_RUNNING || s == Step::STATE_PENDING || s == Step::STATE_RESUME_PENDING ||
           s == Step::STATE_STARTING || s == Step::STATE_PREEMPTED;
}

// The job-life record of a preemption ordered for the step.
void send_preempt_ras(cmStep* step) {
    const bool by_user = strcmp(step->preemptionAndHold().preemptor.data(), "user") == 0;
    std::vector<string> details;
    string line;
    if (by_user) {
        const std::string user = second_word(step->preemptingStepId());
        line.sprintf(">:Step was requested to be suspended by user %s running a user API command.", user.c_str());
    } else {
        std::string requester = "unknown";
        if (step->preemptingStepId().length() > 0) requester = std::string("step ") + step->preemptingStepId().data() + "'s";
        line.sprintf(">:Step was requested to be suspended by %s system preemption rules.", requester.c_str());
    }
    details.push_back(line);
    string messages;
    step->getMessages(messages);   // under the messages read lock
    if (messages.length() > 0) {
        details.emplace_back(">:Reason:");
        string reason(">>:");
        reason += replace_line_breaks(messages, ">>:");
        details.push_back(reason);
    }
    if (step->preemptionAndHold().preemption_log.length() > 0) {
        details.emplace_back(">:Preemption log:");
        std::string log = step->preemptionAndHold().preemption_log.data();
        std::replace(log.begin(), log.end(), '#', '|');
        string text(">>:");
        text += replace_line_breaks(string(log.c_str()), ">>:");
        details.push_back(text);
    }
    // The details are data: send_step_state_ras never uses them as a format.
    send_step_state_ras(step, by_user ? "user command" : "system event", Step::STATE_PREEMPT_PENDING, details);
}

// The step is listed among the steps `preemptor` preempted.
bool lists_step(cmStep* preemptor, const string& step_id) {
    const Vector<string>& ids = preemptor->preemptedStepIds();
    for (int i = 0; i < ids.size(); ++i)
        if (strcmp(ids[i].data(), step_id.data()) == 0) return true;
    return false;
}

bool finished(Step::state_code s) {
    return s == Step::STATE_REMOVED || s == Step::STATE_CANCELED || s == Step::STATE_COMPLETE_PENDING ||
           s == Step::STATE_COMPLETED;
}

}  // namespace

void cmStep::preempt() {
    if (!base::orders()->sendPreempt(this))
        dprintfx(D_ALWAYS, "Step %s: the preempt order could not be queued for its schedd.\n", id().data());
    if (JobControlServices* daemon = JobControlServices::current()) daemon->markQueuesChanged();
    // The backfill scheduler gives the resources back when the schedd
    // reports the step suspended.
    if (!base::backfillScheduling()) preempt_used_resources();
    PreemptionAndHold& p = preemptionAndHoldForWrite();
    ++p.preempts;
    p.preempt_start_time = time(nullptr);
    mplID(-1);
    if (job_life_ras_wanted(this) && ras_state(state())) send_preempt_ras(this);
}

void cmStep::preempt_nohold() {
    const Step::state_code before = state();
    JobControlServices* daemon = JobControlServices::current();
    // Off its queues before the preemption: outside the backfill scheduler
    // the release takes the step off its machines' running steps, where
    // leaving the running queue must still find it.
    if (daemon) daemon->leaveStateQueues(this);
    preempt();
    state(STATE_PREEMPT_PENDING);
    if (daemon) daemon->enterStateQueues(this);
    last_status = before;
}

void cmStep::preempt_hold() { preempt_nohold(); }

void cmStep::preempt_unhold() {
    JobControlServices* daemon = JobControlServices::current();
    if (!daemon || !daemon->leaveUserPreemptedQueue(this)) {
        dprintfx(D_ALWAYS, "step %s not found in user preempted queue\n", id().data());
        return;
    }
    PreemptionAndHold& p = preemptionAndHoldForWrite();
    p.preemptor = "user";
    p.preempted_time = time(nullptr);
    p.preemptor_end_time = -1;
    p.pmpt_state = PMPT_PREEMPTED_STATE;
    p.pmpt_event = PMPT_RESUMED;
    generatePreemptionLog();
    preemptingStepId(string("user-initiated-unpreempted"));
    daemon->enterSystemPreemptedQueue(this);
    daemon->markQueuesChanged();
}

bool cmStep::preemptedStepStartable() {
    if (state() != STATE_PREEMPTED) return true;
    StepsState* steps = steps::state();
    if (!steps || preemptingStepId().length() == 0) return true;
    string key = preemptingStepId();
    cmStep* preemptor_step = steps->global_steppath.find_r(&key);   // with a reference
    if (!preemptor_step) return true;
    bool startable = true;
    // One other step at a time, read only: its state and its list of the
    // steps it preempted.
    const bool other = preemptor_step != this;
    if (other) preemptor_step->lockRead();
    const Step::state_code preemptor_state = preemptor_step->state();
    if (!finished(preemptor_state) && lists_step(preemptor_step, id())) {
        startable = false;
        dprintfx(D_ALWAYS,
                 "BF PR: do_dispatching PREEMPTED step should wait it's preemptor complete/canceled, but %s's "
                 "preemptor in state %s\n",
                 id().data(), Step::stateName(preemptor_state));
    }
    if (other) preemptor_step->unlock();
    preemptor_step->rel_ref(__func__);
    return startable;
}

bool cmStep::coscheduleStepStartable() {
    if (!cm_job) return preemptedStepStartable();
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = cm_job->getFirstCoscheduleStep(link); s; s = cm_job->getNextCoscheduleStep(link))
        if (!s->preemptedStepStartable()) return false;
    return true;
}
