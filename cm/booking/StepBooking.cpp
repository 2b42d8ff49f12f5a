// Booking a running step's resources on its machines and records, and
// giving them back when it stops holding them.
//
// The booking keeps on the step what it raised (machine_bookings,
// floating_booked, booked_tasks: the step's booking part, made by its first
// booking) under the "booked" mark, and the release
// lowers exactly that: a release never lowers what was not raised, and a
// second release of one booking does nothing.
#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "records/ClassRec.h"
#include "DecrementCountWorkItem.h"
#include "records/GroupRec.h"
#include "records/AuxClassRec.h"
#include "records/RecordsState.h"
#include "machines/MachineServices.h"
#include "machines/cmIsland.h"
#include "util/VirtualSpaces.h"
#include "MachineChunks.h"
#include "MachineManagers.h"
#include "base/SchedulerNotices.h"
#include "base/WorkerPool.h"
#include "reservations/cmReservation.h"
#include "steps/JobControlServices.h"
#include "steps/StepQueueHelpers.h"
#include "PreemptResourcesTracker.h"
#include "records/UserRec.h"
#include "machines/cmCpuManager.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineStarterRooms.h"
#include "machines/cmMcmManager.h"
#include "machines/cmPCoreManager.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
#include "job/CvResourceReq.h"
#include "job/Node.h"
#include "job/Task.h"
#include "sdo/CvType.h"
#include "thread/LockTrace.h"
#include "sdo/TimeDelayQueue.h"
#include "thread/ResultItem.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "util/ExactClassCast.h"
#include "util/Printer.h"

namespace {

// These masks go to dprintfx as its first argument. kConsumable and kConsDecreased both contain
// the kCounts bit, so the three are not disjoint and a change to one value has to be checked
// against the others.
constexpr uint64_t kBackfill = 0x1;
constexpr uint64_t kCounts = 0x100000;
constexpr uint64_t kConsumable = 0x100100000ULL;
constexpr uint64_t kRecovery = 0x20000;
constexpr uint64_t kConsDecreased = 0x400100000ULL;

// increment_count asks this under hold-and-defer only, to decide whether the step goes on the
// wall-clock queues although its state alone would not put it there.
bool suspended_or_resuming(Step::state_code state) {
    return state == Step::STATE_PREEMPT_PENDING || state == Step::STATE_PREEMPTED ||
           state == Step::STATE_RESUME_PENDING;
}

// Decides whether book_machines raises task counts and initiators. STATE_PREEMPTED is absent
// because book_machines adds it itself; in a state outside both tests the machine's resources are
// still booked, but book_initiators is not called.
bool books_initiators(Step::state_code s) {
    return s == Step::STATE_RUNNING || s == Step::STATE_PENDING || s == Step::STATE_RESUME_PENDING ||
           s == Step::STATE_STARTING;
}

// The adapter of the usage's request for this machine.
AdapterUse request_of(const CvNetworkUsage& usage) {
    AdapterUse req;
    req.network_id = usage.getNetworkId();
    req.windows_per_task = usage.getNumberOfWindows();
    req.user_space = usage.isUS();
    req.exclusive = usage.isExclusive();
    // A usage that gives zero or a negative instance count is charged as one instance, so the
    // request carries at least 1.
    req.instances = usage.getInstances() > 0 ? usage.getInstances() : 1;
    return req;
}

// The end of a limit counted from the dispatch, in 64 bits and clamped to
// the end of time.
int limit_end(long dispatch, long preempted, long checkpointed, long limit) {
    // The cast on the first term makes the whole sum 64 bits wide, even where long has 32. With
    // dispatch 1000, 200 seconds preempted, 50 in checkpoints and a limit of 3600, the end is
    // 4850; a sum past END_OF_TIME is cut to it, and a negative one becomes 0.
    const int64_t end = int64_t(dispatch) + preempted + checkpointed + limit;
    if (end > cmStep::END_OF_TIME) return cmStep::END_OF_TIME;
    if (end < 0) return 0;
    return static_cast<int>(end);
}

}  // namespace

cmMachine* usage_machine(NodeMachineUsage* usage) {
    // The reference traces of the look-ups name node_machines, whichever
    // walk asked.
    static constexpr const char* kLabel = "std::vector<NodeMachine> node_machines(Node*)";
    return exact_class_cast<cmMachine>(usage->machine(kLabel));
}

// Collects what visit_node_machines reports into a vector of its own, keeping the visiting order.
// increment_count numbers the run machines by that order, and a machine used by two nodes appears
// once in the list of each.
std::vector<NodeMachine> node_machines(Node* node) {
    std::vector<NodeMachine> machines;
    machines.reserve(static_cast<size_t>(node->machineCount()));
    visit_node_machines(node, [&machines](const NodeMachine& nm) { machines.push_back(nm); });
    return machines;
}

// Walks the nodes twice with the same cursor: the first walk counts, the second fills the reserved
// vector. cmGetFirstNode starts the walk over, so link needs no reset between them. The result
// holds plain Node pointers and takes no reference on the step.
StepMachines step_machines(cmStep* step, bool use_migrate_nodes) {
    StepMachines nodes;
    // Counted first: a move of the list as it grows would move every node's machines.
    size_t count = 0;
    UiLink<Node>* link = nullptr;
    for (Node* n = step->cmGetFirstNode(link, use_migrate_nodes); n; n = step->cmGetNextNode(link, use_migrate_nodes))
        ++count;
    nodes.reserve(count);
    for (Node* n = step->cmGetFirstNode(link, use_migrate_nodes); n; n = step->cmGetNextNode(link, use_migrate_nodes))
        nodes.push_back(NodeWithMachines{n, node_machines(n)});
    return nodes;
}

