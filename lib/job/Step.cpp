/*
 * Carries a job step's data between programs and guards it while threads share it. encode() picks
 * the variables to send and fetch() gives their values; on receipt decode() takes the node,
 * resource and network lists, and do_insert() the single values. Separate locks guard the step,
 * its messages with the scheduling times, and its place in the waiting queue. Seldom-used fields
 * live in parts made on the first real write, so setters test for the part first. Code that
 * reshapes a step for a run has to call keepIdleForm() first, so that restoreStepToIdle() can undo
 * it.
 */
#include "job/Step.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "config/Machine.h"
#include "job/JobStep.h"
#include "sdo/CvStream.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/i64toi32.h"

// The hook starts null, so allocate() makes a JobStep until a program sets it. Set it before the
// first step is allocated or decoded: steps already made keep their class.
Step* (*Step::_allocFcn)() = nullptr;

Step* Step::allocate() { return _allocFcn ? _allocFcn() : new JobStep; }

Step::Step()
    : step_lock(1, 0, Semaphore::SEM_DEFAULT),
      messages_lock(1, 0, Semaphore::SEM_DEFAULT),
      waitingqueue_lock(1, 0, Semaphore::SEM_DEFAULT) {}

// Each machine on the list carries one reference; without this release those counts would stay up
// after the step is gone.
Step::~Step() { releaseMachineList(); }

const char* Step::stateName(int code) {
    // Indexed by state_code, so the order has to follow the enum: code 3 gives "Running", code 26
    // "Migrate Terminating", and -1 or 27 gives "UNKNOWN". A new state needs a larger STATE_COUNT
    // and its name here; with the count alone raised, its slot would be null.
    static const char* const names[STATE_COUNT] = {
        "Idle",        "Pending",        "Starting",        "Running",          "Complete Pending",
        "Reject Pending", "Remove Pending", "Vacate Pending", "Completed",       "Rejected",
        "Removed",     "Vacated",        "Canceled",        "Not Run",          "Terminated",
        "Unexpanded",  "Submission Error", "Hold",          "Deferred",         "NotQueued",
        "Preempted",   "Preempt Pending", "Resume Pending", "Migrate Pending",   "Migrate Running",
        "Migrate Paused", "Migrate Terminating",
    };
    return code >= 0 && code < STATE_COUNT ? names[code] : "UNKNOWN";
}

bool Step::matches(Element* key) {
    // A null key, or one that is not a string, matches no step.
    if (!key || key->type() != CV_StringType) return false;
    string text;
    return key->to_string(text) == _id;
}

int Step::get_ref(const char* label) { return named_get_ref(this, refs, STEP_REFS, _id.data(), label); }

int Step::rel_ref(const char* label) { return named_rel_ref(this, refs, STEP_REFS, _id.data(), label); }

// ---- states ----

void Step::state(state_code s) {
    // Setting the present state again changes nothing: the last state and the entry time keep
    // their values, and so does a query state that stateForQuery() put there.
    if (s == _state) return;
    // Logged before the fields move, while all three states are still known. From Starting with
    // last state Pending, state(STATE_RUNNING) logs Pending, Starting, Running and leaves Starting
    // as the last state.
    dprintfx(D_CM, "CV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", _id.data(), stateName(_last_state),
             stateName(_state), stateName(s));
    _last_state = _state;
    _state = s;
    _state_time = time(nullptr);
    _query_state = s;
}

// The last state and the entry time are left alone, since they arrive as variables of their own;
// state() would overwrite them with this program's previous state and clock.
void Step::insertState(state_code s) {
    _state = s;
    _query_state = s;
}

// True for codes 1 to 7 and 20 to 26. A state added to the enum counts as not running until it is
// listed here.
bool Step::isRunningLike() const {
    switch (_state) {
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPTED:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING:
    case STATE_MIGRATE_PENDING:
    case STATE_MIGRATE_RUNNING:
    case STATE_MIGRATE_PAUSED:
    case STATE_MIGRATE_TERMINATING: return true;
    default: return false;
    }
}

void Step::stateForQuery(state_code s) {
    // Only the answer to queries changes, while _state stays; the next real state change or
    // insertState() overwrites it.
    _query_state = s;
    dprintfx(D_CM, "CV: Step %s: %s from Schedd\n", _id.data(), stateName(s));
}

// ---- messages lock ----

string Step::messagesLockName(const char* caller) {
    string name;
    name.sprintf("messages lock in %s", caller);
    return name;
}

