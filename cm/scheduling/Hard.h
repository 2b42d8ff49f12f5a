#ifndef CM_HARD_H
#define CM_HARD_H

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "AllocationSpaceIndex.h"
#include "Scheduler.h"
#include "TopDogTally.h"
#include "booking/PreemptResourcesTracker.h"

class Accumulator;
class ClusterAvailabilityVSpace;
class Machine_Allocation;
class BitArray;
class BitVector;
class cmMachine;
class cmMachineGroup;
class cmReservation;
class cmStep;
class RASMsg;
class SchedulingServices;
struct StepsState;
class TopDog;

// The backfill scheduler.
class Hard : public Scheduler {
public:
    // Registers itself as the job-start collection's scheduler.
    Hard();
    ~Hard() override;

    // The time line (HardTimeLine.cpp). Run one at a time on the
    // negotiator thread; they take no lock. Every operation that moves the
    // current space c or the last interfering space l gives them back
    // before it returns, except `calculateInterfereTime`, which sets l.

    // Adds a space at `vs_time` after every space not later than it and
    // answers its number; -1 (nothing changes, nothing logged) when
    // `vs_time` lies before space 0. On return c and l both hold the c of
    // entry. The new space starts from its predecessor's amounts.
    int addVirtualSpace(time_t vs_time);
    // Moves space `cVS` to `new_T` and answers its new number, or -1 with
    // the refusal logged (out of range, space 0, occupied, before space 0).
    // A space that changes place starts from the amounts of its new
    // predecessor (the state at its new time).
    // With an availability space in use the move goes through it, which
    // also replays into the space's amounts what starts or ends between its
    // two times.
    int moveVirtualSpace(int cVS, time_t new_T);
    // The same re-placing of the space on the line without a replay, for
    // the availability space's own moves, which correct the amounts
    // themselves; refusals as for moveVirtualSpace, logged.
    int slideVirtualSpace(int cVS, time_t new_T);
    // The availability space the time line's moves go through (not owned;
    // null: none). Its owner clears it before freeing the space.
    void useAvailabilitySpace(ClusterAvailabilityVSpace* space) { availability_space = space; }
    ClusterAvailabilityVSpace* availabilitySpace() const { return availability_space; }
    // Removes an empty space other than space 0; a refusal is only logged.
    // Answers true in every case.
    bool removeVirtualSpace(int cVS);
    // True for a space 1 .. n-1 that no allocation of the cycle occupies.
    bool isEmptyVirtualSpace(int cVS);
    // The cycle's allocations by space, open over a stretch of time-line
    // moves (see AllocationSpaceIndex); the two answers above come from it
    // while it is open.
    AllocationSpaceIndex& allocationSpaceIndex() { return space_index; }
    // The cycle's top dogs under the global MAX_TOP_DOGS limit, as
    // services.countOfTopDogs() counts them, kept between the changes that
    // move the count (see TopDogTally).
    int countOfTopDogs(SchedulingServices& services);
    TopDogTally& topDogTally() { return top_dog_tally; }
    // The last space of the window of `step` that starts at c; changes nothing.
    int computeLastInterferingVirtualSpace(cmStep* step);
    // Sets l to the last interfering space of `step`.
    void calculateInterfereTime(cmStep* step);

    // The top-dog start (TopDogStart.cpp), on the negotiator thread, over
    // the availability space the scheduler uses (none: no top dog). The
    // earliest future time at which the step fits, found by a binary search
    // over the containers' end times in each sub-interval that the
    // interfering starts (future reservations, the cycle's allocations)
    // leave: the step's placement assigned there (not for a preempted
    // step), its top dog recorded on a space of its own at that time and
    // its requirements booked from there on (SUSPEND for a preempted step,
    // else TERMINATE). A coscheduled step gets one top dog per step of its
    // set, all at one space; the last is answered. Null when it fits
    // nowhere before the horizon: then only the reservation containers the
    // search added stay. c and l are as they were on return. Unless
    // dispatching records are on, a first look finds the start with its
    // refusals unlisted and its hopeless probes ended early; a search that
    // finds none is made again in full, so the reasons left are the full
    // search's. The caller holds the server path and the step for read with
    // the right to promote.
    TopDog* compute_top_dog_start_time(cmStep* td_cm_step);
    // The end of the availability space's last container (space 0's time
    // when it holds none) plus the longest wall-clock limit of the cycle.
    time_t compute_top_dog_search_interval(ClusterAvailabilityVSpace& cas);
    // Appends the setup begin of every waiting reservation that meets
    // [start_time, interfere_stop) to `res_start_times`, and files a
    // reservation container for each the space does not hold yet. Reads the
    // reservation path under its lock.
    void searchTopDogInterfereResources(ClusterAvailabilityVSpace& cas, std::vector<time_t>& res_start_times,
                                        time_t start_time, time_t interfere_stop);

