#ifndef CM_SCHEDULER_H
#define CM_SCHEDULER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/SchedulerNotices.h"
#include "config/CvAdapter.h"
#include "util/Mutex.h"
#include "thread/Semaphore.h"
#include "util/ResourceAmount.h"
#include "util/SharedLines.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "util/string.h"

template <class T, class K>
class BTreeManager;
class ClassRec;
class CvNetworkUsage;
class Machine_Allocation;
class Node;
class RunClassRec;
class SchedulingServices;
class StartClassRec;
class cmJob;
class cmMachine;
class cmReservation;
class cmStep;
namespace scheduling {
class VectorMapShares;
std::shared_ptr<VectorMapShares> make_vector_map_shares();
}  // namespace scheduling

// The central manager's scheduling algorithm (cm::the_scheduler).
class Scheduler : public SchedulerNotices {
public:
    Scheduler() = default;
    // Gives back the references the floating-resource step list holds.
    ~Scheduler() override;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Numbers the scheduling domains: classes that share machines share one.
    // Runs before the daemon's threads start.
    virtual void scheduler_init();
    // One dispatching cycle; answers 0 when it ran.
    virtual int do_dispatching();
    // A machine joined the daemon with this index number.
    virtual void addMachine(int, cmMachine&) {}
    // A machine's status, initiators or server-path position changed: the
    // steps' machine bit maps older than now are rebuilt. Takes no lock.
    void inform_changes(cmMachine* m) override;
    // Files the step on the hard and soft wall-clock queues, or takes it
    // off, as its state asks. Takes no lock of its own.
    void manage_wallclockqueue(cmStep* s) override;
    // Merges the daemon's new jobs into its queues and empties the list;
    // with `out` the jobs go to it with the list's references, else those
    // references are given back. Takes "new_jobs_list"; the caller holds the
    // Queues lock.
    virtual void processNewJobs(std::vector<cmJob*>* out);

    // The slot forms of the adapter check (AdapterUsage.cpp): the tasks the
    // machine's adapters can serve for the step's network usages
    // (0x7fffffff: no limit, 0: not met). `mpl` is only printed.
    virtual int check_adapter_usage(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                    CvAdapter::_can_service_when timing, int mpl);
    // The same against the caller's list of requirements instead of the
    // step's own.
    virtual int check_adapter_usage(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                    const std::vector<CvNetworkUsage*>& step_reqs, CvAdapter::_can_service_when timing,
                                    int mpl);
    int check_au_for_nonstarted_job(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                    CvAdapter::_can_service_when timing, int mpl);
    int check_au_for_nonstarted_job(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                    const std::vector<CvNetworkUsage*>& step_reqs, CvAdapter::_can_service_when timing,
                                    int mpl);
    int check_au_for_started_job(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                 CvAdapter::_can_service_when timing, int mpl);
    bool isAdptPmpt() const override;
    // The resource-set check (AdapterUsage.cpp): what the machine answers
    // for the node's tasks (0 some fit, -1 none fit now, -2 never; 0 when the
    // step asks for no particular SMT state), with `rc_rset_ins` the task
    // instances its resource sets hold (0x7fffffff when not checked). Asked
    // for NOW, the CPU usages found go into `mach_alloc`.
    virtual int check_rset_usage(Node* the_node, Machine_Allocation* mach_alloc, CvAdapter::_can_service_when timing,
                                 int& rc_rset_ins);

