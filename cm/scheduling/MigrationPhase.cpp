// The migration phase of the dispatching cycle: each step a migration order
// filed on the migrating queue is taken off it, its order checked, its
// migration nodes built and placed on the server path, the machines found
// booked on it and its schedd told to start the migration. Every refusal
// goes back to the schedd as the failed end of the migration, with its
// message; the step then keeps running where it was.
#include <algorithm>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "Hard.h"
#include "ReservationGuard.h"
#include "SchedStructs.h"
#include "SchedulingServices.h"
#include "base/OrderSender.h"
#include "booking/PreemptResourcesTracker.h"
#include "machines/cmMachine.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "steps/JobControlServices.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "config/CvSwitchAdapter.h"
#include "job/Node.h"
#include "sdo/TimeDelayQueue.h"
#include "thread/LockTrace.h"
#include "util/BitVector.h"
#include "util/Catalog.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr const char* kPhase = "void Hard::do_dispatching_migration(time_t&)";
// This name and kPhase also tag references: what is taken with get_ref() under one of them is
// dropped with rel_ref() under the same one.
constexpr const char* kSearch = "Accumulator* Hard::schedule_step_migration(cmStep*, cmReservation*)";
constexpr const char* kProgram = "Corv_negotiator";
constexpr const char* kPathLock = "migrating_step_path.lock";
constexpr int kReservationBindFirm = 4;

// The names of `names`, each after one blank.
string blank_listed(const Vector<string>& names) {
    // The names a and b give " a b", and an empty list gives an empty string. A message may
    // therefore put the list directly after its colon.
    string out;
    for (int i = 0; i < names.size(); ++i) {
        out += " ";
        out += names[i];
    }
    return out;
}

// The step's own machine comes first, then the host its job names; with neither, the result is
// empty. It serves only the messages about an order that could not be sent.
string schedd_host_of(cmStep* step) {
    if (step->cm_machine) return step->cm_machine->name;
    return step->cm_job ? step->cm_job->scheddHost() : string();
}

// The first step of the migrating queue, with a reference, taken off it.
cmStep* take_first(SchedulingServices::StepQueue& path) {
    LOCK_TRACE(lockNamedRead, &path.lock, kPathLock);
    cmStep* step = path.first();
    // The reference is taken while the queue is still locked, so the step outlives its removal
    // below. do_dispatching_migration() drops it on each of its ways out.
    if (step) step->get_ref(kPhase);
    LOCK_TRACE(unlockNamed, &path.lock, kPathLock);
    if (step) path.dequeue(step);
    return step;
}

// The reservation named by the step's order, with a reference; its refusal
// in `message` when it cannot take the migration.
cmReservation* migration_reservation(cmStep* step, string& message) {
    const string& wanted = step->migration().migration_reservation_id;
    // Null with an empty message means that the order names no reservation, and the migration goes
    // on without one. Null with a message is a refusal, so callers must look at the message and
    // not at the pointer.
    if (wanted.length() == 0) return nullptr;
    ReservationsState* state = reservations::state();
    string key = wanted;
    cmReservation* r = state ? state->global_reservation_path.find_r(&key) : nullptr;
    if (!r) {
        cv_catmsg(message, 45, 42, "%1$s: 2512-816 The requested reservation %2$s was not found.\n", kProgram,
                  wanted.data());
        return nullptr;
    }
    const int status = r->getReservationStatus();
    // An inactive reservation is refused but still returned, since its reference has to be dropped
    // by the caller like that of an active one.
    if (status != RESERVATION_ACTIVE && status != RESERVATION_ACTIVE_SHARED)
        cv_catmsg(message, 6, 33,
                  "%1$s: 2512-765 Reservation %2$s is not active and cannot be used to migrate job step %3$s.\n",
                  kProgram, wanted.data(), step->id().data());
    return r;
}