// Chooses the adapters a usage is charged on, in the machine's adapter order. The usage's network
// type is tested first, then its network id; when nothing matches the vector is empty and
// book_adapters charges nothing for that usage on this machine.
std::vector<CvAdapter*> adapters_of_usage(cmMachine* machine, const CvNetworkUsage& usage) {
    std::vector<CvAdapter*> chosen;
    MachineResources& res = machine->resources();
    // The default network skips the adapter walk: its adapter is the one whose interface name
    // equals the machine's name, so this case yields one adapter or none.
    if (usage.getNetworkType() == DEFAULT_NETWORK) {
        if (CvAdapter* a = res.get_adapter_by_ifname(machine->name)) chosen.push_back(a);
        return chosen;
    }
    MachineResources::adapter_iterator it{};
    const uint64_t id = usage.getNetworkId();
    for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
        // With ALL_SWITCH_NETWORKS the walk runs to its end and takes every aggregate adapter. The
        // two other cases stop at their first match: by network type when the usage names no
        // switch network, else by the network id of an aggregate switch adapter.
        if (id == CvNetworkUsage::ALL_SWITCH_NETWORKS) {
            if (a->isType(CV_AggregateAdapterType)) chosen.push_back(a);
        } else if (id == CvNetworkUsage::NO_SWITCH_NETWORK) {
            if (compareNetworkType(a->networkType(), usage.getNetworkType())) {
                chosen.push_back(a);
                break;
            }
        } else if (a->isType(CV_AggregateAdapterType)) {
            // An adapter can be of the aggregate type without being a CvSwitchAdapter; the cast
            // then gives null and the walk goes on to the next one.
            auto* sw = dynamic_cast<CvSwitchAdapter*>(a);
            if (sw && sw->networkId() == id) {
                chosen.push_back(a);
                break;
            }
        }
    }
    return chosen;
}

// Counts a step in on its machines. It numbers the run machines, books by one of two ways, marks
// the step booked, and then works out its end times and files it on the wall-clock queues. The
// backfill way leaves the amounts to the tracker; the other uses the tracker for the requirements
// and books the real amounts here.
void cmStep::increment_count() {
    const string step_id = id();
    dprintfx(kBackfill, "BF PR: increment_count(%s)\n", step_id.data());
    // Run machines: the machines of every node in order, then the migration
    // machines.
    std::vector<std::vector<NodeMachine>> per_node;
    // One index runs through all nodes and on into the migration machines. Two nodes with 2 and 1
    // machines and one migration machine fill positions 0 to 3, and num_nodes becomes 4. A machine
    // that two nodes share takes two positions.
    int machines = 0;
    UiLink<Node>* link = nullptr;
    for (Node* node = cmGetFirstNode(link); node; node = cmGetNextNode(link)) {
        per_node.push_back(node_machines(node));
        for (const NodeMachine& nm : per_node.back()) setRunMachine(machines++, nm.machine);
    }
    std::vector<cmMachine*> migration_machines;
    getMigrationMachines(migration_machines);
    for (cmMachine* m : migration_machines) setRunMachine(machines++, m);
    num_nodes = machines;
    first_run_mach = runMachine(0);

    const bool backfill = base::backfillScheduling();
    if (backfill) {
        book_real_resources();
    } else {
        // The requirements must be raised before anything is booked: book_cluster_resources and
        // book_machine_resources read their amounts with getAmountRequirement. The machines are
        // unlocked again here because book_machines locks each one itself.
        PreemptResourcesTracker::lockMachinesOf(this, nullptr, false);
        PreemptResourcesTracker::initializeRequirementsOnResources(this, PreemptResourcesTracker::TERMINATE, false);
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(this, PreemptResourcesTracker::TERMINATE, false);
        PreemptResourcesTracker::unlockMachinesOf(this);
        book_cluster_resources();
        book_machines(per_node);
    }
    // release_booking returns at once without this mark. The generation counts bookings, and each
    // release copies its value into the snapshot, so the work items carry the number of the
    // booking they were made from.
    bookingForWrite().resources_booked = true;
    ++booking_generation;
    // A step found suspended is counted in as it ran, then gives back what
    // its suspension gave back (the backfill booking does it itself).
    if (!backfill && state() == Step::STATE_PREEMPTED) preempt_used_resources();
    // The end times come before the queue work below, because the wall-clock queues keep a step by
    // those times.
    reconstruct_end_times();
    if (SchedulerNotices* scheduler = base::scheduler()) {
        scheduler->manage_wallclockqueue(this);
        // Under hold-and-defer a suspension leaves a step's limits running:
        // one suspended where it runs stays on the wall-clock queues, and
        // one found suspended (sent again by its schedd, or counted in at a
        // restart) joins them, which its state alone would not ask for.
        if (scheduler->algo_type() == HOLD_AND_DEFER_ALGO && suspended_or_resuming(state()))
            file_on_wallclock_queues();
    }
}

// Puts the step on the hard and the soft wall-clock queue independently, each only when that limit
// is set. The end times must already be computed, since they are the queue's order; without a job
// control service nothing is filed.
void cmStep::file_on_wallclock_queues() {
    JobControlServices* daemon = JobControlServices::current();
    if (!daemon) return;
    if (stepVars().wallClockLimit.hard() != CvLimit::UNLIMITED) daemon->hardWallClockQueue().enqueue(this);
    if (stepVars().wallClockLimit.soft() != CvLimit::UNLIMITED) daemon->softWallClockQueue().enqueue(this);
}

