// A step's list of the outbound transactions travelling on its behalf, and
// its termination (the order to the schedd and the pending state).
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "JobControlServices.h"
#include "StepRas.h"
#include "cmStep.h"
#include "base/OrderSender.h"
#include "config/OutboundTransAction.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr const char* kActiveLock = "activeTransactions";
constexpr const char* kSystemRequester = "Corvane";

int references(OutboundTransAction* t) {
    const int n = t->get_ref("probe");
    t->rel_ref("probe");
    return n - 1;
}

}  // namespace

void cmStep::enqueued(OutboundTransAction* t) {
    LOCK_TRACE(lockNamedWrite, &activeTrans_lock, kActiveLock);
    const int count = t->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(t), count);
    activeTransActions.push_back(t);
    LOCK_TRACE(unlockNamed, &activeTrans_lock, kActiveLock);
}

void cmStep::dequeued(OutboundTransAction* t) {
    LOCK_TRACE(lockNamedWrite, &activeTrans_lock, kActiveLock);
    auto found = std::find(activeTransActions.begin(), activeTransActions.end(), t);
    const bool listed = found != activeTransActions.end();
    // A queued step's orders are delivered and gone long before it starts:
    // the list gives its storage back when it empties.
    if (listed) activeTransActions.erase(found);
    LOCK_TRACE(unlockNamed, &activeTrans_lock, kActiveLock);
    if (!listed) return;
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(t), references(t) - 1);
    t->rel_ref(__PRETTY_FUNCTION__);
}

int cmStep::activeTransActionCount() {
    LOCK_TRACE(lockNamedWrite, &activeTrans_lock, kActiveLock);
    const int n = static_cast<int>(activeTransActions.size());
    LOCK_TRACE(unlockNamed, &activeTrans_lock, kActiveLock);
    return n;
}

void cmStep::purgeTransActions() {
    LOCK_TRACE(lockNamedWrite, &activeTrans_lock, kActiveLock);
    const std::vector<OutboundTransAction*> moved = activeTransActions.release();
    LOCK_TRACE(unlockNamed, &activeTrans_lock, kActiveLock);
    if (moved.empty()) return;
    dprintfx(D_CM, "Step %s purging %d transactions before terminating.\n", id().data(),
             static_cast<int>(moved.size()));
    // Without the list lock: a transaction's own dequeued() during its purge
    // finds the list already without it.
    for (OutboundTransAction* t : moved) {
        t->purge();
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t), references(t) - 1);
        t->rel_ref(__PRETTY_FUNCTION__);
    }
}

namespace {

string requester_text(cmStep* step, const string& user_name, bool user) {
    string text;
    if (user)
        text = "user ";
    else if (step->preemptingStepId().length() == 0)
        text = "unknown ";
    else
        text = "step ";
    text += (user || step->preemptingStepId().length() == 0) ? user_name : step->preemptingStepId();
    return text;
}

void append_reason_and_log(cmStep* step, std::vector<string>& details, bool with_log) {
    string messages;
    step->getMessages(messages);
    if (messages.length() > 0) {
        details.emplace_back(">:Reason:");
        string line(">>:");
        line += replace_line_breaks(messages, ">>:");
        details.push_back(line);
    }
    string log = step->preemptionAndHold().preemption_log;
    if (with_log && log.length() > 0) {
        details.emplace_back(">:Preemption log:");
        std::string text = log.data();
        std::replace(text.begin(), text.end(), '#', '|');
        string line(">>:");
        line += replace_line_breaks(string(text.c_str()), ">>:");
        details.push_back(line);
    }
}

string hold_message(int term_type) {
    char stamp[64] = "";
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%c", &local);
    string text;
    text.sprintf("[%s]: Step was preempted and the state changed to %s hold.", stamp,
                 term_type == TERMINATE_BY_USER_HOLD ? "user" : "system");
    return text;
}

}  // namespace

void cmStep::terminate(const string& user_name, int term_type) {
    JobControlServices* daemon = JobControlServices::current();
    const bool user = strcmp(user_name.data(), kSystemRequester) != 0;
    const bool user_preempted = strcmp(preemptionAndHold().preemptor.data(), "user") == 0;
    const char* driver = user ? "user command" : "system event";
    const string requester = requester_text(this, user_name, user);
    const bool ras = job_life_ras_wanted(this);

    if (term_type == TERMINATE_BY_REMOVE) {
        if (dprintf_flag_is_set(D_QUEUE_DUMP) && daemon) {
            dprintfx(D_QUEUE_DUMP, "Removing step %s\n", id().data());
            dprintfx(D_QUEUE_DUMP, "\n");
            dprintfx(D_QUEUE_DUMP, "Queues before remove\n");
            daemon->showQueues(this);
        }
        if (ras) {
            std::vector<string> details;
            string line;
            line.sprintf(">:Step was requested to be removed by %s using %s.", requester.data(),
                         user_preempted ? "peempt by remove" : "cancel command");
            details.push_back(line);
            append_reason_and_log(this, details, !user || user_preempted);
            send_step_state_ras(this, driver, STATE_REMOVE_PENDING, details);
        }
        if (daemon) daemon->leaveStateQueues(this);
        if (state() != STATE_REMOVE_PENDING) state(STATE_REMOVE_PENDING);
        if (daemon) {
            daemon->enterStateQueues(this);
            daemon->markQueuesChanged();
        }
        if (dprintf_flag_is_set(D_QUEUE_DUMP) && daemon) {
            dprintfx(D_QUEUE_DUMP, "\n");
            dprintfx(D_QUEUE_DUMP, "Queues after remove\n");
            daemon->showQueues(this);
            dprintfx(D_QUEUE_DUMP, "\n");
        }
        purgeTransActions();
    } else {
        if (ras) {
            std::vector<string> details;
            string line;
            line.sprintf(">:Step was requested to be vacated by %s using method %s.", requester.data(),
                         terminate_type_name(term_type));
            details.push_back(line);
            append_reason_and_log(this, details, true);
            send_step_state_ras(this, driver, STATE_VACATE_PENDING, details);
        }
        if (daemon) daemon->leaveStateQueues(this);
        if (state() != STATE_VACATE_PENDING) state(STATE_VACATE_PENDING);
        if (daemon) daemon->enterStateQueues(this);
        const long now = time(nullptr);
        if (term_type == TERMINATE_BY_USER_HOLD) {
            setFlag(FLAG_USER_HOLD);
            preemptionAndHoldForWrite().user_hold_start = now;
        } else if (term_type == TERMINATE_BY_SYSTEM_HOLD) {
            setFlag(FLAG_SYSTEM_HOLD);
            preemptionAndHoldForWrite().system_hold_start = now;
        }
        if ((term_type == TERMINATE_BY_USER_HOLD || term_type == TERMINATE_BY_SYSTEM_HOLD) && ras) {
            PreemptionAndHold& p = preemptionAndHoldForWrite();
            p.holdLastDriver = driver;
            p.holdMsgs.insert(hold_message(term_type));
        }
    }
    if (mode() == QUAZEL) _block_initializing = false;
    if (!base::orders()->sendTerminate(this, user_name, term_type))
        dprintfx(D_ALWAYS, "Step %s: the terminate order could not be queued for its schedd.\n", id().data());
}