// Builds the step's migration nodes from copies of its host lists; the
// refusal in `message` when the lists name what cannot be.
void build_migration_nodes(cmStep* step, string& message) {
    // The messages below print these copies after the call, and the order's own lists stay as they
    // were.
    Vector<string> from = step->migration().migrate_from;
    Vector<string> to = step->migration().migrate_to;
    const char* id = step->id().data();
    // A result other than 1, 2 or 3 leaves `message` empty, which the caller reads as success.
    switch (step->createMigrationNodes(from, to)) {
        case 1:
            cv_catmsg(message, 6, 29,
                      "%1$s: 2512-761 Cannot migrate step %2$s because the following machines from the list to "
                      "migrate to are not in the cluster:%3$s.\n",
                      kProgram, id, blank_listed(to).data());
            break;
        case 2:
            cv_catmsg(message, 6, 30,
                      "%1$s: 2512-762 Cannot migrate step %2$s because the job step is already running on these "
                      "machines that were specified in the list to migrate to: %3$s.\n",
                      kProgram, id, blank_listed(to).data());
            break;
        case 3:
            cv_catmsg(message, 6, 28,
                      "%1$s: 2512-760 Cannot migrate step %2$s because the job is not running on the following "
                      "machines specified in the list to migrate from: %3$s.\n",
                      kProgram, id, blank_listed(from).data());
            break;
        default:
            break;
    }
}

// The failed end of the step's migration to its schedd; the step keeps
// running where it was, without migration nodes or mark.
void report_failure(cmStep* step, const string& message) {
    dprintfx(D_ALWAYS, "%s: %s", kPhase, message.data());
    // A failure that cannot be sent is only logged; the step is cleaned up below in either case.
    if (!base::orders()->sendMigrateFailure(step, message))
        dprintfx(D_ALWAYS, "%s Unable to send migrate startup failure transaction to host %s, machine object not found.\n",
                 step->id().data(), schedd_host_of(step).data());
    step->clearMigrationNodes();
    step->migration_in_progress = 0;
}

// The position in this list is the node's index throughout the phase: the search's `placed` and
// run_list, the step's bit vectors and its migration sources all go by it. The order of the nodes
// must therefore not change between search and start.
std::vector<Node*> migration_nodes_of(cmStep* step) {
    std::vector<Node*> nodes;
    UiLink<Node>* link = nullptr;
    // `true` selects the migration nodes; cm::adjust_loadavg() walks the step's nodes without it.
    for (Node* n = step->cmGetFirstNode(link, true); n; n = step->cmGetNextNode(link, true)) nodes.push_back(n);
    return nodes;
}

// The step searched as firmly bound to `reservation` for as long as it
// lives; its own binding always comes back.
class MigrationBinding {
public:
    // The step's own binding is saved in any case, but with a null reservation nothing is changed
    // and the destructor has nothing to undo.
    MigrationBinding(cmStep* step, cmReservation* reservation)
        : step(step), kept(step->bound_reservation), kept_method(step->getReservationBindingMethod()) {
        if (!reservation) return;
        bound = true;
        // The binding holds a reference of its own, apart from the one do_dispatching_migration()
        // got from the lookup and drops itself.
        reservation->get_ref(kSearch);
        step->bound_reservation = reservation;
        step->setReservationBindingMethod(kReservationBindFirm);
    }
    ~MigrationBinding() {
        if (!bound) return;
        // Read before the old binding is put back, as the pointer to release is kept nowhere else
        // in this object.
        Reservation* searched = step->bound_reservation;
        step->bound_reservation = kept;
        step->setReservationBindingMethod(kept_method);
        if (searched) static_cast<cmReservation*>(searched)->rel_ref(kSearch);
    }
    // A copy would put the binding back and drop the reference a second time.
    MigrationBinding(const MigrationBinding&) = delete;
    MigrationBinding& operator=(const MigrationBinding&) = delete;

private:
    cmStep* step;
    Reservation* kept;
    int kept_method;
    bool bound = false;
};

}  // namespace

