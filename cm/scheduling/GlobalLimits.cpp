// The limits no single machine decides: enough machines and initiators of
// the step's class, the running-step quotas, the total-task limits of the
// step's user, group, class and class-user, and the cluster's floating
// resources. Every comparison reads the virtual amount (the worst over the
// current window); a negative limit is no limit.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "ClusterFloating.h"
#include "Scheduler.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "util/AppendDecimal.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"
#include "util/i64toi32.h"

namespace {

constexpr uint64_t kQuotaTrace = 0x40000000000;
constexpr uint64_t kSchedule = 0x100000;
constexpr uint64_t kGlobalTrace = 0x400000000;
constexpr uint64_t kFloatingTrace = 0x100000000;
// The four running-step marks are cleared as one set before a refusal sets its own, so a refused
// step carries the mark of the limit that stopped it last and not those of earlier attempts.
constexpr unsigned int kMaxJobsFlags =
    Step::FLAG_CLASS_USER_MAXJOBS | Step::FLAG_CLASS_MAXJOBS | Step::FLAG_USER_MAXJOBS | Step::FLAG_GROUP_MAXJOBS;
constexpr unsigned int kMaxTasksFlags = Step::FLAG_USER_MAXTASKS | Step::FLAG_GROUP_MAXTASKS |
                                        Step::FLAG_CLASS_MAXTASKS | Step::FLAG_CLASS_USER_MAXTASKS;

void clearMaxJobs(cmStep* step) { step->clearFlag(kMaxJobsFlags); }
void clearMaxStepsScheduled(cmStep* step) { step->clearFlag(Step::FLAG_MAX_STEPS_SCHEDULED); }

// Records the reason and gives the -1 the caller returns. `line` is the caller's own line, so the
// exit trace tells which quota refused; the marks on the step are set by the caller beforehand.
int quotaRefusal(cmStep* step, const string& reason, int line) {
    SchedulingReasons::addReason(reason);
    dprintfx(kSchedule, "check_global_quotas: Step %s: %s", step->id().data(), reason.data());
    dprintfx(kQuotaTrace, "check_global_quotas: Exiting(%d)\n", line);
    return -1;
}

// A running-step quota: reached when the steps running (virtually) are as
// many as the limit allows.
bool reached(int limit, ResourceAmount<int>& running) { return limit >= 0 && running.getVirtual() >= limit; }

}  // namespace

