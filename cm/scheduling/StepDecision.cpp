// The dispatching cycle's decision for one step of a queue walk: the cheap
// refusals first (container, top dog, waiting start, state, nothing free,
// priority threshold), then the machine map, the attempt to start now, and
// the top-dog search; whatever the outcome, the step is left with what a
// query shows of it.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoscheduledSet.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedStructs.h"
#include "SchedulingServices.h"
#include "TopDog.h"
#include "base/NotYetBuilt.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "machines/StepScheduleResult.h"
#include "records/ClassRec.h"
#include "reservations/cmReservation.h"
#include "steps/DstgSchedHelper.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"
#include "util/VirtualSpaces.h"

namespace {

NotYetBuilt scale_across_start{"scale-across scheduling of a step"};
NotYetBuilt scale_across_post_schedule{"scale-across post-schedule of a step"};

constexpr char kNotNow[] = "Not enough resources to start now.\n";
constexpr char kNoTopDog[] = "Not enough resources for this step as top-dog.\n";
constexpr char kTopDog[] = "This step is a top-dog.\n";
constexpr char kCoscheduleTopDog[] = "This coschedule step is a top-dog.\n";
constexpr char kNotBackfilled[] = "Not enough resources for this step to be backfilled.\n";

// One of the decision's fixed texts, kept as one shared line for the life
// of the process: every waiting step's message opens with "not now" and most
// go on with another fixed text, and sharing a kept line takes neither the
// table's lock nor a look-up of the text. It is the line the text finds in
// the table.
template <const char* kText>
const SharedLines& kept_line() {
    static const SharedLines line = [] {
        SharedLines made;
        made.append(kText);
        return made;
    }();
    return line;
}

// Appended a line at a time: a text has few line ends and many characters.
string without_line_ends(const string& text) {
    string out;
    const char* line = text.data();
    for (const char* end = strchr(line, '\n'); end; end = strchr(line, '\n')) {
        out.append(line, static_cast<int>(end - line));
        line = end + 1;
    }
    out += line;
    return out;
}

std::string_view view(const string& text) { return {text.data(), static_cast<size_t>(text.length())}; }

// The text of the segments of `lines` from `first` on.
string text_from(const SharedLines& lines, int first) {
    std::string text;
    for (int i = first; i < lines.segments(); ++i) text += lines.segment(i);
    return string(text.data(), static_cast<int>(text.size()));
}

string reasons_report() {
    string report;
    SchedulingReasons::getReport(report);
    return report;
}

bool scale_across_main() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->isScaleAcrossMain();
}

bool coscheduled(cmStep* step) { return step->stepVars().coschedule() && step->cm_job; }

// A step of a job some step of which is a data-staging step or depends on
// one.
bool in_staging_job(cmStep* step) {
    constexpr int kStaging = STEPVARS_FLAG_DSTG_DEPENDENT | STEPVARS_FLAG_STAGE_IN_STEP | STEPVARS_FLAG_STAGE_OUT_STEP;
    if (!step->cm_job) return step->stepVars().flagIsSet(kStaging);
    UiLink<JobStep>* link = nullptr;
    for (JobStep* s = step->cm_job->stepList().list.next(link); s; s = step->cm_job->stepList().list.next(link))
        if (s->stepVars().flagIsSet(kStaging)) return true;
    return false;
}

// Why this cluster does not decide the step at all: a step that is not a
// scale-across step on the scale-across main cluster, or a scale-across
// step where no main cluster decides it. Empty when it may be decided.
string scale_across_refusal(cmStep* step) {
    CvCluster* cluster = CvConfig::this_cluster;
    const bool scale_across = step->stepVars().scaleAcross();
    if (scale_across_main()) {
        if (!scale_across) return "This is not a scale-across step. The main cluster does not schedule non scale-across steps.";
        return "";
    }
    if (!scale_across) return "";
    if (!cluster || !cluster->get_multicluster())
        return "This is a scale-across step but the current configuration does not support scale-across scheduling.";
    UiLink<JobStep>* link = nullptr;
    JobStep* first = step->cm_job ? step->cm_job->stepList().list.next(link) : nullptr;
    if (first && first->stepVars().isDistribute()) return "";
    return "This is a scale-across step but the scheduling cluster is not the main cluster.";
}

