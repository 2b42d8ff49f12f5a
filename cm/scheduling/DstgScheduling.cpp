// The just-in-time scheduling of data-staging jobs: what the dispatching
// cycle does with each step of a job whose inbound staging step must end,
// on the machines its application step will use, before that application
// starts. The application step gets a window on the backfill time line at
// the inbound step's expected end; the staging steps get the machines
// planned for it; the inbound step starts now or gets a window of its own.
//
// The application step is the job's step number 1 everywhere here (the job
// is inbound step, application step, outbound step). The host lists the
// staging steps get from the application's plan: DstgStagingHostLists.cpp.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "SchedStructs.h"
#include "SchedWindow.h"
#include "SchedulingServices.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/Node.h"
#include "job/Task.h"
#include "records/ClassRec.h"
#include "steps/DstgSchedHelper.h"
#include "steps/cmStep.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr const char* kAppKind = "Data Staging Application Step";
constexpr const char* kInKind = "Inbound Data Staging Step";
constexpr const char* kOutKind = "Outbound Data Staging Step";
constexpr const char* kNoAppStep = "DSTG: No application step is dependent on data staging. Check for JCF errors.\n";

time_t now_seconds() { return Clock::current()->now().tv_sec; }

Hard* the_scheduler() {
    Hard* hard = JobStartPreemptCollection::theInstance()->scheduler();
    if (!hard) cvexcept("Data-staging scheduling needs the backfill scheduler.");
    return hard;
}

bool just_in_time() {
    CvCluster* cluster = CvConfig::this_cluster;
    return !cluster || cluster->get_dstg_time() == DSTG_JIT;
}

int min_scheduling_interval() {
    CvCluster* cluster = CvConfig::this_cluster;
    const int m = cluster ? cluster->get_dstg_min_scheduling_interval() : 0;
    return m < 0 ? 0 : m;
}

bool inbound_under_way(int state) {
    return state == Step::STATE_RUNNING || state == Step::STATE_PENDING || state == Step::STATE_STARTING;
}

bool is_inbound(cmStep* step) { return step->stepVars().flagIsSet(STEPVARS_FLAG_STAGE_IN_STEP); }
bool is_outbound(cmStep* step) { return step->stepVars().flagIsSet(STEPVARS_FLAG_STAGE_OUT_STEP); }

// The application step as the cycle and the query texts recognise it: a
// dependent step that is not a staging step, number 1 in its job. Its
// dependency text is not asked for: it is emptied when the inbound step
// completes, and the step still has its window to give back then.
bool is_application(cmStep* step) {
    return !step->isDstgStep() && step->stepVars().flagIsSet(STEPVARS_FLAG_DSTG_DEPENDENT) && step->number() == 1;
}

// The time as a query shows it: ctime's text, which ends in its own line
// feed.
string ctime_text(time_t t) {
    char buffer[32];
    if (!ctime_r(&t, buffer)) return string("(no time)\n");
    return string(buffer);
}

// The local time without a line feed, for the cycle's records.
string local_time_text(time_t t) {
    struct tm tm_buf {};
    char text[64] = "";
    if (localtime_r(&t, &tm_buf)) strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm_buf);
    return string(text);
}

bool cycle_records_on() {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && ras->isEnabledDP();
}

// The lines of a step's cycle summary (the decision's record while the
// dispatching-cycle records are on; nothing otherwise).
class Summary {
public:
    explicit Summary(cmStep* step) : step_(step) {}

    void line(const string& text) const {
        if (RASMsg* msg = step_->cycleRecords().sumRASMsg) msg->appendDetail(">:%s\n", text.data());
    }
    // The step's kind text goes into the summary and is emptied.
    void flush() const { take(&cmStep::CycleRecords::_extraRASMsg); }
    // The pending text first, then the kind text.
    void fullFlush() const {
        take(&cmStep::CycleRecords::_extraPreRASMsg);
        flush();
    }
    // The step's kind ("Inbound Data Staging Step" ...) goes in at once:
    // the scheduling attempts that follow leave their own record's subject
    // in the step's pending text, which the flushes take.
    void kind(const char* text) const {
        if (RASMsg* msg = step_->cycleRecords().sumRASMsg) msg->appendDetail("%s", text);
    }

private:
    void take(string cmStep::CycleRecords::*text) const {
        RASMsg* msg = step_->cycleRecords().sumRASMsg;
        if (!msg) return;
        const string& taken = step_->cycleRecords().*text;
        if (taken.length() > 0) msg->appendDetail("%s", taken.data());
        step_->clearCycleText(text);
    }