// Returns 0 when no quota stands in the way and -1 at the first one reached, in the order schedd
// machine, user, group, class-user, class. Later quotas are then not looked at, so a step gets one
// quota reason per call even if several are exhausted. A missing record counts as no quota.
int Scheduler::check_global_quotas(cmStep* cm_step) {
    dprintfx(kQuotaTrace, "check_global_quotas: Entered\n");
    const char* id = cm_step->id().data();
    const bool backfill = internal_scheduler == HARD_ALGO;
    string reason;

    // A step whose schedd went down was moved to the not-queued queues and
    // never reaches here: meeting one is a broken invariant.
    if (cm_step->flags() & Step::FLAG_SCHEDD_DOWN) cvexcept("Schedd for step %s is not available.", id);

    const int limit = i64toi32(cm_step->stepVars().wallClockLimit.hard());
    dprintfx(kSchedule, "Job step %s limit is %d\n", id, limit);
    // This refusal comes before any quota is read and leaves the step's quota marks as they were.
    if (limit == -1) {
        reason = "Step is not scheduled because wall_clock_limit is not specified.\n";
        SchedulingReasons::addReason(reason);
        dprintfx(kSchedule, "Step %s: check_global_quotas: %s", id, reason.data());
        dprintfx(kQuotaTrace, "check_global_quotas: Exiting(%d)\n", __LINE__);
        return -1;
    }

    cmMachine* schedd = cm_step->cm_machine;
    // A limit of 5 refuses once 5 steps are counted virtually, since the step asking would be the
    // sixth; a limit of 0 refuses even at none. The text below prints the real and the virtual
    // amount, but only the virtual one decides.
    if (schedd && reached(schedd->max_steps_scheduled, schedd->steps_scheduled)) {
        reason.sprintf("max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is reserved.\n",
                       schedd->max_steps_scheduled, schedd->name.data(), schedd->steps_scheduled.getReal(),
                       schedd->steps_scheduled.getVirtual());
        // The schedd's mark is not among the four cleared here, so it needs its own clearing
        // wherever another quota refuses.
        clearMaxJobs(cm_step);
        cm_step->setFlag(Step::FLAG_MAX_STEPS_SCHEDULED);
        return quotaRefusal(cm_step, reason, __LINE__);
    }
    // The clearing has to come before setFlag: `flag` is one of the marks clearMaxJobs takes away,
    // and the other order would leave the step unmarked.
    auto refuseRunning = [&](unsigned int flag) {
        clearMaxJobs(cm_step);
        clearMaxStepsScheduled(cm_step);
        cm_step->setFlag(flag);
    };
    if (UserRec* user = cm_step->user_rec; user && reached(user->max_steps_running, user->steps_running)) {
        reason.sprintf("maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n", user->max_steps_running,
                       user->name, user->steps_running.getReal(), user->steps_running.getVirtual());
        refuseRunning(Step::FLAG_USER_MAXJOBS);
        return quotaRefusal(cm_step, reason, __LINE__);
    }
    if (GroupRec* group = cm_step->group_rec; group && reached(group->max_steps_running, group->steps_running)) {
        reason.sprintf("maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n",
                       group->max_steps_running, group->name, group->steps_running.getReal(),
                       group->steps_running.getVirtual());
        refuseRunning(Step::FLAG_GROUP_MAXJOBS);
        return quotaRefusal(cm_step, reason, __LINE__);
    }
    AuxClassRec* uclass = cm_step->uclass_rec;
    // The class-user quota is applied by the backfill scheduler alone. It is asked before the
    // class quota, so when both are reached the class-user one is the one named and marked.
    if (backfill && uclass && reached(uclass->max_steps_running, uclass->steps_running)) {
        reason.sprintf("maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n",
                       uclass->max_steps_running, cm_step->class_rec ? cm_step->class_rec->name : "",
                       cm_step->user_rec ? cm_step->user_rec->name : "", uclass->steps_running.getReal(),
                       uclass->steps_running.getVirtual());
        refuseRunning(Step::FLAG_CLASS_USER_MAXJOBS);
        return quotaRefusal(cm_step, reason, __LINE__);
    }
    if (ClassRec* cls = cm_step->class_rec; cls && reached(cls->max_steps_running, cls->steps_running)) {
        reason.sprintf("maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n", cls->max_steps_running,
                       cls->name, cls->steps_running.getReal(), cls->steps_running.getVirtual());
        refuseRunning(Step::FLAG_CLASS_MAXJOBS);
        return quotaRefusal(cm_step, reason, __LINE__);
    }
    // The backfill scheduler keeps the marks of an earlier attempt.
    if (!backfill) {
        // Any other scheduler drops the marks once all quotas pass, so there a mark that remains
        // comes from a refusal not yet followed by a pass.
        clearMaxJobs(cm_step);
        clearMaxStepsScheduled(cm_step);
    }
    dprintfx(kQuotaTrace, "check_global_quotas: Exiting(%d)\n", __LINE__);
    return 0;
}

