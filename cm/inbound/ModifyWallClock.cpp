// The modify request's wall-clock operations: more minutes on both limits
// (WCLIMIT_ADD_MIN) or new, larger limits (WALL_CLOCK_LIMIT), for a waiting
// step in its limits and queue position, for a running step also in its
// end times and its place on the wall-clock queues.
#include <algorithm>

#include "util/Printer.h"
#include "sdo/TimeDelayQueue.h"
#include "sdo/Element.h"
#include "job/CvModifyParms.h"
#include "ModifyJobInboundTransaction.h"
#include "steps/JobControlServices.h"
#include "base/SchedulingState.h"
#include "steps/StepQueueHelpers.h"
#include "steps/cmStep.h"

namespace {

constexpr uint64_t kModifyTrace = 0x28000;
constexpr long kEndOfTime = 0x7fffffff;

bool external_scheduler() {
    SchedulingState* state = scheduling::state();
    return state && state->externalScheduling();
}

// The labels of one of the two limits.
struct LimitTexts {
    const char* kind;  // "Hard", "Soft"
    const char* function;
    const char* queue;
};
constexpr LimitTexts kHard = {"Hard", "extend_hard_wall_clock_limit", "wallclockhardqueue"};
constexpr LimitTexts kSoft = {"Soft", "extend_soft_wall_clock_limit", "wallclocksoftqueue"};

// Grows the current and the orig value of one limit of a running step and
// its end time; 1 when it grew.
int extend_running(cmStep* step, long seconds, int isExternal, bool hard, TimeDelayQueue& queue) {
    const LimitTexts& t = hard ? kHard : kSoft;
    const char* id = step->id().data();
    CvLimit& current = step->stepVars().wallClockLimit;
    CvLimit& orig = step->stepVars().wallClockLimitSubmitted;
    const long now_value = hard ? current.hard() : current.soft();
    const long orig_value = hard ? orig.hard() : orig.soft();
    if (!hard && step->soft_wall_clock_limit_expired) {
        dprintfx(D_ALWAYS, "Soft Wall Clock Limit is already expired for step %s.\n", id);
        return 0;
    }
    if (now_value == -1) {
        dprintfx(D_ALWAYS, "%s Wall Clock Limit is not specified for step %s.\n", t.kind, id);
        return 0;
    }
    if (now_value >= kEndOfTime || orig_value >= kEndOfTime) {
        dprintfx(D_ALWAYS, "%s Wall Clock Limit is unlimited for step %s.\n", t.kind, id);
        return 0;
    }
    bool requeue = false;
    if (!isExternal) {
        requeue = queue.dequeue(step) != 0;
        if (requeue)
            dprintfx(D_ALWAYS, "ModifyJobInboundTransaction::%s: removed Step %s from %s\n", t.function, id, t.queue);
        else
            dprintfx(D_ALWAYS, "Step %s is not in %s Wall Clock Limit queue.\n", id, t.kind);
    }
    const long new_value = ModifyJobInboundTransaction::extend_wall_clock_limit(now_value, seconds);
    const long new_orig = ModifyJobInboundTransaction::extend_wall_clock_limit(orig_value, seconds);
    if (hard)
        current.hard(new_value), orig.hard(new_orig);
    else
        current.soft(new_value), orig.soft(new_orig);
    dprintfx(D_ALWAYS, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", t.kind,
             static_cast<long long>(now_value), static_cast<long long>(new_value));
    dprintfx(D_ALWAYS, "Original %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", t.kind,
             static_cast<long long>(orig_value), static_cast<long long>(new_orig));
    const int delta = static_cast<int>(std::min(seconds, kEndOfTime));
    if (hard)
        step->adj_expected_end_time(delta);
    else
        step->adj_soft_limit_end_time(delta);
    if (requeue) {
        queue.enqueue(step);
        dprintfx(D_ALWAYS, "ModifyJobInboundTransaction::%s: added Step %s with end_time of %d to %s\n", t.function, id,
                 hard ? step->expected_end_time : step->soft_limit_end_time, t.queue);
    }
    return 1;
}

}  // namespace

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* step, long seconds, int isExternal) {
    return extend_running(step, seconds, isExternal, true, JobControlServices::current()->hardWallClockQueue());
}