    // Whether a machine can take a step now (MachineFit.cpp, NodeFit.cpp).
    // Each refusal is traced and its text added once to SchedulingReasons;
    // the counts that decide are those of the current virtual space up to
    // the last interfering one, which the caller set.
    // 0 the machine is usable, 1 only adapters named "tro_single" failed,
    // -1 refused; with `adpOnly` only the adapters are looked at.
    int check_machine(cmStep* cm_step, cmMachine* cm_machine, bool adpOnly);
    // Whether one node of the step fits on the allocation's machine: 0 it
    // fits, 1 only the adapters failed, -1 refused, -2 the machine is out
    // for the whole step, or the resource-set check's own negative answer.
    int check_resources(Node* the_node, Machine_Allocation* mach_alloc, bool adpOnly);
    // How many tasks of the node the allocation's machine takes now
    // (`slots_available`); answers as check_resources, 1 meaning the
    // adapters cannot serve the node.
    int get_free_machine_slots(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc, int& slots_available,
                               bool adpOnly);

    // A started step that holds floating resources outside a reservation:
    // the list takes one labelled reference per entry. The step's release
    // takes it off (every entry, giving back each reference).
    void add_floating_step(cmStep* step);
    void remove_floating_step(cmStep* step) override;

    // Inventories written to the log (SchedReports.cpp).
    static void consumableResourceInventoryForMachine(cmMachine* m);
    static void printResourceInventoryForMachine(cmMachine* m);
    static void consumableResourceInventoryForCluster(int no_ras);
    static void printResourceInventoryForCluster();
    static void printResourceInventoryForAllIslands();
    // The most tasks of the step the cluster could run at once: what the
    // floating resources support, bounded by the user's, group's, class's
    // (and, for backfill, class-user's) task limits, 0 when one of their
    // step limits is 0. Each limit below what the step asks is recorded in
    // the step's static_reasons.
    int getMaxTasksPossibleOnCluster(cmStep* step);

    // The limits no machine decides (GlobalLimits.cpp): true when the step
    // is bypassed in this attempt; `maxNodes` and `maxTasks` receive the
    // most nodes and tasks the global limits let it have (0 and 0 after a
    // quota refused it). The caller sets the current virtual space and holds
    // the step.
    bool globalResource_check(cmStep* cm_step, int& maxNodes, int& maxTasks);
    // The running-step quotas of the step's schedd machine, user, group,
    // class-user (backfill only) and class, and its wall-clock limit: 0
    // when it passes, -1 with the reason recorded; sets or clears the
    // max-jobs marks.
    int check_global_quotas(cmStep* cm_step);

    // The start-class checks (StartClassChecks.cpp): 0 when the classes'
    // START_CLASS limits let the step start on every machine assigned to it,
    // or on `m`; -1 with the reason recorded otherwise. Only the backfill
    // scheduler applies them here; these forms never refuse.
    virtual int checkStartClass(cmStep*, bool) { return 0; }
    virtual int checkStartClass(cmStep*, cmMachine*, bool) { return 0; }
    // The limits of `start_class_rec` for "allclasses" and for the class of
    // `class_rec` (0x7fffffff each when not named; a later entry wins); true
    // when either was named.
    static bool getStartClassConstraints(StartClassRec* start_class_rec, ClassRec* class_rec,
                                         int& allclass_constraint, int& classrec_constraint);

    // The step's vector map (StepVectorMap.cpp): per node the machines that
    // could ever take it and per machine the tasks of the step it could
    // hold, judged against what the machines offer with nothing running,
    // with the explanation in the step's static_reasons. The coscheduled
    // steps of a coscheduled step's job are built together, each under its
    // write lock (the calling step's own hold is promoted, so for a
    // coscheduled step the caller holds it read-to-promote). `whatfor` 1:
    // machines are selected for a reservation. The caller holds the step's
    // read lock and the server path's.
    void create_vector_map(cmStep* cm_step, int whatfor);
    // The build of one step's map.
    void do_create_vector_map(cmStep* cm_step, int whatfor);
    // The map must be built again: the daemon has more machines than when it
    // was built, a rebuild was asked for, or a machine changed since.
    bool vector_map_stale(cmStep* cm_step, int machine_number) const;

    void set_number_bits(int bits) { NumberOfBits = bits; }
    int number_bits() const { return NumberOfBits; }
    SchedulerAlgo algo_type() const override { return internal_scheduler; }
    ResourceAmount<int>& idleMachines() override { return num_idle_machines_avail; }