    cmStep* step_;
};

// A summary of the application step's own while the inbound step plans it,
// when the application step has none: printed and dropped at the end.
class BorrowedSummary {
public:
    explicit BorrowedSummary(cmStep* app) : app_(app) {
        if (!cycle_records_on() || app->cycleRecords().sumRASMsg) return;
        SchedulingServices* services = SchedulingServices::current();
        own_ = new RASMsg(RAS_INFO);
        own_->setSubject("cycle %d data staging application step %s schedule process summary",
                         services ? services->cycleNumber() : 0, app->id().data());
        own_->setJobStepID("%s", app->id().data());
        app->cycleRecordsForWrite().sumRASMsg = own_;
        Summary(app).kind(kAppKind);
    }
    ~BorrowedSummary() { drop(); }
    BorrowedSummary(const BorrowedSummary&) = delete;
    BorrowedSummary& operator=(const BorrowedSummary&) = delete;

    // The application step's texts into its summary, that summary's text
    // into the inbound step's, then the summary printed and dropped.
    void handOver(const Summary& inbound, bool planned) {
        const Summary app(app_);
        if (planned)
            app.flush();
        else
            app.fullFlush();
        if (RASMsg* msg = app_->cycleRecords().sumRASMsg) {
            const char* detail = msg->fields().detail;
            inbound.line(string(detail ? detail : ""));
        }
        drop();
    }

private:
    void drop() {
        if (!own_) return;
        if (RASModule* ras = RASModule::getDefRASModule()) ras->printMsg(own_, __PRETTY_FUNCTION__, __LINE__);
        app_->cycleRecordsForWrite().sumRASMsg = nullptr;
        delete own_;
        own_ = nullptr;
    }

    cmStep* app_;
    RASMsg* own_ = nullptr;
};

// The lines for a staging step started on a placement found now.
void summarize_start(const Summary& summary, cmStep* step, Accumulator* acc) {
    summary.line("Step has already been scheduled and time has arrived to start it");
    summary.line("It was started using the data staging start step method.");
    string text;
    string prefix("8T3");
    acc->format(text, *step, prefix);
    summary.line(text);
}

// Swaps the caller's promotable read hold on `from` for one on `to`.
void hand_lock_over(cmStep* from, cmStep* to, const char* fn, int line) {
    unlockStep(&from->stepLock(), from->id().data(), fn, line);
    lockStepReadToPromote(&to->stepLock(), to->id().data(), fn, line);
}

}  // namespace