// The backfill booking. The tracker initializes and raises the requirements and then lowers the
// real resources, all under one hold of the machine locks. What follows corrects the record counts
// and handles a step that was found suspended.
void cmStep::book_real_resources() {
    // A step counted already keeps its booking (the tracker logs it).
    const bool counted = (cm_step_flags & TRACKER_BOOKED) != 0;
    // No step has a Quazel block before the Quazel machine is built.
    PreemptResourcesTracker::lockMachinesOf(this, nullptr, false);
    PreemptResourcesTracker::initializeRequirementsOnResources(this, PreemptResourcesTracker::TERMINATE, false);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(this, PreemptResourcesTracker::TERMINATE, false);
    PreemptResourcesTracker::decreaseRealResourcesBy(this, PreemptResourcesTracker::TERMINATE, false);
    PreemptResourcesTracker::unlockMachinesOf(this);
    // On a second call the corrections below must not run again, or the step counts in the records
    // and in record_booking would go down once more for a single booking. The flag was read before
    // the tracker calls for this reason.
    if (counted) return;
    if (isNotShared()) assignCpuUsages(false);
    // A migrating step holds its migration machines too.
    if (hasMigrationNodes()) book_migration_machines();
    // The filing of the step (running or preempted) counts it in its records
    // and schedd machine once the booking is done; the booking's own count
    // comes out again, here and in its record.
    class_rec->steps_running.decreaseReal(1);
    user_rec->steps_running.decreaseReal(1);
    group_rec->steps_running.decreaseReal(1);
    // The record has to follow the counters. If the booking noted 1 in class_steps, it now holds
    // 0, and release_record_booking later takes 0 from the class; left at 1, the release would
    // lower a count that this step no longer has there.
    RecordBooking& record_booking = bookingForWrite().record_booking;
    record_booking.class_steps -= 1;
    record_booking.user_steps -= 1;
    record_booking.group_steps -= 1;
    if (cm_machine) {
        cm_machine->steps_scheduled.decreaseReal(1);
        record_booking.schedd_steps -= 1;
    }
    // A step found preempted gives its share back right away. One whose preemption is still
    // pending keeps its booking and its mplID, while in every other state the step is set to mplID
    // 0.
    switch (state()) {
        case Step::STATE_PREEMPTED: preempt_used_resources(); break;
        case Step::STATE_PREEMPT_PENDING: break;
        default: mplID(0); break;
    }
}

namespace {

// Gives back what a real booking took of `amount` at the positions of
// `counts` (entry 0 the real amount alone, 1 + s space s from `first`).
void give_back_positions(ResourceAmount<int>& amount, const std::vector<int>& counts, int first) {
    // An empty vector means nothing was recorded for this amount, and then even entry 0 is not
    // there to read.
    if (counts.empty()) return;
    amount.increaseReal(counts[0], -1);
    const int last = virtual_spaces().getLastInterferingVirtualSpace();
    // Space s is stored at index s + 1, and the loop ends at the last interfering space or at the
    // end of the vector, whichever comes first. With first 2 and five entries, spaces 2 and 3 get
    // back counts[3] and counts[4], provided the last interfering space is at least 3.
    for (int s = first; s <= last && static_cast<size_t>(s) + 1 < counts.size(); ++s)
        amount.increaseVirtual(counts[static_cast<size_t>(s) + 1], s, s);
}

}  // namespace

// Gives back what the step's record_booking holds: step and task counts of the user, group, class
// and user's class, then the initiators and the shared counters. counts_skipped leaves out the
// first part alone; the initiators and shared counters are given back in either case.
void cmStep::release_record_booking(bool counts_skipped) {
    // The exchange leaves an empty record on the step before any counter is touched, so a second
    // call finds zeros and empty lists and lowers nothing. A step without a booking part gets the
    // same empty record.
    RecordBooking r = _booking ? std::exchange(_booking->record_booking, RecordBooking{}) : RecordBooking{};
    if (!counts_skipped && !r.preempted) {
        // A preempted step gave its counts back when it was preempted.
        user_rec->steps_running.decreaseReal(r.user_steps);
        user_rec->cur_total_tasks.decreaseReal(r.user_tasks);
        group_rec->steps_running.decreaseReal(r.group_steps);
        group_rec->cur_total_tasks.decreaseReal(r.group_tasks);
        // The user's record for the class is optional, unlike those of the user, group and class,
        // which are used without a test.
        if (uclass_rec) {
            uclass_rec->steps_running.decreaseReal(r.uclass_steps);
            uclass_rec->cur_total_tasks.decreaseReal(r.uclass_tasks);
        }
        class_rec->steps_running.decreaseReal(r.class_steps);
        class_rec->cur_total_tasks.decreaseReal(r.class_tasks);
        if (cm_machine) cm_machine->steps_scheduled.decreaseReal(r.schedd_steps);
        dprintfx(kCounts, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                 __func__, class_rec->cur_total_tasks.getReal(), user_rec->cur_total_tasks.getReal(),
                 uclass_rec ? uclass_rec->cur_total_tasks.getReal() : 0, group_rec->cur_total_tasks.getReal());
    }
    // This stands outside the test above: a preempted step, or one whose counts are skipped, still
    // gives these initiators back if its record holds them.
    if (r.class_init_avail) class_rec->num_init_avail.decreaseReal(r.class_init_avail);
    release_shared_counters(r);
}

// Adds position by position, and with sign -1 subtracts. The target grows with zeros when it is
// shorter: {1, 2} less {3, 0, 4} becomes {-2, 2, -4}. Results are not clamped at zero.
void cmStep::SharedCounts::add(const SharedCounts& other, int sign) {
    auto add_counts = [sign](std::vector<int>& into, const std::vector<int>& counts) {
        if (into.size() < counts.size()) into.resize(counts.size(), 0);
        for (size_t i = 0; i < counts.size(); ++i) into[i] += sign * counts[i];
    };
    add_counts(idle_machines, other.idle_machines);
    // The three maps have the same type, so one loop over member pointers serves them. A name the
    // target does not know yet gets an empty vector through operator[], which add_counts then
    // grows.
    for (auto field : {&SharedCounts::class_node_avail, &SharedCounts::class_init_avail_by_space,
                       &SharedCounts::island_idle_machines})
        for (const auto& [name, counts] : other.*field) add_counts((this->*field)[name], counts);
}

namespace {

// Packs equal neighbours into pairs of value and length: {4, 4, 0, 0, 0} becomes (4, 2), (0, 3).
// Zeros are kept, since they hold the positions of the values after them, and an empty vector
// gives no runs.
cmStep::MachineShare::Runs runs_of(const std::vector<int>& counts) {
    cmStep::MachineShare::Runs runs;
    for (int count : counts) {
        if (!runs.empty() && runs.back().first == count)
            ++runs.back().second;
        else
            runs.emplace_back(count, 1);
    }
    return runs;
}

// Unpacks the runs straight into the target. The lengths are summed first so that the target is
// resized once. Adding (4, 2) with sign -1 to {1} first makes it {1, 0} and then {-3, -4};
// positions past the last run stay as they were.
void add_runs(std::vector<int>& into, const cmStep::MachineShare::Runs& runs, int sign) {
    size_t length = 0;
    for (const auto& [value, positions] : runs) length += static_cast<size_t>(positions);
    if (into.size() < length) into.resize(length, 0);
    size_t at = 0;
    for (const auto& [value, positions] : runs)
        for (int i = 0; i < positions; ++i) into[at++] += sign * value;
}

}  // namespace