// The step's summary of this decision for the dispatching-cycle records:
// made only while those records are on, printed and freed when the
// decision ends.
class DecisionSummary {
public:
    explicit DecisionSummary(cmStep* step) {
        RASModule* ras = RASModule::getDefRASModule();
        if (!ras || !ras->isEnabledDP()) return;
        SchedulingServices* services = SchedulingServices::current();
        msg_ = std::make_unique<RASMsg>(RAS_INFO);
        msg_->setSubject("cycle %d step %s schedule process summary", services ? services->cycleNumber() : 0,
                         step->id().data());
        msg_->setJobStepID("%s", step->id().data());
        step->clearCycleText(&cmStep::CycleRecords::_extraRASMsg);
        // The data-staging scheduler adds its lines to it.
        step->cycleRecordsForWrite().sumRASMsg = msg_.get();
        step_ = step;
    }
    ~DecisionSummary() {
        if (!msg_) return;
        step_->cycleRecordsForWrite().sumRASMsg = nullptr;
        if (RASModule* ras = RASModule::getDefRASModule()) ras->printMsg(msg_.get(), __PRETTY_FUNCTION__, __LINE__);
    }
    DecisionSummary(const DecisionSummary&) = delete;
    DecisionSummary& operator=(const DecisionSummary&) = delete;
    // One line ">:text" of the summary.
    void line(const string& text) {
        if (msg_) msg_->appendDetail(">:%s\n", text.data());
    }
    // Text the attempts left for it, which is then emptied.
    void take(cmStep* step, string cmStep::CycleRecords::*text) {
        const string& taken = step->cycleRecords().*text;
        if (msg_ && taken.length() > 0) msg_->appendDetail("%s", taken.data());
        step->clearCycleText(text);
    }

private:
    std::unique_ptr<RASMsg> msg_;
    cmStep* step_ = nullptr;
};

}  // namespace

// No step carries the down-node mark in this build (down nodes are checked
// inside reservations, which do not dispatch yet): nothing is refused.
int Hard::VerifyDownNodes(cmStep*) { return 0; }

// No step is bound to a recurring reservation in this build: every step
// outside an occurrence is at its time.
bool Hard::arrivedOccurrenceDispatchingTime(cmStep*, cmReservation*) { return true; }

void Hard::consideredAtV0(cmStep* cm_step) {
    time_t v0 = static_cast<time_t>(virtual_spaces().getTimeAtVirtualSpace(0));
    setConsideredAt(cm_step, v0);
}

void Hard::recordResume(cmStep* cm_step, time_t preemptor_end) {
    const char* fn = __PRETTY_FUNCTION__;
    const time_t now = Clock::current()->now().tv_sec;
    lockStepPromote(&cm_step->stepLock(), cm_step->id().data(), fn, __LINE__);
    cmStep::PreemptionAndHold& p = cm_step->preemptionAndHoldForWrite();
    p.preemptor = "N/A";
    p.preempted_time = now;
    p.preemptor_end_time = preemptor_end < 0 ? now : preemptor_end;
    p.pmpt_state = cmStep::PMPT_PREEMPTED_STATE;
    p.pmpt_event = cmStep::PMPT_RESUMED;
    cm_step->generatePreemptionLog();
    lockStepDemote(&cm_step->stepLock(), cm_step->id().data(), fn, __LINE__);
}

