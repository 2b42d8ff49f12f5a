#ifndef CM_CMMACHINE_H
#define CM_CMMACHINE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MachineRefusalLines.h"
#include "cmMachineGroup.h"
#include "MachineSummary.h"
#include "RecoveryStepList.h"
#include "records/RunClassRec.h"
#include "steps/cmStep.h"
#include "config/CpuUsage.h"
#include "config/CvMachine.h"
#include "thread/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/string.h"

class ClassRec;
class cmIsland;
class cmReservation;
class SchedWindowAllocation;
class cmMachineGroup;
class CvStream;

// The central manager's machine: the library machine plus what the central
// manager keeps of it. Every machine the library builds in this process is
// one (cm::alloccmMachine).
class cmMachine : public CvMachine {
public:
    // Values of the daemon-flag word.
    enum DaemonFlag : unsigned int {
        CONNECTED = 0x1,
        SCHEDD_UP = 0x2,
        STARTD_AVAILABLE = 0x4,
        SERVERPATH_CHANGE_PENDING = 0x8,
        DOWN_NOTICE_SENT = 0x10,
        ON_SERVERPATH = 0x40,
        JOBS_UNVERIFIED = 0x100,
        COLLECTOR_CONTACT = 0x200,
        MASTER_NODE_EXCLUSIVE = 0x400,
        INITIATORS_UNACCOUNTED = 0x4000,
        VERIFY_DUE = 0x8000,
        VERIFY_WANTED = 0x10,
        SENDALL_ACTIVE = 0x20,
        RESOURCES_CHANGED = 0x80,
        STARTD_REPORTED = 0x1000,
        VERIFY_SENT = 0x2000,
        // The hold-and-defer cycle gave the machine a step in its first pass.
        ASSIGNED_THIS_CYCLE = 0x10000,
    };
    // What evalMachineStatus found.
    enum StateChangeType_t { NO_STATE_CHANGE = 0, ADAPTER_STATE_CHANGE = 1, MACHINE_STATE_CHANGE = 2 };
    // A switch adapter as it was before the adapter list of a report was
    // decoded. The adapter model carries no connectivity figure, so
    // _connectivity stays 0 on both sides of the comparison.
    struct AdapterState {
        string _name;
        cmMachine* _mach = nullptr;
        int _count = 0;
        float _connectivity = 0.0f;
    };
    // What a startd report leaves to do once the machine lock is given back:
    // the reservations to add the machine to (each with a reference).
    struct StartdTail {
        std::vector<cmReservation*> reservations;
        // Steps taken off the unaccounted list, each holding that list's
        // reference, whose CPUs and adapters are booked after the release;
        // `windows` when the step was on the preemption recovery list too:
        // its preempted windows are accounted on this machine as well.
        struct Recovered {
            cmStep* step;
            bool windows;
        };
        std::vector<Recovered> recovered;
        bool regroup = false;
    };

    // The schedd state of a machine whose schedd is not in contact.
    static constexpr int SCHEDD_STATE_DOWN = 7;
    // The states of a schedd its master drained: no job left, jobs left.
    static constexpr int SCHEDD_STATE_DRAINED = 1;
    static constexpr int SCHEDD_STATE_DRAINING = 2;
    // MACHPRIO of a machine whose expression cannot be evaluated.
    static constexpr float MACHPRIO_FAILED = -1e9f;

    // Takes the next machine index number of the daemon; numbers are never
    // reused. Without a daemon object the machine has none (-1). A new
    // machine has its daemons down and its jobs unverified.
    cmMachine();
    // The machine's own steps and trees hold references it gives back.
    ~cmMachine() override;

    const char* type_name() const override { return "cmMachine"; }

    // The library's initialisation, then the ConsumableCpus amount as
    // configured.
    void init(const string& machine_name) override;
    // -9 when the step's first node's REQUIREMENTS are false on this
    // machine, -8 when they cannot be evaluated, else 0.
    int checkStepRequirements(cmStep* step);
    // First central-manager initialisation of a current machine; the caller
    // holds the machine's write lock.
    void cmInit(string machine_name);

    bool flagIsSet(unsigned int flag) const { return (daemon_flags & flag) != 0; }
    void setFlag(unsigned int flag, bool on) { daemon_flags = on ? (daemon_flags | flag) : (daemon_flags & ~flag); }
    unsigned int daemonFlags() const { return daemon_flags; }

