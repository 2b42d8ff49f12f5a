// The one start of a placed step, for every scheduler kind: the step
// becomes PENDING with its dispatch and wall-clock end times, moves to the
// PENDING queues and gets one start order on its schedd's queue.
#include <cstdint>
#include <ctime>

#include "base/NotYetBuilt.h"
#include "base/OrderSender.h"
#include "Scheduler.h"
#include "steps/StepRas.h"
#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvLimit.h"
#include "job/Node.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kFloating = 0x500000000ULL;
// Both the lead of the trace lines in keep_floating_lists and the label under which that function
// releases its reservation reference.
const char* const kSignature = "void cm::start_step(cmStep*)";

long now_seconds() { return Clock::current()->now().tv_sec; }

// now + limit in 64 bits, clamped to the end of time.
int end_of_limit(long now, long limit) {
    // The sum is made in 64 bits because it may not fit an int: at 1700000000 a limit of 3600
    // gives 1700003600, while a limit of 2147483647 gives 3847483647 and so returns END_OF_TIME. A
    // sum below zero ends there too.
    const int64_t end = int64_t(now) + int64_t(limit);
    if (end > cmStep::END_OF_TIME || end < 0) return cmStep::END_OF_TIME;
    return static_cast<int>(end);
}

// Clamps to the range of int instead of letting the cast drop high bits: 5000000000 becomes
// 2147483647, where a plain cast would typically leave 705032704, a much shorter limit that looks
// valid.
int narrowed(long limit) {
    if (limit > 0x7fffffffL) return 0x7fffffff;
    if (limit < -0x7fffffffL - 1) return -0x7fffffff - 1;
    return static_cast<int>(limit);
}

string local_time(long t) {
    // Zero stands for a time that was not set, so it is not printed as the epoch.
    if (t == 0) return string("UNKNOWN");
    char buffer[64] = "";
    const time_t when = static_cast<time_t>(t);
    struct tm local {};
    localtime_r(&when, &local);
    strftime(buffer, sizeof buffer, "%c", &local);
    return string(buffer);
}

// Without a cluster configuration the answer is false, and record_dispatch then takes its ordinary
// branch.
bool local_scale_across_cluster() {
    CvCluster* c = CvConfig::this_cluster;
    return c && c->isScaleAcrossLocal();
}

// The node's description, one line per item led by `prefix`: its name
// (when it has one), its instances, its tasks per instance, and its
// requirements and preferences when it has them.
void describe_node(string& out, Node* node, const char* prefix) {
    string line;
    if (node->name().length() > 0) {
        line.sprintf("%sName: %s\n", prefix, node->name().data());
        out += line;
    }
    line.sprintf("%sInstances: min %d, max %d\n", prefix, node->minInstances(), node->maxInstances());
    out += line;
    line.sprintf("%sTasks per instance: %d\n", prefix, node->initiatorCount(0));
    out += line;
    if (node->requirements().length() > 0) {
        line.sprintf("%sRequirements: %s\n", prefix, node->requirements().data());
        out += line;
    }
    if (node->preferences().length() > 0) {
        line.sprintf("%sPreferences: %s\n", prefix, node->preferences().data());
        out += line;
    }
}

// Each node that has machines: its description and what each of its
// machines runs.
string start_raw_data(cmStep* step) {
    string raw;
    string line;
    int n = 0;
    UiLink<Node>* link = nullptr;
    // The count advances in the loop header, so a node skipped for having no machines still uses
    // up its number: if only the first and third nodes have machines, the text shows types 0 and
    // 2.
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link), ++n) {
        const std::vector<NodeMachineUsage*>& usages = node->machineUsages();
        if (usages.empty()) continue;
        line.sprintf(">:Node Type %d has %d machine(s).\n", n, static_cast<int>(usages.size()));
        raw += line;
        raw += ">:Node Information:\n";
        describe_node(raw, node, ">>:");
        raw += ">:Machine Information:\n";
        for (NodeMachineUsage* usage : usages) {
            line.sprintf(">>:%s runs %d task(s).\n", usage->machineName().data(), usage->count());
            raw += line;
        }
    }
    return raw;
}

void send_start_ras(cmStep* step) {
    // Asked first, so that no text is built for a step whose record nobody wants.
    if (!job_life_ras_wanted(step)) return;
    std::vector<string> details;
    string detail;
    detail.sprintf(">:The central manager sent a start order to the job manager for step %s.", step->id().data());
    details.push_back(detail);
    string messages;
    step->getMessages(messages);
    if (messages.length() > 0) {
        details.push_back(string(">:Reason:"));
        string reason(">>:");
        reason += replace_line_breaks(messages, ">>:");
        details.push_back(reason);
    }
    // The state is passed as a constant because start_step calls this before it changes the step's
    // own state.
    send_step_state_ras(step, "system event", Step::STATE_PENDING, details, start_raw_data(step));
}