int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* step, long seconds, int isExternal) {
    return extend_running(step, seconds, isExternal, false, JobControlServices::current()->softWallClockQueue());
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::modify_wall_clock(cmStep* step,
                                                                                    CvModifyParms& parms) {
    const char* id = step->id().data();
    CvLimit& current = step->stepVars().wallClockLimit;
    CvLimit& orig = step->stepVars().wallClockLimitSubmitted;
    long hard_ext = 0, soft_ext = 0;
    bool hard_asked = true, soft_asked = true;
    if (CmdT == WCLIMIT_ADD_MIN) {
        dprintfx(kModifyTrace, "Command type is WCLIMIT_ADD_MIN.\n");
        int minutes = 0;
        if (!parms.value(0)->to_int(minutes)) return refusal(-15);
        // Minutes are added, never taken: a negative number would make the
        // limit's sum look unlimited.
        if (minutes <= 0) {
            dprintfx(D_ALWAYS, "%d minutes cannot extend the wall clock limits of step %s.\n", minutes, id);
            return refusal(-35);
        }
        hard_ext = soft_ext = static_cast<long>(minutes) * 60;
    } else {
        long new_hard = 0, new_soft = 0;
        if (!parms.value(0)->to_int64(new_hard) || !parms.value(1)->to_int64(new_soft)) return refusal(-15);
        dprintfx(kModifyTrace, "Command type is WALL_CLOCK_LIMIT.\n");
        dprintfx(kModifyTrace, "The new wall_clock_limit is (hard:%lld, soft:%lld)\n", static_cast<long long>(new_hard),
                 static_cast<long long>(new_soft));
        if (current.hard() == -1) {
            hard_asked = false;
        } else {
            dprintfx(kModifyTrace, "The original hard wall_clock_limit is %lld\n",
                     static_cast<long long>(current.hard()));
            if (new_hard <= current.hard()) return refusal(-35);
            hard_ext = new_hard - current.hard();
        }
        if (current.soft() == -1) {
            soft_asked = false;
        } else {
            dprintfx(kModifyTrace, "The original soft wall_clock_limit is %lld\n",
                     static_cast<long long>(current.soft()));
            if (new_soft <= current.soft()) return refusal(-35);
            soft_ext = new_soft - current.soft();
        }
    }
    dprintfx(kModifyTrace, "Increase Wall Clock Limits by %lld seconds (hard) and %lld seconds (soft).\n",
             static_cast<long long>(hard_ext), static_cast<long long>(soft_ext));
    Vector<int>& ops = parms.op_list;
    if (!stepq::is_idle_like(step->state())) {
        dprintfx(kModifyTrace, "The step %s is Running-like.\n", id);
        // No reservation can hold machines yet, so an extension overlaps none.
        const int isExternal = external_scheduler() ? 1 : 0;
        if (isExternal) ops[0] |= MODIFY_EXTERNAL_SCHEDULER;
        // A limit that is not set says so in the extension's log.
        const int hard_grew = extend_hard_wall_clock_limit(step, hard_ext, isExternal);
        const int soft_grew = extend_soft_wall_clock_limit(step, soft_ext, isExternal);
        if (hard_grew) ops[0] |= MODIFY_HARD_LIMIT_GREW;
        if (soft_grew) ops[0] |= MODIFY_SOFT_LIMIT_GREW;
        Outcome out;
        out.order = hard_grew || soft_grew;
        return out;
    }
    dprintfx(kModifyTrace, "The step %s is Idle-like.\n", id);
    hard_asked = hard_asked && current.hard() != -1;
    soft_asked = soft_asked && current.soft() != -1;
    bool hard_grows = false, soft_grows = false;
    long hard_new = 0, hard_orig = 0, soft_new = 0, soft_orig = 0;
    if (hard_asked) {
        if (current.hard() < kEndOfTime && orig.hard() < kEndOfTime) {
            dprintfx(kModifyTrace, "Current Hard Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                     static_cast<long long>(current.hard()), static_cast<long long>(orig.hard()));
            hard_new = extend_wall_clock_limit(current.hard(), hard_ext);
            hard_orig = extend_wall_clock_limit(orig.hard(), hard_ext);
            dprintfx(kModifyTrace, "New Hard Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                     static_cast<long long>(hard_new), static_cast<long long>(hard_orig));
            hard_grows = true;
        } else {
            dprintfx(D_ALWAYS, "Hard Wall Clock Limit is unlimited for step %s.\n", id);
        }
    }
    if (soft_asked) {
        if (current.soft() < kEndOfTime && orig.soft() < kEndOfTime) {
            dprintfx(kModifyTrace, "Current Soft Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                     static_cast<long long>(current.soft()), static_cast<long long>(orig.soft()));
            soft_new = extend_wall_clock_limit(current.soft(), soft_ext);
            soft_orig = extend_wall_clock_limit(orig.soft(), soft_ext);
            dprintfx(kModifyTrace, "New Soft Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                     static_cast<long long>(soft_new), static_cast<long long>(soft_orig));
            soft_grows = true;
        } else {
            dprintfx(D_ALWAYS, "Soft Wall Clock Limit is unlimited for step %s.\n", id);
        }
    }
    if (!hard_grows && !soft_grows) {
        dprintfx(D_ALWAYS, "Hard and Soft Wall Clock Limit are not specified for the step %s.\n", id);
        Outcome out;
        out.order = false;
        return out;
    }
    requeue(step, [&] {
        if (hard_grows) {
            current.hard(hard_new);
            orig.hard(hard_orig);
            ops[0] |= MODIFY_HARD_LIMIT_GREW;
        } else {
            dprintfx(D_ALWAYS, "Hard Wall Clock Limit is not specified for step %s.\n", id);
        }
        if (soft_grows) {
            current.soft(soft_new);
            orig.soft(soft_orig);
            if (CmdT == WCLIMIT_ADD_MIN)
                ops[0] |= MODIFY_SOFT_LIMIT_GREW;
            else if (ops.size() > 1)
                ops[1] |= MODIFY_SOFT_LIMIT_GREW;
            else
                ops.insert(MODIFY_SOFT_LIMIT_GREW);
        } else {
            dprintfx(D_ALWAYS, "Soft Wall Clock Limit is not specified for step %s.\n", id);
        }
    });
    step->placementChanged();
    return Outcome();
}