    // Whether the machine can serve, and its MACHPRIO, evaluated under the
    // caller's hold of the machine lock; a change is handed to the
    // server-path thread. Never takes the server-path lock.
    void update_serverpath();
    // Applies the pending change; only the server-path thread calls it,
    // holding the server-path lock for write.
    void do_update_serverpath();
    // The startd state is one a machine serves in.
    int check_state_avail();
    // The machine may serve: it has starters, its jobs are verified and its
    // START expression holds.
    int check_server_avail();
    // Every class on the machine is considered again at the next cycle.
    void rescan_machine();

    // ---- startd intake (cmMachineStartd.cpp) ----
    // The base's check; in a forwarded-startd-information transaction it
    // then applies the report the machine just received (startdInfo).
    int verify_content() override;
    // Remembers the switch adapters before a new adapter list and the SMT
    // state before a new one; every field goes to the base.
    int decode(CV_Specification id, CvStream& stream) override;
    // Applies the report the machine holds: takes the machine lock, runs
    // startdInfoLocked, gives the lock back, then finishStartdInfo. Answers 1.
    int startdInfo();
    // The part under the machine lock, which the caller holds and keeps; a
    // caller that holds the lock runs finishStartdInfo with what this
    // answers after its own release, so no report ever gives back a lock
    // its caller holds.
    StartdTail startdInfoLocked();
    // The part without the machine lock: the machine joins the reservations
    // collected, whose references are given back.
    void finishStartdInfo(StartdTail& tail);
    // The heartbeat status onto the startd-available bit.
    StateChangeType_t evalMachineStatus();
    // Load, swap and disk from the report; non-zero when they matter.
    int update_from_context(int changed);
    void recordWindowState();
    // The load estimate for `n` more tasks and MACHPRIO under it; the
    // caller holds the machine lock with the machine off the server path.
    void adjust_loadavg(int n);
    // The first report's booking of the steps found running at start-up.
    void bookRecoverySteps(StartdTail& tail);
    // The ConsumableCpus ALL word and the enforced consumables, from the
    // report (cmMachineConsumables.cpp).
    void adjustConsumableCpusAll();
    void adjustEnforcedConsumables();

    // ---- class initiators (cmMachineInitiators.cpp) ----
    // The record of `cls`, made when missing; the caller holds the machine lock.
    RunClassRec* get_runclass(ClassRec* cls);
    // The record of the class named `name`, or null; the caller holds the
    // machine lock.
    RunClassRec* find_runclass(const std::string& name);
    // Recomputes the records' counts and the machine's starters from the
    // run policy; the caller holds the machine lock.
    void set_initiators();
    // The run policy's class marks changed (a class drained or resumed).
    void markRunPolicyChanged() { change_bits.mark(CV_VarRunPolicy); }
    // Whether every initiator in use is accounted for; clears "jobs
    // unverified" only when both the ordinary and the data-staging
    // initiators are. The caller holds the machine lock.
    void check_initiators();
    // The startd stopped reporting: "Down", onto the daemon's
    // machine_down_list, off the server path. The caller holds the machine's
    // write lock.
    void startd_down();
    // ---- status answers (cmMachineStatus.cpp) ----
    // The stream form's fields, with the schedd state and the step and task
    // counts of this daemon's own books. Called under the machine lock.
    Element* fetch(CV_Specification id) override;
    using CvMachine::fetch;

    // ---- the schedd (cmMachineSchedd.cpp) ----
    // Applies a schedd's record read from `stream`: stamps the machine,
    // marks it connected and brings the schedd up (or down) to match the
    // state it reports. Takes the machine lock and, for a change, Queues
    // before it. Answers the decode's result (0 when it failed).
    int scheddInfo(CvStream& stream);
    // A transaction from the machine's schedd started.
    void schedd_up();
    // The schedd is up (again): marks it and queues the resynchronisation
    // orders for `command` (ScheddResetCmd or RemoteScheddResetCmd). The
    // caller holds Queues and the machine's write lock.
    void schedd_reset(int command);
    // The schedd is down: marks it and its steps, refiles its waiting steps.
    // The caller holds Queues and the machine's write lock, which is given
    // up during the walk of the steps and taken again before the return.
    void schedd_down();
    // Whether the schedd is up; when not, ends the send-all state and clears
    // the verify marks. Takes the machine lock.
    int check_schedd();
    // Terminates the schedd's steps still marked for verification (those a
    // resend of all jobs did not confirm) and ends the send-all state. The
    // caller holds Queues.
    void verify_steps();
    // schedd_steppath scan callbacks; any other arguments stop the process.
    static void set_verify_on(cmStep* step, void* a, void* b);
    static void set_verify_off(cmStep* step, void* a, void* b);
    static void add_verify_steps(cmStep* step, void* steps, void* b);
    // A fenced schedd's records and resets are read and discarded. Nothing
    // fences a schedd yet.
    bool schedd_fenced = false;
    void set_connected(int on) { setFlag(CONNECTED, on != 0); }