// An unlimited hard or soft limit leaves the matching end time fields as they were; only the
// expired flag is reset in every case. Each limit is narrowed to int before it is compared and
// added to the clock.
void set_end_times(cmStep* step) {
    step->soft_wall_clock_limit_expired = false;
    const int hard = narrowed(step->stepVars().wallClockLimit.hard());
    dprintfx(D_SCHED, "Step %s hard limit is %d\n", step->id().data(), hard);
    if (hard != CvLimit::UNLIMITED) {
        step->expected_end_time = step->orig_expected_end_time = end_of_limit(now_seconds(), hard);
        dprintfx(D_SCHED, "step %s end time is %d\n", step->id().data(), step->expected_end_time);
    }
    const int soft = narrowed(step->stepVars().wallClockLimit.soft());
    dprintfx(D_SCHED, "Step %s soft limit is %d\n", step->id().data(), soft);
    if (soft != CvLimit::UNLIMITED) {
        step->soft_limit_end_time = end_of_limit(now_seconds(), soft);
        dprintfx(D_SCHED, "step %s soft limit end time is %d\n", step->id().data(), step->soft_limit_end_time);
    }
}

void record_dispatch(cmStep* step, long now) {
    // Both the step and the local cluster must be scale-across for the requested time to become
    // the dispatch time; otherwise it is the time start_step read.
    if (step->scaleAcross() && local_scale_across_cluster()) {
        dprintfx(0x20000, "SA: start_and_end_time is \"%s\".\n", local_time(now).data());
        const long requested = step->running().requested_dispatch_time;
        dprintfx(0x20000, "SA: requested time is \"%s\".\n", local_time(requested).data());
        step->dispatched(requested);
    } else {
        step->dispatched(now);
    }
    dprintfx(D_SCHED, "step %s dispatch time is %d\n", step->id().data(), static_cast<int>(now));
}

void keep_floating_lists(cmStep* step) {
    Scheduler* scheduler = cm::thecm->the_scheduler;
    if (!scheduler || !step->check_step_has_FR()) return;
    dprintfx(kFloating, "%s: Checking preemptor_step_FR_list \n", kSignature);
    // The removal and the size read for the trace share one hold of the lock, so the number shown
    // belongs to the list as this removal left it. The lock is released before the reservation
    // look-up and add_floating_step.
    scheduler->preemptor_step_FR_list_lock.p();
    UiList<cmStep>::cursor_t at = nullptr;
    if (scheduler->preemptor_step_FR_list.delete_elem(step, at))
        dprintfx(kFloating, "%s: Removing preemptor step %s from preemptor_step_FR_list \n", kSignature,
                 step->id().data());
    dprintfx(kFloating, "%s: Number of preemptor_step_FR_list left (%i) \n", kSignature,
             scheduler->preemptor_step_FR_list.size());
    scheduler->preemptor_step_FR_list_lock.v();
    dprintfx(kFloating, "%s: Completed preemptor_step_FR_list \n", kSignature);

    // A step that has such a current reservation is not added to the floating steps. The look-up
    // hands back a reference that must be released here before returning.
    if (cmReservation* r = step->getCurrentReservationWithFR()) {
        r->rel_ref(kSignature);
        return;
    }
    scheduler->add_floating_step(step);
}

}  // namespace

void cm::start_step(cmStep* step) {
    // Container steps leave before any queue, state or time is touched, and no start order is sent
    // for them.
    if (step->isContainerStep()) {
        static NotYetBuilt flexible{"cm::start_step_flexible_reservation"};
        note_not_yet_built(flexible);
        return;
    }
    // Read once, so the queue listings before and after the start come as a pair even if the flag
    // changes in between.
    const bool dump = dprintf_flag_is_set(D_QUEUE_DUMP);
    if (dump) {
        dprintfx(D_QUEUE_DUMP, "Starting step %s\n", step->id().data());
        dprintfx(D_QUEUE_DUMP, "\n");
        dprintfx(D_QUEUE_DUMP, "Queues before starting step\n");
        show_queues(step);
        dprintfx(D_QUEUE_DUMP, "\n");
    }
    send_start_ras(step);
    // The step leaves its queues while it still has its old state and times, and enters the new
    // ones at enqueue_step only after state, dispatch time, end times and start count are set.
    // Changing the state first would have dequeue_step work on a step that no longer matches the
    // queues it stands in.
    dequeue_step(step);
    if (step->state() != Step::STATE_PENDING) step->state(Step::STATE_PENDING);
    const long now = now_seconds();
    record_dispatch(step, now);
    set_end_times(step);
    CvCluster* cluster = CvConfig::this_cluster;
    // A missing cluster configuration counts as not backfill.
    if (!cluster || !cluster->isBackfill()) step->runningForWrite().started_by_non_backfill = true;
    ++step->runningForWrite().start_count;
    if (the_scheduler) the_scheduler->manage_wallclockqueue(step);
    enqueue_step(step);
    if (dump) {
        dprintfx(D_QUEUE_DUMP, "\n");
        dprintfx(D_QUEUE_DUMP, "Queues after starting step\n");
        show_queues(step);
        dprintfx(D_QUEUE_DUMP, "\n");
    }
    // The machine list and the oldest version are brought up to date before the order goes out,
    // and after the step has settled in its queues.
    step->refreshMachineList();
    step->updateOldestCVVersion();
    base::orders()->sendStart(step);
    keep_floating_lists(step);
}
