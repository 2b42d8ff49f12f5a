// The tracker's real accounting of a step that starts now: the requirement
// it collected is taken out of the real amounts (and of every space from 0
// to the last interfering one) of every counter it counts against. The
// machines' share runs as pool items, each on machines of one node and each
// machine in one item; what lands on counters shared by many machines comes
// back in the items' results and is applied on the calling thread. Every
// amount taken is recorded in the step's booked record, so that the release
// gives back exactly that and nothing twice.
#include <map>
#include <string>

#include "MachineChunks.h"
#include "MachineManagers.h"
#include "PreemptResourcesTracker.h"
#include "base/SchedulerNotices.h"
#include "base/WorkerPool.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "machines/MachineServices.h"
#include "machines/cmCpuManager.h"
#include "machines/cmIsland.h"
#include "machines/cmMcmManager.h"
#include "machines/cmPCoreManager.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/RecordsState.h"
#include "records/UserRec.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

using Method = PreemptResourcesTracker::JobPreemptMethod_t;

constexpr uint64_t kItem = 0x40000000000ULL;
constexpr uint64_t kEntry = 0x100000000ULL;
constexpr uint64_t kCounts = 0x100000;
constexpr uint64_t kRecovery = 0x20000;
constexpr uint64_t kConsumable = 0x100100000ULL;
constexpr uint64_t kFloatingReservation = 0x500000000ULL;

AdapterUse request_of(const CvNetworkUsage& usage) {
    AdapterUse req;
    req.network_id = usage.getNetworkId();
    req.windows_per_task = usage.getNumberOfWindows();
    req.user_space = usage.isUS();
    req.exclusive = usage.isExclusive();
    return req;
}

// Applies the requirement to the real amount and answers how far the real
// amount moved.
int take_real(ResourceAmount<int>& a) {
    const int before = a.getReal();
    a.decreaseRealResourcesByRequirements();
    return a.getReal() - before;
}

void add_into(std::vector<int>& into, const std::vector<int>& counts) {
    if (into.size() < counts.size()) into.resize(counts.size(), 0);
    for (size_t i = 0; i < counts.size(); ++i) into[i] += counts[i];
}

// A result's count vector (entry 0 real, 1 + s space s) taken from `amount`
// at the real amount alone and at the spaces from `first` to the last
// interfering one.
void take_positions(ResourceAmount<int>& amount, const std::vector<int>& counts, int first) {
    if (counts.empty()) return;
    amount.decreaseReal(counts[0], -1);
    const int last = virtual_spaces().getLastInterferingVirtualSpace();
    for (int s = first; s <= last && static_cast<size_t>(s) + 1 < counts.size(); ++s)
        amount.decreaseVirtual(counts[static_cast<size_t>(s) + 1], s, s);
}

cmIsland* island_named(const std::string& name) {
    MachineServices* machines = MachineServices::current();
    if (!machines) return nullptr;
    for (cmIsland* island : machines->islands())
        if (island && name == island->_island_name.data()) return island;
    return nullptr;
}

ClassRec* class_named(const char* name) {
    RecordsState* records_state = records::state();
    return records_state ? records_state->classpath.find_r(const_cast<char*>(name)) : nullptr;
}

// A class or island whose adjustment was skipped leaves every machine's
// share as well: the shares add up to what the record holds.
using ShareField = std::map<std::string, cmStep::MachineShare::Runs> cmStep::MachineShare::*;

void drop_from_shares(DecreaseRealResultItem& ri, ShareField field, const std::string& name) {
    for (auto& [machine, booking] : ri.bookings) (booking.shared.*field).erase(name);
}

// What a result says about the counters many machines share, applied and
// added to the step's record. A class or island that cannot be found is
// logged and its adjustment skipped.
void apply_result(DecreaseRealResultItem& ri, cmStep::RecordBooking& record) {
    static const char* operation = "decreaseRealResourcesByRequirements";
    const int current = virtual_spaces().getCurrentVirtualSpace();
    if (SchedulerNotices* scheduler = base::scheduler(); scheduler && !ri.adj_num_idle_machines.empty()) {
        take_positions(scheduler->idleMachines(), ri.adj_num_idle_machines, 0);
        add_into(record.idle_machines, ri.adj_num_idle_machines);
    }
    auto each_class = [&](RunClassRec::Adjustments& adjustments, ResourceAmount<int> ClassRec::*amount, int first,
                          std::map<std::string, std::vector<int>>& recorded, ShareField shares) {
        for (auto& [name, counts] : adjustments) {
            ClassRec* cls = class_named(name);
            if (!cls) {
                dprintfx(D_ALWAYS, "%s: ClassRec for %s not found in classpath.\n", operation, name);
                drop_from_shares(ri, shares, name);
                continue;
            }
            take_positions(cls->*amount, counts, first);
            add_into(recorded[name], counts);
        }
    };
    each_class(ri.adj_class_num_node_avail, &ClassRec::num_node_avail, 0, record.class_node_avail,
               &cmStep::MachineShare::class_node_avail);
    each_class(ri.adj_class_num_init_avail, &ClassRec::num_init_avail, current, record.class_init_avail_by_space,
               &cmStep::MachineShare::class_init_avail_by_space);
    for (auto& [name, counts] : ri.adj_island_num_idle_machines) {
        cmIsland* island = island_named(name);
        if (!island) {
            dprintfx(D_ALWAYS, "%s: cmIsland for %s not found in island_list.\n", operation, name.c_str());
            drop_from_shares(ri, &cmStep::MachineShare::island_idle_machines, name);
            continue;
        }
        take_positions(island->_num_idle_machines_avail, counts, current);
        add_into(record.island_idle_machines[name], counts);
    }
}