// Works through the queue until it is empty or the time is up. `message` carries the outcome from
// stage to stage: while it is empty the next stage runs, and the first stage to fill it ends the
// work on this step and sends the failure.
void Hard::do_dispatching_migration(time_t& bailout_time) {
    SchedulingServices* services = SchedulingServices::current();
    if (!services) return;
    SchedulingServices::StepQueue& path = services->migratingSteps();
    while (cmStep* step = take_first(path)) {
        step->lock();
        const string id = step->id();
        dprintfx(D_SCHED, "%s: Looking at step %s\n", kPhase, id.data());
        // Each step starts from space 0, whichever space was current after the one before.
        virtual_spaces().setCurrentVirtualSpace(0);
        string message;
        // The step in hand has already left the queue, so it must be answered before the return.
        // The steps behind it stay queued. No reservation has been looked up yet, so only the
        // step's lock and reference are to be given back.
        if (do_dispatching_time_is_up(bailout_time, "migrating steps")) {
            cv_catmsg(message, 6, 34,
                      "%1$s: 2512-766 There are not enough available machines to migrate job step %2$s. \n %3$s.\n",
                      kProgram, id.data(), "Scheduling cycle ended before the job step could be processed.");
            report_failure(step, message);
            step->unlock();
            step->rel_ref(kPhase);
            return;
        }
        // Done before the nodes are built and searched, because the search picks machines by their
        // index number.
        if (vector_map_stale(step, services->machineNumber())) create_vector_map(step, 0);
        cmReservation* reservation = migration_reservation(step, message);
        if (message.length() == 0) build_migration_nodes(step, message);
        if (message.length() == 0) {
            // The report sent on failure is to hold the reasons of this step's search only, not
            // those of earlier steps.
            SchedulingReasons::clear();
            if (Accumulator* acc = schedule_step_migration(step, reservation)) {
                dprintfx(D_SCHED, "%s: Step %s can be migrated\n", kPhase, id.data());
                // The order matters: start_migration() reads the machine usages that this call
                // adds to the nodes. The accumulator is no longer needed after it, so the
                // reference from the search is dropped in between.
                assign_migration_step(step, acc);
                acc->rel_ref(kSearch);
                start_migration(step);
            } else {
                string reasons;
                SchedulingReasons::getReport(reasons);
                cv_catmsg(message, 6, 34,
                          "%1$s: 2512-766 Step %2$s can not be migrated because there are not enough available "
                          "machines to migrate the job step to.\n %3$s\n",
                          kProgram, id.data(), reasons.data());
            }
        }
        if (message.length() > 0) report_failure(step, message);
        step->unlock();
        // Reached with and without a refusal, also for a reservation that was found but inactive.
        if (reservation) reservation->rel_ref(kPhase);
        // An order that came again while the step was in hand waits for a
        // new cycle: the step is taken once per cycle.
        path.dequeue(step);
        step->rel_ref(kPhase);
    }
}