    // Whether the step may have its top-dog start searched in this cycle
    // (TopDogLimits.cpp): not inside a reservation, not soft-bound, the
    // cluster's MAX_TOP_DOGS not reached by the cycle's top dogs and its
    // class's not reached by the class's (a class limit below 0 is none).
    // `refusal` is what a query shows when it may not: the cluster's limit,
    // then the class's, then the firm binding; empty for a soft-bound step
    // outside its reservation, which is only not backfilled.
    struct TopDogPermission {
        bool allowed = false;
        string refusal;
    };
    TopDogPermission topDogPermission(cmStep* cm_step, const cmReservation* cm_res);

    // Top-dog records (HardTopDogs.cpp), on the negotiator thread.
    // Releases a top dog completely: its booked resources given back from
    // its space on (TERMINATE for an idle step, else SUSPEND) under its
    // machines' locks, the top dog preempted, no longer persistent, and the
    // step's virtual assignment taken back. The caller holds the step for
    // write; c and l are as they were on return. The caller deletes the top
    // dog when it no longer needs it.
    void removeTopDogConsumer(TopDog* td);
    // At the start of a cycle, puts each top dog kept from the last cycle
    // back on the time line at its start and books its step there again; a
    // start whose time has come moves to now + 1 when the step's persistent
    // fudge covers the delay, else the top dog is released (its step's
    // assignment taken back under the step's write lock). Holds the
    // job-start collection's write lock throughout; the kept list is empty
    // afterwards, c and l as they were. The caller holds no step lock.
    void initializePersistentTopDogs();
    // The step's top-dog data for queries, each under the step's lock
    // (write for set and clear, read for print; the caller holds none).
    void setTopDogData(TopDog* td);
    void clearTopDogData(TopDog* td);
    void printTopDogData(TopDog* td);
    // Logs that the top dog's step is no longer one.
    void formerTopDog(TopDog* td);

    // Virtual assignment (VirtualAssignment.cpp): a placement written into
    // the step without starting it, and taken out again. It books nothing:
    // booking the placed step on the time line is the tracker's, and an
    // assignment undone without a booking leaves every amount as it was.
    // The assignment locks each distinct machine of the placement once, in
    // node and run-list order, with the step's lock promoted to write for
    // the whole change (never promoted under a machine lock); the caller
    // holds the step for read with the right to promote, and has it so
    // again on return. A coscheduled step's set is assigned one placement
    // of the chain per step, in the job's order, each under its own lock,
    // the caller's lock given up meanwhile.
    void virtual_assign_step(cmStep* cm_step, Accumulator* acc);
    void virtual_assign_single_step(cmStep* cm_step, Accumulator* acc);
    // The step's network usages built anew for `fabric`; the caller holds
    // the step for write.
    void virtual_assign_adapters(cmStep* cm_step, uint64_t fabric);
    // Takes the machines, their usage records, the run machines, the
    // network usages and a held Quazel block out of the step (or out of
    // each step of its coscheduled set, each under its own write lock; the
    // caller then holds its step for write). The single form: the caller
    // holds the step for write; a step never assigned is left as it is.
    void virtual_unassign_step(cmStep* cm_step);
    void virtual_unassign_single_step(cmStep* cm_step);
    // True when every machine of the step's nodes is on the server path
    // (always on a scale-across main cluster); the first one off it is
    // logged and ends the check.
    bool verify_assigned_resources(cmStep* cm_step);
    // Completes the CPU and adapter data of the placement kept for the
    // step's start on the daemon's pool, under the write locks of its
    // machines (each once): 0 all of it could be completed (no item is made
    // when nothing needs completion), -1 no placement is kept, else the
    // first failure the items found (CompleteUsageResultItem). The current
    // and last interfering spaces are as they were on return.
    int completeUsageDataForJobStart(cmStep* cm_step);
    // The placement kept for the step's start (one reference, the one kept
    // before given back); null gives the kept one back.
    static void keepPlacementForStart(cmStep* cm_step, Accumulator* acc);