// The machine's part of one item's result joins the step's booking.
void merge_booking(cmStep::MachineBooking& into, cmStep::MachineBooking& from) {
    into.tasks += from.tasks;
    into.class_tasks += from.class_tasks;
    into.steps += from.steps;
    into.dstg = into.dstg || from.dstg;
    into.exclusive = into.exclusive || from.exclusive;
    into.unaccounted = into.unaccounted || from.unaccounted;
    // The references move with the pointers.
    auto move = [](std::vector<CpuUsage*>& to, std::vector<CpuUsage*>& list) {
        to.insert(to.end(), list.begin(), list.end());
        list.clear();
    };
    move(into.cpus, from.cpus);
    move(into.module_cpus, from.module_cpus);
    move(into.machine_cpus, from.machine_cpus);
    move(into.mcm_cpus, from.mcm_cpus);
    move(into.node_cpus, from.node_cpus);
    into.resources.insert(into.resources.end(), from.resources.begin(), from.resources.end());
    into.adapters.insert(into.adapters.end(), from.adapters.begin(), from.adapters.end());
    into.shared.add(from.shared);
}

// The shared counters one machine's booking moved, added to the item's
// result; `share` takes the class counts by name.
void record_share(DecreaseRealResultItem& ri, cmStep::SharedCounts& share, RunClassRec::Adjustments& node_avail,
                  RunClassRec::Adjustments& init_avail) {
    add_into(ri.adj_num_idle_machines, share.idle_machines);
    for (const auto& [name, counts] : share.island_idle_machines) add_into(ri.adj_island_num_idle_machines[name], counts);
    for (auto& [name, counts] : node_avail) {
        add_into(ri.adj_class_num_node_avail[name], counts);
        share.class_node_avail[name] = std::move(counts);
    }
    for (auto& [name, counts] : init_avail) {
        add_into(ri.adj_class_num_init_avail[name], counts);
        share.class_init_avail_by_space[name] = std::move(counts);
    }
}

// The records the step counts in, each applied and its move recorded.
void take_records(cmStep* step, Method method, bool scale_across_main, cmStep::RecordBooking& r) {
    r.user_steps += take_real(step->user_rec->steps_running);
    r.user_tasks += take_real(step->user_rec->cur_total_tasks);
    r.group_steps += take_real(step->group_rec->steps_running);
    r.group_tasks += take_real(step->group_rec->cur_total_tasks);
    if (step->uclass_rec) {
        r.uclass_steps += take_real(step->uclass_rec->steps_running);
        r.uclass_tasks += take_real(step->uclass_rec->cur_total_tasks);
    }
    r.class_steps += take_real(step->class_rec->steps_running);
    r.class_tasks += take_real(step->class_rec->cur_total_tasks);
    if (scale_across_main) r.class_init_avail += take_real(step->class_rec->num_init_avail);
    const bool assigning = method == PreemptResourcesTracker::ASSIGN_STEP ||
                           method == PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP;
    if (!assigning && step->cm_machine) r.schedd_steps += take_real(step->cm_machine->steps_scheduled);
}

// Each resource of `list` whose requirement is not 0 charged to the step,
// and named in `booked`; `skip` answers for a resource left alone.
template <class Skip>
void consume_requirements(CvResourceList& list, std::vector<std::pair<string, unsigned long>>& booked, Skip skip) {
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
        if (skip(r)) continue;
        const unsigned long need = r->amount().getAmountRequirement();
        if (need == 0) continue;
        r->consume(need);
        booked.emplace_back(r->name(), need);
    }
}