namespace {

// The least the step can start with, summed over its nodes. The refusals compare these figures,
// while the caller's maxNodes and maxTasks carry the most it could be given.
struct Sizes {
    int minNodes = 0;
    int minTasks = 0;
};

// Both overloads record the reason and trace it, but neither touches the caller's `bypassed`; that
// is set next to each call. The format must take exactly one string.
void bypass(const string& reason, const char* trace_format) {
    SchedulingReasons::addReason(reason);
    dprintfx(kSchedule, trace_format, reason.data());
}

void bypass(const std::string& reason, const char* trace_format) {
    SchedulingReasons::addReasonText(reason);
    dprintfx(kSchedule, trace_format, reason.c_str());
}

// The refusal texts most probes end with, in this thread's buffer (valid
// until the next call): composed by hand, as formatting them costs several
// times as much.
// "Not enough <what> to start step <id>, <available> = <a>, <needed> = <n>\n"
const std::string& notEnoughText(const char* what, const char* id, const char* available, int a,
                                 const char* needed, int n) {
    thread_local std::string text;
    // For machines, step s.1, available 3 and needed 5 this gives "Not enough machines to start
    // step s.1, available = 3, needed = 5" and a newline.
    text.assign("Not enough ").append(what).append(" to start step ").append(id).append(", ");
    text.append(available).append(" = ");
    append_decimal(text, a);
    text.append(", ").append(needed).append(" = ");
    append_decimal(text, n);
    text.append("\n");
    return text;
}

const std::string& globalShortfallText(int maxNodes, int maxTasks) {
    thread_local std::string text;
    text.assign(
        "Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible nodes = ");
    append_decimal(text, maxNodes);
    text.append(", max possible tasks = ");
    append_decimal(text, maxTasks);
    text.append("\n");
    return text;
}

// The trace lines of the total-task limits read the amount only when
// they are written: a windowed read is the check's main cost.
bool tracingGlobal() { return dprintf_flag_is_set(kGlobalTrace); }

// One record's max_total_tasks: a step that would pass it is bypassed (and
// marked), and the tasks it may be given never pass it. `name()` gives the
// record's name, composed only for the refusal.
template <class Rec, class Name>
void totalTasks(cmStep* step, Rec* rec, unsigned int flag, const char* who, const Name& name, const Sizes& sizes,
                bool& bypassed, int& maxTasks) {
    // Without a record or a limit, maxTasks stays as it came in.
    if (!rec || rec->max_total_tasks < 0) return;
    const int cur = rec->cur_total_tasks.getVirtual();
    // With a limit of 10 and 7 in use, a step needing 3 tasks just fits, while one needing 4 would
    // make 11 and is bypassed. A step bypassed earlier gets neither a mark nor a second reason
    // here.
    if (!bypassed && cur + sizes.minTasks > rec->max_total_tasks) {
        step->setFlag(flag);
        string reason;
        reason.sprintf("max_total_tasks(%d) exceeded for %s %s. %d in use, %d needed for this step.\n",
                       rec->max_total_tasks, who, string(name()).data(), cur, sizes.minTasks);
        bypass(reason, "globalResource_check: %s");
        bypassed = true;
    }
    // Applied whether or not the step is bypassed: with a limit of 10 and 7 in use, at most 3
    // tasks remain. Several records narrow the figure in turn, and the tightest one holds.
    maxTasks = std::min(maxTasks, rec->max_total_tasks - cur);
}

}  // namespace