    int machines_avail = 0;
    int dstg_machines_avail = 0;
    // Seconds of the last machine change that invalidates the bit maps;
    // startd reports on several pool threads write it at once.
    std::atomic<int> domain_changed{1};
    // The maps this cycle's vector map builds leave, stamped with
    // domain_changed, for later steps of the same shape (StepVectorMap.cpp).
    std::shared_ptr<scheduling::VectorMapShares> vector_map_shares = scheduling::make_vector_map_shares();
    int num_domains = 0;
    unsigned long revolving_fabric = 0;
    long bailout_time = 0;
    Semaphore reservation_FR_list_lock{1, 0};
    UiList<cmReservation> reservation_FR_list;
    Semaphore step_FR_list_lock{1, 0};
    UiList<cmStep> step_FR_list;
    Semaphore preemptor_step_FR_list_lock{1, 0};
    UiList<cmStep> preemptor_step_FR_list;
    ResourceAmount<int> num_idle_machines_avail{ResourceAmount<int>::FREE_CONNOTATION};

protected:
    SchedulerAlgo internal_scheduler = HOLD_AND_DEFER_ALGO;
    int NumberOfBits = 0;

private:
    // What both forms of check_adapter_usage do, on the requirements given.
    int adapterUsage(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                     const std::vector<CvNetworkUsage*>& reqs, CvAdapter::_can_service_when timing);
};

// Steps are held until they fit and deferred otherwise.
class HoldandDefer : public Scheduler {
public:
    HoldandDefer() { internal_scheduler = HOLD_AND_DEFER_ALGO; }
    void scheduler_init() override {}
    // One hold-and-defer cycle on the daemon's steps and machines.
    int do_dispatching() override;
    void inform_changes(cmMachine*) override {}

    // One cycle (Negotiation.cpp): takes the server path, then Queues.
    static void do_negotiations(SchedulingServices& daemon);
    // Tasks of the step's first node the adapters of the allocation's
    // machine can serve (0x7fffffff: no limit; 0: the requirements fail),
    // its network statements on any network.
    static int check_step_adapters(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                   CvAdapter::_can_service_when when, int mpl);

private:
    // One pass over the server path; 1 when some machine found a step.
    static int negotiate_machs(SchedulingServices& daemon, Vector<cmMachine*>* loaded, int pass);
    // The best waiting step of the run class named `run_class` for the
    // machine of `ma` (NegotiateSteps.cpp): 1 when one was selected (into
    // `found`), -1 when a step was blocked by the machine, 0 otherwise. The
    // caller holds the machine's write lock and Queues; the machine may be
    // given up while a step is taken, so the caller looks its run-class
    // record up again afterwards.
    static int negotiate_steps(Machine_Allocation* ma, const std::string& run_class,
                               BTreeManager<cmStep, cmStep>* waitpath, cmStep*& found, int pass);
    // Takes the step's write lock while the caller holds the machine's write
    // lock: tried first; only a busy step makes it give the machine up and
    // take the step, then the machine (a step comes before its machines).
    // True when the machine was given up meanwhile.
    static bool lock_step_under_machine(cmStep* step, cmMachine* m, const char* fn);
};

// An external scheduler drives dispatching through the API.
class API_scheduler : public Scheduler {
public:
    API_scheduler() { internal_scheduler = API_ALGO; }
    void scheduler_init() override {}
    int do_dispatching() override { return 0; }
    void inform_changes(cmMachine*) override {}
    void manage_wallclockqueue(cmStep*) override {}
};