DstgSchedHelper::RetCodes_t DstgSchedHelper::checkScheduleDstgStep(cmStep* stepToSchedule) {
    const char* fn = __PRETTY_FUNCTION__;
    const char* id = stepToSchedule->id().data();
    const Summary summary(stepToSchedule);
    if (!just_in_time()) {
        dprintfx(D_CM, "DSTG: (%s) dstg_time is AT_SUBMIT\n", id);
        summary.line("This Step is data staging step. BUT administrator has not setup this cluster for data staging");
        return SCHEDULE_STEP;
    }
    dprintfx(D_CM, "DSTG: checkScheduleDstgStep() is looking at %s\n", id);
    Hard* hard = the_scheduler();

    if (is_inbound(stepToSchedule)) {
        dprintfx(D_CM, "DSTG: %s is a inbound dstg step\n", id);
        summary.line(formatted("%s is a inbound dstg step", id));
        cmStep* app = getDstgAppStep(stepToSchedule);
        if (!app) {
            dprintfx(D_ALWAYS, "%s", kNoAppStep);
            summary.line("No application step is dependent on data staging. Check for JCF errors");
            if (RASMsg* msg = stepToSchedule->cycleRecords().sumRASMsg)
                msg->setMsg("%s", "No application step is dependent on data staging. Check for JCF errors");
            setQueryReport(stepToSchedule);
            return WAIT_FOR_NEXT_CYCLE;
        }

        summary.line(formatted("schedule application step %s", app->id().data()));
        hand_lock_over(stepToSchedule, app, fn, __LINE__);
        SchedWindowAllocation* app_allocation = nullptr;
        {
            BorrowedSummary app_summary(app);
            app_allocation = scheduleDstgStep(app);
            app_summary.handOver(summary, app_allocation != nullptr);
        }
        hand_lock_over(app, stepToSchedule, fn, __LINE__);
        if (!app_allocation) {
            summary.line("Step could not be scheduled this time and wait for next dispatch cycle");
            return WAIT_FOR_NEXT_CYCLE;
        }
        summary.kind(kInKind);

        const int node_kind = DstgSchedHelper::dstgNodeOf(stepToSchedule);
        dprintfx(D_SCHED, "DSTG: %s dstgNode is %d\n", id, node_kind);
        if ((node_kind == Task::DSTG_MASTER || node_kind == Task::DSTG_ALL) && stepToSchedule->host_list.empty())
            setHostListForStagingSteps(stepToSchedule, app_allocation->getSchedWindow());

        Accumulator* now = hard->schedule_step(stepToSchedule, 0);
        summary.flush();
        if (now) {
            startDstgStep(stepToSchedule, now);
            summarize_start(summary, stepToSchedule, now);
            now->rel_ref("dstg started");
            return STARTED_STEP;
        }
        SchedWindowAllocation* own = scheduleDstgStep(stepToSchedule);
        if (!own) {
            dprintfx(D_SCHED, "DSTG: Data staging step %s could not be scheduled in the future\n", id);
            summary.line(formatted("Data staging step %s could not be scheduled in the future", id));
            // Gives the application's virtual space back.
            delete app_allocation;
        } else {
            const time_t start = own->getStartTime();
            dprintfx(D_SCHED, "DSTG: Data staging step %s was scheduled in the future at %d\n", id,
                     static_cast<int>(start));
            summary.fullFlush();
            summary.line(formatted("Data staging step %s was scheduled in the future at %s", id,
                                local_time_text(start).data()));
        }
        return WAIT_FOR_NEXT_CYCLE;
    }

    if (is_application(stepToSchedule)) {
        dprintfx(D_SCHED, "DSTG: %s is an application step\n", id);
        summary.line(formatted("%s is an application step", id));
        summary.kind(kAppKind);
        cmStep* in = getDstgInStep(stepToSchedule);
        if (!in) {
            dprintfx(D_CM, "DSTG: (%s) is an app step without a DstgIn Step. Will schedule NOW, then TopDog.\n", id);
            summary.line(formatted("(%s) is an application step without a date staging inbound Step", id));
            summary.line(formatted(" %s will schedule for now, then TopDog", id));
            return SCHEDULE_STEP;
        }
        SchedWindow* window = stepToSchedule->schedWindow();
        const auto plan_in_future = [&] {
            dprintfx(D_CM, "DSTG: (%s) appstep will be scheduled in the future.\n", id);
            summary.fullFlush();
            summary.line(formatted("%s application step will be scheduled in the future", id));
            scheduleDstgStep(stepToSchedule);
            return WAIT_FOR_START;
        };
        if (findSchedWindowInList(in) >= 0) {
            if (!window || !window->accumulator() || window->startTime() < getEarliestStartTime(stepToSchedule))
                return plan_in_future();
            dprintfx(D_CM, "DSTG: (%s) appstep has already been scheduled at %d.\n", id,
                     static_cast<int>(window->startTime()));
            summary.line(formatted("Step has already been scheduled at %s.", local_time_text(window->startTime()).data()));
            if (RASMsg* msg = stepToSchedule->cycleRecords().sumRASMsg) {
                const char* subject = msg->fields().subject;
                msg->setSubject("%s Success", subject ? subject : "");
            }
            string text;
            string prefix("8T3");
            window->accumulator()->format(text, *stepToSchedule, prefix);
            summary.line(text);
            return WAIT_FOR_START;
        }
        const int in_state = in->state();
        dprintfx(D_CM, "DSTG: Current state of dstgIn Step %s is %s.\n", in->id().data(), Step::stateName(in_state));
        if (in_state == Step::STATE_COMPLETED) {
            summary.line(formatted("the data staging step %s has completed", in->id().data()));
            summary.line(formatted("let application step %s be scheduled for NOW or TopDog", id));
            removeSchedWindowForStep(stepToSchedule);
            return SCHEDULE_STEP;
        }
        // An inbound step handed its start in this cycle or an earlier one
        // is as good as running: the window planned with its start holds
        // the application's machines from its expected end on.
        if (inbound_under_way(in_state)) {
            if (!window) return plan_in_future();
            if (!findSchedWindowAllocationInResourceList(stepToSchedule)) {
                summary.fullFlush();
                summary.line("Step has already been scheduled but the time to start. it has not arrived yet.");
                scheduleDstgStep(stepToSchedule);
                return WAIT_FOR_START;
            }
            summary.line(" data staging step is running, so let the application step wait for next dispatching cycle");
            return WAIT_FOR_NEXT_CYCLE;
        }
        dprintfx(D_CM, "DSTG: DstgIn step %s has no schedwindow. Current state is %s.\n", in->id().data(),
                 Step::stateName(in_state));
        summary.line(" data staging inbound step has not been scheduled so far, so let the application step wait for "
                     "next dispatching cycle");
        removeSchedWindowForStep(stepToSchedule);
        return WAIT_FOR_NEXT_CYCLE;
    }

    if (is_outbound(stepToSchedule)) {
        dprintfx(D_SCHED, "DSTG: %s is an outbound data staging step\n", id);
        summary.line(formatted("%s is an outbound data staging step", id));
        summary.kind(kOutKind);
        Accumulator* now = hard->schedule_step(stepToSchedule, 0);
        summary.flush();
        if (!now) {
            summary.line("it cannot be started, wait for next dispatch cycle");
            return WAIT_FOR_NEXT_CYCLE;
        }
        startDstgStep(stepToSchedule, now);
        summarize_start(summary, stepToSchedule, now);
        now->rel_ref("start dstg step");
        return STARTED_STEP;
    }

    dprintfx(D_CM, "DSTG: (%s:%s) will be scheduled now, or as TopDog.\n", id,
             stepToSchedule->class_rec ? stepToSchedule->class_rec->name : "");
    summary.line(formatted("%s will be scheduled for now or TopDog", id));
    return SCHEDULE_STEP;
}

