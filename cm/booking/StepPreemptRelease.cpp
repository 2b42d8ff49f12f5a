// A preempted step gives back what a suspended step does not hold, through
// its booked record, and books it again when it resumes. The record marks
// what went back, so a later release, vacate or second preemption gives
// nothing back twice.
#include <unordered_set>
#include <utility>

#include "DecrementCountWorkItem.h"
#include "MachineChunks.h"
#include "base/SchedulerNotices.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "machines/cmMachine.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/RunClassRec.h"
#include "records/UserRec.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kCounts = 0x100000;
constexpr uint64_t kRecovery = 0x20000;

// With no cluster configured this answers false, so a preempted step's adapters are given back
// too.
bool adapters_stay() {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster && cluster->get_preemption_support_type() == PMPT_SUP_NO_ADAPTER;
}

// The step's machines in node order, each once, with the booking it holds
// there.
std::vector<std::pair<cmMachine*, cmStep::MachineBooking*>> booked_machines(cmStep* step) {
    std::vector<std::pair<cmMachine*, cmStep::MachineBooking*>> machines;
    std::unordered_set<const cmMachine*> seen;
    // The pointers returned lead into the step's own booking table. Callers set marks and swap
    // charges through them, so no entry may be removed while the result is in use.
    cmStep::BookingTable& bookings = step->bookingForWrite().machine_bookings;
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(node)) {
            // A machine listed by two nodes has one booking that covers both, so only its first
            // appearance counts.
            if (!seen.insert(nm.machine).second) continue;
            auto found = bookings.find(nm.machine);
            // A node's machine without a booking is left out, as there is nothing recorded to give
            // back or take again.
            if (found != bookings.end()) machines.emplace_back(nm.machine, &found->second);
        }
    return machines;
}

// The records' counts of the record, given back (sign 1) or taken again
// (sign -1).
void move_record_counts(cmStep* step, const cmStep::RecordBooking& r, int sign) {
    // One subtraction serves both directions: with 4 recorded tasks, sign 1 lowers the real amount
    // by 4, while sign -1 subtracts -4 and so raises it by 4.
    auto move = [sign](ResourceAmount<int>& amount, int by) { amount.decreaseReal(sign * by); };
    // The cm_machine and uclass_rec pointers may be null, and their counts are then passed over.
    // The user, group and class records are used without a test and must be present.
    if (step->cm_machine) move(step->cm_machine->steps_scheduled, r.schedd_steps);
    move(step->user_rec->steps_running, r.user_steps);
    move(step->user_rec->cur_total_tasks, r.user_tasks);
    move(step->group_rec->steps_running, r.group_steps);
    move(step->group_rec->cur_total_tasks, r.group_tasks);
    if (step->uclass_rec) {
        move(step->uclass_rec->steps_running, r.uclass_steps);
        move(step->uclass_rec->cur_total_tasks, r.uclass_tasks);
    }
    move(step->class_rec->steps_running, r.class_steps);
    move(step->class_rec->cur_total_tasks, r.class_tasks);
}

}  // namespace

// One mark anywhere is enough: the records' counts, either floating list or a single machine.
// Preemption refuses to start when this is true and resuming refuses when it is false, so the two
// can only alternate.
bool cmStep::holds_preempted_booking() const {
    const Booking& bk = booking();
    if (bk.record_booking.preempted || !bk.floating_preempted.empty() || !bk.reservation_floating_preempted.empty())
        return true;
    for (const auto& [machine, b] : bk.machine_bookings)
        if (b.preempted) return true;
    return false;
}