// Walks the server path once and gives each machine to the first migration node that can take it,
// without ever revisiting a choice. Returns the filled accumulator with a reference the caller
// must drop, or null when some node stays short of its maximum.
Accumulator* Hard::schedule_step_migration(cmStep* cm_step, cmReservation* cm_res) {
    // A migration keeps the fabrics the step runs on: no fabric is chosen
    // for its new machines.
    CvSwitchAdapter::_use_fabric_global = 0;
    const std::vector<Node*> nodes = migration_nodes_of(cm_step);
    const bool geometry = cm_step->taskGeometry().length() > 0;
    const char* id = cm_step->id().data();
    // Stands before the interfere time and the resource checks, so that both see the step bound to
    // the reservation. Each return below puts the old binding back.
    MigrationBinding binding(cm_step, cm_res);
    calculateInterfereTime(cm_step);

    // Counts the nodes still short of machines, not the machines. Two nodes that want 3 and 1
    // start it at 2, and it falls to 0 only with the fourth machine placed.
    int nodes_to_go = static_cast<int>(nodes.size());
    auto* acc = new Accumulator(nodes_to_go);
    acc->get_ref(kSearch);
    std::vector<int> placed(nodes.size(), 0);
    ReservationGuard guard(cm_step, 0, "schedule_step_migration");

    SchedulingServices* services = SchedulingServices::current();
    SchedulingServices::MachinePath& machines = services->serverPath();
    SchedulingServices::MachinePath::Cursor_t cursor(0, 5);
    // Ends early once all nodes are full; otherwise the end of the path decides.
    for (cmMachine* m = machines.first(cursor); m && nodes_to_go > 0; m = machines.next(cursor)) {
        LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
        dprintfx(D_SCHED, "%s: Looking at machine %s to migrate step %s\n", kSearch, m->name.data(), id);
        const int i = m->index_number;
        // index_number is the machine's bit in the reservation's map, as it is in the step's
        // vectors below.
        if (cm_res && !cm_res->reservation_bitmap.test(i)) {
            dprintfx(D_SCHED, "%s: Skipping machine %s because it is not in reservation %s\n", kSearch,
                     m->name.data(), cm_res->getReservationID().data());
        } else if (guard.overlaps(m)) {
            dprintfx(D_SCHED, "%s: Skipping machine %s because of overlapping reservation\n", kSearch, m->name.data());
        } else {
            // Each `continue` and `break` in here belongs to this inner loop, so the machine's
            // lock is released below on every path. A return from inside would leave it held.
            for (size_t k = 0; k < nodes.size(); ++k) {
                size_t n = k;
                int orig_seq = 0;
                if (geometry) {
                    // With a task geometry the nodes are tried in the order of the map's keys: the
                    // key is the original sequence and the value the node's index. For {2: 1, 5:
                    // 0}, k = 0 gives sequence 2 and node 1, and k = 1 gives sequence 5 and node
                    // 0. A map shorter than the node list ends the search for this machine.
                    const std::map<int, int>& order = cm_step->migration().migration_map;
                    auto entry = order.begin();
                    std::advance(entry, static_cast<long>(std::min(k, order.size())));
                    if (entry == order.end()) break;
                    orig_seq = entry->first;
                    n = static_cast<size_t>(entry->second);
                }
                Node* node = nodes[n];
                if (placed[n] >= node->maxInstances()) continue;
                if (!geometry) {
                    const std::vector<BitVector*>& vectors = cm_step->migration().step_vector_for_migration;
                    // A node without a vector, or a machine index beyond the vector's size, counts
                    // as not allowed.
                    BitVector* allowed = n < vectors.size() ? vectors[n] : nullptr;
                    if (!allowed || i >= allowed->size() || !allowed->test(i)) {
                        dprintfx(D_SCHED, "%s: Machine %s is not in bit vector for current node\n", kSearch,
                                 m->name.data());
                        continue;
                    }
                } else {
                    const int qualified =
                        static_cast<size_t>(i) < cm_step->node_qualified.size() ? cm_step->node_qualified[i] : 0;
                    // For sequence 2, a machine with value 3 is passed over, while one with 2 or
                    // less goes on to the resource check. An index outside node_qualified counts
                    // as 0.
                    if (qualified > orig_seq) {
                        dprintfx(D_SCHED, "%s: Machine %s can not be used for current node, node_qualified[%d]=%d, "
                                          "orig_seq=%d\n",
                                 kSearch, m->name.data(), i, qualified, orig_seq);
                        continue;
                    }
                }
                auto* ma = new Machine_Allocation;
                ma->get_ref(kSearch);
                ma->cm_machine = m;
                // Zero means that the machine can take an instance of the node. Otherwise the
                // allocation is dropped and the next node is tried with the same machine.
                if (check_resources(node, ma, false) != 0) {
                    ma->rel_ref(kSearch);
                    continue;
                }
                acc->run_list[n].insert_last(ma);
                acc->incrementTaskCount(node->initiatorCount(0));
                // With a maximum of 2, the first machine brings `placed` to 1 and the second to 2,
                // which closes the node.
                if (++placed[n] == node->maxInstances()) --nodes_to_go;
                dprintfx(D_SCHED, "%s: Machine %s can be used to migrate step %s\n", kSearch, m->name.data(), id);
                // A machine serves at most one instance of one node in this search.
                break;
            }
        }
        LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
    }
    // A migration needs every node at its maximum, so a partial result is given up whole.
    if (nodes_to_go > 0) {
        acc->rel_ref(kSearch);
        return nullptr;
    }
    return acc;
}

