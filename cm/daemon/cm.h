#ifndef CM_CM_H
#define CM_CM_H

#include <atomic>
#include <ctime>
#include <vector>

#include "base/NegotiatorClock.h"
#include "base/WorkerPool.h"
#include "fairshare/FairShareState.h"
#include "records/ClassRec.h"
#include "records/RecordsState.h"
#include "records/GroupRec.h"
#include "IntervalTimers.h"
#include "records/UserRec.h"
#include "steps/cmJob.h"
#include "machines/MachineServices.h"
#include "machines/MachinesState.h"
#include "machines/cmMachine.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "ThreadQueues.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "steps/JobControlServices.h"
#include "base/SchedulingState.h"
#include "fwork/AllCommands.h"
#include "process/CommandTable.h"
#include "process/CvNetProcess.h"
#include "process/ListenInfo.h"
#include "job/JobKeys.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"
#include "thread/BTreeManager.h"
#include "thread/BTreePath.h"
#include "util/Hashtable.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "util/string.h"

class ClusterAvailabilityVSpace;
class CvStream;
class FileDesc;
class ForwardStartdInfoWorkItem;
class Machine_Allocation;
class Node;
class RASModuleTimer;
class RASMsg;
class ResourceAllocation;
class Scheduler;
class ScanSteps;
class ThreadPool;
class TopDog;
class cmFairShareHashtable;
class cmIsland;
class cmMachineGroup;
class cmQzBlockManager;
class cmQzMachine;
class cmQzManager;