// The static belongs to the function that uses the macro, so each builds its lock name once, on
// its first call. Overloads get different names because __PRETTY_FUNCTION__ includes the parameter
// types.
#define MESSAGES_LOCK_NAME() \
    static const string lock_name = messagesLockName(__PRETTY_FUNCTION__)

string& Step::getMessages(string& out) {
    MESSAGES_LOCK_NAME();
    lockNamedRead(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    // Rendered under the read lock, so that no writer swaps the lines away half way; the caller
    // owns the text and can use it after the unlock.
    _messages.render(out);
    unlockNamed(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    return out;
}

// The old lines are given up after the lock, as the setters' locals: that
// takes the lines' table lock, which a reader of the messages need not wait
// for.
void Step::setMessages(const string& text) {
    SharedLines lines;
    // The new lines are built before the lock is taken, so readers wait for the swap alone.
    lines.append(std::string_view(text.data(), static_cast<size_t>(text.length())));
    MESSAGES_LOCK_NAME();
    lockNamedWrite(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    std::swap(_messages, lines);
    unlockNamed(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
}

void Step::setMessages(SharedLines&& text) {
    SharedLines old;
    MESSAGES_LOCK_NAME();
    lockNamedWrite(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    std::swap(old, _messages);
    // _messages holds the fresh lines of the local after the first swap, so the caller's object
    // ends up with those and not with the step's old messages.
    std::swap(_messages, text);
    unlockNamed(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
}

void Step::clearMessages() {
    SharedLines old;
    MESSAGES_LOCK_NAME();
    lockNamedWrite(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    std::swap(old, _messages);
    unlockNamed(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
}

void Step::messages(const string& text) {
    MESSAGES_LOCK_NAME();
    lockNamedWrite(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    // An append changes the present lines in place, so unlike the replacement in setMessages() it
    // has to run wholly under the write lock.
    _messages.append(std::string_view(text.data(), static_cast<size_t>(text.length())));
    unlockNamed(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
}

void Step::messages(SharedLines&& text) {
    MESSAGES_LOCK_NAME();
    lockNamedWrite(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    _messages.append(std::move(text));
    unlockNamed(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
}

// For a caller that needs the lock across several operations of its own. The name depends on the
// caller, so it is built on each call; give messagesUnlock() the same caller, so that the release
// carries the same name as the request.
void Step::messagesLock(const char* caller) {
    const string name = messagesLockName(caller);
    lockNamedWrite(&messages_lock, name.data(), caller, __LINE__);
}

void Step::messagesUnlock(const char* caller) {
    const string name = messagesLockName(caller);
    unlockNamed(&messages_lock, name.data(), caller, __LINE__);
}

void Step::consideredAt(time_t t) {
    MESSAGES_LOCK_NAME();
    lockNamedWrite(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    _considered_at = t;
    unlockNamed(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
}

time_t Step::consideredAt() {
    MESSAGES_LOCK_NAME();
    lockNamedRead(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    // Copied while the lock is held, so that the caller can use the value without it.
    const time_t t = _considered_at;
    unlockNamed(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    return t;
}

void Step::estimatedStartTime(time_t t) {
    MESSAGES_LOCK_NAME();
    lockNamedWrite(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    _estimated_start_time = t;
    unlockNamed(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
}

time_t Step::estimatedStartTime() {
    MESSAGES_LOCK_NAME();
    lockNamedRead(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    const time_t t = _estimated_start_time;
    unlockNamed(&messages_lock, lock_name.data(), __PRETTY_FUNCTION__, __LINE__);
    return t;
}

#undef MESSAGES_LOCK_NAME

// ---- waiting-queue lock ----

void Step::waitingqueueLock(const char* caller) {
    // queueId() and queueIndex() take no lock themselves, so code that moves a step between queues
    // has to hold this one around them. Pass the same caller to waitingqueueUnLock(), which builds
    // the name again.
    string name;
    name.sprintf("waitingqueue lock in %s", caller);
    lockNamedWrite(&waitingqueue_lock, name.data(), caller, __LINE__);
}

void Step::waitingqueueUnLock(const char* caller) {
    string name;
    name.sprintf("waitingqueue lock in %s", caller);
    unlockNamed(&waitingqueue_lock, name.data(), caller, __LINE__);
}

// ---- step lock ----

void Step::lock(CallSite at) {
    // The step id and the caller's function and line go with the request, so that it names the
    // place that asked and not this wrapper. The default CallSite argument is evaluated at the
    // call, so a helper around these methods has to pass on its own caller's site.
    lockStepWrite(&step_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}
bool Step::tryLock(CallSite at) {
    // Only a true answer leaves the lock held, so unlock() must not follow a false one.
    return tryLockStepWrite(&step_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}
void Step::lockRead(CallSite at) {
    lockStepRead(&step_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}
void Step::lockReadToPromote(CallSite at) {
    lockStepReadToPromote(&step_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}
void Step::lockPromote(CallSite at) {
    lockStepPromote(&step_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}
void Step::lockDemote(CallSite at) {
    lockStepDemote(&step_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}
void Step::unlock(CallSite at) {
    unlockStep(&step_lock, _id.data(), at.function_name(), static_cast<int>(at.line()));
}

void Step::lock(Step* step, CallSite at) {
    // A null step leaves a trace entry and locks nothing, so code that looked a step up can pair
    // lock and unlock without testing the pointer.
    if (step) return step->lock(at);
    traceNullLock(NULL_STEP_WRITE, at.function_name(), static_cast<int>(at.line()));
}
void Step::lockRead(Step* step, CallSite at) {
    if (step) return step->lockRead(at);
    traceNullLock(NULL_STEP_READ, at.function_name(), static_cast<int>(at.line()));
}
void Step::lockReadToPromote(Step* step, CallSite at) {
    if (step) return step->lockReadToPromote(at);
    // A null step is traced in the same way as for a plain read.
    traceNullLock(NULL_STEP_READ, at.function_name(), static_cast<int>(at.line()));
}
void Step::unlock(Step* step, CallSite at) {
    if (step) return step->unlock(at);
    traceNullLock(NULL_STEP_RELEASE, at.function_name(), static_cast<int>(at.line()));
}

// Routing to or from the history file, and routing by the thread that
// already holds the step for writing, take no lock.
bool Step::locksFor(CvStream* s) {
    if (s && s->route_flag() == HISTORY_ROUTE) return false;
    // The holder is compared with the kernel's thread id, so a class that overrides
    // writeLockHolder() has to answer with that id and not with a pthread_t. With holder 4211,
    // thread 4211 gets false and thread 4212 gets true; the base answer of -1 gives true to both.
    // A null stream is judged by the holder alone.
    const int holder = writeLockHolder();
    return holder == -1 || holder != static_cast<int>(syscall(SYS_gettid));
}

void Step::contextLock(CvStream* s) {
    if (locksFor(s)) lockStepWrite(&step_lock, _id.data(), __PRETTY_FUNCTION__, __LINE__);
}

void Step::contextReadLock(CvStream* s) {
    if (locksFor(s)) lockStepRead(&step_lock, _id.data(), __PRETTY_FUNCTION__, __LINE__);
}

void Step::contextUnLock(CvStream* s) {
    if (locksFor(s)) unlockStep(&step_lock, _id.data(), __PRETTY_FUNCTION__, __LINE__);
}

// ---- defaults ----

JobStep* Step::getFirstJobStep(UiLink<JobStep>*&) { return dynamic_cast<JobStep*>(this); }

// A step is by default a list of one: getFirstJobStep() gives the step itself, or null when it is
// not a JobStep, and the walk ends here. Neither uses the link.
JobStep* Step::getNextJobStep(UiLink<JobStep>*&) { return nullptr; }

void Step::createAcctKey() {
    // A key already set stays, one given through acctKey() included, so repeated calls change
    // nothing.
    if (_acct_key != 0) return;
    // The start second of the process above a running count: distinct from
    // every key an earlier run of the program made.
    static const unsigned long epoch = static_cast<unsigned long>(time(nullptr)) << 32;
    // The count fills the low 32 bits and its first value is 1. If the start second were 5, the
    // third key would be 5 * 4294967296 + 3 = 21474836483. Being atomic, the count gives threads
    // that key different steps different numbers; after 4294967296 keys the low half starts over.
    static std::atomic<unsigned int> count{0};
    _acct_key = epoch | (static_cast<unsigned long>(++count) & 0xFFFFFFFFul);
    // 0 stands for "no key yet", so it must not be given out as a key.
    if (_acct_key == 0) _acct_key = 1;
}

// Only the counted inputs and the queue date are cleared; the step's own priority and the class,
// group and user priorities stay.
void Step::resetSysprio() {
    group_queued_jobs = group_running_jobs = group_total_jobs = 0;
    group_total_shares = group_used_shares = group_used_qz_shares = 0;
    user_queued_jobs = user_running_jobs = user_total_jobs = 0;
    user_total_shares = user_used_shares = user_used_qz_shares = 0;
    job_is_quazel = 0;
    _qdate = 0;
}

void Step::copyList(Vector<string>& to, const Vector<string>& from) {
    // The two lists must not be the same object, since clear() would then empty the source as
    // well. The cast below selects the insert that takes a whole list.
    to.clear();
    to.insert(static_cast<const SimpleVector<string>&>(from));
}

// ---- variables by name ----

namespace {

// Ties a name to an int member. A pointer to member holds no step, so one constant table serves
// all steps.
struct NamedInput {
    const char* name;
    int Step::*member;
};

// A new int input needs a row here, its member in the class and a place in resetSysprio(). The
// first matching row wins.
constexpr NamedInput kSysprioInputs[] = {
    {"GroupQueuedJobs", &Step::group_queued_jobs},   {"GroupRunningJobs", &Step::group_running_jobs},
    {"GroupTotalJobs", &Step::group_total_jobs},     {"GroupTotalShares", &Step::group_total_shares},
    {"GroupUsedShares", &Step::group_used_shares},   {"GroupUsedQzShares", &Step::group_used_qz_shares},
    {"UserQueuedJobs", &Step::user_queued_jobs},     {"UserRunningJobs", &Step::user_running_jobs},
    {"UserTotalJobs", &Step::user_total_jobs},       {"UserTotalShares", &Step::user_total_shares},
    {"UserUsedShares", &Step::user_used_shares},     {"UserUsedQzShares", &Step::user_used_qz_shares},
    {"JobIsQuazel", &Step::job_is_quazel},
};

}  // namespace

Element* Step::fetch(const char* name) {
    if (!name) return nullptr;
    for (const NamedInput& input : kSysprioInputs)
        if (stricmp(name, input.name) == 0) return Element::allocate_int(this->*input.member);
    // The elements made here hold ints, so the long times are narrowed by i64toi32(). The user
    // hold time is also given in full, by id, through the other fetch().
    if (stricmp(name, "QDate") == 0) return Element::allocate_int(i64toi32(_qdate));
    if (stricmp(name, "UserHoldTime") == 0) return Element::allocate_int(i64toi32(userHoldTime()));
    // UserPrio answers with _prio and UserSysprio with _user_sysprio: two separate fields in spite
    // of the near names.
    if (stricmp(name, "UserPrio") == 0) return Element::allocate_int(_prio);
    if (stricmp(name, "ClassSysprio") == 0) return Element::allocate_int(_class_sysprio);
    if (stricmp(name, "GroupSysprio") == 0) return Element::allocate_int(_group_sysprio);
    if (stricmp(name, "UserSysprio") == 0) return Element::allocate_int(_user_sysprio);
    return nullptr;
}

// ---- stream form ----

namespace {

// Sent in this order for every step, whatever the values. An id added here needs a case in
// fetch(), and one in do_insert() or decode() for the receiver.
constexpr CV_Specification kStepFields[] = {
    CV_VarStepID,           CV_VarStepMode,           CV_VarStepState,           CV_VarStepLastState,
    CV_VarStepStateEnteredTime, CV_VarStepMessages,   CV_VarStepFlags,           CV_VarStepPrio,
    CV_VarStepDependency,   CV_VarStepTaskGeometry,   CV_VarStepQueueSysPrio,    CV_VarStepSysprio,
    CV_VarStepClassSysprio, CV_VarStepGroupSysprio,   CV_VarStepUserSysprio,     CV_VarStepDispatchTime,
    CV_VarStepHoldUntil,    CV_VarStepRc,             CV_VarStepCompleted,       CV_VarStepJobKey,
    CV_VarStepUserHoldTime, CV_VarStepEligible,       CV_VarStepStartTime,       CV_VarStepPreemptingStepId,
    CV_VarStepNodeUsage,    CV_VarStepConsideredAt,   CV_VarEstimatedStartTime,  CV_VarStepIsTopDog,
    CV_VarStepQueueId,      CV_VarStepQueueIndex,     CV_VarStepNode,            CV_VarStepResourceReqs,
    CV_VarStepRunningOn,    CV_VarStepTrace,          CV_VarStepPreemptable,
};

// Keeps a received number inside the enum before it is cast: 0 to 26 pass, -1 and 27 do not.
bool validState(int s) { return s >= 0 && s < Step::STATE_COUNT; }

}  // namespace

int Step::encode(CvStream& stream) {
    // The first variable that fails ends the encoding with 0, though those before it have already
    // been routed.
    for (CV_Specification id : kStepFields)
        if (!route_variable(stream, id)) return 0;
    // Only a Yarro job's steps carry the id, only a step waiting for
    // preemptions its wait list, only a step with network statements those,
    // and only a step that asked for a reservation the reservation's id: the
    // form of every other step stays as peers of earlier versions read it.
    if (yarroJobID().length() > 0 && !route_variable(stream, CV_VarStepYarroJobID)) return 0;
    if (preemptWaitList().size() > 0 && !route_variable(stream, CV_VarStepPreemptWaitList)) return 0;
    // The count looks only at the step's own list, so asking does not make one for a step without
    // statements.
    if (adapterReqCount() > 0 && !route_variable(stream, CV_VarStepAdapterReqs)) return 0;
    if (requestedReservationId().length() > 0 && !route_variable(stream, CV_VarStepRequestedReservationId))
        return 0;
    return 1;
}

// ---- machines ----

Vector<string> Step::runningOn() {
    // The flag decides and not the length, so an empty received list is answered as empty instead
    // of being rebuilt from the nodes.
    if (_received_running_on) return rare().received_running_on;
    Vector<string> names(0, 5);
    std::vector<NodeMachineUsage*> usages;
    _nodes.list.traverse([&usages](Node* node) {
        for (NodeMachineUsage* u : node->machineUsages()) usages.push_back(u);
    });
    for (NodeMachineUsage* usage : usages) {
        bool known = false;
        // A name keeps its first place: usages m1, m2, m1, m3 give m1, m2, m3. The search is
        // linear, so the work can grow with the square of the number of machines.
        for (int i = 0; i < names.size() && !known; ++i) known = names[i] == usage->machineName();
        if (!known) names.insert(usage->machineName());
    }
    return names;
}

void Step::releaseMachineList() {
    // Testing the part first keeps a step that never had machines from getting one here.
    if (!_run_and_hold) return;
    for (Machine* m : _run_and_hold->machine_list) m->rel_ref(__PRETTY_FUNCTION__);
    // Emptied at once, so that a second call, such as the destructor's, does not release the same
    // references again.
    _run_and_hold->machine_list.clear();
}

void Step::refreshMachineList() {
    releaseMachineList();
    std::vector<NodeMachineUsage*> usages;
    _nodes.list.traverse([&usages](Node* node) {
        for (NodeMachineUsage* u : node->machineUsages()) usages.push_back(u);
    });
    for (NodeMachineUsage* usage : usages) {
        // A machine that is found comes with a reference, which either passes to the list or is
        // given back below. For the names m1, m2, m1 the list ends as m1, m2, and the second
        // reference on m1 is dropped.
        Machine* m = Machine::find_machine(usage->machineName().data());
        if (!m) continue;
        // Asked for anew on each turn: until the first push_back this is the shared empty list,
        // afterwards the step's own. A reference taken before the loop would keep looking at the
        // empty one and miss duplicates.
        const std::vector<Machine*>& listed = machineList();
        if (std::find(listed.begin(), listed.end(), m) != listed.end()) {
            m->rel_ref(__PRETTY_FUNCTION__);
            continue;
        }
        _run_and_hold.write().machine_list.push_back(m);
    }
}

// ---- idle form ----

int Step::keepIdleForm() {
    // The first form kept is the one that counts; a later call must not replace the idle nodes
    // with nodes already reshaped for the run.
    if (_has_idle_form) return 1;
    CvStream out(XDR_ENCODE);
    // The nodes are written out before any field changes, so a failure leaves the step without an
    // idle form and otherwise as it was.
    if (!out.route(static_cast<Element&>(_nodes)) || !out.endofrecord(TRUE)) return 0;
    Rare& kept = rareForWrite();
    // The bytes are copied because the stream is a local and ends with this call.
    kept.idle_nodes.assign(out.memory_data(), out.memory_data() + out.memory_size());
    kept.idle_task_geometry = kept.task_geometry;
    _has_idle_form = true;
    return 1;
}

int Step::restoreStepToIdle() {
    if (!_has_idle_form) return 1;
    Rare& kept = rareForWrite();
    // The kept bytes are the source here, so they are cleared only after the decode. When it
    // fails, they and the flag remain and the idle form still counts as kept.
    CvStream in(kept.idle_nodes.data(), kept.idle_nodes.size());
    Element* into = &_nodes;
    if (!Element::route_decode(in, into)) {
        dprintfx(D_ALWAYS, "Step %s: cannot restore the node requirements of its idle form.\n", _id.data());
        return 0;
    }
    // The nodes were just decoded from bytes, so they need their pointer back to this step before
    // anything uses it.
    adoptNodes();
    kept.task_geometry = kept.idle_task_geometry;
    // With the flag down, the next keepIdleForm() takes a new copy instead of returning early.
    _has_idle_form = false;
    kept.idle_nodes.clear();
    kept.idle_task_geometry = "";
    return 1;
}

int Step::route(CvStream& stream) {
    const int ok = Context::route(stream);
    // An encode or a failed decode ends here, so verify_content() runs only after Context::route()
    // has succeeded in decoding.
    if (!ok || !stream.decoding()) return ok;
    return verify_content();
}

// The three lists are handled here because do_insert() has no case for them; every other id goes
// through Context::decode().
int Step::decode(CV_Specification id, CvStream& stream) {
    if (id == CV_VarStepAdapterReqs) return decodeAdapterReqs(stream);
    if (id == CV_VarStepResourceReqs) return decodeStepResources(stream);
    if (id != CV_VarStepNode) return Context::decode(id, stream);
    Element* into = &_nodes;
    const int ok = Element::route_decode(stream, into);
    // Done even after a failed decode, so that nodes now in the list point at this step.
    adoptNodes();
    return ok;
}

// The list is read in place, as list members are; a list that arrives
// blank is not kept, so that a step without requirements has no list of
// its own.
int Step::decodeStepResources(CvStream& stream) {
    Element* into = &mutableStepResources();
    const int ok = Element::route_decode(stream, into);
    // mutableStepResources() above makes a list where there was none, and this drops it again if
    // nothing was filled in, after a failed decode too.
    if (_step_resources->isBlank()) _step_resources.reset();
    return ok;
}

// The received statements replace the step's whole, and a list that does
// not decode leaves them as they were.
int Step::decodeAdapterReqs(CvStream& stream) {
    AdapterReqList received;
    Element* into = &received;
    if (!Element::route_decode(stream, into)) return 0;
    // An empty list is stored only over a list the step already has: two statements followed by an
    // empty arrival leave none, while a step without a list stays without one.
    if (_adapter_reqs || !received.statements.empty()) _adapter_reqs.write().statements = std::move(received.statements);
    return 1;
}

void Step::setRunAndHold(long RunAndHold::*field, long value) {
    // On a fresh step a 0 makes no part, since reading gives 0 anyway. Once dispatchTime(100) has
    // made it, a later dispatchTime(0) has to be written, or 100 would remain.
    if (_run_and_hold || value != 0) _run_and_hold.write().*field = value;
}

void Step::setRunAndHold(int RunAndHold::*field, int value) {
    if (_run_and_hold || value != 0) _run_and_hold.write().*field = value;
}

int Step::insertRunAndHold(long RunAndHold::*field, Element* e) {
    // Read into a local first, so that an element without a usable value neither makes the part
    // nor changes the field.
    long value = 0;
    if (!e->to_int64(value)) return 0;
    setRunAndHold(field, value);
    return 1;
}

// The type of the member pointer picks the overload: rc is an int and comes here, the received
// times are longs and go to the one above.
int Step::insertRunAndHold(int RunAndHold::*field, Element* e) {
    int value = 0;
    if (!e->to_int(value)) return 0;
    setRunAndHold(field, value);
    return 1;
}

void Step::adoptNodes() {
    _nodes.list.traverse([this](Node* node) { node->step(this); });
}

// Single values come back through the allocate functions, but the node, resource and network lists
// as pointers to objects the step reads itself, not copies made for the caller.
Element* Step::fetch(CV_Specification id) {
    string text;
    switch (id) {
    case CV_VarStepID: return Element::allocate_string(_id);
    case CV_VarStepMode: return Element::allocate_int(mode());
    case CV_VarStepState: return Element::allocate_int(_state);
    case CV_VarStepLastState: return Element::allocate_int(_last_state);
    case CV_VarStepStateEnteredTime: return Element::allocate_int64(_state_time);
    // This takes the messages lock on top of whatever step lock the caller holds, so code that
    // holds the messages lock must not go on to wait for the step lock.
    case CV_VarStepMessages: return Element::allocate_string(getMessages(text));
    // Bit 31, FLAG_MAX_STEPS_SCHEDULED, makes the int negative: 0x80000000 travels as -2147483648.
    // The cast back in do_insert() restores the same bits.
    case CV_VarStepFlags: return Element::allocate_int(static_cast<int>(_flags));
    case CV_VarStepPrio: return Element::allocate_int(_prio);
    case CV_VarStepDependency: return Element::allocate_string(dependency());
    case CV_VarStepTaskGeometry: return Element::allocate_string(taskGeometry());
    case CV_VarStepQueueSysPrio: return Element::allocate_int(_queue_sysprio);
    case CV_VarStepSysprio: return Element::allocate_int(_sysprio);
    case CV_VarStepClassSysprio: return Element::allocate_int(_class_sysprio);
    case CV_VarStepGroupSysprio: return Element::allocate_int(_group_sysprio);
    case CV_VarStepUserSysprio: return Element::allocate_int(_user_sysprio);
    case CV_VarStepDispatchTime: return Element::allocate_int64(dispatchTime());
    case CV_VarStepHoldUntil: return Element::allocate_int64(holdUntil());
    case CV_VarStepRc: return Element::allocate_int(rc());
    case CV_VarStepCompleted: return Element::allocate_int64(completed());
    // NO_JOB_KEY, 0xFFFFFFFF, travels as -1 and becomes 0xFFFFFFFF again in do_insert().
    case CV_VarStepJobKey: return Element::allocate_int(static_cast<int>(_job_key));
    case CV_VarStepUserHoldTime: return Element::allocate_int64(userHoldTime());
    case CV_VarStepEligible: return Element::allocate_int64(_eligible);
    case CV_VarStepStartTime: return Element::allocate_int64(startTime());
    case CV_VarStepPreemptingStepId: return Element::allocate_string(preemptingStepId());
    case CV_VarStepYarroJobID: return Element::allocate_string(yarroJobID());
    case CV_VarStepRequestedReservationId: return Element::allocate_string(requestedReservationId());
    case CV_VarStepPreemptWaitList: return Element::allocate_array(CV_StringType, preemptWaitList());
    case CV_VarStepNodeUsage: return Element::allocate_int(nodeUsage());
    case CV_VarStepTrace: return Element::allocate_int(_trace);
    case CV_VarStepPreemptable: return Element::allocate_int(_preemptable ? 1 : 0);
    case CV_VarStepRunningOn: return Element::allocate_array(CV_StringType, runningOn());
    case CV_VarStepConsideredAt: return Element::allocate_int64(consideredAt());
    case CV_VarEstimatedStartTime: return Element::allocate_int64(estimatedStartTime());
    case CV_VarStepIsTopDog: return Element::allocate_int(_top_dog);
    case CV_VarStepQueueId: return Element::allocate_int(_queue_id);
    case CV_VarStepQueueIndex: return Element::allocate_int(_queue_index);
    case CV_VarStepNode: return &_nodes;
    // A step without a list of its own routes the shared empty one, which
    // encoding only reads.
    case CV_VarStepResourceReqs: return const_cast<ResourceReqList*>(&stepResources());
    case CV_VarStepAdapterReqs: return const_cast<AdapterReqList*>(&_adapter_reqs.read());
    default: return nullptr;
    }
}

int Step::do_insert(CV_Specification id, Element* e) {
    // A null element is refused before its type is asked below. The answer is 0 for whatever is
    // refused, and 1 where a value was stored.
    if (!e) return 0;
    int i = 0;
    long l = 0;
    string text;
    const bool isText = e->type() == CV_StringType;
    switch (id) {
    case CV_VarStepID:
        if (!isText) return 0;
        e->to_string(_id);
        return 1;
    case CV_VarStepMode:
        // Checked before the value is narrowed to the unsigned char that holds it; unchecked, 256
        // would be stored as 0 and read as SERIAL. Values 0 to 5 pass.
        if (!e->to_int(i) || i < SERIAL || i > MPICH) return 0;
        mode(static_cast<parallel_mode>(i));
        return 1;
    case CV_VarStepState:
    case CV_VarStepLastState:
        if (!e->to_int(i) || !validState(i)) return 0;
        // The state goes through the virtual insertState(), so that a step class can act on it and
        // the query state follows; the last state is stored alone.
        if (id == CV_VarStepState) {
            insertState(static_cast<state_code>(i));
        } else {
            _last_state = static_cast<state_code>(i);
        }
        return 1;
    case CV_VarStepStateEnteredTime:
        if (!e->to_int64(l)) return 0;
        _state_time = l;
        return 1;
    case CV_VarStepMessages:
        if (!isText) return 0;
        // Replaces the step's messages instead of adding to them, and takes the messages lock to
        // do so.
        setMessages(e->to_string(text));
        return 1;
    case CV_VarStepFlags:
        if (!e->to_int(i)) return 0;
        _flags = static_cast<unsigned int>(i);
        return 1;
    case CV_VarStepPrio: return e->to_int(_prio);
    case CV_VarStepTrace: return e->to_int(_trace);
    case CV_VarStepPreemptable:
        if (!e->to_int(i)) return 0;
        _preemptable = i != 0;
        return 1;
    case CV_VarStepDependency:
        if (!isText) return 0;
        // The setter makes the rare part only for a text that is not empty, so the empty
        // dependency most steps send costs the receiver no memory for it.
        dependency(e->to_string(text));
        return 1;
    case CV_VarStepTaskGeometry:
        if (!isText) return 0;
        taskGeometry(e->to_string(text));
        return 1;
    case CV_VarStepQueueSysPrio: return e->to_int(_queue_sysprio);
    case CV_VarStepSysprio: return e->to_int(_sysprio);
    case CV_VarStepClassSysprio: return e->to_int(_class_sysprio);
    case CV_VarStepGroupSysprio: return e->to_int(_group_sysprio);
    case CV_VarStepUserSysprio: return e->to_int(_user_sysprio);
    case CV_VarStepDispatchTime: return insertRunAndHold(&RunAndHold::dispatch_time, e);
    case CV_VarStepHoldUntil: return insertRunAndHold(&RunAndHold::hold_until, e);
    // Stores the code without going through rc(int), so setExitCodeForDstgSteps() is not called
    // for a received completion code.
    case CV_VarStepRc: return insertRunAndHold(&RunAndHold::rc, e);
    case CV_VarStepCompleted: return insertRunAndHold(&RunAndHold::completed, e);
    case CV_VarStepJobKey:
        if (!e->to_int(i)) return 0;
        _job_key = static_cast<unsigned int>(i);
        return 1;
    case CV_VarStepUserHoldTime: return insertRunAndHold(&RunAndHold::user_hold_time, e);
    case CV_VarStepEligible: return e->to_int64(_eligible);
    case CV_VarStepStartTime: return insertRunAndHold(&RunAndHold::start_time, e);
    case CV_VarStepPreemptingStepId: {
        if (!isText) return 0;
        string text;
        e->to_string(text);
        preemptingStepId(text);
        return 1;
    }
    case CV_VarStepYarroJobID: {
        if (!isText) return 0;
        string text;
        e->to_string(text);
        yarroJobID(text);
        return 1;
    }
    case CV_VarStepRequestedReservationId: {
        if (!isText) return 0;
        string text;
        e->to_string(text);
        requestedReservationId(text);
        return 1;
    }
    case CV_VarStepPreemptWaitList: {
        Vector<string> names(0, 5);
        // Decoded into a local list, so that an element that is no list leaves the old wait list
        // in place.
        if (!e->to_vector(names)) return 0;
        preemptWaitList(names);
        return 1;
    }
    case CV_VarStepRunningOn: {
        Vector<string> names(0, 5);
        if (!e->to_vector(names)) return 0;
        // An empty list makes no part: runningOn() then reads the shared empty one.
        if (_rare || names.size() > 0) rareForWrite().received_running_on = names;
        // Set for an empty list too, so that runningOn() stops deriving names from the nodes.
        _received_running_on = true;
        return 1;
    }
    case CV_VarStepNodeUsage:
        // The same check before narrowing as for the mode: 0 to 2 pass.
        if (!e->to_int(i) || i < SHARED || i > SLICE_NOT_SHARED) return 0;
        nodeUsage(static_cast<node_usage>(i));
        return 1;
    case CV_VarStepConsideredAt:
        if (!e->to_int64(l)) return 0;
        consideredAt(l);
        return 1;
    case CV_VarEstimatedStartTime:
        if (!e->to_int64(l)) return 0;
        estimatedStartTime(l);
        return 1;
    case CV_VarStepIsTopDog: return e->to_int(_top_dog);
    case CV_VarStepQueueId: return e->to_int(_queue_id);
    case CV_VarStepQueueIndex: return e->to_int(_queue_index);
    // An id without a case is refused, the three list ids that decode() handles among them.
    default: return 0;
    }
}