// Nothing was recorded on the step during the search; this turns the accumulator's lists into
// machine usages, run machines and bookings. run_list[n] belongs to node n, as both functions get
// their nodes from migration_nodes_of().
void Hard::assign_migration_step(cmStep* cm_step, Accumulator* acc) {
    const std::vector<Node*> nodes = migration_nodes_of(cm_step);
    for (size_t n = 0; n < nodes.size() && n < acc->run_list.size(); ++n) {
        acc->run_list[n].traverse([&](Machine_Allocation* ma) {
            cmMachine* m = ma->cm_machine;
            if (ma->num_tasks < 0)
                cvexcept("Negative task count %d for machine %s of step %s.", ma->num_tasks, m->name.data(),
                         cm_step->id().data());
            NodeMachineUsage* usage = nodes[n]->addMachine(m->name);
            usage->count(ma->num_tasks);
            if (!cm_step->isNotShared()) usage->assignAffinityUsages(ma->cpuUsages());
            // The new machines follow those the step already has: with num_nodes at 4, the first
            // one gets index 4 and the count becomes 5.
            cm_step->setRunMachine(cm_step->num_nodes++, m);
            // The search held only the read lock; the tree of running steps is changed here, which
            // takes the write lock.
            lockMachineWrite(m->machine_lock(), m->name.data(), __func__, __LINE__);
            m->runningstepstree.enqueue(cm_step);
            unlockMachine(m->machine_lock(), m->name.data(), __func__, __LINE__);
        });
    }
    // Called once, after all machines of all nodes have been recorded on the step.
    cm_step->book_migration_machines();
}

// Pairs each machine the step leaves with one it moves to, node by node, and sends the result to
// the schedd.
void Hard::start_migration(cmStep* cm_step) {
    Vector<string> from(0, 5);
    Vector<string> to(0, 5);
    const std::vector<Node*> nodes = migration_nodes_of(cm_step);
    const std::vector<cmStep::MigrationSource>& sources = cm_step->migration().migration_sources;
    for (size_t n = 0; n < nodes.size() && n < sources.size(); ++n) {
        const std::vector<string>& left = sources[n].machines;
        size_t next = 0;
        for (NodeMachineUsage* usage : nodes[n]->machineUsages()) {
            // The k-th machine left goes with the k-th new usage: leaving a and b with usages on x
            // and y gives `from` a, b and `to` x, y. The shorter side sets the number of pairs, so
            // the two lists stay equally long.
            if (next >= left.size()) break;
            from.insert(left[next++]);
            to.insert(usage->machineName());
        }
    }
    // The sender is handed only the step, so the paired lists must replace those of the order
    // before the call.
    cm_step->migrationForWrite().migrate_from = from;
    cm_step->migrationForWrite().migrate_to = to;
    if (!base::orders()->sendMigrateStart(cm_step)) {
        // Nothing will start the migration: the machines go back and the
        // step's limits keep running.
        cm_step->freeMigrationResource();
        dprintfx(D_ALWAYS, "%s Unable to send migrate startup transaction to host %s, machine object not found.\n",
                 cm_step->id().data(), schedd_host_of(cm_step).data());
        return;
    }
    // Set only once the order is out; a send that failed has returned above without the mark.
    cm_step->migration_in_progress = 1;
    if (JobControlServices* daemon = JobControlServices::current()) {
        // From here the step is on neither wall clock queue while it migrates.
        daemon->hardWallClockQueue().dequeue(cm_step);
        daemon->softWallClockQueue().dequeue(cm_step);
    }
}