    // The configured island name; empty when the machine has none.
    const string& get_island() const { return island_name; }
    void set_island(const string& name) { island_name = name; }

    int config_stamp = 0;
    int config_microsec_stamp = 0;
    int adjusted_loadavg_count = 0;
    int prev_smt_state = 0;
    int64_t virtual_memory = 0;
    int64_t disk = 0;
    std::vector<AdapterState> window_list;
    int dstg_max_starters = 0;
    int recovery_initiators = 0;
    int dstg_recovery_initiators = 0;
    // Steps found running (and preempted) at start-up whose resources are
    // not booked on this machine yet, each held by a reference; the
    // machine's first startd report books and drops them.
    RecoveryStepList unaccounted_recovery_steps_list;
    RecoveryStepList preemption_recovery_steps_list;
    // The run-class records by class name.
    std::map<std::string, std::unique_ptr<RunClassRec>> runclasstree;
    // Seconds of the last change that invalidates the steps' bit maps.
    int domain_changed = 0;
    // A reservation's rating of the machine (RESPrio; 0 can not reserve),
    // the latest end of its running steps, and whether an availability test
    // found it in the reservation being changed.
    int RESprio = 0;
    time_t latest_end_time = 0;
    int already_reserved = 0;
    int index_number = -1;
    int max_steps_scheduled = -1;
    int max_starters = 0;
    float loadavg = 0.0f;
    float machprio = 0.0f;
    float new_machprio = 0.0f;
    int down_count = 0;
    int admin_consumable_cpu = 0;
    // Seconds of the last report (also of a daemon declared down); 0 when
    // the machine never reported.
    int time_stamp = 0;
    int schedd_state = SCHEDD_STATE_DOWN;
    // Steps of this machine's schedd that are scheduled, bounded by
    // max_steps_scheduled.
    ResourceAmount<int> steps_scheduled{ResourceAmount<int>::USED_CONNOTATION};
    ResourceAmount<int> tasks_running{ResourceAmount<int>::USED_CONNOTATION};
    // Initiators held on the machine by preempted steps (data-staging
    // steps apart).
    int preempted_initiators = 0;
    int dstg_preempted_initiators = 0;
    // Steps running on the machine, each held by a reference.
    BTreeManager<cmStep, cmStep> runningstepspath{step_compare};
    // Pending, starting and resuming steps on the machine, each held by a
    // reference.
    BTreeManager<cmStep, cmStep> pendingstepspath{step_compare};
    // Steps owned by the machine's schedd, each held by a reference.
    BTreeManager<cmStep, cmStep> schedd_steppath{step_compare};
    // Every step that uses the machine as one of its run machines, each
    // held by a reference; a step leaves it when it gives its machines back.
    BTreeManager<cmStep, cmStep> runningstepstree{step_compare};

    // The step lists of a machine. enqueue_pending (enqueue_running) files
    // the step in pendingstepspath (runningstepspath) of this machine, 1
    // when it was added and 0 when it was there already; either way the
    // step is then put, once, on runningstepstree of each of its run
    // machines (and its id on their step lists). One machine lock is held
    // at a time. dequeue_pending (dequeue_running) takes the step out of
    // this machine's tree: 1 when it was there. The caller holds Queues.
    int enqueue_pending(cmStep* step);
    int enqueue_running(cmStep* step);
    int dequeue_pending(cmStep* step);
    int dequeue_running(cmStep* step);
    // Takes the step off runningstepstree; 1 when it was there.
    int forget_running_step(cmStep* step);
    // The top dogs whose future placement holds this machine (not owned).
    std::vector<TopDog*> top_dogs;
    // The data-staging window allocations booked on this machine, once per
    // node requirement the machine serves (not owned).
    std::vector<SchedWindowAllocation*> sched_window_allocations;
    cmIsland* cm_island = nullptr;
    // The super node, super segment, shuffle exchange segment and sector
    // under which the daemon's topology trees hold the machine (-1: none), so
    // that a changed index takes it out of the tree of the old one.
    int topology_filed[4] = {-1, -1, -1, -1};