// Gives back the floating resources first, then each machine's share under that machine's write
// lock, and last the records' counts. The amounts stay in the booking and only marks or list
// membership change, because resume_used_resources books the same amounts again from there.
void cmStep::preempt_used_resources() {
    if (!resourcesBooked()) {
        dprintfx(D_ALWAYS, "%s: step %s holds no counted resources; nothing is released.\n", __func__, id().data());
        return;
    }
    Booking& bk = *_booking;
    // The running-queue filing clears resources_preempted; the booking
    // keeps what went back.
    if (holds_preempted_booking()) {
        dprintfx(D_ALWAYS, "%s: step %s gave its resources back already; nothing is released again.\n", __func__,
                 id().data());
        return;
    }
    // The cluster's preemptable floating resources go back at once.
    if (CvCluster* cluster = CvConfig::this_cluster) {
        // Splits the booked list in two. With A 2 and B 3 booked and only A preemptable, A 2 moves
        // to floating_preempted and B 3 stays in floating_booked, so each amount is on exactly one
        // list.
        std::vector<std::pair<string, unsigned long>> kept;
        for (auto& [name, amount] : bk.floating_booked) {
            CvResource* r = cluster->getResource(name, 0);
            if (r && r->isPreemptable()) {
                r->amount().decreaseReal(amount);
                bk.floating_preempted.emplace_back(name, amount);
            } else {
                // A name the cluster does not find also lands here and stays booked.
                kept.emplace_back(name, amount);
            }
        }
        bk.floating_booked.swap(kept);
    }
    // So do the reservation's.
    if (bk.floating_reservation) {
        std::vector<std::pair<string, unsigned long>> kept;
        for (auto& [name, amount] : bk.reservation_floating_booked) {
            CvResource* r = bk.floating_reservation->floatingResources().getResource(name, 0);
            if (r && r->isPreemptable()) {
                r->amount().decreaseReal(amount);
                bk.reservation_floating_preempted.emplace_back(name, amount);
            } else {
                kept.emplace_back(name, amount);
            }
        }
        bk.reservation_floating_booked.swap(kept);
    }
    dprintfx(kCounts, "CONS %s: Release preemptable resources on %s\n", __func__, id().data());
    // Read once, so that all machines and the step's own adapter flag at the end follow the same
    // answer.
    const bool keep_adapters = adapters_stay();
    const string class_name = class_rec ? class_rec->name : className();
    for (auto& [m, b] : booked_machines(this)) {
        if (b->preempted) continue;
        const char* fn = __PRETTY_FUNCTION__;
        lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
        RunClassRec* rec = m->find_runclass(class_name.data());
        if (rec) {
            rec->_count.decreaseReal(b->class_tasks);
            // Tasks move from one counter to the other: with class_tasks 4, a _count of 10 becomes
            // 6 and a preempt_count of 0 becomes 4.
            rec->preempt_count += b->class_tasks;
        } else if (b->class_tasks) {
            dprintfx(D_ALWAYS, "%s: machine %s has no run class %s for step %s.\n", __func__, m->name.data(),
                     class_name.data(), id().data());
        }
        (b->dstg ? m->dstg_tasks_running : m->tasks_running).decreaseReal(b->tasks);
        if (b->exclusive) m->exclusive_use.setReal(0);
        m->steps_running.decreaseReal(b->steps);
        // Set while the machine is still locked. The task, class and step amounts beside it are
        // left as they are, since resuming adds them back.
        b->preempted = true;
        dprintfx(kCounts, "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
                 __func__, m->name.data(), m->tasks_running.getReal(), m->steps_running.getReal(),
                 rec ? rec->_count.getReal() : 0);
        // Processors and adapters go back only where this flag is set. Elsewhere both of their
        // marks stay as they were, so resuming does not take what was never returned.
        if (m->flagIsSet(cmMachine::STARTD_REPORTED)) {
            if (b->unaccounted) {
                // The startd's report accounts for the step from here on; it
                // booked no processors or adapters on this machine.
                // One entry per node of the step that lists the machine.
                while (cmMachine::listed(m->preemption_recovery_steps_list, this)) {
                    dprintfx(kRecovery, "Removing step %s to preemption_recovery_steps_list.\n", id().data());
                    cmMachine::take_off(m->preemption_recovery_steps_list, this, fn);
                }
                dprintfx(kRecovery, "Removing step %s to unaccounted_recovery_steps_list.\n", id().data());
                cmMachine::take_off(m->unaccounted_recovery_steps_list, this, fn);
                b->unaccounted = false;
                // Nothing is given back here, yet both marks are set: they make the resume take
                // processors and charge adapters on this machine, from then on held like any other
                // booking.
                b->cpus_preempted = b->adapters_preempted = true;
            } else {
                give_back_cpus(m, *b, running().core_request);
                b->cpus_preempted = true;
                // When adapters stay with the suspended step, the mark remains unset and resuming
                // does not charge them a second time.
                if (!keep_adapters) {
                    release_network_on(id().data(), m, b->tasks, false, b, holds_adapter_resources);
                    b->adapters_preempted = true;
                }
            }
        }
        // The step list is rebuilt only when the dequeue reports that the step was on the path,
        // and still under the machine's lock.
        if (m->runningstepspath.dequeue(this)) rebuild_step_list(m);
        unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
    }
    // The records' counts follow the step's machines under the backfill
    // scheduler; the other kinds keep them while the step is preempted.
    if (base::backfillScheduling() && !bk.record_booking.preempted) {
        move_record_counts(this, bk.record_booking, 1);
        bk.record_booking.preempted = true;
    }
    resources_preempted = true;
    if (!keep_adapters) holds_adapter_resources = false;
}

