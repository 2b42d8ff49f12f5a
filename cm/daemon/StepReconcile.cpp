// A step the daemon knows, received again from its schedd (a resend of all
// jobs, or a new-job transaction for a job already queued): the two states
// are reconciled by the known state (cm::update_step_queue).

#include "base/SchedulerNotices.h"
#include "cm.h"
#include "steps/StepQueueHelpers.h"
#include "steps/cmStep.h"
#include "util/Printer.h"

namespace {

using State = Step::state_code;

enum class Verdict { MISMATCH, ADOPT, IGNORE };

// The schedd's state as the central manager names it.
State normalised(State s) {
    switch (s) {
        case Step::STATE_UNEXPANDED: return Step::STATE_IDLE;
        case Step::STATE_REMOVE_PENDING: return Step::STATE_REMOVED;
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_COMPLETE_PENDING: return Step::STATE_RUNNING;
        case Step::STATE_PENDING: return Step::STATE_STARTING;
        default: return s;
    }
}

// A state no queue files is never adopted: the schedd's copy disagrees,
// and that is all that is said of it.
Verdict verdictFor(State known, State schedd) {
    const Verdict adopt = stepq::enqueue_files(schedd) ? Verdict::ADOPT : Verdict::MISMATCH;
    switch (known) {
        case Step::STATE_IDLE:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
        case Step::STATE_CANCELED:
        case Step::STATE_NOTRUN: return Verdict::MISMATCH;
        case Step::STATE_PENDING: return schedd == Step::STATE_IDLE ? Verdict::IGNORE : adopt;
        case Step::STATE_STARTING: return schedd == Step::STATE_IDLE ? Verdict::MISMATCH : adopt;
        case Step::STATE_RUNNING:
            return schedd == Step::STATE_STARTING || schedd == Step::STATE_IDLE ? Verdict::MISMATCH : adopt;
        case Step::STATE_HOLD:
        case Step::STATE_DEFERRED:
        case Step::STATE_NOTQUEUED: return schedd == Step::STATE_IDLE ? Verdict::IGNORE : Verdict::MISMATCH;
        default: return Verdict::IGNORE;
    }
}

}  // namespace

// A schedd that is back takes its schedd-down steps back. A waiting step
// filed while its schedd was down is NOTQUEUED, never IDLE: an IDLE one
// here comes from the peer's data, not from this daemon, and the record is
// refused (logged) instead of stopping the daemon.
bool cm::take_back_schedd_down_step(cmStep* cm_step) {
    if (!(cm_step->flags() & Step::FLAG_SCHEDD_DOWN)) return true;
    switch (cm_step->state()) {
        case Step::STATE_IDLE:
            dprintfx(D_ALWAYS, "Step %s schedd is down but step is IDLE.\n", cm_step->id().data());
            return false;
        case Step::STATE_NOTQUEUED:
            dequeue_step(cm_step);
            cm_step->dequeue_usergroup_notqueued();
            dprintfx(D_CM, "Moving step %s to queued queue.\n", cm_step->id().data());
            cm_step->clearFlag(Step::FLAG_SCHEDD_DOWN);
            add_to_user(cm_step);
            enqueue_step(cm_step);
            inbound_updated_queue = 1;
            return true;
        default: cm_step->clearFlag(Step::FLAG_SCHEDD_DOWN); return true;
    }
}

void cm::update_step_queue(cmStep* cm_step, cmStep* newstep) {
    cm_step->lock();
    if (!take_back_schedd_down_step(cm_step)) {
        cm_step->unlock();
        return;
    }
    cm_step->cm_step_flags &= ~cmStep::VERIFY_MARK;
    if (cm_step->state() == Step::STATE_REMOVE_PENDING) {
        cm_step->unlock();
        return;
    }
    const State schedd = normalised(newstep->state());
    const State known = cm_step->state();
    if (schedd != known && known < Step::STATE_PREEMPTED) {
        switch (verdictFor(known, schedd)) {
            case Verdict::MISMATCH:
                dprintfx(D_ALWAYS, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n",
                         static_cast<int>(known), cm_step->id().data(), static_cast<int>(schedd));
                break;
            case Verdict::ADOPT:
                if (schedd == Step::STATE_COMPLETED) cm_step->rc(newstep->rc());
                dprintfx(D_CM, "Changing status of step %s from %d to %d.\n", cm_step->id().data(),
                         static_cast<int>(known), static_cast<int>(schedd));
                dequeue_step(cm_step);
                cm_step->state(schedd);
                if (SchedulerNotices* scheduler = base::scheduler()) scheduler->manage_wallclockqueue(cm_step);
                enqueue_step(cm_step);
                inbound_updated_queue = 1;
                break;
            case Verdict::IGNORE: break;
        }
    }
    cm_step->unlock();
}
