#ifndef CV_JOB_STEP_H
#define CV_JOB_STEP_H

#include <ctime>
#include <memory>
#include <vector>
#include "util/CallSite.h"

#include "job/AdapterReq.h"
#include "job/AdapterReqList.h"
#include "job/Node.h"
#include "job/ResourceReqList.h"
#include "job/StepVars.h"
#include "sdo/PeerProtocolVersion.h"
#include "sdo/Context.h"
#include "sdo/ContextList.h"
#include "thread/Semaphore.h"
#include "thread/RefCount.h"
#include "util/MadeOnWrite.h"
#include "util/SharedLines.h"
#include "util/UiList.h"
#include "util/string.h"

class CvStream;
class JobStep;
class Machine;

// A job step as every program knows it: its states, scheduling messages,
// priorities, node requirements and step variables, and its lock.
class Step : public Context {
public:
    enum state_code {
        STATE_IDLE = 0,
        STATE_PENDING = 1,
        STATE_STARTING = 2,
        STATE_RUNNING = 3,
        STATE_COMPLETE_PENDING = 4,
        STATE_REJECT_PENDING = 5,
        STATE_REMOVE_PENDING = 6,
        STATE_VACATE_PENDING = 7,
        STATE_COMPLETED = 8,
        STATE_REJECTED = 9,
        STATE_REMOVED = 10,
        STATE_VACATED = 11,
        STATE_CANCELED = 12,
        STATE_NOTRUN = 13,
        STATE_TERMINATED = 14,
        STATE_UNEXPANDED = 15,
        STATE_SUBMISSION_ERR = 16,
        STATE_HOLD = 17,
        STATE_DEFERRED = 18,
        STATE_NOTQUEUED = 19,
        STATE_PREEMPTED = 20,
        STATE_PREEMPT_PENDING = 21,
        STATE_RESUME_PENDING = 22,
        STATE_MIGRATE_PENDING = 23,
        STATE_MIGRATE_RUNNING = 24,
        STATE_MIGRATE_PAUSED = 25,
        STATE_MIGRATE_TERMINATING = 26,
    };
    static constexpr int STATE_COUNT = 27;

    enum flag_bits : unsigned int {
        FLAG_JOB_USER_EXITS_OK = 0x1,
        FLAG_MOVE_JOB_HOLD = 0x2,
        FLAG_ORDERED = 0x4,
        FLAG_SYSTEM_HOLD = 0x8,
        FLAG_USER_HOLD = 0x10,
        FLAG_USER_MAXQUEUED = 0x20,
        FLAG_GROUP_MAXQUEUED = 0x40,
        FLAG_CLASS_USER_MAXQUEUED = 0x80,
        FLAG_USER_MAXTASKS = 0x100,
        FLAG_GROUP_MAXTASKS = 0x200,
        FLAG_CLASS_MAXTASKS = 0x400,
        FLAG_CLASS_USER_MAXTASKS = 0x800,
        FLAG_BULKXFER = 0x1000,
        FLAG_CLASS_USER_MAXJOBS = 0x2000,
        FLAG_USERXFER = 0x4000,
        FLAG_MODIFY_HOLD = 0x8000,
        FLAG_IMMEDIATE = 0x10000,
        FLAG_NO_ALLOCATE = 0x20000,
        FLAG_DISPATCHING = 0x40000,
        UNUSED_STEP_FLAG_19 = 0x80000,
        UNUSED_STEP_FLAG_20 = 0x100000,
        FLAG_SYSPRIO_FIXED = 0x200000,
        FLAG_STRIPING_MIN_NETWORKS = 0x400000,
        UNUSED_STEP_FLAG_23 = 0x800000,
        UNUSED_STEP_FLAG_24 = 0x1000000,
        FLAG_SCHEDD_DOWN = 0x2000000,
        FLAG_CLASS_MAXJOBS = 0x4000000,
        FLAG_USER_MAXJOBS = 0x8000000,
        FLAG_GROUP_MAXJOBS = 0x10000000,
        FLAG_MAX_QUEUED_STEP = 0x20000000,
        FLAG_DEPENDENT_STEP = 0x40000000,
        FLAG_MAX_STEPS_SCHEDULED = 0x80000000,
    };
    // The hold bits: system, user, move-job and modify holds.
    static constexpr unsigned int HOLD_FLAGS_MASK = 0x801a;
    static constexpr unsigned int FLAG_CM_TRANSIENT_MASK = 0x1FFD01F;