// Packs each vector of the counts into runs. Names are carried over even when their counts are all
// zero, so addTo gives the same names and positions back.
cmStep::MachineShare cmStep::MachineShare::of(const SharedCounts& counts) {
    MachineShare share;
    share.idle_machines = runs_of(counts.idle_machines);
    for (const auto& [name, v] : counts.class_node_avail) share.class_node_avail[name] = runs_of(v);
    for (const auto& [name, v] : counts.class_init_avail_by_space) share.class_init_avail_by_space[name] = runs_of(v);
    for (const auto& [name, v] : counts.island_idle_machines) share.island_idle_machines[name] = runs_of(v);
    return share;
}

void cmStep::MachineShare::addTo(SharedCounts& into, int sign) const {
    add_runs(into.idle_machines, idle_machines, sign);
    for (const auto& [name, runs] : class_node_avail) add_runs(into.class_node_avail[name], runs, sign);
    for (const auto& [name, runs] : class_init_avail_by_space)
        add_runs(into.class_init_avail_by_space[name], runs, sign);
    for (const auto& [name, runs] : island_idle_machines) add_runs(into.island_idle_machines[name], runs, sign);
}

// Two run lists need not break at the same positions, so both are unpacked into one sum and packed
// again: (1, 3) plus (2, 1), (0, 2) is {3, 1, 1}, kept as (3, 1), (1, 2). An empty share just
// takes a copy of the other and skips that work.
void cmStep::MachineShare::add(const MachineShare& other) {
    if (idle_machines.empty() && class_node_avail.empty() && class_init_avail_by_space.empty() &&
        island_idle_machines.empty()) {
        *this = other;
        return;
    }
    SharedCounts sum;
    addTo(sum);
    other.addTo(sum);
    *this = of(sum);
}

// Gives availability back to the scheduler's idle machines, the classes and the islands. Classes
// and islands are recorded by name and looked up again here; one that is gone is logged and
// skipped, and the rest are still given back.
void cmStep::release_shared_counters(const SharedCounts& r) {
    const int current = virtual_spaces().getCurrentVirtualSpace();
    if (SchedulerNotices* scheduler = base::scheduler()) give_back_positions(scheduler->idleMachines(), r.idle_machines, 0);
    RecordsState* records_state = records::state();
    auto each_class = [&](const std::map<std::string, std::vector<int>>& recorded, ResourceAmount<int> ClassRec::*amount,
                          int first) {
        for (const auto& [name, counts] : recorded) {
            ClassRec* cls = records_state ? records_state->classpath.find_r(const_cast<char*>(name.c_str())) : nullptr;
            if (!cls) {
                dprintfx(D_ALWAYS, "%s: ClassRec for %s not found in classpath.\n", __func__, name.c_str());
                continue;
            }
            give_back_positions(cls->*amount, counts, first);
        }
    };
    // The starting space differs by counter: the idle machines and the classes' node counts are
    // given back from space 0, the classes' initiators and the islands' idle machines from the
    // current virtual space on. The entries before the current one are left unused in the latter
    // two.
    each_class(r.class_node_avail, &ClassRec::num_node_avail, 0);
    each_class(r.class_init_avail_by_space, &ClassRec::num_init_avail, current);
    // Without machine services the island pointer stays null, so each recorded island is logged as
    // not found and its counts are dropped.
    MachineServices* machines = MachineServices::current();
    for (const auto& [name, counts] : r.island_idle_machines) {
        cmIsland* island = nullptr;
        if (machines)
            for (cmIsland* each : machines->islands())
                if (each && name == each->_island_name.data()) island = each;
        if (!island) {
            dprintfx(D_ALWAYS, "%s: cmIsland for %s not found in island_list.\n", __func__, name.c_str());
            continue;
        }
        give_back_positions(island->_num_idle_machines_avail, counts, current);
    }
}

// Takes the step's floating resources from its reservation first and then from the cluster. Each
// amount goes on a list of the booking by resource name, one list per source, and release_booking
// looks the names up again in the same source.
void cmStep::book_cluster_resources() {
    // The floating resources the reservation the step runs in holds come
    // from the reservation; the cluster's of the same name are left alone.
    cmReservation* reservation = bound_reservation ? getCurrentReservationWithFR() : nullptr;
    // Amounts of zero or less are passed over and leave no entry. Whatever is consumed is written
    // down in the same step, because the release works from the list and does not read the
    // requirement again.
    auto consume_each = [](CvResourceList& list, std::vector<std::pair<string, unsigned long>>& booked, auto skip) {
        CvResourceList::cursor_t cursor{};
        for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
            const long need = static_cast<long>(r->amount().getAmountRequirement());
            if (need <= 0 || skip(r)) continue;
            r->consume(static_cast<unsigned long>(need));
            booked.emplace_back(r->name(), static_cast<unsigned long>(need));
        }
    };
    Booking& bk = bookingForWrite();
    if (reservation) {
        dprintfx(kConsumable, "%s: Step %s has reservation %s ...decreasing real resources from reservation.\n",
                 __func__, id().data(), reservation->getReservationID().data());
        consume_each(reservation->floatingResources(), bk.reservation_floating_booked, [](CvResource*) { return false; });
        // The booking holds its own reference to the reservation, taken once however often
        // resources are booked, and release_booking drops it. It is separate from the reference
        // that the end of this method gives back.
        if (!bk.floating_reservation) {
            reservation->get_ref(__PRETTY_FUNCTION__);
            bk.floating_reservation = reservation;
        }
    }
    CvCluster* cluster = CvConfig::this_cluster;
    dprintfx(kConsumable, "%s: Step %s decreasing real resources from cluster.\n", __func__, id().data());
    if (cluster)
        consume_each(cluster->resourceList(), bk.floating_booked, [&](CvResource* r) {
            if (!reservation || !reservation->floatingResources().getResource(r->name(), 0)) return false;
            dprintfx(kConsumable, "%s: Step %s resource %s is already in reservation. Skip cluster decrease...\n",
                     __func__, id().data(), r->name().data());
            return true;
        });
    if (reservation) reservation->rel_ref(__PRETTY_FUNCTION__);
}