// Returns true when the step is to be bypassed. The two outputs start from what the step asks for
// at most and are then narrowed by each limit. A refusal does not end the call: later limits still
// narrow the outputs, while `bypassed` keeps most of them from adding a reason of their own.
bool Scheduler::globalResource_check(cmStep* cm_step, int& maxNodes, int& maxTasks) {
    const char* id = cm_step->id().data();
    bool bypassed = false;
    Node* node = cm_step->firstNode();

    // A daemon that joins clusters is refused at start-up, so the sizes of
    // a scale-across step never differ from the plain sums.
    Sizes sizes;
    // Both outputs must start at zero, as the traversal adds to them. A node of 2 to 4 instances
    // with 3 initiators each adds 2 and 4 to the node sums and 6 and 12 to the task sums.
    maxNodes = maxTasks = 0;
    cm_step->nodes().list.traverse([&](Node* n) {
        maxNodes += n->maxInstances();
        maxTasks += n->maxInstances() * n->initiatorCount(0);
        sizes.minNodes += n->minInstances();
        sizes.minTasks += n->minInstances() * n->initiatorCount(0);
    });
    dprintfx(0x120002, "\n");
    dprintfx(kGlobalTrace,
             "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks required[min/max] = %d/%d.\n", id,
             sizes.minNodes, maxNodes, sizes.minTasks, maxTasks);

    ClassRec* cls = cm_step->class_rec;
    const char* class_name = cls ? cls->name : "";
    if (cls) {
        const int machines = cls->num_node_avail.getVirtual();
        dprintfx(kGlobalTrace, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n", class_name, machines);
        // Only a step without a blocking setting is refused for too few machines; with one, the
        // machine count still caps maxNodes below but does not bypass.
        if (cm_step->stepVars().blockingKind == StepVars::BLOCKING_UNSPECIFIED && sizes.minNodes > machines) {
            // The result and the reason are worded differently, so the text is composed twice.
            // Both use the same buffer, which is why each is handed over before the next is
            // composed.
            StepScheduleResult::storeGlobalScheduleText(
                717, notEnoughText("machines", id, "machines with available class initiators", machines, "needed",
                                   sizes.minNodes));
            bypass(notEnoughText("machines", id, "available", machines, "needed", sizes.minNodes),
                   "do_schedule_step: %s");
            bypassed = true;
        }
        // The cap holds for a bypassed step too, since the closing text reports these maxima.
        maxNodes = std::min(maxNodes, machines);

        const int initiators = cls->num_init_avail.getVirtual();
        dprintfx(kGlobalTrace, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n", class_name, initiators);
        // Skipped when the machines already fell short, so the step gets one class shortfall and
        // not two.
        if (!bypassed && sizes.minTasks > initiators) {
            // The same text for the result and the reasons.
            const std::string& text = notEnoughText("class initiators", id, "initiators available", initiators,
                                                    "initiators needed", sizes.minTasks);
            StepScheduleResult::storeGlobalScheduleText(717, text);
            bypass(text, "do_schedule_step: %s");
            bypassed = true;
        }
        maxTasks = std::min(maxTasks, initiators);
    }
    // The quotas are asked only of a step not refused so far, so one stopped by its class gets no
    // quota mark from this call. A quota refusal zeroes both maxima, and the minimums taken later
    // cannot raise them again.
    if (!bypassed && check_global_quotas(cm_step) < 0) {
        bypassed = true;
        maxNodes = maxTasks = 0;
    }

    const bool backfill = internal_scheduler == HARD_ALGO;
    UserRec* user = cm_step->user_rec;
    GroupRec* group = cm_step->group_rec;
    AuxClassRec* uclass = cm_step->uclass_rec;
    const char* user_name = user ? user->name : "";
    if (user && tracingGlobal())
        dprintfx(kGlobalTrace, "globalResource_check:: UserRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 user->name, user->max_total_tasks, user->cur_total_tasks.getVirtual());
    // The order user, group, class, class-user decides which record is named when several are
    // exceeded: the first one found sets `bypassed`, and the rest only lower maxTasks.
    totalTasks(cm_step, user, Step::FLAG_USER_MAXTASKS, "user", [&] { return user_name; }, sizes, bypassed, maxTasks);
    if (group && tracingGlobal())
        dprintfx(kGlobalTrace, "globalResource_check:: GroupRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 group->name, group->max_total_tasks, group->cur_total_tasks.getVirtual());
    totalTasks(cm_step, group, Step::FLAG_GROUP_MAXTASKS, "group", [&] { return group->name; }, sizes, bypassed,
               maxTasks);
    if (cls && tracingGlobal())
        dprintfx(kGlobalTrace, "globalResource_check:: ClassRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 cls->name, cls->max_total_tasks, cls->cur_total_tasks.getVirtual());
    totalTasks(cm_step, cls, Step::FLAG_CLASS_MAXTASKS, "class", [&] { return class_name; }, sizes, bypassed,
               maxTasks);
    if (backfill && uclass) {
        if (dprintf_flag_is_set(0x20000))
            dprintfx(0x20000, "globalResource_check:: UClassRec %s-%s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                     class_name, user_name, uclass->max_total_tasks, uclass->cur_total_tasks.getVirtual());
        // Passed as a callable, so the two names are joined only if the limit refuses the step.
        auto pair = [&] {
            string text;
            text.sprintf("%s-%s", class_name, user_name);
            return text;
        };
        totalTasks(cm_step, uclass, Step::FLAG_CLASS_USER_MAXTASKS, "class-user", pair, sizes, bypassed, maxTasks);
    } else if (!backfill) {
        cm_step->clearFlag(kMaxTasksFlags);
    }

    // Floating resources. No reservation holds floating resources before
    // the reservations stage, so the step draws on the cluster's.
    const bool bypassed_before_floating = bypassed;
    if (bypassed) dprintfx(kGlobalTrace, "Bypass is true before checking resources. \n");
    scheduling::initialize_resource_req_state(node);
    // The call hands over a reference on the reservation it returns. The reservation is not used
    // here, so the reference is given back at once; without that, each check would leave one
    // behind.
    if (cmReservation* r = cm_step->getCurrentReservationWithFR()) r->rel_ref(__PRETTY_FUNCTION__);
    // The count is asked of the step's first node, the same one whose requirement state was
    // initialized above.
    int value = scheduling::floating_tasks_possible(node);
    dprintfx(kGlobalTrace,
             "globalResource_check:: Floating resource supports for step %s (STATE: %s), max_total_tasks = %d, "
             "required = %d.\n",
             id, Step::stateName(cm_step->state()), value, sizes.minTasks);
    // This verdict is provisional. If nothing refused the step earlier, the test over its whole
    // run below decides in its place, but the reason recorded here stays.
    if (!bypassed && sizes.minTasks > value) {
        string reason;
        reason.sprintf("Floating resources allow %d tasks now, %d needed for this step.\n", value, sizes.minTasks);
        bypass(reason, "globalResource_check: %s");
        bypassed = true;
    }
    // The stretch tested is the step's whole expected run from the current virtual time: a start
    // of 1000 with 600 seconds remaining gives 1000 to 1600.
    const long start = virtual_spaces().getTimeAtCurrentVirtualSpace();
    const long end = start + cm_step->expectedWallClockRemaining();
    if (cm_step->overlapsTimeRegionFR(start, end)) {
        dprintfx(kFloatingTrace, "%s: **OVERLAP** Job will overlap at time(%i,%i).....\n", __PRETTY_FUNCTION__,
                 static_cast<int>(start), static_cast<int>(end));
        // An overlap bypasses the step whatever the count said. No reason is added for it here,
        // only the closing shortfall text, and `value` keeps the counted tasks, so they cap
        // maxTasks.
        bypassed = true;
    } else if (!bypassed_before_floating) {
        // A shortfall of the count above is not held against a step whose
        // needs fit over its whole run.
        dprintfx(kFloatingTrace, "globalREsource_check overlap is ok for FR....continue... \n");
        // Nothing earlier refused the step in this branch, so clearing the flag can undo only the
        // floating shortfall and never a class, quota or task limit.
        bypassed = false;
        // The count is replaced by the step's full task demand. maxTasks began as that same sum
        // and has only been lowered since, so the minimum below leaves it unchanged.
        value = 0;
        cm_step->nodes().list.traverse([&value](Node* n) { value += n->maxInstances() * n->initiatorCount(0); });
    }
    // A negative count is taken as no cap. A step refused before the floating check and free of
    // overlap comes here with the count as it was read.
    if (value >= 0) maxTasks = std::min(maxTasks, value);

    dprintfx(0x400100000,
             "globalResource_check:: With the global resource constrains, Step %s's maximum possible nodes = %d, max "
             "possible tasks = %d\n\n",
             id, maxNodes, maxTasks);
    // Added on top of any specific reason recorded above, with the maxima as all limits left them;
    // after a quota refusal both read at most 0.
    if (bypassed) {
        const std::string& reason = globalShortfallText(maxNodes, maxTasks);
        SchedulingReasons::addReasonText(reason);
        dprintfx(0x120000, "globalResource_check:: The step %s will be bypassed: %s\n", id, reason.c_str());
    }
    dprintfx(kGlobalTrace, "%s: Set scheduled resources to unknown if NotSchedulingBy. line(%i)\n", __PRETTY_FUNCTION__,
             __LINE__);
    return bypassed;
}