    enum parallel_mode { SERIAL = 0, PARALLEL = 1, PVM = 2, NQS = 3, QUAZEL = 4, MPICH = 5 };
    // How the step shares its machines with other steps.
    enum node_usage { SHARED = 0, NOT_SHARED = 1, SLICE_NOT_SHARED = 2 };
    static constexpr unsigned int NO_JOB_KEY = 0xFFFFFFFFu;
    // The route word of a stream to or from the history file: routing there
    // takes no step lock.
    static constexpr unsigned int HISTORY_ROUTE = 0x27000000u;

    Step();
    ~Step() override;

    // Display name of a state code; "UNKNOWN" outside the codes.
    static const char* stateName(int code);

    // Every step, decoded ones too, is made through the hook when one is set
    // (a program's own step class); a plain JobStep otherwise.
    static Step* (*_allocFcn)();
    static Step* allocate();

    CV_Type sub_type() const override { return CV_StepType; }
    const char* type_name() const override { return "Step"; }
    // Decoding a step ends with its verify_content(), whose answer is the
    // decode's: a program's step class completes a received step there.
    int route(CvStream& stream) override;
    int encode(CvStream& stream) override;
    int decode(CV_Specification id, CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    // The system priority inputs and the step's own priorities by name,
    // letter case ignored.
    Element* fetch(const char* name) override;
    int do_insert(CV_Specification id, Element* element) override;

    // What an element list needs of its members.
    bool enableRoute() const { return true; }
    Element* key() { return Element::allocate_string(_id); }
    bool matches(Element* key);

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    const string& id() const { return _id; }
    void id(const string& s) { _id = s; }

    // States.
    state_code state() const { return _state; }
    void state(state_code s);
    state_code lastState() const { return _last_state; }
    state_code stateForQuery() const { return _query_state; }
    void stateForQuery(state_code s);
    time_t stateEnteredTime() const { return _state_time; }
    // Stores a state received on a stream (or from a schedd) as the state
    // and the state queries show; no state change is logged.
    virtual void insertState(state_code s);
    // The step holds machines: it starts, runs, ends on them, or is
    // preempted or migrating on them.
    bool isRunningLike() const;

    // Scheduling messages and the times kept with them, under the messages
    // lock. The messages are kept as lines shared with other steps' (the
    // reasons many waiting steps give for the same machines) and made into
    // one text only when read; every form reads as the texts set and
    // appended, in order.
    string& getMessages(string& out);
    void setMessages(const string& text);
    void setMessages(SharedLines&& text);
    void clearMessages();
    void messages(const string& text);
    void messages(SharedLines&& text);
    void messagesLock(const char* caller);
    void messagesUnlock(const char* caller);
    void consideredAt(time_t t);
    time_t consideredAt();
    void estimatedStartTime(time_t t);
    time_t estimatedStartTime();

    // The step lock. The members act on this step; the static forms accept
    // a missing step and only log.
    void lock(CallSite at = CallSite::current());
    // lock() when the step's lock is free now; false when it would wait.
    bool tryLock(CallSite at = CallSite::current());
    void lockRead(CallSite at = CallSite::current());
    void lockReadToPromote(CallSite at = CallSite::current());
    void lockPromote(CallSite at = CallSite::current());
    void lockDemote(CallSite at = CallSite::current());
    void unlock(CallSite at = CallSite::current());
    static void lock(Step* step, CallSite at = CallSite::current());
    static void lockRead(Step* step, CallSite at = CallSite::current());
    static void lockReadToPromote(Step* step, CallSite at = CallSite::current());
    static void unlock(Step* step, CallSite at = CallSite::current());
    Semaphore& stepLock() { return step_lock; }

    void contextLock(CvStream* s) override;
    void contextReadLock(CvStream* s) override;
    void contextUnLock(CvStream* s) override;

    // The queue a step waits in, under the waiting-queue lock.
    void waitingqueueLock(const char* caller);
    void waitingqueueUnLock(const char* caller);
    int queueId() const { return _queue_id; }
    int queueIndex() const { return _queue_index; }
    void queueId(int id) { _queue_id = id; }
    void queueIndex(int index) { _queue_index = index; }

    // Defaults of the operations that step classes refine.
    virtual JobStep* getFirstJobStep(UiLink<JobStep>*& link);
    virtual JobStep* getNextJobStep(UiLink<JobStep>*& link);
    virtual int size() { return 1; }
    // The thread that holds the step lock for writing, -1 when none is
    // recorded.
    virtual int writeLockHolder() { return -1; }
    virtual int switchTableCount() { return 0; }
    // Called when the completion code is set; data-staging steps pass it on.
    virtual void setExitCodeForDstgSteps() {}

    // The step variables.
    StepVars& stepVars() { return _step_vars; }
    bool scaleAcross() const { return _step_vars.scaleAcross(); }
    bool isDstgStep() const {
        return _step_vars.flagIsSet(STEPVARS_FLAG_STAGE_IN_STEP | STEPVARS_FLAG_STAGE_OUT_STEP);
    }
    bool isDstgDependent() const {
        return _step_vars.flagIsSet(STEPVARS_FLAG_DSTG_DEPENDENT) && _step_vars.dstgDependency().length() > 0;
    }
    void noQzBlock() { _step_vars.setQzBlock(""); }
    void noQzRequirements() { _step_vars.setQzRequirements(""); }

    // Flags and holds.
    unsigned int flags() const { return _flags; }
    void flags(unsigned int f) { _flags = f; }
    void setFlag(unsigned int bits) { _flags |= bits; }
    void clearFlag(unsigned int bits) { _flags &= ~bits; }
    bool systemHold() const { return (_flags & HOLD_FLAGS_MASK) != 0; }
    bool modifyHold() const { return (_flags & FLAG_MODIFY_HOLD) != 0; }
    bool immediate() const { return (_flags & FLAG_IMMEDIATE) != 0; }
    long holdUntil() const { return runAndHold().hold_until; }
    void holdUntil(long t) { setRunAndHold(&RunAndHold::hold_until, t); }
    long userHoldTime() const { return runAndHold().user_hold_time; }
    void userHoldTime(long t) { setRunAndHold(&RunAndHold::user_hold_time, t); }

    // Completion.
    int rc() const { return runAndHold().rc; }
    void rc(int code) {
        setRunAndHold(&RunAndHold::rc, code);
        setExitCodeForDstgSteps();
    }
    long completed() const { return runAndHold().completed; }
    void completed(long t) { setRunAndHold(&RunAndHold::completed, t); }
    // The level of the step's resource amounts in use: 0 is the real one;
    // negative while the step holds none.
    int mplID() const { return _mpl_id; }
    void mplID(int level) { _mpl_id = level; }

    // Priorities.
    int prio() const { return _prio; }
    void prio(int p) { _prio = p; }
    int sysprio() const { return _sysprio; }
    void sysprio(int p) { _sysprio = p; }
    int classSysprio() const { return _class_sysprio; }
    int groupSysprio() const { return _group_sysprio; }
    int userSysprio() const { return _user_sysprio; }
    void stanzaSysprios(int cls, int group, int user) {
        _class_sysprio = cls;
        _group_sysprio = group;
        _user_sysprio = user;
    }
    int queueSysprio() const { return _queue_sysprio; }
    void queueSysprio(int p) {
        _previous_queue_sysprio = _queue_sysprio;
        _queue_sysprio = p;
    }
    int previousQueueSysprio() const { return _previous_queue_sysprio; }
    // Puts the system priority inputs back to 0.
    void resetSysprio();

    // The system priority inputs that the SYSPRIO expression reads by name.
    int group_queued_jobs = 0;
    int group_running_jobs = 0;
    int group_total_jobs = 0;
    int group_total_shares = 0;
    int group_used_shares = 0;
    int group_used_qz_shares = 0;
    int user_queued_jobs = 0;
    int user_running_jobs = 0;
    int user_total_jobs = 0;
    int user_total_shares = 0;
    int user_used_shares = 0;
    int user_used_qz_shares = 0;
    int job_is_quazel = 0;
    long _qdate = 0;  // queue date relative to the daemon's start

    // Shape of the work.
    parallel_mode mode() const { return static_cast<parallel_mode>(_mode); }
    void mode(parallel_mode m) { _mode = static_cast<unsigned char>(m); }
    node_usage nodeUsage() const { return static_cast<node_usage>(_node_usage); }
    void nodeUsage(node_usage u) { _node_usage = static_cast<unsigned char>(u); }
    bool isNotShared() const { return nodeUsage() == NOT_SHARED || nodeUsage() == SLICE_NOT_SHARED; }
    ContextList<Node>& nodes() { return _nodes; }
    Node* firstNode() { return _nodes.list.first(); }
    // The step takes a counted reference on the node.
    void addNode(Node* node) {
        _nodes.insert_last(node);
        node->step(this);
    }
    // The step's own resource requirements (besides its tasks'). Few steps
    // have any: a step without reads the shared empty list until its first
    // write (or a decoded list that is not blank) makes its own.
    const ResourceReqList& stepResources() const { return _step_resources.read(); }
    ResourceReqList& mutableStepResources() { return _step_resources.write(); }
    // The step's network statements in order; a cursor starts at the first.
    // They travel with the step (CV_VarStepAdapterReqs, only when there
    // are some). A step without statements reads the shared empty list
    // until the first statement, or a write through adapterReqs(), makes
    // its own. (The count and the cursor, which the placement of every
    // step asks on every machine, look at the step's own list alone.)
    int adapterReqCount() const {
        return _adapter_reqs ? static_cast<int>(_adapter_reqs->statements.size()) : 0;
    }
    const AdapterReq* getFirstAdapterReq(int& cursor) const {
        cursor = 0;
        return getNextAdapterReq(cursor);
    }
    const AdapterReq* getNextAdapterReq(int& cursor) const {
        return cursor < adapterReqCount() ? &_adapter_reqs->statements[cursor++] : nullptr;
    }
    void addAdapterReq(const AdapterReq& req) { _adapter_reqs.write().statements.push_back(req); }
    const std::vector<AdapterReq>& adapterStatements() const { return _adapter_reqs.read().statements; }
    std::vector<AdapterReq>& adapterReqs() { return _adapter_reqs.write().statements; }
    // Non-zero when a network statement names a switch network, so that
    // the scheduler picks a fabric for the step.
    int requiresFabric() const {
        if (!_adapter_reqs) return 0;
        for (const AdapterReq& req : _adapter_reqs->statements)
            if (req.namesSwitchNetwork()) return 1;
        return 0;
    }
    // The job-step dependency and the task geometry (in the rare part:
    // most steps have neither).
    const string& dependency() const { return rare().dependency; }
    void dependency(const string& d) {
        if (_rare || d.length() > 0) rareForWrite().dependency = d;
    }
    const string& taskGeometry() const { return rare().task_geometry; }
    void taskGeometry(const string& g) {
        if (_rare || g.length() > 0) rareForWrite().task_geometry = g;
    }

    // What stays 0 or empty until the step is dispatched, held or ended:
    // the times and counts of its runs, its hold times, its completion code
    // and the machines it was given (one reference on each). Kept apart and
    // made on the first write of a value other than 0, so that a step that
    // never ran nor was held (most queued steps) carries a null pointer;
    // once made, every write goes to it. Read and written under the step
    // lock, as the members were; the accessors below read and write it.
    struct RunAndHold {
        long dispatch_time = 0;
        long start_time = 0;
        long preemption_time = 0;
        long dispatch_preempted_seconds = 0;
        long dispatch_checkpoint_seconds = 0;
        long completed = 0;
        long user_hold_time = 0;
        long hold_until = 0;
        int wall_clock_used = 0;
        int rc = 0;
        std::vector<Machine*> machine_list;
    };
    const RunAndHold& runAndHold() const { return _run_and_hold.read(); }

    // Keys and times.
    unsigned int jobKey() const { return _job_key; }
    void jobKey(unsigned int k) { _job_key = k; }
    unsigned long acctKey() const { return _acct_key; }
    void acctKey(unsigned long k) { _acct_key = k; }
    // Gives the step an accounting key unique in this process and over its
    // restarts (never 0) when it has none yet.
    void createAcctKey();
    long eligible() const { return _eligible; }
    void eligible(long t) { _eligible = t; }
    long dispatchTime() const { return runAndHold().dispatch_time; }
    void dispatchTime(long t) { setRunAndHold(&RunAndHold::dispatch_time, t); }
    long startTime() const { return runAndHold().start_time; }
    void startTime(long t) { setRunAndHold(&RunAndHold::start_time, t); }
    int wallClockUsed() const { return runAndHold().wall_clock_used; }
    void wallClockUsed(int s) { setRunAndHold(&RunAndHold::wall_clock_used, s); }
    long preemptionTime() const { return runAndHold().preemption_time; }
    void preemptionTime(long t) { setRunAndHold(&RunAndHold::preemption_time, t); }
    // Seconds the step spent preempted and checkpointing since its dispatch;
    // its wall-clock limits are counted from the dispatch plus these.
    long dispatchPreemptedSeconds() const { return runAndHold().dispatch_preempted_seconds; }
    void dispatchPreemptedSeconds(long s) { setRunAndHold(&RunAndHold::dispatch_preempted_seconds, s); }
    long dispatchCheckpointSeconds() const { return runAndHold().dispatch_checkpoint_seconds; }
    void dispatchCheckpointSeconds(long s) { setRunAndHold(&RunAndHold::dispatch_checkpoint_seconds, s); }

    // Preemption, reservations, tracing.
    const string& preemptingStepId() const { return rare().preempting_step_id; }
    void preemptingStepId(const string& s) {
        if (_rare || s.length() > 0) rareForWrite().preempting_step_id = s;
    }
    // The steps whose preemption this step waits for before it starts, as a
    // query answer carries them.
    const Vector<string>& preemptWaitList() const { return rare().preempt_wait_list; }
    void preemptWaitList(const Vector<string>& steps) {
        if (_rare || steps.size() > 0) rareForWrite().preempt_wait_list = steps;
    }
    // The step's job id in the checkpoint/restart product of a Yarro job.
    const string& yarroJobID() const { return rare().yarro_job_id; }
    void yarroJobID(const string& id) {
        if (_rare || id.length() > 0) rareForWrite().yarro_job_id = id;
    }
    // The reservation the step asked for at its submission and is not bound
    // to yet; emptied when the binding is made.
    const string& requestedReservationId() const { return rare().requested_reservation_id; }
    void requestedReservationId(const string& id) {
        if (_rare || id.length() > 0) rareForWrite().requested_reservation_id = id;
    }
    int getReservationBindingMethod() const { return _reservation_binding_method; }
    void setReservationBindingMethod(int m) { _reservation_binding_method = m; }
    int recurring() const { return _recurring; }
    void setRecurring(int r) { _recurring = r; }
    const string& flexibleReservationId() const { return rare().flexible_reservation_id; }
    void setFlexibleReservationId(const string& id) {
        if (_rare || id.length() > 0) rareForWrite().flexible_reservation_id = id;
    }
    bool isContainerStep() const { return flexibleReservationId().length() > 0; }
    int getTrace() const { return _trace; }
    void setTrace(int t) { _trace = t; }
    // Whether the step may be preempted (a step is, until made otherwise).
    bool isPreemptable() const { return _preemptable; }
    void setPreemptable(bool p) { _preemptable = p; }
    bool isAdapterPreemptable() const { return _adapter_preemptable; }
    void isAdapterPreemptable(bool p) { _adapter_preemptable = p; }
    int isTopDogInLastDispatchingCycle() const { return _top_dog; }
    void topDog(int mark) { _top_dog = mark; }

    // The step's Quazel block as booted for it.
    void qzBlockBootStartTime(long t) {
        if (_rare || t != 0) rareForWrite().qz_block_boot_start = t;
    }
    long qzBlockBootStartTime() const { return rare().qz_block_boot_start; }
    void qzStepBlock(const string& b) {
        if (_rare || b.length() > 0) rareForWrite().qz_step_block = b;
    }
    const string& qzStepBlock() const { return rare().qz_step_block; }
    void qzStepShape(const Shape5D& s) {
        if (_rare || !(s == Shape5D{})) rareForWrite().qz_step_shape = s;
    }
    const Shape5D& qzStepShape() const { return rare().qz_step_shape; }
    void qzStepMPS(const Vector<string>& v) { copyList(rareForWrite().qz_step_mps, v); }
    void qzStepNBS(const Vector<string>& v) { copyList(rareForWrite().qz_step_nbs, v); }
    void qzStepIolinksList(const Vector<string>& v) { copyList(rareForWrite().qz_step_iolinks, v); }
    Vector<string>& qzStepMPS() { return rareForWrite().qz_step_mps; }
    Vector<string>& qzStepNBS() { return rareForWrite().qz_step_nbs; }
    Vector<string>& qzStepIolinksList() { return rareForWrite().qz_step_iolinks; }

    // ---- machines and daemon versions ----

    // The machines the step's nodes were given, as the last refresh found
    // them in the machine table; the list holds one reference on each.
    const std::vector<Machine*>& machineList() const { return runAndHold().machine_list; }
    // The names of the machines the step's nodes were given, each once, in
    // node order: what a query answer carries as the step's run machines
    // (CV_VarStepRunningOn). A decoded step keeps the names it received.
    virtual Vector<string> runningOn();
    // Rebuilds the machine list from the machines of the step's nodes, each
    // machine once; a name the machine table does not know is left out.
    void refreshMachineList();
    // The lowest protocol version among the daemons the step involves; this
    // program's own version until a lower one is found.
    int oldestDaemonVersion() const { return _oldest_daemon_version; }
    void oldestDaemonVersion(int v) { _oldest_daemon_version = v; }

    // ---- idle form ----

    // Keeps the node requirements and the task geometry as they are now as
    // the step's idle form, unless one is kept already. Whatever reshapes a
    // step for a run (its nodes or its task geometry) keeps the idle form
    // first. Answers 1, or 0 when the nodes could not be written.
    int keepIdleForm();
    bool hasIdleForm() const { return _has_idle_form; }
    // Puts the kept idle form back, in place of the run form with the
    // machines its nodes were given, and forgets it. A step without a kept
    // form is in its idle form already and stays as it is. Answers 1, or 0
    // (logged; the run form stays) when the kept nodes could not be read.
    int restoreStepToIdle();

    // Whether the step made its part of the rarely written fields (the
    // dependency, the task geometry, the idle form, preemption and the
    // rest): a queued step without any of them has none.
    bool hasRareFields() const { return static_cast<bool>(_rare); }

protected:
    Semaphore step_lock;

private:
    // Points every node of the list back at this step.
    void adoptNodes();
    int decodeAdapterReqs(CvStream& stream);
    int decodeStepResources(CvStream& stream);
    // What few steps have (a dependency, a task geometry, an idle form kept
    // for a run, received run machines, preemption, a Yarro or container
    // step, a booted Quazel block): kept apart and made on the first write that sets one of them,
    // so that a step without any carries a null pointer. Read and written
    // under the step lock, as the members were.
    struct Rare {
        string dependency;
        string task_geometry;
        // The idle form: the node list in its stream form, and the task
        // geometry.
        std::vector<char> idle_nodes;
        string idle_task_geometry;
        // The run machines a decoded step received.
        Vector<string> received_running_on{0, 5};
        string preempting_step_id;
        string yarro_job_id;
        Vector<string> preempt_wait_list{0, 5};
        string flexible_reservation_id;
        string requested_reservation_id;
        long qz_block_boot_start = 0;
        string qz_step_block;
        Shape5D qz_step_shape;
        Vector<string> qz_step_mps{0, 5};
        Vector<string> qz_step_nbs{0, 5};
        Vector<string> qz_step_iolinks{0, 5};
    };
    const Rare& rare() const { return _rare.read(); }
    Rare& rareForWrite() { return _rare.write(); }
    // Writes one field of the part: a value other than 0 makes the part,
    // and a made part takes every value.
    void setRunAndHold(long RunAndHold::*field, long value);
    void setRunAndHold(int RunAndHold::*field, int value);
    // A value read from a stream into one field of the part; 0 when the
    // element holds no such value.
    int insertRunAndHold(long RunAndHold::*field, Element* e);
    int insertRunAndHold(int RunAndHold::*field, Element* e);

    static void copyList(Vector<string>& to, const Vector<string>& from);
    static string messagesLockName(const char* caller);
    bool locksFor(CvStream* s);
    void releaseMachineList();

    string _id;
    time_t _state_time = 0;
    state_code _state = STATE_IDLE;
    state_code _last_state = STATE_IDLE;
    state_code _query_state = STATE_IDLE;
    // Placed in the room the states leave before the lock; the other
    // 4-byte fields sit in pairs, so that the step has no padding.
    int _trace = 0;
    Semaphore messages_lock;
    SharedLines _messages;
    time_t _considered_at = 0;
    time_t _estimated_start_time = 0;
    Semaphore waitingqueue_lock;
    int _queue_id = 0;
    int _queue_index = 0;

    StepVars _step_vars;
    MadeOnWrite<Rare> _rare;
    MadeOnWrite<RunAndHold> _run_and_hold;
    // The 4-byte fields, the two shapes (each a byte: the codes are small)
    // and the flags sit together, so that the step has no padding.
    int _oldest_daemon_version = CV_UNVERSIONED_PEER_VERSION;
    unsigned int _flags = 0;
    int _prio = 0;
    int _class_sysprio = 0;
    int _group_sysprio = 0;
    int _user_sysprio = 0;
    int _sysprio = 0;
    int _queue_sysprio = 0;
    int _previous_queue_sysprio = 0;
    unsigned int _job_key = NO_JOB_KEY;
    int _mpl_id = 0;
    int _reservation_binding_method = 0;
    int _recurring = 0;
    int _top_dog = 0;
    unsigned char _mode = SERIAL;
    unsigned char _node_usage = SHARED;
    // A decoded step keeps the run machines it received (in the rare part);
    // false for a step of ours.
    bool _received_running_on = false;
    bool _has_idle_form = false;
    bool _preemptable = true;
    bool _adapter_preemptable = false;
    ContextList<Node> _nodes;
    MadeOnWrite<ResourceReqList> _step_resources;
    MadeOnWrite<AdapterReqList> _adapter_reqs;
    unsigned long _acct_key = 0;
    long _eligible = 0;
};

#endif