// Books each node's machines under that machine's write lock. Task counts are booked on each visit
// of a machine, its resources on the first visit only, and CPUs and adapters at once or, if the
// startd has not reported yet, later in book_recovered_machine.
void cmStep::book_machines(const std::vector<std::vector<NodeMachine>>& per_node) {
    dprintfx(kBackfill, "BF PR: node_count = %d\n", static_cast<int>(per_node.size()));
    const bool exclusive = isNotShared();
    // A step found suspended is counted as it ran; increment_count gives
    // its suspension's share back.
    const bool counts = books_initiators(state()) || state() == Step::STATE_PREEMPTED;
    BookingTable& machine_bookings = bookingForWrite().machine_bookings;
    UiLink<Node>* link = nullptr;
    size_t n = 0;
    // per_node is matched to the nodes by position alone, so this walk must visit them in the
    // order increment_count used when it filled the vector.
    for (Node* node = cmGetFirstNode(link); node && n < per_node.size(); node = cmGetNextNode(link), ++n) {
        for (const NodeMachine& nm : per_node[n]) {
            cmMachine* m = nm.machine;
            const char* fn = __PRETTY_FUNCTION__;
            lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
            dprintfx(kBackfill, "BF PR: increment_count(%s) machine=%s\n", id().data(), m->name.data());
            // This look-up has to come before the operator[] on the next line, which makes the
            // entry and would let every visit look like a repeated one.
            const bool first_visit = machine_bookings.find(m) == machine_bookings.end();
            MachineBooking& b = machine_bookings[m];
            const int tasks = node->initiatorCount(*nm.usage);
            if (counts) book_initiators(m, b, tasks, exclusive);
            // The requirement holds every node's share of the machine.
            if (first_visit) book_machine_resources(m, b);
            // The CPUs and adapters of this machine have to wait for its startd. The step goes on
            // the machine's list with a reference of its own, and the unaccounted mark tells
            // book_recovered_machine that this part is still open.
            if (!m->flagIsSet(cmMachine::STARTD_REPORTED)) {
                dprintfx(kRecovery, "Adding step %s to unaccounted_recovery_steps_list.\n", id().data());
                get_ref(fn);
                m->unaccounted_recovery_steps_list.push_back(this);
                b.unaccounted = true;
            } else {
                dprintfx(kBackfill, "startd already updated, decreasing resources.\n");
                book_machine_usages(m, b, nm.usage, tasks);
            }
            dprintfx(kConsDecreased, "CONS %s: Resources decreased on machine %s for step %s\n", __func__,
                     m->name.data(), id().data());
            unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
        }
    }
}

// The part of a booking that waits for the startd's report, used by the ordinary, the recovered
// and the assigned booking alike. CPUs are always booked here, adapters only if books_adapters
// allows it.
void cmStep::book_machine_usages(cmMachine* m, MachineBooking& b, NodeMachineUsage* usage, int tasks) {
    book_cpus(m, b, usage);
    if (books_adapters()) book_adapters(m, b, tasks);
}

// Completes a booking that was made before the startd reported. One call covers every node of the
// step on this machine and then clears the mark, so a second call for the same machine books
// nothing, even if the step was put on the machine's list twice.
void cmStep::book_recovered_machine(cmMachine* m) {
    const char* fn = __PRETTY_FUNCTION__;
    lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
    // Released, or booked after the startd reported: nothing left to book.
    auto found = resourcesBooked() ? _booking->machine_bookings.find(m) : BookingTable::iterator{};
    // The order of these tests matters: without a booking, found is a default iterator that must
    // not be compared with the table's end, and the first test keeps the others from being
    // reached.
    if (resourcesBooked() && found != _booking->machine_bookings.end() && found->second.unaccounted) {
        MachineBooking& b = found->second;
        UiLink<Node>* link = nullptr;
        for (Node* node = cmGetFirstNode(link); node; node = cmGetNextNode(link))
            if (NodeMachineUsage* usage = node->machineUsage(m))
                book_machine_usages(m, b, usage, node->initiatorCount(*usage));
        b.unaccounted = false;
    }
    unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
}

// Raises the task counts on the three records and on the machine, and notes in b what the
// machine's part was. For a machine shared by nodes with 4 and 2 tasks, two calls leave b.tasks at
// 6 and b.steps at 2, and the machine's steps_running is up by 2 as well.
void cmStep::book_initiators(cmMachine* m, MachineBooking& b, int tasks, bool exclusive) {
    if (exclusive) {
        // Set to 1 rather than raised, so a second node of the same step on this machine leaves
        // the value unchanged.
        m->exclusive_use.setReal(1);
        b.exclusive = true;
    }
    dprintfx(kCounts, "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
             id().data(), tasks, m->name.data(), m->exclusive_use.getReal());
    group_rec->cur_total_tasks.increaseReal(tasks);
    class_rec->cur_total_tasks.increaseReal(tasks);
    user_rec->cur_total_tasks.increaseReal(tasks);
    // The step's total over all machines. release_booking takes exactly this sum from the group,
    // class and user records, so it has to grow by the same number as they do here.
    bookingForWrite().booked_tasks += tasks;
    dprintfx(kCounts, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", __func__,
             class_rec->cur_total_tasks.getReal(), user_rec->cur_total_tasks.getReal(),
             group_rec->cur_total_tasks.getReal());
    m->get_runclass(class_rec)->_count.increaseReal(tasks);
    // The kind of step is kept in the booking because it picks the counter: the entry then shows
    // which of the two task counts was raised, without asking the step again.
    b.dstg = isDstgStep();
    (b.dstg ? m->dstg_tasks_running : m->tasks_running).increaseReal(tasks);
    machine_starter_rooms().forget();
    m->steps_running.increaseReal(1);
    b.tasks += tasks;
    b.class_tasks += tasks;
    ++b.steps;
}