// The floating resources the step requires, charged to it: from the
// reservation it runs in for every resource that reservation holds, from
// the cluster for the rest.
void take_floating_resources(cmStep* step, const char* operation) {
    cmReservation* reservation = step->bound_reservation ? step->getCurrentReservationWithFR() : nullptr;
    cmStep::Booking& booking = step->bookingForWrite();
    if (reservation) {
        dprintfx(kFloatingReservation, "%s: Step %s has reservation %s ...decreasing real resources from reservation.\n",
                 operation, step->id().data(), reservation->getReservationID().data());
        consume_requirements(reservation->floatingResources(), booking.reservation_floating_booked,
                             [](CvResource*) { return false; });
        if (!booking.floating_reservation) {
            reservation->get_ref(operation);
            booking.floating_reservation = reservation;
        }
    }
    if (CvCluster* cluster = CvConfig::this_cluster)
        consume_requirements(cluster->resourceList(), booking.floating_booked, [&](CvResource* r) {
            if (!reservation || !reservation->floatingResources().getResource(r->name(), 0)) return false;
            dprintfx(kConsumable, "Skip cluster resource %s due to in reservation already.\n", r->name().data());
            return true;
        });
    if (reservation) reservation->rel_ref(operation);
}

}  // namespace

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, Method method, bool use_migrate_nodes) {
    dprintfx(kEntry, "%s: Entered \n", __PRETTY_FUNCTION__);
    dprintfx(kCounts, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces().getLastInterferingVirtualSpace(),
             step->id().data(), toString(method));
    if (!use_migrate_nodes && (step->cm_step_flags & cmStep::TRACKER_BOOKED)) {
        // Booking a counted step again would count it twice; its record
        // holds the booking the release gives back.
        dprintfx(D_ALWAYS, "%s: step %s already counts its real resources; it is not booked again.\n", __func__,
                 step->id().data());
        return;
    }
    initializeRequirementsOnResources(step, method, use_migrate_nodes);
    increaseRequirementsOnResourcesBy(step, method, use_migrate_nodes);
    decreaseRealResourcesByRequirements(step, method, use_migrate_nodes);
    dprintfx(kEntry, "%s: Exited \n", __PRETTY_FUNCTION__);
}

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* step, Method method,
                                                                  bool use_migrate_nodes) {
    const char* operation = __PRETTY_FUNCTION__;
    dprintfx(kItem, "decreaseRealResourcesByRequirements: Entered\n");
    CvCluster* cluster = CvConfig::this_cluster;
    const bool scale_across_main = cluster && cluster->isScaleAcrossMain();
    UiList<WorkItem> work;
    for (const auto& group : machine_groups(step, use_migrate_nodes)) {
        WorkItem* item = new DecreaseRealWorkItem(step, new std::vector<cmMachine*>(group), method, use_migrate_nodes);
        item->get_ref(operation);
        work.insert_last(item);
    }
    auto* results = new ResultQueue;
    results->get_ref(operation);
    // The caller holds the machines.
    base::runWorkItems(work, results);
    cmStep::Booking& step_booking = step->bookingForWrite();
    for (int i = 0; i < results->count(); ++i) {
        auto* ri = dynamic_cast<DecreaseRealResultItem*>(results->result(i));
        if (!ri) continue;
        apply_result(*ri, step_booking.record_booking);
        for (auto& [machine, booking] : ri->bookings) merge_booking(step_booking.machine_bookings[machine], booking);
    }
    results->clear();
    results->rel_ref(operation);
    for (WorkItem* item : work) item->rel_ref(operation);
    work.destroy();
    if (!use_migrate_nodes) {
        step->holds_adapter_resources = true;
        take_records(step, method, scale_across_main, step_booking.record_booking);
        take_floating_resources(step, operation);
        // No step has a Quazel block before the Quazel machine is built.
        step->cm_step_flags |= cmStep::TRACKER_BOOKED;
        if (!step_booking.resources_booked) {
            step_booking.resources_booked = true;
            ++step->booking_generation;
        }
    }
    dprintfx(kItem, "decreaseRealResourcesByRequirements: Exiting\n");
}