time_t DstgSchedHelper::getEarliestStartTime(cmStep* stepToSchedule) {
    const time_t now = now_seconds();
    cmStep* in = getDstgInStep(stepToSchedule);
    time_t earliest = now;
    if (!in || in == stepToSchedule) {
        earliest = now;
    } else if (!in->schedWindow()) {
        return static_cast<time_t>(in->expectedEndTime(now));
    } else if (findSchedWindowInList(in) >= 0 && in->schedWindow()->startTime() > now) {
        earliest = static_cast<time_t>(in->expectedEndTime(in->schedWindow()->startTime()));
    } else {
        earliest = in->state() == Step::STATE_COMPLETED ? now : static_cast<time_t>(in->expectedEndTime(now));
    }
    dprintfx(D_CM, "DSTG: (%s)Earliest Start Time=%d\n", stepToSchedule->id().data(), static_cast<int>(earliest));
    return earliest;
}

namespace {

// The start of an allocation's window as the interval rule reads it.
time_t window_start(SchedWindowAllocation* allocation) {
    SchedWindow* w = allocation->getSchedWindow();
    return w ? w->startTime() : now_seconds();
}

// The window's start kept at least the minimum interval away from the
// starts of the windows already booked: one starting less than the
// interval before `requested` pushes it to that start plus the interval;
// one starting less than the interval after it pulls it to that start.
void apply_min_interval(SchedWindow* window, time_t requested) {
    const int m = min_scheduling_interval();
    dprintfx(D_CM, "DSTG: dstg_min_scheduling_interval = %d\n", m);
    SchedulingServices* services = SchedulingServices::current();
    if (services) {
        SimpleVector<ResourceAllocation*>& list = services->resourceAllocations();
        for (int i = 0; i < list.size(); ++i) {
            auto* other = dynamic_cast<SchedWindowAllocation*>(list[i]);
            if (!other) continue;
            const time_t s = window_start(other);
            dprintfx(D_CM, "DSTG: Found existing SchedWindowAllocation at = %d\n", static_cast<int>(s));
            if (requested - m < s && s < requested) {
                window->startTime(s + m);
                dprintfx(D_SCHED, "DSTG: (%s) Requested start time: %d; Modified by minInterval to: %d\n",
                         window->name().data(), static_cast<int>(requested), static_cast<int>(s + m));
                return;
            }
            if (requested < s && s < requested + m) {
                window->startTime(s);
                dprintfx(D_SCHED, "DSTG: (%s) Requested start time: %d; Moved to existing window at: %d\n",
                         window->name().data(), static_cast<int>(requested), static_cast<int>(s));
                return;
            }
        }
    }
    window->startTime(requested);
    dprintfx(D_SCHED, "DSTG: Start time for new SchedWindowAllocation: %d\n", static_cast<int>(requested));
}

}  // namespace