// The distinct texts that say why steps were not scheduled, in the order
// first given; safe from any thread. A text many machines give costs one
// reading of its line's mark, not a walk of the list.
class SchedulingReasons {
public:
    static void addReason(const string& reason);
    static void addReasonText(std::string_view reason);
    // The same for the text of `line`'s one segment, sharing its line.
    static void addReasonLine(const SharedLines& line);
    // The same for a line a walk offers: kept by the run open on this
    // thread when there is one (LineRun), else listed at once. Inline: a
    // walk offers one a machine refused, and an offer into a run with room
    // is a check and a store.
    static void offerReasonLine(const SharedLines& line);

    // A run of lines one thread offers (a walk's refusals of the machines
    // earlier steps took, one a machine), listed under one take of the lock
    // instead of one a line. What the run holds is listed when it ends, and
    // before any other call of the reasons on this thread (each call above
    // lists the calling thread's run first), so every report, clear and
    // reading of the thread finds its lines where they were offered. Another
    // thread finds them only once listed: a run is for the cycle's thread,
    // between whose offers no other thread lists or takes reasons. The lines
    // offered must outlive the run (a machine's lines live with the machine).
    // A run opened in another lists the outer one first and gives it back at
    // its end.
    class LineRun {
    public:
        LineRun();
        ~LineRun();
        LineRun(const LineRun&) = delete;
        LineRun& operator=(const LineRun&) = delete;
        void offer(const SharedLines& line) {
            if (held_ == lines_.size()) return offerGrowing(line);
            lines_[held_++] = &line;
        }
        // Lists what the run holds now.
        void list() {
            if (held_ != 0) listHeld();
        }

    private:
        void listHeld();
        // offer() when the run is full: it grows out of line, so that an
        // offer with room saves no registers and makes no call.
        [[gnu::noinline]] void offerGrowing(const SharedLines& line);
        // The run's lines are the first held_; the slots past them are
        // room, kept from one listing to the next and, through the thread's
        // spare room, from one run to the next (a walk's run grows to one
        // slot a machine refused, and the thread's next walk needs as many).
        std::vector<const SharedLines*> lines_;
        size_t held_ = 0;
        LineRun* outer_ = nullptr;
    };
    // Appends every text to `out` and forgets them.
    static void getReport(string& out);
    // Appends every text to `out` as a line shared with every other text
    // of the same line, and forgets them.
    static void takeReport(SharedLines& out);
    // The texts recorded so far, in order, kept.
    static std::vector<std::string> recorded();
    // Forgets every text.
    static void clear();
    // Changes whenever the texts are forgotten: a text offered while the
    // same count was read is still known.
    static uint64_t generation() { return forgotten.load(std::memory_order_acquire); }

private:
    // Lists the run open on the calling thread, if it holds lines.
    static void listOpenRun();

    // The innermost run open on the thread. Defined here, constant-
    // initialized, so that an inline offer reads it with no call.
    static inline thread_local LineRun* open_run = nullptr;

    // True when the report did not hold `line`, and now does: a line the
    // report holds carries the report's round as its mark (SharedLines::
    // remark), so knowing it reads the line the listing touches anyway.
    // The round is one past the count of reports forgotten (lines are made
    // with mark zero, before any round), which changes only under
    // `reasons_lock`, as the marks do.
    static bool learn(SharedLines::LineId line) { return learnIn(round(), line); }
    // learn() in a round read once, under `reasons_lock`, for many lines.
    static bool learnIn(uint64_t round, SharedLines::LineId line) { return SharedLines::remark(line, round) != round; }
    static uint64_t round() { return forgotten.load(std::memory_order_relaxed) + 1; }

    static std::atomic<uint64_t> forgotten;
    // The texts in the order offered, each once; a text offered again is
    // told by its line's mark.
    static SharedLines reasons;
    // A leaf, held for one call's look-up and append (the table of shared
    // lines is the only lock taken under it); never across a wait.
    static std::mutex reasons_lock;
};

inline void SchedulingReasons::offerReasonLine(const SharedLines& line) {
    if (LineRun* run = open_run)
        run->offer(line);
    else
        addReasonLine(line);
}

#endif