namespace {

// The step, or each step of its set, under its write lock (the caller's
// promoted for a single step).
template <typename Change>
void on_unit(cmStep* step, const char* fn, Change change) {
    if (coscheduled(step)) {
        change_coscheduled_set(step, fn, change);
        return;
    }
    lockStepPromote(&step->stepLock(), step->id().data(), fn, __LINE__);
    change(step);
    lockStepDemote(&step->stepLock(), step->id().data(), fn, __LINE__);
}

}  // namespace

void Hard::do_dispatching_schedule_step(cmStep* cm_step, int& i, time_t&, cmReservation* cm_res) {
    const char* id = cm_step->id().data();
    SchedulingServices* services = SchedulingServices::current();
    dprintfx(D_SCHED, "BF PR: do_dispatching considering %s\n", id);
    steps_considered++;

    // A container step holds the place of a flexible reservation it does
    // not know yet.
    if (cm_step->isContainerStep() && stricmp(cm_step->flexibleReservationId().data(), "FLEXRES") == 0) {
        string text = "This container step can not be scheduled until its corresponding flexible reservation is "
                      "known. \n";
        SchedulingReasons::addReason(text);
        setQueryMessage(cm_step, text, true);
        dprintfx(D_SCHED, "BF PR: do_dispatching skipping container job step,%s, with no flexible reservation id set.\n",
                 id);
        return;
    }
    if (cm_step->isContainerStep() && VerifyDownNodes(cm_step) > 0) {
        consideredAtV0(cm_step);
        return;
    }

    DecisionSummary summary(cm_step);
    const bool scale_across = cm_step->stepVars().scaleAcross();
    if (cm_step->top_dog_obj && !scale_across) {
        dprintfx(D_SCHED, "BF PR: do_dispatching skipping step %s because it is already a top dog.\n", id);
        summary.line(formatted("skipping step %s because it is already a top dog", id));
        return;
    }

    StepScheduleResult::setupScheduleResult(cm_step);
    StepScheduleResult::setSchedulePhase(0);
    clearQueryData(cm_step);
    SchedulingReasons::clear();
    virtual_spaces().setCurrentVirtualSpace(0);

    if (string refusal = scale_across_refusal(cm_step); refusal.length() > 0) {
        SchedulingReasons::addReason(refusal);
        string text = refusal + "\n";
        setQueryMessage(cm_step, text, true);
        dprintfx(D_SCHED, "SA: Skipping step %s. %s\n", id, refusal.data());
        consideredAtV0(cm_step);
        summary.line(formatted("skipping step %s. %s", id, refusal.data()));
        return;
    }

    if (cm_step->_waitingOnIdleQueue) {
        dprintfx(D_SCHED, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", id);
        summary.line(formatted("step %s has already been scheduled but still has not been started due to delayed start, "
                            "so its just waiting to be started, then skip it",
                            id));
        return;
    }
    const Step::state_code state = cm_step->state();
    if (state == Step::STATE_PREEMPT_PENDING) {
        dprintfx(D_SCHED, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", id);
        summary.line(formatted("skipping step %s because it is in PREEMPT_PENDING state. ", id));
        return;
    }
    if (state != Step::STATE_IDLE && state != Step::STATE_PREEMPTED) {
        const char* name = Step::stateName(state);
        dprintfx(D_ALWAYS,
                 "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; ignoring "
                 "this step\n",
                 name);
        summary.line(formatted("expected step %s in PREEMPTED or IDLE state, but got step in state %s; ignoring this step",
                            id, name));
        return;
    }
    const bool preempted = state == Step::STATE_PREEMPTED;

    const int max_top_dogs = services ? services->maxTopDogs() : 0;
    const bool global_limit_reached = !services || countOfTopDogs(*services) >= max_top_dogs;
    if (machines_avail == 0 && dstg_machines_avail == 0 && global_limit_reached &&
        !(scale_across && cm_step->top_dog_obj) && !(cm_step->class_rec && cm_step->class_rec->preempt_class) &&
        !scale_across_main()) {
        dprintfx(D_ALWAYS, "There are no machines with available initiators, skipping step %s.\n", id);
        addStaticReasons(cm_step);
        string text = string(kNotNow) +
                      formatted("This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n",
                             max_top_dogs);
        setQueryMessage(cm_step, text, false);
        consideredAtV0(cm_step);
        summary.line(without_line_ends(text));
        return;
    }

    CvCluster* cluster = CvConfig::this_cluster;
    const int threshold = cluster ? cluster->get_sysprio_threshold_to_ignore_step() : INT_MIN;
    if (threshold > cm_step->queueSysprio()) {
        string text = formatted("Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) specified "
                             "by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
                             id, cm_step->queueSysprio(), threshold);
        setQueryMessage(cm_step, text, true);
        consideredAtV0(cm_step);
        summary.line(without_line_ends(text));
        return;
    }

    if (cm_step->recurring() && cm_step->getReservationBindingMethod() == RESERVATION_BIND_SOFT) {
        lockStepPromote(&cm_step->stepLock(), id, __PRETTY_FUNCTION__, __LINE__);
        cm_step->setReservationBindingMethod(RESERVATION_BIND_FIRM);
        lockStepDemote(&cm_step->stepLock(), id, __PRETTY_FUNCTION__, __LINE__);
    }
    if (!arrivedOccurrenceDispatchingTime(cm_step, cm_res)) {
        summary.line(formatted("not arrival at correct occurrence(%s)", cm_res ? cm_res->getReservationID().data() : ""));
        return;
    }

    const int top_dogs = services ? countOfTopDogs(*services) : 0;
    if (top_dogs == 0)
        dprintfx(D_SCHED, "BF PR: There are no top_dogs yet.\n");
    else
        dprintfx(D_SCHED, "BF PR: there are %d total top-dogs active.\n", top_dogs);
    summary.line(formatted("there are %d total top-dogs active", top_dogs));
    const int machine_number = services ? services->machineNumber() : 0;
    dprintfx(D_SCHED, "Looking at step %s\n", id);
    dprintfx(D_SCHED, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n", id,
             cm_step->MachineNumber, machine_number, cm_step->map_create_time, domain_changed.load());

    if (preempted) {
        dprintfx(D_SCHED, "step %s is PREEMPTED.\n", id);
    } else {
        if (vector_map_stale(cm_step, machine_number)) create_vector_map(cm_step, 0);
        summary.take(cm_step, &cmStep::CycleRecords::_extraPreRASMsg);
        if (cm_step->machine_usable == 0 && !scale_across_main()) {
            addStaticReasons(cm_step);
            consideredAtV0(cm_step);
            summary.line("There is no usable machines in ideal space.");
            return;
        }
    }

    dprintfx(D_SCHED, "Scheduling step %s, index %d, NumberOfBits %d\n", id, i, NumberOfBits);
    if (StepScheduleResult::hasScheduleResult()) StepScheduleResult::setSchedulePhase(1);
    const string outcome = decideStartOrTopDog(cm_step, cm_res, preempted);
    summary.take(cm_step, &cmStep::CycleRecords::_extraRASMsg);
    if (outcome.length() > 0) summary.line(outcome);
}

string Hard::decideStartOrTopDog(cmStep* cm_step, cmReservation* cm_res, bool preempted) {
    const char* id = cm_step->id().data();
    const char* fn = __PRETTY_FUNCTION__;
    const bool cosched = coscheduled(cm_step);
    const bool startable = cosched ? cm_step->coscheduleStepStartable() : cm_step->preemptedStepStartable();
    if (startable) {
        if (cosched)
            cm_step->turnOnScheduleForNowOnCoscheduleStep();
        else
            cm_step->schedule_for_now = true;
        if (cm_step->stepVars().scaleAcross()) {
            // Only the scale-across main cluster gets here, and no
            // multicluster runs in this build.
            note_not_yet_built(scale_across_start);
            string report = reasons_report();
            setQueryMessage(cm_step, report, true);
            consideredAtV0(cm_step);
            if (cosched)
                cm_step->turnOffScheduleForNowOnCoscheduleStep();
            else
                cm_step->schedule_for_now = false;
            return "";
        }
        // A step of a data-staging job goes to the data-staging scheduler
        // first, which may start it, plan it or keep it for later.
        if (in_staging_job(cm_step) &&
            DstgSchedHelper::theInstance().checkScheduleDstgStep(cm_step) != DstgSchedHelper::SCHEDULE_STEP) {
            if (cosched)
                cm_step->turnOffScheduleForNowOnCoscheduleStep();
            else
                cm_step->schedule_for_now = false;
            return "";
        }
        Accumulator* acc = schedule_step(cm_step, 0);
        if (cosched)
            cm_step->turnOffScheduleForNowOnCoscheduleStep();
        else
            cm_step->schedule_for_now = false;
        if (acc) {
            if (!preempted) {
                virtual_assign_step(cm_step, acc);
                keepPlacementForStart(cm_step, acc);
            } else {
                on_unit(cm_step, fn, [](cmStep* s) {
                    s->preempted_resume = false;
                    s->preemptingStepId(string(""));
                });
                recordResume(cm_step, -1);
            }
            JobStartPreemptCollection::theInstance()->addStartingCMStep(cm_step);
            acc->rel_ref("after step was started");
            return formatted("step %s is started", id);
        }
    }

    if (preempted && cosched)
        on_unit(cm_step, fn, [](cmStep* s) {
            if (!s->preempted_resume) return;
            s->preempted_resume = false;
            s->emptyPreemptedStep();
        });
    // Kept as shared lines: a waiting step's reasons are mostly lines every
    // other waiting step gives too (one a machine it cannot use).
    SharedLines not_now;
    not_now.append(kept_line<kNotNow>());
    SchedulingReasons::takeReport(not_now);

    if (tryPreemption(cm_step)) return formatted("step %s is started by preemption", id);

    const TopDogPermission permission = topDogPermission(cm_step, cm_res);
    if (permission.allowed) {
        StepScheduleResult::setSchedulePhase(2);
        TopDog* td = compute_top_dog_start_time(cm_step);
        SharedLines message = std::move(not_now);
        const int said_from = message.segments();
        if (td) {
            if (preempted) recordResume(cm_step, td->getStartTime());
            message.append(cosched ? kept_line<kCoscheduleTopDog>() : kept_line<kTopDog>());
        } else {
            message.append(kept_line<kNoTopDog>());
            SchedulingReasons::takeReport(message);
        }
        // What the decision says: the message after its "not now" lines.
        const string text = text_from(message, said_from);
        addStaticReasons(cm_step);
        setQueryMessage(cm_step, message, false);
        consideredAtV0(cm_step);
        return text;
    }

    if (permission.refusal.length() > 0) dprintfx(D_SCHED, "BF PR: %s\n", permission.refusal.data());
    dprintfx(D_SCHED, "BF PR: Not enough resources for %s\n", id);
    addStaticReasons(cm_step);
    SharedLines message = std::move(not_now);
    message.append(kept_line<kNotBackfilled>());
    if (permission.refusal.length() > 0) message.append(std::string(view(permission.refusal)) + "\n");
    setQueryMessage(cm_step, message, false);
    consideredAtV0(cm_step);
    return without_line_ends(permission.refusal);
}

// A step that cannot start now may start by preempting running steps when
// the cluster supports preemption; the search hands the start over itself.
bool Hard::tryPreemption(cmStep* cm_step) {
    const PmptSupType support = CvConfig::this_cluster ? CvConfig::this_cluster->get_preemption_support_type()
                                                       : PMPT_SUP_NOT_SET;
    const bool enabled = support != PMPT_SUP_NOT_SET && support != PMPT_SUP_NONE;
    dprintfx(D_SCHED, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
             enabled ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
    if (!enabled || cm_step->stepVars().scaleAcross() || !cm_step->preemptedStepStartable()) return false;
    return schedule_step_using_preemption(cm_step);
}

void Hard::do_dispatching_post_schedule_step(cmStep* cm_step) {
    const char* fn = __PRETTY_FUNCTION__;
    // The scale-across post-schedule comes with the multicluster.
    if (cm_step->stepVars().scaleAcross()) note_not_yet_built(scale_across_post_schedule);
    lockStepPromote(&cm_step->stepLock(), cm_step->id().data(), fn, __LINE__);
    StepScheduleResult::transferScheduleResult(cm_step);
    lockStepDemote(&cm_step->stepLock(), cm_step->id().data(), fn, __LINE__);
}

namespace {

// The partner as the walk's queues hold it, with a reference for the
// caller, or null: the head of `idle_queue`, else found in it, else in
// `secondary_list`. Each queue is read under its own lock.
cmStep* find_in_walk(cmStep* partner, BTreeManager<cmStep, cmStep>& idle_queue,
                     BTreeManager<cmStep, cmStep>* secondary_list, const char* fn) {
    lockNamedWrite(&idle_queue.lock, "idle_queue.lock", fn, __LINE__);
    cmStep* found = idle_queue.first();
    if (found == partner)
        found->get_ref(fn);
    else
        found = idle_queue.do_find(partner);
    unlockNamed(&idle_queue.lock, "idle_queue.lock", fn, __LINE__);
    if (!found && secondary_list) {
        lockNamedWrite(&secondary_list->lock, "idle_queue.lock", fn, __LINE__);
        found = secondary_list->do_find(partner);
        unlockNamed(&secondary_list->lock, "idle_queue.lock", fn, __LINE__);
    }
    return found;
}

}  // namespace

bool Hard::isStepPrimaryCoSchedule(cmStep* cm_step, BTreeManager<cmStep, cmStep>& idle_queue,
                                   BTreeManager<cmStep, cmStep>* secondary_list) {
    if (!coscheduled(cm_step)) return true;
    if (cm_step->secondary_coschedule_step) return false;
    const char* fn = __PRETTY_FUNCTION__;
    const char* id = cm_step->id().data();
    lockStepWrite(&cm_step->stepLock(), id, fn, __LINE__);
    // The first partner that keeps the set from being scheduled; every
    // partner is still marked, so that none of them is decided on its own.
    string blocked;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = cm_step->cm_job->getFirstCoscheduleStep(link); s; s = cm_step->cm_job->getNextCoscheduleStep(link)) {
        cmStep* found = find_in_walk(s, idle_queue, secondary_list, fn);
        if (blocked.length() == 0) {
            const int state = s->state();
            const char* name = Step::stateName(state);
            if (!found)
                blocked = formatted("Step %s cannot be scheduled because coschedule step %s(state %s) is not in the same "
                                 "queue.\n",
                                 id, s->id().data(), name);
            else if (!found->isSchedulable())
                blocked = formatted("Step %s cannot be scheduled because coschedule step %s(state %s) is %s.\n", id,
                                 s->id().data(), name,
                                 state == Step::STATE_IDLE || state == Step::STATE_PREEMPTED
                                     ? "waiting to be started"
                                     : "not in Idle or Preempted state");
        }
        if (s != cm_step) {
            s->secondary_coschedule_step = true;
            top_dog_tally.forget();
        }
        if (found) found->rel_ref(fn);
    }
    if (blocked.length() > 0) {
        dprintfx(D_SCHED, "BF PR: %s", blocked.data());
        // Both change every step of the set, each under its own lock: ours
        // is given up meanwhile and held again for read.
        setQueryMessage(cm_step, blocked, true);
        consideredAtV0(cm_step);
    }
    unlockStep(&cm_step->stepLock(), id, fn, __LINE__);
    return blocked.length() == 0;
}