ResultItem* DecreaseRealWorkItem::do_work() {
    dprintfx(kItem, "DecreaseRealWorkItem::do_work: Entered\n");
    auto* ri = new DecreaseRealResultItem;
    const std::string step_id = cm_step->id().data();
    const bool assign_step = preemptMethod == PreemptResourcesTracker::ASSIGN_STEP;
    const bool all_resources = preemptMethod == PreemptResourcesTracker::TERMINATE;
    const bool not_shared = cm_step->isNotShared();
    CvCluster* cluster = CvConfig::this_cluster;
    const bool scale_across_main = cluster && cluster->isScaleAcrossMain();
    const bool dstg_class = cm_step->class_rec && cm_step->class_rec->data_stage;
    const bool charge_adapters =
        PreemptResourcesTracker::updateAdapters(preemptMethod) &&
        (assign_step || all_resources || !cm_step->holds_adapter_resources);
    PreemptResourcesTracker::MachineTable adapters_done;
    for (cmMachine* m : *machine_list) {
        if (assign_step) m->setFlag(cmMachine::RESOURCES_CHANGED, true);
        // The main cluster of a scale-across setup charges no machine.
        if (scale_across_main) continue;
        cmStep::MachineBooking b;
        RunClassRec* rc = cm_step->class_rec ? m->get_runclass(cm_step->class_rec) : nullptr;
        const int class_before = rc ? rc->_count.getReal() : 0;
        const int steps_before = m->steps_running.getReal();
        const int tasks_before = (dstg_class ? m->dstg_tasks_running : m->tasks_running).getReal();
        const int exclusive_before = m->exclusive_use.getReal();
        // Each machine's part of the shared counters is kept with its
        // booking: a migration that moves the step off the machine takes
        // exactly that part back.
        cmStep::SharedCounts share;
        RunClassRec::Adjustments node_avail, init_avail;
        m->decreaseRealResourcesByRequirements(cmMachine::EXEC_MACHINE, &share.idle_machines,
                                               &share.island_idle_machines, &node_avail, &init_avail);
        record_share(*ri, share, node_avail, init_avail);
        b.shared = cmStep::MachineShare::of(share);
        b.class_tasks = rc ? rc->_count.getReal() - class_before : 0;
        b.steps = m->steps_running.getReal() - steps_before;
        b.dstg = dstg_class;
        b.tasks = (dstg_class ? m->dstg_tasks_running : m->tasks_running).getReal() - tasks_before;
        b.exclusive = m->exclusive_use.getReal() > exclusive_before;
        CvResourceList& list = m->resources().resourceList();
        CvResourceList::cursor_t cursor{};
        for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
            const unsigned long need = r->amount().getAmountRequirement();
            if (need == 0) continue;
            r->consume(need);
            b.resources.emplace_back(r->name(), need);
        }
        if (!m->flagIsSet(cmMachine::STARTD_REPORTED)) {
            dprintfx(kRecovery, "Adding step %s to unaccounted_recovery_steps_list.\n", step_id.c_str());
            cm_step->get_ref(nullptr);
            m->unaccounted_recovery_steps_list.push_back(cm_step);
            b.unaccounted = true;
            ri->bookings.emplace_back(m, std::move(b));
            continue;
        }
        // The usages of every node of the step on this machine: what the
        // requirement was collected from.
        std::vector<std::pair<Node*, NodeMachineUsage*>> usages;
        UiLink<Node>* link = nullptr;
        for (Node* n = cm_step->cmGetFirstNode(link, use_migrate_nodes_); n;
             n = cm_step->cmGetNextNode(link, use_migrate_nodes_))
            if (NodeMachineUsage* u = n->machineUsage(m)) usages.emplace_back(n, u);
        if (!not_shared) {
            auto* mcms = mcm_manager(m);
            auto* cpus = cpu_manager(m);
            auto* cores = core_manager(m);
            if (mcms) mcms->decreaseRealResourcesByRequirements();
            if (cpus) cpus->decreaseRealResourcesByRequirements();
            if (cores) cores->decreaseRealResourcesByRequirements();
            for (auto& [node, usage] : usages) {
                if (mcms)
                    for (CpuUsage* u : usage->affinityUsages()) {
                        u->get_ref();
                        b.mcm_cpus.push_back(u);
                    }
                if (CpuUsage* u = usage->machineCpuUsage(); u && (cpus || cores)) {
                    u->get_ref();
                    b.node_cpus.push_back(u);
                }
            }
        }
        if (charge_adapters) {
            // Each adapter applies its requirement once; the requirement was
            // collected per node and network usage, and so is the record.
            for (CvNetworkUsage* nu : cm_step->networkUsages())
                for (CvAdapter* a : adapters_of_usage(m, *nu))
                    if (adapters_done.insert(std::string(m->name.data()) + ":" + a->adapterName().data()).second)
                        a->decreaseRealResourcesByRequirements();
            for (auto& [node, usage] : usages)
                for (CvNetworkUsage* nu : cm_step->networkUsages())
                    for (CvAdapter* a : adapters_of_usage(m, *nu))
                        b.adapters.push_back(cmStep::MachineBooking::AdapterCharge{
                            a->adapterName(), request_of(*nu), usage->count() * node->initiatorCount(0)});
        }
        ri->bookings.emplace_back(m, std::move(b));
    }
    dprintfx(kItem, "DecreaseRealWorkItem::do_work: Exiting\n");
    return ri;
}