// Works from the marks the preemption left, not from the scheduler kind or the cluster's adapter
// setting, which may differ by now. Each mark is cleared once its part is booked again, which is
// what lets the step be preempted another time.
void cmStep::resume_used_resources() {
    if (!resourcesBooked() || !holds_preempted_booking()) {
        dprintfx(D_ALWAYS, "%s: step %s holds no preempted resources; nothing is booked again.\n", __func__,
                 id().data());
        return;
    }
    Booking& bk = *_booking;
    if (CvCluster* cluster = CvConfig::this_cluster) {
        for (auto& [name, amount] : bk.floating_preempted)
            if (CvResource* r = cluster->getResource(name, 0)) {
                r->consume(amount);
                // Back on the booked list, the amount is again something a later release or
                // preemption gives back. An entry whose resource is not found joins neither list,
                // so nothing is returned for it later.
                bk.floating_booked.emplace_back(name, amount);
            }
    }
    bk.floating_preempted.clear();
    if (bk.floating_reservation)
        for (auto& [name, amount] : bk.reservation_floating_preempted)
            if (CvResource* r = bk.floating_reservation->floatingResources().getResource(name, 0)) {
                r->consume(amount);
                bk.reservation_floating_booked.emplace_back(name, amount);
            }
    bk.reservation_floating_preempted.clear();
    for (auto& [m, b] : booked_machines(this)) {
        if (!b->preempted) continue;
        const char* fn = __PRETTY_FUNCTION__;
        lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
        if (class_rec) {
            RunClassRec* rec = m->get_runclass(class_rec);
            rec->_count.increaseReal(b->class_tasks);
            rec->preempt_count -= b->class_tasks;
        }
        (b->dstg ? m->dstg_tasks_running : m->tasks_running).increaseReal(b->tasks);
        if (b->exclusive) m->exclusive_use.setReal(1);
        m->steps_running.increaseReal(b->steps);
        b->preempted = false;
        // The same core request is passed as when the processors were given back, so both
        // directions work from the same figures.
        if (b->cpus_preempted) take_cpus_again(m, *b, running().core_request);
        b->cpus_preempted = false;
        if (b->adapters_preempted) {
            // A charge the adapter cannot take now (its windows went to
            // another step) leaves the record, so no release gives it back.
            std::vector<MachineBooking::AdapterCharge> taken;
            MachineResources& res = m->resources();
            // Each charge is matched to an adapter by name, and the search stops at the first
            // match whether or not the charge succeeds. A charge whose adapter is not found is
            // dropped as well.
            for (const MachineBooking::AdapterCharge& c : b->adapters) {
                MachineResources::adapter_iterator it{};
                for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
                    if (a->adapterName() != c.adapter) continue;
                    if (a->charge(c.req, c.tasks))
                        taken.push_back(c);
                    else
                        dprintfx(D_ALWAYS, "%s: adapter %s of machine %s cannot serve step %s again.\n", __func__,
                                 c.adapter.data(), m->name.data(), id().data());
                    break;
                }
            }
            // The record now lists just what was charged: of two charges with the second refused,
            // one remains, and a later release returns that one alone.
            b->adapters.swap(taken);
        }
        b->adapters_preempted = false;
        unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
    }
    // Set only if the counts were given back, so under the other schedulers they are not added
    // twice.
    if (bk.record_booking.preempted) {
        move_record_counts(this, bk.record_booking, -1);
        bk.record_booking.preempted = false;
    }
    holds_adapter_resources = true;
    // Cleared even if an adapter refused its charge; what the step really holds is told by the
    // booking, not by this flag.
    resources_preempted = false;
}