    // ---- summaries for grouping (cmMachineSummary.cpp) ----
    // Each getter builds its summary on first use and keeps it until
    // cleanAllSummary; the caller holds the machine's lock.
    const ResourceListSummary_t& getResourceListSummary();
    const AdapterSummary_t& getAdapterSummary();
    const McmMgrSummary_t& getMcmMgrSummary();
    const FeatureListSummary_t& getFeatureListSummary();
    const PoolListSummary_t& getPoolListSummary();
    const RunclassSummary_t& getRunclassSummary();
    // CPUs of the first physical core that has any (0: none has; -1: no
    // core manager); computed on every call.
    int getPCoreMgrSiblingCnt();
    // The run policy's START expression as text; empty without one.
    const string& getSTARTExpr();
    void doAllSummary();
    void cleanAllSummary();
    // Logs the window books of the machine's aggregate adapters.
    void adapterinfo();

    std::unique_ptr<ResourceListSummary_t> p_rlSummary;
    std::unique_ptr<AdapterSummary_t> p_adpSummary;
    std::unique_ptr<McmMgrSummary_t> p_mcmMgrSummary;
    std::unique_ptr<FeatureListSummary_t> p_flSummary;
    std::unique_ptr<PoolListSummary_t> p_plSummary;
    std::unique_ptr<RunclassSummary_t> p_runclassSummary;
    int pcoreMgrSiblingCnt = -1;
    string strStartExpr;

    // ---- machine group (cmMachineGroup.cpp) ----
    // Releases the old group's reference and takes one on `g`.
    void setMachineGroup(cmMachineGroup* g);
    cmMachineGroup* getMachineGroup() const { return machGroup; }
    // The group's index, 0 when the machine is in none.
    int machine_group_index() const { return machGroup ? machGroup->getIndex() : 0; }
    // Forgets `g` without releasing it: the group is being destroyed.
    void dropMachineGroup(cmMachineGroup* g);
    // The run policy's machine mode is "exclusive".
    bool isExclusive() const;

    // ---- resource-set check (cmMachineRSet.cpp) ----
    // How many tasks of a step's resource-set request the machine can bind
    // (ins_met; 2147483647: no limit) and their CPU usages (appended to
    // rset_usages; the caller frees them). Answers 0 when it can, -1 when
    // not with what is free at `timing`, -2 never.
    int checkRSetUsage(const RSetReq& rs_req, int req_min_ins, int req_max_ins, std::vector<RSetUsage*>& rset_usages,
                       CvAdapter::_can_service_when timing, int& ins_met, int& pref_level) const;

    // ---- booking by requirements (cmMachineRequirements.cpp) ----
    // Which counters of the machine a step's requirement goes to: the
    // machine runs the step's tasks, is its schedd, or is held by a
    // reservation.
    enum _cm_machine_type { EXEC_MACHINE = 0, SCHEDD_MACHINE = 1, RESERVED_MACHINE = 2 };
    using cmMachineType = _cm_machine_type;
    // One count per position of a booking's range, and such counts by
    // island name.
    using IdleAdjustments = std::vector<int>;
    using IslandAdjustments = std::map<std::string, std::vector<int>>;