    // Floating resources over a future interval (HardFloating.cpp): true
    // when a requested name is unknown to the cluster or its amount does not
    // fit beside the waiting reservations overlapping [start, end), what
    // reservations and running steps ending by then give back and what the
    // steps starting through preemption use; false for an empty request.
    // Takes the read locks of the three floating lists one after the other.
    bool checkOverlapFR(time_t start_time, time_t end_time, const string* res_id,
                        std::vector<std::pair<string, unsigned long>>& new_FR_list) override;

    // Files the machine into the one group of machines alike to it
    // (HardMachineGroups.cpp). Takes the machine's lock, then either one
    // group's lock or the group table's lock (and a group's under it).
    void groupMachine(cmMachine* cm_machine) override;

    // The START_CLASS limits of the step's class and the cluster's
    // "allclasses" rule against the tasks running on the machine over the
    // current window, and with `include_requirements_space` the tasks the
    // steps under test add (StartClassChecks.cpp). The machine form is the
    // framework's machine check; the step form runs it on every machine
    // assigned to the step's nodes, in order, and stops at the first -1.
    int checkStartClass(cmStep* cm_step, cmMachine* cm_machine, bool include_requirements_space) override;
    int checkStartClass(cmStep* cm_step, bool include_requirements_space) override;

    // Node selection by nodes (NodesSelection.cpp): fills `acc` with
    // machines for every node of the step on the fabric the attempt tries.
    // 0 the step is placed; 1 it does not fit but every node has its
    // minimum of machines that qualified apart from the fabric, so the next
    // fabric is worth trying; -1 it fits on no fabric. `whatfor` 1 selects
    // machines for a reservation (the reservation server path, no resource
    // checks). The caller holds the server path lock.
    int schedule_by_nodes(cmStep* cm_step, Accumulator* acc, uint64_t fabric_index, int whatfor);
    // The other node-selection methods answer as schedule_by_nodes: 0
    // placed, 1 try the next fabric, -1 no fabric helps. Each places the
    // step's single node (blocking, packing) or every node (host list).
    // Blocks of the step's blocking factor, one per machine per sweep
    // (BlockingSelection.cpp); a factor below 1 is refused.
    int schedule_by_blocking(cmStep* cm_step, Accumulator* acc, uint64_t fabric_index, int whatfor);
    // The machines with the most free slots first (PackingSelection.cpp).
    int schedule_by_packing(cmStep* cm_step, Accumulator* acc, uint64_t fabric_index, int whatfor);
    // Each node on the machine of its host-list entry
    // (HostListSelection.cpp); `fabric_index` selects the adapters' fabric.
    int schedule_by_hostlist(cmStep* cm_step, Accumulator* acc, uint64_t fabric_index, int whatfor);
    // Each node, one group of tasks sharing a machine, filled in the order of
    // the step's task_ordering (TaskGeometrySelection.cpp).
    int schedule_by_task_geometry(cmStep* cm_step, Accumulator* acc, uint64_t fabric_index, int whatfor);
    // Where the machine goes in the task geometry (TaskGeometrySlots.cpp):
    // the top-row position, slots of later positions, or the non-preferred
    // list. 1 when the placement became complete, else 0. The caller holds
    // the machine's lock.
    int check_all_nodes(cmStep* cm_step, Accumulator* acc, cmMachine* cm_machine, int& nodes_to_go, int whatfor);
    // Records the allocation as a slot of position `seq` and the following
    // positions until a list that was empty; answers 0.
    int process_secondary_nodes(cmStep* cm_step, Accumulator* acc, Machine_Allocation* mach_alloc, int prefer, int seq);
    // Fills the positions after the top row from their slots: 1 when the
    // placement became complete, else 0.
    int move_top_row_down(cmStep* cm_step, Accumulator* acc, int& nodes_to_go);
    // Completes the geometry from the slots and the non-preferred machines
    // after the walk: 0 every node filled, else -1.
    int preference_nodes_for_tg(cmStep* cm_step, Accumulator* acc);