// The amounts are the requirements raised by the tracker, which already cover all nodes of the
// step on this machine. book_machines therefore calls this on the first visit only; calling it for
// each node would consume the sum once per node.
void cmStep::book_machine_resources(cmMachine* m, MachineBooking& b) {
    CvResourceList& list = m->resources().resourceList();
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
        const long need = static_cast<long>(r->amount().getAmountRequirement());
        if (need <= 0) continue;
        r->consume(static_cast<unsigned long>(need));
        b.resources.emplace_back(r->name(), static_cast<unsigned long>(need));
    }
}

// Takes each CPU usage from the managers the machine has; a missing manager is passed over. The
// core manager also needs the step's core request.
void cmStep::book_cpus(cmMachine* m, MachineBooking& b, NodeMachineUsage* usage) {
    cmCpuManager* cpus = cpu_manager(m);
    cmMcmManager* mcms = mcm_manager(m);
    cmPCoreManager* cores = core_manager(m);
    for (CpuUsage* u : usage->affinityUsages()) {
        if (cpus) cpus->decreaseRealResources(u);
        if (mcms) mcms->decreaseRealResources(u);
        if (cores) cores->decreaseRealResources(u, running().core_request);
        // The booking's own reference. The entry can move into a release snapshot and outlive this
        // use of the node, so the usage must stay until release_cpu_refs drops it.
        u->get_ref();
        b.cpus.push_back(u);
    }
}

// A preempted step gave its adapters up, unless the cluster's preemption
// leaves a step its adapters.
bool cmStep::books_adapters() {
    // In any state but preempted the adapters are booked. For a preempted step the answer is yes
    // only under PMPT_SUP_NO_ADAPTER, and without a cluster it is no.
    if (state() != Step::STATE_PREEMPTED) return true;
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->get_preemption_support_type() == PMPT_SUP_NO_ADAPTER;
}

// Charges each of the step's network usages on the adapters chosen for this machine. A charge is
// recorded only when the adapter accepts it; a refused one leaves no entry, so the release has
// nothing to undo for it.
void cmStep::book_adapters(cmMachine* m, MachineBooking& b, int tasks) {
    dprintfx(kCounts, "Increment_count:step %s uses adapters, adapterReqCount is %d  \n", id().data(),
             static_cast<int>(networkUsages().size()));
    for (CvNetworkUsage* usage : networkUsages()) {
        const AdapterUse req = request_of(*usage);
        for (CvAdapter* a : adapters_of_usage(m, *usage))
            if (a->charge(req, tasks)) {
                // The request and the task count are kept as they were charged, and the adapter by
                // its name, so the charge can be undone with the same figures even if the usage
                // has changed since.
                b.adapters.push_back(MachineBooking::AdapterCharge{a->adapterName(), req, tasks});
                holds_adapter_resources = true;   // the release gives the charges back
            }
    }
}

// The wall-clock queues keep a step by its end times: a step queued there
// leaves them while its times change and comes back under the new ones,
// or a later look-up under the new key would not find it.
void cmStep::reconstruct_end_times() {
    JobControlServices* daemon = JobControlServices::current();
    // The dequeue tells whether the step was on the queue, and both answers are kept until the
    // times are computed. A step goes back only where it was; one that was on neither queue is not
    // added here. Either flag being set implies that daemon is not null.
    const bool in_hard = daemon && daemon->hardWallClockQueue().dequeue(this);
    const bool in_soft = daemon && daemon->softWallClockQueue().dequeue(this);
    compute_end_times();
    if (in_hard) daemon->hardWallClockQueue().enqueue(this);
    if (in_soft) daemon->softWallClockQueue().enqueue(this);
}

// Rebuilds the end times from the dispatch time, lengthened by the seconds spent preempted and in
// checkpoints. An unlimited limit leaves the matching end time at its former value.
void cmStep::compute_end_times() {
    const long d = dispatchTime();
    dprintfx(kCounts, "step %s reconstructed dispatch time is %d\n", id().data(), static_cast<int>(d));
    const long hard = stepVars().wallClockLimit.hard();
    const long soft = stepVars().wallClockLimit.soft();
    dprintfx(kCounts, "Step %s hard limit is %d\n", id().data(), static_cast<int>(hard));
    if (hard != CvLimit::UNLIMITED) {
        expected_end_time = orig_expected_end_time =
            limit_end(d, dispatchPreemptedSeconds(), dispatchCheckpointSeconds(), hard);
        dprintfx(kCounts, "step %s reconstructed end time is %d\n", id().data(), expected_end_time);
    }
    dprintfx(kCounts, "Step %s soft limit is %d\n", id().data(), static_cast<int>(soft));
    if (soft != CvLimit::UNLIMITED) {
        soft_limit_end_time = limit_end(d, dispatchPreemptedSeconds(), dispatchCheckpointSeconds(), soft);
        dprintfx(kCounts, "step %s reconstructed soft limit is %d\n", id().data(), soft_limit_end_time);
        // A soft end at or before the present marks the limit as expired. The mark is only set
        // here; an end time that moves later does not clear it.
        if (soft_limit_end_time <= stepq::now_seconds()) soft_wall_clock_limit_expired = true;
    }
}