// The central manager daemon object of Corv_negotiator: one per process
// (cm::thecm). It owns every queue, path, lock and service thread of the
// central manager; the library's main sequence drives it through the
// virtual operations.
class cm : public CvNetProcess,
           public JobControlServices,
           public MachineServices,
           public NegotiatorClock,
           public WorkerPool,
           public FairShareState,
           public MachinesState,
           public RecordsState,
           public StepsState,
           public ReservationsState,
           public SchedulingState {
public:
    using MachinePath = BTreeManager<cmMachine, cmMachine>;
    using MachineTreeTable = Hashtable<int, MachinePath*>;

    // Installs the allocation hooks and builds the fair-share table.
    cm();
    ~cm() override;

    static cm* thecm;

    // Allocation hooks: every step, job and machine of this process is the
    // central manager's own.
    static Step* allocStep();
    static Job* allocJob();
    static Machine* alloccmMachine();

    // Operations of the main sequence.
    int initialize(int argc, char** argv) override;
    void config() override;
    void init_params() override;
    int init_cm() override;
    void init_cm_recovery() override {}
    int init_resd() override { return 0; }

    // What the library asks of the daemon.
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    virtual int netprocessCollectorStreamPort();
    // The service name of the collector stream port's listener.
    static constexpr const char* NegotiatorCollectorService = "Corv_negotiator_collector";
    const char* netprocessUnixPath() override;
    const char* myName() override;
    const char* myDebugName() override { return "cm_debug"; }
    const char* myDCEName() override;
    int transactionOrigin() override;
    int default_timer_interval() override { return 60; }
    void form_logfilename(string& name) override;
    long get_max_logbuffer_size() override;
    int get_trunc_on_open() override;

    // Signals, threads and listeners of the running daemon.
    void set_sigs() override;
    void handleSigterm() override;
    void handleSigint() override;
    void startThreads() override;
    int startCollectorConnectionThread();
    void wakeUpListenSockets() override;
    void waitForListenSockets() override;
    void handleOpenReturn(int result) override;
    // The worker pool's size for CORV_THREAD_POOL_THREADS = `setting` (null
    // when unset) on a machine with `online_processors`; at least 1.
    static int threadPoolSize(const char* setting, long online_processors);

    // The orderly end of the daemon; it runs once and ends the process.
    // shutdown() is the end asked for by a signal (exit status 0); a failure
    // passes its non-zero exit status.
    void shutdown() override;
    [[noreturn]] void shutdown(int exit_status);

    // The control-system log relay: copies what the control system writes to
    // standard output into the log, line by line, until a read fails.
    static void qzLogRelayThread(void* daemon);
    void startQzLogRelay(FileDesc* read_end);

    // 1 when `name` is exactly one of the configured administrators.
    int admin_uidcmp(string& name);
    // The top dogs among resource_allocation_list; the two steps of a
    // coscheduled pair count once (the secondary one is not counted).
    int countOfTopDogs() const;

    // The Queues lock, for write, traced as "Queues lock in <caller>".
    void lockQueues(const char* caller) override;
    void unlockQueues(const char* caller) override;
    // MachineNumberLock around the machine numbering, traced as
    // "MachineNumber lock in <caller>".
    void lockMachineNumber(const char* caller);
    void unlockMachineNumber(const char* caller);
    // Hands a machine of the current configuration to the scheduler.
    void incMachineIndex(cmMachine* machine);

    // The server path. The caller holds the server-path lock for write.
    void enqueue_serverpath(cmMachine* m);
    void dequeue_serverpath(cmMachine* m);
    void add_machine_to_island(cmMachine* m);
    // Hands a machine to the server-path thread; never takes the server-path
    // lock.
    void queue_update_serverpath(cmMachine* m);
    // Applies every machine queued so far as one batch under the server-path
    // write lock; answers how many were applied.
    int apply_serverpath_updates();
    // One pass of the server-path thread: applies the queued machines as one
    // batch (answers how many), or, with none queued, waits for the next
    // post and resets the event (answers 0).
    int serverpath_pass();
    // Body of the server-path thread: passes for ever.
    static void process_update_serverpath_list();
    // Takes every machine off the server path and drops the islands.
    void clear_serverpath();
    // Deletes the last cycle's top dogs and the persistent ones, each of
    // which holds its step; for the daemon's end, when no cycle runs.
    void dropTopDogs();
    // Drops every island; no machine keeps a pointer to one. The caller
    // holds the server-path lock for write.
    void destroy_islands();
    // Puts back every step of the assigned queue that holds `m`, so that it
    // is examined again; takes the Queues lock.
    void release_assigned(cmMachine* m);
    // Assigned-queue scan callback: appends (with a reference) to the
    // vector `out` a step whose run machines include `m`.
    static void check_machine_assigned(Context* step, void* out, void* m);

    // ---- hold-and-defer scheduling (Negotiation.cpp, NegotiateSteps.cpp,
    // MachineAssignment.cpp, StartStep.cpp) ----

    // Makes a placed step PENDING and queues one start order on its schedd;
    // never refuses. The caller holds the step's write lock (and, in the
    // hold-and-defer cycle, the server path and Queues).
    void start_step(cmStep* step);
    // Books the machine of `ma` for the step: 1 when it is to start now.
    int assign_step(Machine_Allocation* ma, cmStep* step, Vector<cmMachine*>* loaded);
    // Raises each machine's load estimate by its starts (1 each without
    // `starts`) and moves it on the server path, whose lock the caller holds.
    void adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* starts);
    void adjust_loadavg(cmStep* step);
    // What the scheduling policy's services (DaemonSchedulingServices.cpp)
    // read of the daemon beside its members: the server path, for the
    // machines too, the machine count, the cycle's end of its immediate steps
    // and its having seen the queue changes.
    MachinePath& serverPath() override { return serverpath; }
    int machineNumber();
    void queueChangesSeen();
    // After the cycle: every immediate step that did not get machines in it
    // is not run, and its schedd told so; the immediate list is emptied.
    void endImmediateStepsNotStarted();
    // What the files that change steps in their queues ask of the daemon
    // (DaemonJobControlServices.cpp); the Queues lock is the one above.
    void leaveStateQueues(cmStep* step) override;
    void enterStateQueues(cmStep* step) override;
    void requeueEndedStep(cmStep* step) override;
    bool leaveUserPreemptedQueue(cmStep* step) override;
    void enterSystemPreemptedQueue(cmStep* step) override;
    bool leaveSystemPreemptedQueue(cmStep* step) override;
    void enterUserPreemptedQueue(cmStep* step) override;
    bool systemPreempted(cmStep* step) override;
    void fileWithUser(cmStep* step) override;
    void showQueues(cmStep* step) override;
    void showAllQueues() override;
    void userSteps(Vector<cmStep*>* list, UserRec* user, ScanSteps* filter) override;
    void jobSteps(Vector<cmStep*>* list, string* job_name, ScanSteps* filter) override;
    void scheddSteps(Vector<cmStep*>* list, cmMachine* schedd, ScanSteps* filter) override;
    UserRec* userRecord(const char* name) override;
    bool isAdministrator(const string& name) override;
    int receiveJobs(CvStream& stream, Vector<cmJob*>* jobs, int tx, Machine* sender) override;
    void fileReceivedJobs(Vector<cmJob*>* jobs) override;
    void numberQueues() override;
    TimeDelayQueue& hardWallClockQueue() override;
    TimeDelayQueue& softWallClockQueue() override;
    TimeDelayQueue& rejectionQueue() override;
    void leaveForDispatch(cmStep* step, AllCommands code) override;
    int removeWaitingStep(cmStep* step) override { return remove_step(step); }
    void markQueuesChanged() override;
    bool queuesChanged() override;
    void tapNegotiator() override;
    bool negotiatorOnDelay() override;
    void wakeNegotiatorLoop() override;
    // What the machines ask of the daemon (DaemonMachineServices.cpp).
    int takeMachineNumber(const char* caller) override;
    void indexMachine(cmMachine* machine) override;
    void enterServerPath(cmMachine* machine) override;
    void leaveServerPath(cmMachine* machine) override;
    void queueServerPathUpdate(cmMachine* machine) override;
    const std::vector<cmIsland*>& islands() override;
    void releaseAssigned(cmMachine* machine) override;
    void machineDown(cmMachine* machine) override;
    void queueStartdReport(ForwardStartdInfoWorkItem* item) override;
    bool quazelSetUp() override;
    void requestNegotiatorCycle(const char* requester) override;
    Semaphore* jobStartCollectionLock() override;
    // Logs "<requester> requests NEGOTIATOR CYCLE" and wakes the negotiator
    // loop when it runs on a maximum cycle delay.
    void request_negotiator_cycle(const char* requester);

    // Machine monitoring, every machine update interval (seconds).
    void monitor_machines(int update_interval);
    // Appends a machine whose startd was declared down.
    void add_to_machine_down_list(cmMachine* m);
    // Gives every startd machine of the current configuration (but the
    // machine "default") the energy-aware value `on`, marking the attribute
    // changed where it differs.
    void set_machines_energy_aware(int on);
    // At the end of a dispatching cycle: every step queued on
    // assign_cpu_usages_list gets its CPUs (cmStep::assignCpuUsages) under
    // its own lock, never while the list's lock is held.
    void assign_cpu_usages();

    // Body of the forwarded-startd-information thread; never returns.
    static void process_forward_startd_info_work_items();
    // One pass of that thread: applies the queued reports as one batch, or
    // waits for the next post when none are queued.
    void forward_startd_info_pass();
    // Hands every report queued so far to the thread pool as one batch and
    // waits for its results; answers how many were applied.
    int apply_forward_startd_info_batch();
    // Queues a forwarded startd report for the worker.
    void queue_forward_startd_info(ForwardStartdInfoWorkItem* item);
    // send_status callback: asks the machine's schedd to send again its jobs
    // of `cluster` (a CvMCluster). Answers 1.
    static int sendRefetchTx(cmMachine* machine, void* cluster);

    // Reconfiguration on SIGHUP: at once on the signal thread when the
    // maximum cycle delay is below 1, otherwise left pending for the
    // negotiator loop, which runs performPendingReconfig before its next
    // cycle (answers whether one ran).
    void handleSighup() override;
    bool performPendingReconfig();
    void reconfig();
    void setReconfigFlag(bool on);
    bool needsReconfig();
    // Files the machine in the topology trees of its indexes and takes it
    // out of those of indexes it no longer has; answers whether it has any
    // index. The caller holds globalTopologyPath_lock for write and the
    // machine's write lock, which is given back before the fatal error of a
    // machine with indexes but no super node.
    bool file_in_topology_trees(cmMachine& machine, const char* caller);

    // Filing of steps in their user, group and class queues; the caller
    // holds the Queues lock.
    void add_to_user(cmStep* step);
    void addmax_step(cmStep* step);
    void unqueue_step(cmStep* step);
    // The queues of a step's state. Every state change is dequeue_step,
    // the new state, enqueue_step, with the Queues lock and the step's
    // write lock held; a step missing where its state puts it is fatal.
    void enqueue_step(cmStep* step);
    void dequeue_step(cmStep* step);
    // A waiting step: HOLD when a hold flag is set, else DEFERRED until a
    // later start date, else queued idle or NOTQUEUED.
    void enqueue_step_idle(cmStep* step);
    // A pending or running step on its first run machine; 1 when the step
    // had no machines at all and was terminated instead.
    int enqueue_step_running(cmStep* step);
    // 1 when the step was inserted (removed); 0 when already there (absent).
    static int enqueue_hold(cmStep* step);
    static int dequeue_hold(cmStep* step);
    static int enqueue_completed(cmStep* step);
    static int dequeue_completed(cmStep* step);
    static int enqueue_minimum(cmStep* step);
    static int dequeue_minimum(cmStep* step);
    void enqueue_globalwait(cmStep* step);
    void dequeue_globalwait(cmStep* step);
    // Ended steps; 1 when the step was COMPLETED already (nothing done).
    int enqueue_step_completed(cmStep* step, int calling_itself);
    // Takes a TERMINATED step out of every tree of the daemon.
    void enqueue_step_terminated(cmStep* step);
    void enqueue_step_preempted(cmStep* step);
    void enqueue_systempreempted(cmStep* step);
    void enqueue_userpreempted(cmStep* step);
    void dequeue_preempted(cmStep* step);
    int dequeue_systempreempted(cmStep* step);
    int dequeue_userpreempted(cmStep* step);
    // A step that stopped running re-opens the waiting steps of a schedd,
    // user or group that was exactly at its running limit.
    void check_maxrunning(cmStep* step);
    void enqueue_migrating_step(cmStep* step);
    void dequeue_migrating_step(cmStep* step);
    // A waiting step becomes NOTRUN and its schedd is told: 0; 1 when the
    // step was not waiting (nothing changes). Takes the step's write lock.
    int remove_step(cmStep* step);
    // Exchanges the ordering keys of two steps (none when either has a
    // fixed SYSPRIO).
    static void swap_key(cmStep* cm_step, cmStep* ocm_step);

    // Step selections: each accepted step is appended with a reference the
    // caller releases (ScanSteps::process_step_list). Every step of the
    // daemon's state queues; the steps of one job (none for an unknown
    // name); the steps whose schedd is `schedd`; every step of one user.
    void scan_steps(Vector<cmStep*>* list, ScanSteps* filter);
    void scan_steps(Vector<cmStep*>* list, string* job_name, ScanSteps* filter);
    void scan_steps(Vector<cmStep*>* list, cmMachine* schedd, ScanSteps* filter);
    void scan_steps(Vector<cmStep*>* list, UserRec* user, ScanSteps* filter);
    // Debug dumps (category D_QUEUE_DUMP) of the user, group and class
    // queues of one step, and of every user and group.
    void show_queues(cmStep* step);
    void show_queues_usergroup();
    // Renumbers the system-preempted (kind 1) and global wait (kind 2)
    // queues from 1 when they changed.
    void update_queue_info();
    // Step-tree scan callback of the renumbering: (step, kind, counter).
    static void set_queue_info(cmStep* step, void* kind, void* counter);
    // Calls fn for each current machine that reported to the collector
    // port, in name order, under that machine's shared lock, until a call
    // answers 0; answers the last result, or 1 when fn was never called.
    int send_status(int (*fn)(cmMachine*, void*), void* arg);
    // fn(null, arg) once.
    int send_cluster_status(int (*fn)(cmMachine*, void*), void* arg);
    static BTree HoldList;
    static BTree CompletedList;
    static BTree MinumumList;
    static BTreePath<cmStep, cmStep> holdpath;
    static BTreePath<cmStep, cmStep> completedpath;
    static BTreePath<cmStep, cmStep> minimumpath;

    // Scan callback: marks one idle step (not `skip`) and its class for
    // rescan; the third argument must be null.
    static void set_rescan_on(cmStep* step, void* skip, void* extra);

    // The directory, private to the daemon's user, that holds the debug
    // dumps; empty when it cannot be made safe.
    const string& dumpDirectory();

    // The negotiator thread's body: the dispatch loop, for the life of the
    // process.
    static void negotiateThread(void* daemon);
    void startNegotiations();
    // A job-state report left for the dispatch thread; the caller hands over
    // one reference of `step`.
    void pendingStatusUpdate(cmStep* step, AllCommands code);
    // When work was left for the dispatch thread: applies it here when
    // cycles run only on demand, otherwise wakes the dispatch loop.
    void tapNegotiatorThread();
    // One cycle of a loop without a maximum cycle delay: posts cm_event
    // unless it is posted already.
    void requestNegotiation() override;
    // What processPendingWork applied: nothing, only start reports
    // (JobStarting, JobStarted), or work of any other kind. Whether a start
    // report left work for a cycle, its second phase tells by marking the
    // queues changed.
    enum class AppliedWork { Nothing, StartReportsOnly, Other };
    // New jobs and recorded job-state reports, under the server path,
    // Queues and (backfill) job-start collection locks.
    AppliedWork processPendingWork();
    AppliedWork processPendingStatusUpdates();
    void processPendingStatusUpdate(cmStep* step, AllCommands code);
    // The maximum cycle delay as configured now (MaxCMInterval without a
    // cluster configuration).
    int configuredMaxCycleDelay();
    // The process's orphan check, run by the dispatch loop at most once per
    // maximum cycle delay.
    void check_orphan();
    // Polling of the local central managers by the main scale-across cluster.
    void pollingLocalCM();
    // Merges received jobs into the daemon's trees and queues; the caller
    // holds Queues and new_jobs_lock and keeps its job references.
    void process_received_steps(Vector<cmJob*>* jobs);
    // Reads the jobs of one schedd transaction (code `tx`) into `job_list`,
    // each with a reference: job elements up to an integer element. A job
    // whose schedd host is not `sender` (when given), or not a machine of
    // the cluster, ends the reading. 1 when the list was read whole.
    int receive_steps(CvStream& stream, Vector<cmJob*>* job_list, int tx, Machine* sender);
    // The job and credential maps of a remote resend; refused (0) until
    // multicluster scheduling exists.
    int receiveJobMaps(CvStream& stream, cmJob* job);
    // Files one new step: its schedd's step tree, its user, group and class
    // queues, its state queue. The caller holds Queues.
    void add_step_queue(cmStep* step);
    // Reconciles a known step with its schedd's copy. The caller holds Queues.
    void update_step_queue(cmStep* cm_step, cmStep* newstep);
    // A known step of a schedd that is back: off its schedd-down mark (and
    // from the not-queued trees back into its queues). False for an IDLE
    // step with the mark, which is refused. The caller holds the step lock.
    bool take_back_schedd_down_step(cmStep* cm_step);
    // Tests new steps against the configured scheduler's limits.
    void check_new_steps(UiList<string>* step_id_list);

    RASMsg* initRASMsg = nullptr;
    int CMRescanQueue = 0;
    int CMParallelDefer = 0;
    // Set by many threads, read by the dispatch thread.
    std::atomic<int> inbound_updated_queue{0};
    // Set by a tap that found the queues changed, so that the dispatch loop
    // brings the next cycle forward; the loop clears it before it applies
    // the work a cycle sees.
    std::atomic<bool> cycle_work_left{false};
    int MachineNumber = 0;
    UiList<cmMachine> machine_down_list;
    // Guards machine_down_list; taken innermost and only briefly.
    Semaphore machine_down_list_lock{1, 0};
    int MinCMInterval = 0;
    int MaxCMInterval = 0;
    double total_neg_loop_time = 0.0;
    ShowThreadCount display_thread_count;
    MonitorMachines monitor_thread;
    Rebalance rebalance_thread;
    CleanQzBlocks clean_qz_blocks_thread;
    MonitorLocalCMs localCMPollingThread;
    MachinePath serverpath{machine_prio_compare};
    InactiveQueue inactivequeue;
    RejectQueue rejectqueue;
    WallClockHardQueue wallclockhardqueue;
    WallClockSoftQueue wallclocksoftqueue;
    BTreeManager<cmStep, string> userpreemptedpath{step_id_compare};
    BTreeManager<cmStep, cmStep> systempreemptedpath{step_prio_compare};
    BTreeManager<cmStep, cmStep> globalwaitpath{step_prio_compare};
    BTreeManager<cmStep, cmStep> secondary_globalwaitpath{step_prio_compare};
    SimpleVector<TopDog*> top_dogs_from_last_dispatching_cycle;
    SimpleVector<ResourceAllocation*> resource_allocation_list;
    SimpleVector<ResourceAllocation*> to_change_resource_allocation_list;
    int max_top_dogs = 1;
    int cycle = 0;
    int dispatchingCycle() override { return cycle; }
    SimpleVector<cmStep*> pending_status_update_steps;
    SimpleVector<AllCommands> pending_status_update_cmds;
    Semaphore pending_status_update_lock{1, 0};
    MachinePath RESserverpath{RESmachine_prio_compare};
    MachinePath* pserverpath = nullptr;
    // The reservation timed queues (setup, start, end, remove) come with the
    // reservation subsystem.
    BTreeManager<cmStep, cmStep> migrating_step_path{step_prio_compare};
    int max_steps_running_per_machine = 2147483647;
    time_t longest_wall_clock_limit = 0;
    Semaphore _scale_across_lock{1, 0};
    std::vector<ForwardStartdInfoWorkItem*> forward_startd_info_work_item_list;
    Semaphore forward_startd_info_work_item_lock{1, 0};
    Event forward_startd_info_event;
    std::vector<cmMachine*> update_serverpath_list;
    Semaphore update_serverpath_lock{1, 0};
    Event update_serverpath_event;
    // The steps the job-start collection leaves for CPU assignment, each
    // held by a reference (cm::assign_cpu_usages drains it).
    std::vector<cmStep*> assign_cpu_usages_list;
    Semaphore assign_cpu_usages_lock{1, 0};
    MachineTreeTable globalSuperNodePath;
    MachineTreeTable globalSuperSegmentPath;
    MachineTreeTable globalShuffleSegmentPath;
    MachineTreeTable globalSectorPath;
    Semaphore globalTopologyPath_lock{1, 0};
    std::vector<cmIsland*> island_list;
    string negotiator_unix_stream_path;
    Semaphore* listening_count = nullptr;
    InetListenInfo cmCollectorStreamListenInfo{nullptr, 0};
    Semaphore Queues{1, 0};
    Semaphore MachineNumberLock{1, 0};
    AssignedQueue assignedqueue;
    DeferredQueue deferredqueue;
    Event cm_event;
    cmQzManager* qz_manager = nullptr;
    cmQzMachine* qz_machine = nullptr;
    cmQzMachine* qz_query_machine = nullptr;
    cmQzBlockManager* qz_block_manager = nullptr;
    FileDesc* qzsched_pipe[2] = {nullptr, nullptr};
    int qzsched_log_fd = -1;
    int queue_dirty_flags = 0;
    Semaphore queue_dirty_flags_lock{1, 0};
    bool _reconfig_flag = false;
    Semaphore _reconfig_flag_lock{1, 0};
    Timer _scale_across_timer;
    Event _scale_across_event;
    Hashtable<string, cmStep*> _scale_across_idle_step_hash;
    bool _scale_across_synchronized = false;
    string _scale_across_synchronized_step_id;
    bool _scale_across_synchronize_response_required = false;
    // The per-cluster synchronisation states come with scale-across
    // scheduling.
    time_t _scale_across_time_basis = 0;
    ClusterAvailabilityVSpace* _cas = nullptr;
    RASModuleTimer* _ras_timer = nullptr;

private:
    void stopIntervalTimers();
    cmIsland* find_or_create_island(const string& name);
    bool serverpath_updates_waiting();
    bool forward_startd_info_waiting();
    void walk_machine_down_list(std::vector<cmStep*>& to_report);
    bool machine_down_list_empty();

    void refuseMulticluster();
    void applyEnvironment();
    void writeDebugDumps();
    void applyCycleDelays();
    void createScheduler();
    void applyQueueIntervals();
    void applyTimerIntervals();
    void applyDefaultExpressions();
    void initCurrentMachines();
    void applyFeskLimit();
    void setUpQuazel();
    void setUpRAS();
    void updateFairShareDivisors();
    void buildTopologyTrees();
    void logBanner();
    void startQzLogRelayThread();
    void restoreStandardOutput();
    void notifyMaster();
    void startServiceThreads();
    void startNegotiatorThread();

    string dump_directory;
    bool dump_directory_tried = false;
    // A listener's failed open during start-up, left for the start-up
    // thread to act on.
    std::atomic<int> listener_open_failure{0};
};

#endif