    // 0 when every node's run list holds at least its minimum, else -1.
    int minimum_nodes(cmStep* cm_step, Accumulator* acc);
    // Completes `acc` from its non-preferred lists: 0 when every node
    // reaches its minimum (then filled up to its maximum), -1 with `acc`
    // unchanged otherwise.
    int preference_nodes(cmStep* cm_step, Accumulator* acc, int whatfor);

    // The machine-by-machine walk of one machine path (ServerPathWalk.cpp):
    // machines that fit go on `serverpath_acc`'s run lists (or, missing the
    // step's preferences, its non-preferred lists); the check state lives in
    // `final_acc`. -1 nothing placed, 0 something placed, 1 every node at its
    // maximum and no master needed. Each visited machine is locked for
    // reading while it is looked at.
    int schedule_by_serverpath(cmStep* cm_step, Accumulator* final_acc, Accumulator* serverpath_acc,
                               BTreeManager<cmMachine, cmMachine>* searching_path, BitVector& vector_map_machs_vec,
                               uint64_t fabric_index, int whatfor, BitArray* skip_list);
    // Spreads a step of one or two nodes over the per-island candidates
    // (IslandPlacement.cpp): true with the machines in `final_acc`, false
    // with `reason` set (untouched for any other node count).
    bool schedule_by_islands(cmStep* cm_step, Accumulator* final_acc, const std::vector<Accumulator*>& isle_acc_list,
                             bool consider_non_pref, string& reason);
    // What the attempt knows of machine m for node n: -2 unusable for the
    // step, 0 not checked yet (now marked checked), 1 qualified apart from
    // the fabric (only the adapters are checked again), -1 not qualified.
    int reuse_check(cmStep* cm_step, Accumulator* acc, int n, cmMachine* cm_machine);

    // What the walks of node selection did since the counts were last
    // cleared: machines looked at and full or adapter-only checks made.
    struct WalkCounts {
        long machines_visited = 0;
        long resource_checks = 0;
    };
    WalkCounts walk_counts;

    // Set by the top-dog search while its probes may end at once when too
    // few machines have a starter free over the probe's window for the
    // step's nodes (schedule_by_nodes); the probes so ended are counted.
    // Both on the negotiator thread only.
    bool probes_may_end_early = false;
    long probes_ended_early = 0;
    // True (counted, traced) when probes may end early and fewer machines of
    // `wanted` than `needed` have a starter free over the current window:
    // the node selection by nodes of the whole cluster would then fail. The
    // caller holds the server path.
    bool probeCannotPlace(cmStep* cm_step, const std::vector<Node*>& nodes, const BitVector& wanted, int whatfor,
                          int needed);
    // The same answer (counted, traced) told before the count reads a
    // machine, when the index of machines with a starter free shows too few
    // of `wanted` with one at every space of the window; false when it
    // does not show that. A probe it refuses keeps no record of full
    // machines: no walk follows it. The caller holds the server path.
    bool probeRefusedByWindowRooms(cmStep* cm_step, const std::vector<Node*>& nodes, const BitVector& wanted,
                                   int whatfor, int needed);

    // The groups whose sample a walk of the node selection under way
    // recorded, each once with one reference.
    std::vector<cmMachineGroup*> selectedMGs;

    int steps_considered = 0;