// Moves the machine bookings from the step into a shared snapshot, splits the machines into work
// items and hands these to the thread pool. It returns the number of tasks booked on those
// machines, taken from the snapshot and not from what the items have done so far.
int cmStep::do_decrement_count_work_items(bool use_migrate_nodes) {
    WorkerPool* workers = base::workerPool();
    ThreadPool* pool = workers ? workers->cm_thread_pool : nullptr;
    // Without a pool the work counts as one thread's, and without a worker pool object the minimum
    // is one machine per item.
    const int threads = pool ? pool->getNumThreads() : 1;
    const int minimum = workers ? workers->min_machines_per_thread : 1;
    std::vector<std::pair<Node*, std::vector<NodeMachine>>> nodes;
    int machines = 0;
    UiLink<Node>* link = nullptr;
    for (Node* node = cmGetFirstNode(link, use_migrate_nodes); node; node = cmGetNextNode(link, use_migrate_nodes)) {
        nodes.emplace_back(node, node_machines(node));
        machines += static_cast<int>(nodes.back().second.size());
    }
    // The booking leaves the step here; the items read it on the pool. The
    // release of a migration takes only its own machines' part: the step
    // keeps what it holds where it goes on running.
    auto snapshot = std::make_shared<ReleaseSnapshot>();
    if (!_booking) {
        // Never booked: nothing to take along.
    } else if (use_migrate_nodes) {
        // Only the entries of the migration machines move to the snapshot. A machine that was not
        // booked, or that an earlier node already moved, is passed over.
        BookingTable& machine_bookings = _booking->machine_bookings;
        for (const auto& [node, list] : nodes)
            for (const NodeMachine& nm : list) {
                auto found = machine_bookings.find(nm.machine);
                if (found == machine_bookings.end()) continue;
                // The insert has to precede the erase, which ends the entry that found points to.
                snapshot->bookings.insert(std::move(*found));
                machine_bookings.erase(found);
            }
    } else {
        // The swap leaves the step's table empty at once, before any item has run, so another
        // release started meanwhile finds no machine bookings to give back.
        snapshot->bookings.swap(_booking->machine_bookings);
    }
    snapshot->generation = booking_generation.load();
    snapshot->holds_adapters = holds_adapter_resources;
    snapshot->network = network_release_state();
    // A machine that two nodes share is released once, by the first.
    std::unordered_set<const cmMachine*> seen;
    // The earlier sum counted a shared machine once per node. It is taken again over the reduced
    // lists, so that the item size follows the number of machines really released: nodes with
    // machines A, B and B, C give 3, not 4.
    machines = 0;
    for (auto& [node, list] : nodes) {
        std::vector<NodeMachine> first;
        for (const NodeMachine& nm : list)
            if (seen.insert(nm.machine).second) first.push_back(nm);
        list.swap(first);
        machines += static_cast<int>(list.size());
    }
    const int chunk = machines_per_item(machines, threads, minimum);
    UiList<WorkItem> work;
    int total = 0;
    for (auto& [node, list] : nodes) {
        size_t at = 0;
        // The index at runs on through the chunks of one node, so they cut its list into
        // consecutive pieces. A list of 5 cut into 3 and 2 gives items with positions 0 to 2 and 3
        // to 4.
        for (int size : node_chunks(static_cast<int>(list.size()), chunk)) {
            // The two vectors run in parallel, the usage at a position belonging to the machine at
            // the same one. They are allocated here and handed to the work item, and this method
            // does not delete them.
            auto* mlist = new std::vector<cmMachine*>;
            auto* nmulist = new std::vector<NodeMachineUsage*>;
            for (int i = 0; i < size; ++i, ++at) {
                mlist->push_back(list[at].machine);
                nmulist->push_back(list[at].usage);
                auto found = snapshot->bookings.find(list[at].machine);
                if (found != snapshot->bookings.end()) total += found->second.tasks;
            }
            auto* item = new DecrementCountWorkItem(this, mlist, nmulist, node, snapshot);
            // This reference keeps the item alive for the loop at the end of the method, whenever
            // the pool is done with it.
            item->get_ref(__PRETTY_FUNCTION__);
            work.insert_last(item);
        }
    }
    // The caller holds the step: it hands the items over and does not wait
    // for them, so no machine lock is ever waited for under the step.
    if (pool) {
        // The results are not read here. The queue's reference is held only across processWork,
        // and this method drops its hold right after handing it over.
        auto* results = new ResultQueue;
        results->get_ref(__PRETTY_FUNCTION__);
        pool->processWork(work, results);
        results->rel_ref(__PRETTY_FUNCTION__);
    } else {
        // Without a pool the items run one after another in this thread, and the result each
        // returns is deleted at once since no queue takes it.
        for (WorkItem* item : work) delete item->do_work();
    }
    for (WorkItem* item : work) item->rel_ref(__PRETTY_FUNCTION__);
    work.destroy();
    return total;
}

// The snapshot is shared between the work items, so the CPU references are dropped when its last
// holder lets go and no item can still read the usages through it.
cmStep::ReleaseSnapshot::~ReleaseSnapshot() { release_cpu_refs(bookings); }

// Drops one reference for each entry of the five CPU lists of every machine. The lists are cleared
// as well, so a second call on the same table drops none twice.
void release_cpu_refs(cmStep::BookingTable& table) {
    for (auto& [machine, b] : table) {
        for (auto* list : {&b.cpus, &b.module_cpus, &b.machine_cpus, &b.mcm_cpus, &b.node_cpus}) {
            for (CpuUsage* u : *list) u->rel_ref();
            list->clear();
        }
    }
}

// Gives back a booking made on the step itself: the machines through work items, then the record
// tasks, then the floating resources of cluster and reservation. The record_booking part is not
// touched here; release_record_booking handles it.
void cmStep::release_booking() {
    if (!resourcesBooked()) return;
    Booking& bk = *_booking;
    // This call takes the machine table away from the step. The clear further down therefore meets
    // an already empty table, and the CPU references travel with the snapshot.
    do_decrement_count_work_items(false);
    // The records lose the tasks the booking gave them, in every kind.
    if (bk.booked_tasks) {
        group_rec->cur_total_tasks.decreaseReal(bk.booked_tasks);
        class_rec->cur_total_tasks.decreaseReal(bk.booked_tasks);
        user_rec->cur_total_tasks.decreaseReal(bk.booked_tasks);
        dprintfx(kCounts, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
                 __func__, class_rec->cur_total_tasks.getReal(), user_rec->cur_total_tasks.getReal(),
                 uclass_rec ? uclass_rec->cur_total_tasks.getReal() : 0, group_rec->cur_total_tasks.getReal());
    }
    CvCluster* cluster = CvConfig::this_cluster;
    dprintfx(kConsumable, "%s: Step %s restoring real resources to cluster.\n", __func__, id().data());
    if (cluster)
        for (auto& [name, amount] : bk.floating_booked)
            if (CvResource* r = cluster->getResource(name, 0)) r->amount().decreaseReal(amount);
    // The list is emptied after the amounts went back, or a later booking of the same step would
    // add to it and its release would return the old amounts again. A resource the cluster no
    // longer has is passed over.
    bk.floating_booked.clear();
    bk.floating_preempted.clear();
    if (bk.floating_reservation) {
        dprintfx(kConsumable, "%s: Step %s restoring real resources to reservation %s.\n", __func__, id().data(),
                 bk.floating_reservation->getReservationID().data());
        for (auto& [name, amount] : bk.reservation_floating_booked)
            if (CvResource* r = bk.floating_reservation->floatingResources().getResource(name, 0))
                r->amount().decreaseReal(amount);
        // The booking's reference is dropped only after the reservation's resources have been
        // lowered, since the loop above still works on the reservation.
        bk.floating_reservation->rel_ref(__PRETTY_FUNCTION__);
        bk.floating_reservation = nullptr;
    }
    bk.reservation_floating_booked.clear();
    bk.reservation_floating_preempted.clear();
    bk.machine_bookings.clear();
    bk.booked_tasks = 0;
    // The mark goes last, when the lists and the task total are cleared. From here on a second
    // release returns at its first line, and book_assigned_machine treats its next call as a first
    // booking.
    bk.resources_booked = false;
}