SchedWindowAllocation* DstgSchedHelper::scheduleDstgStep(cmStep* stepToSchedule) {
    const char* id = stepToSchedule->id().data();
    dprintfx(D_SCHED, "DSTG: Attempting to schedule %s\n", id);
    const time_t t = getEarliestStartTime(stepToSchedule);
    SchedWindow* window = stepToSchedule->schedWindow();
    if (!window) {
        dprintfx(D_CM, "DSTG: Creating SchedWindow for %s with start time=%d.\n", id, static_cast<int>(t));
        window = new SchedWindow(stepToSchedule, t);
        if (!insertSchedWindowInList(window, stepToSchedule)) {
            // The list already has a window for the step that the step does
            // not point to: the new one is given up and the step waits.
            dprintfx(D_CM, "DSTG: ERROR!! Insert found schedWindow(%p) already in the list.\n",
                     static_cast<void*>(window));
            window->get_ref(nullptr);
            window->rel_ref(nullptr);
            return nullptr;
        }
    } else {
        if (SchedWindowAllocation* old = findSchedWindowAllocationInResourceList(stepToSchedule)) {
            dprintfx(D_CM, "DSTG: Recomputing SchedWindowAllocation for %s. WindowStartTime=%d New time=%d\n", id,
                     static_cast<int>(window->startTime()), static_cast<int>(t));
            delete old;
        } else {
            dprintfx(D_CM,
                     "DSTG: Creating SchedWindowAllocation from existing SchedWindow for %s. Previous start time %d; New "
                     "Start time %d\n",
                     id, static_cast<int>(window->startTime()), static_cast<int>(t));
        }
        apply_min_interval(window, t);
    }
    auto* allocation = new SchedWindowAllocation(window);
    if (allocation->computeNewStartTime()) {
        allocation->recordUsage();
    } else {
        delete allocation;
        allocation = nullptr;
    }
    setQueryReport(stepToSchedule);
    return allocation;
}

void DstgSchedHelper::startDstgStep(cmStep* stepToStart, Accumulator* acc) {
    dprintfx(D_SCHED, "DSTG: Attempting to start %s\n", stepToStart->id().data());
    Hard* hard = the_scheduler();
    hard->virtual_assign_step(stepToStart, acc);
    if (stepToStart->accForJobStart() != acc) {
        acc->get_ref("adjust accForJobStart");
        if (stepToStart->accForJobStart()) stepToStart->accForJobStart()->rel_ref("adjust accForJobStart");
        stepToStart->accForJobStart(acc);
    }
    JobStartPreemptCollection::theInstance()->addStartingCMStep(stepToStart);
    removeSchedWindowForStep(stepToStart);
}

void DstgSchedHelper::setQueryReport(cmStep* currentStep) {
    Hard* hard = the_scheduler();
    cmStep* app = getDstgAppStep(currentStep);
    if (!app) {
        string first("No data-staging dependent application step was found in this job.\n");
        string second("This step cannot be scheduled. Cancel and check for error in job command file before "
                      "re-submission.\n");
        hard->setQueryMessage(currentStep, first, true);
        hard->setQueryMessage(currentStep, second, false);
        return;
    }
    SchedWindow* window = currentStep->schedWindow();
    if (!window) return;
    time_t considered = window->consideredAt();
    hard->setConsideredAt(currentStep, considered);
    string first;
    if (is_inbound(currentStep)) {
        first = formatted("This step is an inbound data staging step. It can only be scheduled after (%s) can be "
                       "scheduled.\n",
                       app->id().data());
    } else if (is_application(currentStep)) {
        cmStep* in = getDstgInStep(currentStep);
        first = formatted("This application step is dependent on completion of the inbound data staging step %s.\n",
                       in ? in->id().data() : "");
    }
    string second = "This step has been scheduled to start at " + ctime_text(window->startTime());
    hard->setQueryMessage(currentStep, first, true);
    hard->setQueryMessage(currentStep, second, false);
}