    // The dispatching cycle (DispatchingCycle.cpp, CycleSetup.cpp, CyclePostProcess.cpp, QueueWalk.cpp)
    // One cycle on the negotiator thread: the machine releases of steps
    // already ended awaited first; the server path and Queues taken
    // for write in that order; the releases handed over meanwhile given
    // back on this thread; the time line and the inventories reset; the
    // system-preempted steps, the reservations and the global wait queue
    // walked; post-processing; the server path given up before the
    // interactive pass; the cycle number raised. Answers 0.
    int do_dispatching() override;
    // Waits, before the cycle takes its locks, until the machines of every
    // step ended so far are given back (their releases run on the pool).
    void awaitReleasesInFlight();
    // Under the cycle's locks: gives back the machines of the releases
    // handed over since that wait, and waits for those a pool thread runs.
    void finishReleasesInFlight();
    // The walk of one queue (QueueWalk.cpp): each step in queue order,
    // moved into `secondary_list` when one is given (the walk then always
    // goes on with the queue's first step, so steps arriving meanwhile are
    // taken in their order), decided under the job-start collection's lock
    // (write) and the step's (read with the right to promote). The walk ends
    // after the step in hand when the bail-out time passes, and, without a
    // secondary queue, when the step to take next left the queue; new jobs
    // are merged between two decisions.
    void do_dispatching(BTreeManager<cmStep, cmStep>& idle_queue, time_t& bailout_time, cmReservation* cm_res,
                        BTreeManager<cmStep, cmStep>* secondary_list);
    // True when `bailout_time` is set and the clock is past it; then the
    // skipped queue is logged with the configured limit.
    bool do_dispatching_time_is_up(time_t bailout_time, const char* queueName);
    // The per-cycle reset (CycleSetup.cpp): the time line back to V0 at
    // the clock's time (`now` receives it) with V1's slot at 0x7fffffff,
    // the class, machine, island and idle-machine inventories counted from
    // the machines, completed preemptions folded into the held starts, the
    // availability space dropped, the longest wall-clock limit, and (unless
    // `for_reservation`) the persistent top dogs restored. The caller holds
    // the server path and Queues for write, and none of the class path,
    // machine or job-start collection locks.
    void initializeResources(time_t& now, int& avail, int& dstg_avail, int& domains, bool for_reservation,
                             string* res);
    // Numbers the waiting steps from 0: the system-preempted queue, then
    // the global wait queue. The queue form numbers one queue from
    // `queue_position` and answers the number after its last step.
    void initializeStepQueuePositions();
    int initializeStepQueuePositions(BTreeManager<cmStep, cmStep>& queue, int queue_position);
    // The longest remaining wall-clock time of the waiting steps, kept for
    // the top-dog search; the queue form answers one queue's (0: empty).
    void computeLongestWallClockLimit();
    time_t computeLongestWallClockLimit(BTreeManager<cmStep, cmStep>& queue);
    // The reservations' part of the cycle: true when it gave reserved
    // resources back. No reservation is active before the reservations'
    // dispatching exists, so nothing is freed.
    bool do_dispatching_reservation(time_t& bailout_time);
    // The migration phase (MigrationPhase.cpp), under the cycle's locks:
    // each step on the migrating queue is taken off it and its migration
    // placed, booked and sent to its schedd to start, or reported to the
    // schedd as failed. When the bail-out time passes, the step in hand is
    // reported and the others wait for the next cycle.
    void do_dispatching_migration(time_t& bailout_time);
    // A placement on the server path (inside `cm_res` when given) for every
    // migration node of the step, with a reference labelled
    // "Accumulator* Hard::schedule_step_migration(cmStep*, cmReservation*)"
    // for the caller; null when a node stays unfilled. The step's binding
    // is the same afterwards. The caller holds the step.
    Accumulator* schedule_step_migration(cmStep* cm_step, cmReservation* cm_res);
    // Books the placement on the step's migration nodes, its run machines
    // and the machines.
    void assign_migration_step(cmStep* cm_step, Accumulator* acc);
    // The step's host lists from its booked migration nodes, then the start
    // order to its schedd; without a schedd machine the migration is given
    // back.
    void start_migration(cmStep* cm_step);
    // After the last walk (CyclePostProcess.cpp), under the cycle's locks:
    // the global wait queue put back together, the job-start collection's
    // sweep, the top dogs settled (given back, kept, shown to queries), the
    // time line emptied to V0, the query copies of the steps the cycle
    // changed refreshed, the CPUs of the started steps assigned.
    void do_dispatching_post_process();
    // Under Queues alone: every interactive step of the cycle that did not
    // get machines is told to its schedd as not run and becomes NOTRUN; the
    // immediate list is emptied.
    void interactive_steps_post_process();
    // The step's query copy is out of date: refreshed at the end of the
    // cycle (each step once, with a reference held until then).
    void noteQueryChange(cmStep* cm_step);

private:
    // The steps whose query copies the cycle's post-processing refreshes,
    // in the order they were noted, and the same steps as a set: a cycle
    // notes each of its tens of thousands of steps, and a search of the
    // list for each note grew with the square of the queue.
    std::vector<cmStep*> query_changed;
    std::unordered_set<const cmStep*> query_noted;
    // The cycle's initialisation record, from the cycle's start to the end
    // of its set-up, while dispatching-cycle records are on.
    RASMsg* init_ras_msg = nullptr;
    // The query copies of the noted steps refreshed, and the notes let go.
    void refreshQueryCopies(StepsState* steps_state);
    // The cycle's availability space, built at the first decision of the
    // cycle (the top-dog search runs over it) and kept by the daemon until
    // the cycle's end. The caller holds the cycle's locks and no other.
    void ensureCycleAvailabilitySpace();
    // The cycle's initialisation record while dispatching-cycle records are
    // on (null otherwise), and its hand-over to the RAS module.
    RASMsg* openInitRecord(int cycle, time_t now);
    void closeInitRecord();


private:
    // Whether a probe's node selection by nodes may end before its walk:
    // the probes may end early, and the step's answer is the walk of the
    // whole cluster's path alone.
    bool probeMayEndBeforeWalk(cmStep* cm_step, int whatfor, int needed) const;
    // A probe ended short of free starters is counted and traced.
    void endProbeShortOfStarters(cmStep* cm_step, int needed);
    // The per-island search of node selection by nodes: true with the step
    // placed in `acc`.
    bool island_search(cmStep* cm_step, Accumulator* acc, BitVector& vector_map_machs_vec, uint64_t fabric_index,
                       int whatfor);

public:
    // One scheduling attempt at the current virtual space
    // (SchedulingAttempt.cpp): does the step fit there, and where? The
    // placement carries one reference for the caller, or null. A
    // coscheduled step answers for its whole set: the placement of the
    // set's first step with the others chained through `_next`, each
    // placed while the earlier ones are booked; every booking is given
    // back before the call returns. `whatfor` 1 selects machines for a
    // reservation. The caller holds the server path, and a coscheduled
    // step for read with the right to promote (given up meanwhile, held so
    // again on return).
    Accumulator* schedule_step(cmStep* cm_step, int whatfor);
    // The attempt for one step: the step-wide refusals, then the node
    // selection on one fabric after another.
    Accumulator* do_schedule_step(cmStep* cm_step, int whatfor);