namespace {

// What the requirements of `node` take of resource `name` on a machine
// that runs `instances` of the node there: the node's own requirement
// once, each task's per task instance.
unsigned long node_need_on_machine(Node* node, const string& name, int instances) {
    // The node's requirement counts once per machine, a task's for each of its instances. A node
    // asking for 5, with one task asking for 2 in 4 instances, needs 5 + 2 * 4 * 3 = 29 on a
    // machine that runs the node 3 times.
    unsigned long need = 0;
    if (CvResourceReq* rr = node->getResourceReq(name)) need += rr->amount();
    node->tasks().list.traverse([&](Task* task) {
        if (CvResourceReq* rr = task->getResourceReq(name))
            need += rr->amount() * static_cast<unsigned long>(task->numTasks()) * static_cast<unsigned long>(instances);
    });
    return need;
}

// What the tasks of `node` take of floating resource `name` for `tasks`
// task instances.
unsigned long tasks_need(Node* node, const string& name, int tasks) {
    // Here tasks is already the number of instances on the machine, so numTasks is not multiplied
    // in again: an amount of 2 with 6 instances takes 12. The node's own requirement has no part
    // in the floating resources.
    unsigned long need = 0;
    node->tasks().list.traverse([&](Task* task) {
        if (CvResourceReq* rr = task->getResourceReq(name)) need += rr->amount() * static_cast<unsigned long>(tasks);
    });
    return need;
}

}  // namespace

// The floating resources one machine's tasks take, and on the step's first
// machine the step's own: as the start's booking takes them, from the
// reservation the step runs in for every resource that reservation holds
// (the step's own requirement there alone), from the cluster for the rest.
void cmStep::book_assigned_floating(Node* node, int tasks, bool first_booking) {
    // Called once for each assigned machine, so the lists can hold one resource several times.
    // Each entry is one consumption, and release_booking returns them one by one.
    Booking& bk = bookingForWrite();
    cmReservation* reservation = bound_reservation ? getCurrentReservationWithFR() : nullptr;
    auto consume_each = [&](CvResourceList& list, std::vector<std::pair<string, unsigned long>>& booked, auto skip,
                            bool with_step_own) {
        CvResourceList::cursor_t cursor{};
        for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
            if (skip(r)) continue;
            // The need is worked out from the requirements of the node's tasks for this one
            // machine, and not read from getAmountRequirement as book_cluster_resources does; the
            // step's own share is added on the first machine alone.
            unsigned long need = tasks_need(node, r->name(), tasks);
            if (with_step_own)
                if (CvResourceReq* rr = stepResources().getResourceReq(r->name().data())) need += rr->amount();
            if (need == 0) continue;
            r->consume(need);
            booked.emplace_back(r->name(), need);
        }
    };
    if (reservation) {
        if (first_booking)
            dprintfx(kConsumable, "%s: Step %s has reservation %s ...decreasing real resources from reservation.\n",
                     __func__, id().data(), reservation->getReservationID().data());
        consume_each(reservation->floatingResources(), bk.reservation_floating_booked, [](CvResource*) { return false; },
                     first_booking);
        if (!bk.floating_reservation) {
            reservation->get_ref(__PRETTY_FUNCTION__);
            bk.floating_reservation = reservation;
        }
    }
    // Under a reservation the step's own requirement is looked up there
    // alone, as the start's booking does.
    if (CvCluster* cluster = CvConfig::this_cluster)
        consume_each(
            cluster->resourceList(), bk.floating_booked,
            [&](CvResource* r) { return reservation && reservation->floatingResources().getResource(r->name(), 0); },
            first_booking && !reservation);
    if (reservation) reservation->rel_ref(__PRETTY_FUNCTION__);
}

// Books a step machine by machine as they are assigned, where increment_count books all of them in
// one go. It fills the same booking part, so release_booking gives back both kinds in the same
// way.
void cmStep::book_assigned_machine(cmMachine* m, Node* node, NodeMachineUsage* usage) {
    Booking& bk = bookingForWrite();
    // Read before the mark is set below. It starts a new booking generation and makes
    // book_assigned_floating take the step's own floating requirement, both of which must happen
    // once per booking.
    const bool first_booking = !bk.resources_booked;
    if (first_booking) {
        bk.resources_booked = true;
        ++booking_generation;
    }
    const bool first_visit = bk.machine_bookings.find(m) == bk.machine_bookings.end();
    MachineBooking& b = bk.machine_bookings[m];
    const int tasks = node->initiatorCount(*usage);
    book_initiators(m, b, tasks, isNotShared());
    if (first_visit) {
        CvResourceList& list = m->resources().resourceList();
        CvResourceList::cursor_t cursor{};
        for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
            // The amount comes from the node's requirements and the number of its instances here,
            // and book_machine_resources is not used, since that reads requirements this way of
            // booking does not raise.
            const unsigned long need = node_need_on_machine(node, r->name(), usage->count());
            if (need == 0) continue;
            r->consume(need);
            b.resources.emplace_back(r->name(), need);
        }
    }
    book_assigned_floating(node, tasks, first_booking);
    if (m->flagIsSet(cmMachine::STARTD_REPORTED)) book_machine_usages(m, b, usage, tasks);
    dprintfx(kConsDecreased, "CONS %s: Resources decreased on machine %s for step %s\n", __func__, m->name.data(),
             id().data());
}