    // Takes one step's share back out of the requirements collected on the
    // machine. The run-class record changes only when both steps are given
    // and share a class; exclusive use never goes below 0.
    void decreaseRequirementsOnResources(cmMachineType type, cmStep* cm_step, int initiatorCount,
                                         int exclusiveUseRequirement, cmStep* p_step, int dstgInitiatorCount);
    // Apply the collected requirements: released from the virtual spaces
    // current .. last, booked into them, or booked into the real amounts
    // (positions: 0 the real amount, j space j - 1, up to last). For a
    // machine that runs tasks they add to the adjustments the positions
    // where it became (release) or stopped being (booking) completely idle,
    // overall and for its island, when it is on the server path, and the
    // run-class records add what their classes' available nodes and
    // initiators did. A null idle or class container there is fatal; the
    // schedd and reservation forms touch none. The caller holds the
    // machine's write lock and owns the containers.
    void increaseVirtualResourcesByRequirements(cmMachineType type, IdleAdjustments* adj_num_idle_machines,
                                                IslandAdjustments* adj_island_num_idle_machines,
                                                RunClassRec::Adjustments* adj_class_num_node_avail,
                                                RunClassRec::Adjustments* adj_class_num_init_avail);
    void decreaseVirtualResourcesByRequirements(cmMachineType type, IdleAdjustments* adj_num_idle_machines,
                                                IslandAdjustments* adj_island_num_idle_machines,
                                                RunClassRec::Adjustments* adj_class_num_node_avail,
                                                RunClassRec::Adjustments* adj_class_num_init_avail);
    void decreaseRealResourcesByRequirements(cmMachineType type, IdleAdjustments* adj_num_idle_machines,
                                             IslandAdjustments* adj_island_num_idle_machines,
                                             RunClassRec::Adjustments* adj_class_num_node_avail,
                                             RunClassRec::Adjustments* adj_class_num_init_avail);
    // The machine held by a reservation, real and per space (0 or 1).
    ResourceAmount<int> reserved{ResourceAmount<int>::USED_CONNOTATION};
    // Steps the backfill scheduler preempts on the machine in its plan for
    // now (space 0); changed through addVirtuallyPreemptedSteps, which keeps
    // the number of machines where it is not 0.
    int virtually_preempted_step_count = 0;
    void addVirtuallyPreemptedSteps(int delta);
    static int machinesWithVirtuallyPreemptedSteps();

    // ---- step booking (cmMachineBooking.cpp) ----
    // Initiators of data-staging steps, running steps (the library
    // machine's count) and exclusive use (0 or 1), real and per space.
    ResourceAmount<int> dstg_tasks_running{ResourceAmount<int>::USED_CONNOTATION};
    ResourceAmount<int> steps_running{ResourceAmount<int>::USED_CONNOTATION};
    ResourceAmount<int> exclusive_use{ResourceAmount<int>::USED_CONNOTATION};
    // The machine check's refusal lines that name only this machine.
    MachineRefusalLines refusal_lines;
    // The recovery lists (above) hold a step reference per entry; the caller
    // holds the machine lock.
    // Takes `step` off `list`, releasing that list's reference; false when
    // it was not there.
    static bool take_off(RecoveryStepList& list, cmStep* step, const char* label) { return list.take_off(step, label); }
    static bool listed(const RecoveryStepList& list, const cmStep* step) { return list.listed(step); }
    void release_booking_lists();
    // Moves whenever what a booking looks up on the machine may have
    // changed: a field of a startd report decoded, the run-class records
    // made or dropped, a reconfiguration. Whoever keeps objects found on the
    // machine across calls (a top dog's replays) compares it before using
    // them. Changed and read under the machine's write lock.
    void markLookupsChanged() { ++lookup_stamp; }
    uint64_t lookupStamp() const { return lookup_stamp; }
    // The tracker's transient mark; see PreemptResourcesTracker.
    int requirementsOnResourcesMark = 0;
    void markRequirementsOnResources() { requirementsOnResourcesMark = 1; }
    void unmarkRequirementsOnResources() { requirementsOnResourcesMark = 0; }
    bool markedRequirementsOnResources() const { return requirementsOnResourcesMark != 0; }

private:
    void queueForServerPath();
    void evaluateMachprio();
    void joinServerPath(bool pending_addition);

    unsigned int daemon_flags = JOBS_UNVERIFIED;
    uint64_t lookup_stamp = 0;
    string island_name;
    cmMachineGroup* machGroup = nullptr;
};

// Ordering of the server path and the island machine lists: higher
// MACHPRIO first, then the machine names. Whoever changes a machine's
// MACHPRIO takes it out of these and files it again.
int machine_prio_compare(void* a, void* b);
// Ordering of the topology trees: by machine name, a key that does not
// change while a machine sits in them.
int machine_name_compare(void* a, void* b);
// Ordering of the machine list the reservations walk: already reserved
// first, then the higher rating, the earlier latest end, then MACHPRIO.
int RESmachine_prio_compare(void* a, void* b);
// Ordering of a reservation's machines: higher index numbers first.
int machine_index_compare(void* a, void* b);

template <>
inline constexpr BTreeScanLog btree_scan_log<cmMachine> = BTreeScanLog::MACHINE_PRIO;

#endif