    // Whether the step fits on the resources it would use, from the
    // counters and the requirement amounts the tracker prepared, without
    // placing it (RequirementTest.cpp). The caller holds the write locks of
    // the step's machines. A coscheduled step's set is tested in order of
    // expected end, each step's requirements added before the next.
    bool test_schedule_with_requirements(cmStep* cm_step, PreemptResourcesTracker::JobPreemptMethod_t preemptMethod);
    bool do_test_schedule_with_requirements(cmStep* cm_step, PreemptResourcesTracker::JobPreemptMethod_t preemptMethod,
                                            bool schedule_preempted_step);

    // Who else holds a time window (ReservationOverlap.cpp). The machines
    // of every reservation other than `res_id` (not cancelled or complete)
    // whose time meets [start_time, end_time); `exclusive_index` is
    // cleared first.
    void checkReservationOverlap(time_t start_time, time_t end_time, const string* res_id, BitArray& exclusive_index);
    // The job steps and the reservations whose time meets the window, keyed
    // by schedd host, equal keys in insertion order.
    void searchOverlapJobStep(std::multimap<std::string, std::string>& overlaps, time_t start_time, time_t end_time);
    void searchOverlapReservation(std::multimap<std::string, std::string>& overlaps, time_t start_time,
                                  time_t end_time);
    // False (with the reason recorded) when a step firmly bound to its
    // reservation would outlast it and the cluster does not allow that.
    bool stepWCLLessThanReservationDuration(cmStep* cm_step, int whatfor);

    // Preemption dependencies and candidates (StepPreemptDependencies.cpp,
    // ClusterAvailabilityPreemptSpace.cpp, JobSortHeuristic.cpp).
    // Once per cycle, before any step is scheduled: marks each waiting step
    // (`might_be_preempted`) that a step after it in the cycle's walk
    // (system-preempted steps, then idle steps) may preempt by its class's
    // rule or by an "allclasses" rule. Data-staging and scale-across steps
    // are marked only by "allclasses". Raises each named class's
    // `lowest_preemptor_class_index` to the position of its last preemptor;
    // the cycle set it to 0 before. Holds the system-preempted path's lock
    // for read over both walks and each step's read lock in turn.
    void initializeStepPreemptDependencies();

    // The per-step decision of the dispatching cycle (StepDecision.cpp, QueryData.cpp)
    // The walk's decision for one step, on the negotiator thread inside a
    // cycle: skip it (with the reason on the step for queries), start it
    // now through the job-start collection, or make it a top dog; else the
    // step waits with a message that says why. `i` is the number of steps
    // the walk took before this one; `now` is not read. The caller holds
    // the server path and Queues, the job-start collection for write (the
    // hand-over of a start and the availability space's retrieval change
    // it) and the step for read with the right to promote, and has them so
    // on return.
    void do_dispatching_schedule_step(cmStep* cm_step, int& i, time_t& now, cmReservation* cm_res);
    // After the decision: the record of it handed to the step, under the
    // step's lock promoted to write and demoted back.
    void do_dispatching_post_schedule_step(cmStep* cm_step);
    // Whether the walk decides this step now: true for a step that is not
    // coscheduled; false for a partner of a set decided earlier in this
    // walk, and for a set one of whose steps is missing from the walk's
    // queues or cannot be scheduled (the step's query message names it).
    // Marks the set's other steps as decided with it. The caller holds no
    // lock on the step or the queues.
    bool isStepPrimaryCoSchedule(cmStep* cm_step, BTreeManager<cmStep, cmStep>& idle_queue,
                                 BTreeManager<cmStep, cmStep>* secondary_list);
    // What a query shows of why a step waits, for the step alone or for
    // each step of its coscheduled set under that step's own write lock
    // (the caller's lock given up meanwhile and held again for read with
    // the right to promote). The caller holds the step for read with the
    // right to promote. clearQueryData clears the user, group and class
    // limit flags; setQueryMessage replaces (`clear`) or extends the
    // messages; addStaticReasons replaces them by each step's own static
    // reasons.
    void clearQueryData(cmStep* cm_step);
    void setQueryMessage(cmStep* cm_step, string& text, bool clear);
    // The same with the text as shared lines, which it takes.
    void setQueryMessage(cmStep* cm_step, SharedLines& text, bool clear);
    void setConsideredAt(cmStep* cm_step, time_t& consider_time);
    void addStaticReasons(cmStep* cm_step);
    // The down-node check of a container step, and whether a step bound to
    // a recurring reservation meets its occurrence now.
    int VerifyDownNodes(cmStep* cm_step);
    bool arrivedOccurrenceDispatchingTime(cmStep* cm_step, cmReservation* cm_res);
    // The decision's attempt to start the step by preempting others: true
    // when the preemption search handed its start over.
    bool tryPreemption(cmStep* cm_step);

    // Scheduling with preemption (PreemptionSearch.cpp)
    // Whether the waiting step can start now by preempting what its class
    // may preempt: the running steps, the cycle's starts and its top dogs
    // in its way. The fewest candidates that let it fit are found (every
    // one preempted, then a binary search for the shortest prefix of their
    // order, then each of the prefix the step can do without kept); the
    // step is placed (a preempted step resumes where it was), its start
    // goes to the job-start collection with the running steps it preempts,
    // and the starts and top dogs of the set are withdrawn at once, their
    // steps' top-dog starts searched again. False with nothing preempted
    // and every booking of the search given back: no rule, a reservation
    // binding, nothing to preempt, no fit even with everything preempted,
    // or a start the collection neither held nor sent. The caller holds
    // the server path for write, Queues, the collection's lock and the step
    // for read with the right to promote; the collection's lock is held
    // for write on return.
    bool schedule_step_using_preemption(cmStep* cm_step);

private:
    // The considered-at time of the cycle (the time of space 0) on the step.
    void consideredAtV0(cmStep* cm_step);
    // The preemption record of a preempted step that resumes (at its start
    // now, or as a top dog from `preemptor_end`), under the step's lock
    // promoted to write.
    void recordResume(cmStep* cm_step, time_t preemptor_end);
    // The decision's attempts: start now, else become a top dog, else wait
    // with the reason; answers the line for the step's summary.
    string decideStartOrTopDog(cmStep* cm_step, cmReservation* cm_res, bool preempted);

    // Adds `by` to the space of every allocation at a space in first..last.
    void renumberAllocations(int first, int last, int by);
    // In debug builds, a broken invariant when the open index does not
    // describe the list; nothing otherwise.
    void checkSpaceIndex(const AllocationSpaceIndex::List& list);
    // Logs and answers true when the space may not move to new_T.
    bool refusesMove(int cVS, time_t new_T);

    ClusterAvailabilityVSpace* availability_space = nullptr;
    AllocationSpaceIndex space_index;
    TopDogTally top_dog_tally;
};

#endif
