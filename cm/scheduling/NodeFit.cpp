// Whether one node of a step fits on a machine now, and how many of its
// tasks the machine offers: the machine check first, then the starters, the
// start classes of the top dogs the machine is held for, the class and its
// initiators, the resource sets, the adapters and the consumable resources.
// Refusals are traced and listed as the machine check's are; the counts that
// decide are those of the current window of the time line.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ClusterFloating.h"
#include "FloatingResolve.h"
#include "FitReason.h"
#include "RunClassOf.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "StartersRoom.h"
#include "TopDog.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "records/RunClassRec.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "job/CvResourceReq.h"
#include "job/Node.h"
#include "job/Task.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "util/AppendDecimal.h"
#include "util/ExactClassCast.h"
#include "util/Printer.h"
#include "util/VirtualSpaces.h"

namespace {

constexpr uint64_t kFloating = 0x400000000ULL;
constexpr uint64_t kReservationFloating = 0x500000000ULL;
constexpr int kNoLimit = 0x7fffffff;

const char* const kCheckResources = "virtual int Scheduler::check_resources(Node*, Machine_Allocation*, bool)";
const char* const kFreeSlots =
    "virtual int Scheduler::get_free_machine_slots(cmStep*, Node*, Machine_Allocation*, int&, bool)";

using scheduling::add_fit_reason;
using scheduling::add_fit_reason_text;

bool hasAdapterRequirements(cmStep* step) { return step->adapterReqCount() > 0 || !step->networkUsages().empty(); }

bool requiresSniAffinity(cmStep* step) { return step->rsetReq().mcmReq.sniAffinity == MCM_SNI_REQ; }

bool asksCoreAffinity(cmStep* step) { return step->rsetReq().pcoreReq.coreType != 0; }

// Module affinity asked for only as a preference: a machine that cannot
// meet it is still used.
bool affinityOnlyPreferred(cmStep* step) {
    const McmReq& req = step->rsetReq().mcmReq;
    const bool preferred = req.memAffinity == MCM_MEM_PREF || req.sniAffinity == MCM_SNI_PREF;
    const bool required = req.memAffinity == MCM_MEM_REQ || req.sniAffinity == MCM_SNI_REQ;
    return preferred && !required;
}

bool needsRSetCheck(cmStep* step, cmMachine* m) {
    return m->get_rset_support_type_const() != RSET_NONE || step->rsetReq().rsetType != RSET_NONE ||
           asksCoreAffinity(step);
}

bool dataStageClass(const ClassRec* cls) { return cls && cls->data_stage; }

// The starters a step counts against on a machine: the data-staging ones
// for a data-staging step; the tasks there over the current window, and
// their limit.
int startersReserved(cmStep* step, cmMachine* m) {
    return (step->isDstgStep() ? m->dstg_tasks_running : m->tasks_running).getVirtual();
}
int startersMax(cmStep* step, cmMachine* m) { return scheduling::StartersRoom::startersOf(step->isDstgStep(), m); }

// The figures a starters text is composed of, with the reasons' generation
// it was listed in.
struct StartersFigures {
    const cmMachine* machine = nullptr;
    uint64_t generation = 0;
    int max = 0, real = 0, reserved = 0, inits = 0;

    // The same text, whatever the report.
    bool sameText(const StartersFigures& o) const {
        return machine == o.machine && max == o.max && real == o.real && reserved == o.reserved && inits == o.inits;
    }
};

// The starters text a machine listed last and the figures it was composed
// of (with the reasons' generation then), on this thread; with the text's
// line when it was listed untraced, so that the same figures list it again
// in a later report by the line, neither composed nor looked up.
struct StartersOffer {
    StartersFigures figures;
    std::string name;
    SharedLines line;
    SharedLines::LineId line_id = nullptr;

    bool same(const StartersFigures& o, const char* machine_name) const {
        return figures.generation == o.generation && sameText(o, machine_name);
    }
    // The same figures, so the same text, whatever the report.
    bool sameText(const StartersFigures& o, const char* machine_name) const {
        return figures.sameText(o) && name == machine_name;
    }
    void take(const StartersFigures& o, const char* machine_name) {
        figures = o;
        name = machine_name;
        line.clear();
        line_id = nullptr;
    }
    // take(), and the text kept as a line.
    void takeWithLine(const StartersFigures& o, const char* machine_name, std::string_view text) {
        take(o, machine_name);
        line_id = line.append(text);
    }
};

StartersOffer& startersOffer(int machine_index) {
    thread_local std::vector<StartersOffer> offers;
    const size_t i = static_cast<size_t>(machine_index);
    if (offers.size() <= i) offers.resize(i + 1);
    return offers[i];
}

// The checks of a node on one machine, over the current window of the time
// line; each answers false with the reason recorded when the node does not
// fit.
class NodeOnMachine {
public:
    NodeOnMachine(cmStep* step, Node* node, cmMachine* m)
        : step(step), node(node), m(m), name(m->name.data()), id(step->id().data()), inits(node->initiatorCount(0)),
          future(scheduling::FloatingFuture::open_for(step)) {}

    bool startersFit() {
        const bool dstg_step = step->isDstgStep();
        const int reserved = startersReserved(step, m);
        if (reserved + inits <= startersMax(step, m)) return true;
        if (!dstg_step) offerStartersReason(reserved);
        machineBusy(!dstg_step);
        return false;
    }

    // The START_CLASS limits of the top dogs the machine is held for: the
    // "allclasses" limit against the machine's tasks, or the limit for the
    // step's class against the class's tasks there. The per-class pass
    // follows the "allclasses" one and weighs the same top dogs: it begins
    // at the first that one found in the window, and the list (long on a
    // machine many top dogs are held on, nearly all of them before the
    // window) is not walked again up to it.
    bool topDogsAllow(bool per_class, RunClassRec* rc) {
        const size_t from_top_dog = per_class ? first_top_dog_in_window : 0;
        return from_top_dog >= m->top_dogs.size() || topDogsAllowFrom(from_top_dog, per_class, rc);
    }

    // topDogsAllow() from the top dog `from_top_dog` of the machine's list;
    // out of line, as the per-class pass has seldom one to weigh.
    [[gnu::noinline]] bool topDogsAllowFrom(size_t from_top_dog, bool per_class, RunClassRec* rc) {
        const size_t top_dogs = m->top_dogs.size();
        // The window is read where the top dogs are weighed, not as the
        // check begins: most machines a walk checks are refused for their
        // starters before it, and nothing the check does moves it.
        const int current = virtual_spaces().getCurrentVirtualSpace();
        const int last = virtual_spaces().getLastInterferingVirtualSpace();
        first_top_dog_in_window = top_dogs;
        for (size_t i = from_top_dog; i < top_dogs; ++i) {
            TopDog* td = m->top_dogs[i];
            if (td->virtual_space < current || td->instances.getVirtual() == 0) continue;
            first_top_dog_in_window = std::min(first_top_dog_in_window, i);
            ClassRec* td_class = td->cm_step->class_rec;
            const char* td_id = td->cm_step->id().data();
            dprintfx(D_SCHED,
                     per_class ? "Step %s will check START_CLASS of top_dog %s\n"
                               : "Step %s will check START_CLASS allclass of top_dog %s\n",
                     id, td_id);
            int allclass_limit = kNoLimit, class_limit = kNoLimit;
            if (!Scheduler::getStartClassConstraints(td_class ? td_class->start_class : nullptr, step->class_rec,
                                                     allclass_limit, class_limit))
                continue;
            const int from = td->virtual_space;
            int running = 0;
            if (per_class)
                running = rc->_count.getVirtual(from, last);
            else
                running = (dataStageClass(td_class) ? m->dstg_tasks_running : m->tasks_running).getVirtual(from, last);
            const int limit = per_class ? class_limit : allclass_limit;
            if (running + inits < limit) continue;
            dprintfx(D_SCHED,
                     per_class ? "Step %s class %s delays top_dog %s class %s START_CLASS: %d (current_tasks) + %d "
                                 "(step inits) >= %d (constraint)\n"
                               : "Step %s class %s delays top_dog %s class %s START_CLASS allclasses: %d "
                                 "(current_tasks) + %d (step inits) >= %d (constraint)\n",
                     id, step->class_rec->name, td_id, td_class ? td_class->name : "", running, inits, limit);
            string reason;
            reason.sprintf(per_class ? "Machine %s cannot be used due to START_CLASS constraints.\n"
                                     : "Machine %s cannot be used due to START_CLASS allclasses constraints.\n",
                           name);
            add_fit_reason(reason);
            if (per_class)
                classBusy(rc);
            else
                machineBusy();
            return false;
        }
        return true;
    }

    RunClassRec* runClass() {
        RunClassRec* rc = runClassOf(m, step);
        if (!rc) {
            dprintfx(D_SCHED, "Machine %s no longer has the runclass to run the job step %s\n", name, id);
            add_fit_reason(classMissingReason());
            return nullptr;
        }
        if (dprintf_flag_is_set(D_SCHED)) traceClass(rc);
        return rc;
    }

    // Out of the untraced check: its arguments (the class's virtual count
    // over the window, the waiting steps) would be read at every machine.
    [[gnu::noinline, gnu::cold]] void traceClass(RunClassRec* rc) const {
        const bool dstg = dataStageClass(step->class_rec);
        dprintfx(D_SCHED, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", step->class_rec->name,
                 dstg ? m->dstg_max_starters : m->max_starters, rc->_count.getReal(), rc->_count.getVirtual(),
                 step->class_rec->waittree.count());
    }

    bool classInitiatorsFit(RunClassRec* rc) {
        if (rc->max_count >= rc->_count.getVirtual() + inits) return true;
        string reason;
        reason.sprintf(
            "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, "
            "%d is needed\n",
            name, rc->max_count, step->class_rec->name, rc->_count.getReal(), rc->_count.getVirtual(), inits);
        add_fit_reason(reason);
        classBusy(rc);
        return false;
    }

    // The resource-set check; `result` receives what the node's check
    // answers when it refuses the machine.
    bool resourceSetsFit(Scheduler& scheduler, Machine_Allocation* ma, int& result, int& instances) {
        instances = kNoLimit;
        result = 0;
        if (!needsRSetCheck(step, m)) return true;
        result = scheduler.check_rset_usage(node, ma, CvAdapter::NOW, instances);
        if (instances > 0) return true;
        if (asksCoreAffinity(step) || !affinityOnlyPreferred(step)) {
            dprintfx(D_SCHED, "AFNT : RSET check fails on machine %s for step %s\n", name, id);
            string reason;
            reason.sprintf("Machine %s cannot be used: cannot meet the affinity requirement.\n", name);
            add_fit_reason(reason);
            return false;
        }
        return true;
    }

    // The consumable resources of the machine and the floating ones for one
    // instance of the node: a reservation's first when the step draws on
    // one, the cluster's for the rest.
    bool consumablesFit() {
        scheduling::initialize_resource_req_state(node);
        scheduling::FloatingReservation held(step, kCheckResources);
        if (CvResourceList* reserved = held.resources()) return reservationConsumablesFit(held.get(), reserved);
        dprintfx(kFloating, "%s: Looking at cluster resources (!adpOnly)\n", kCheckResources);
        if (std::min(machineTasks(), clusterTasks()) >= inits) return true;
        scheduling::add_consumables_refusal(nullptr, name);
        return false;
    }

    bool reservationConsumablesFit(cmReservation* r, CvResourceList* reserved) {
        dprintfx(kReservationFloating, "%s: Looking at reservation resources (!adpOnly)\n", kCheckResources);
        if (reservationTasks(reserved) < inits) {
            dprintfx(kReservationFloating, "%s: Reservation does not have enough floating resources for step. (!adpOnly)\n",
                     kCheckResources);
            scheduling::add_consumables_refusal(r, name);
            return false;
        }
        dprintfx(kReservationFloating, "%s: Reservation has enough floating resources for step\n", kCheckResources);
        if (std::min(machineTasks(), clusterTasksBeside(reserved)) < inits) {
            dprintfx(kReservationFloating, "%s: Cluster does not have enough consumable resources.(!adpOnly)\n",
                     kCheckResources);
            scheduling::add_consumables_refusal(nullptr, name);
            return false;
        }
        dprintfx(kReservationFloating, "%s: Cluster have enough consumable resources.(!adpOnly)\n", kCheckResources);
        return true;
    }

    // Tasks of the node the cluster's free floating resources support, those
    // the reservation holds left to it; within the step's future resolve,
    // what the nodes placed before left.
    int clusterTasksBeside(CvResourceList* reserved) {
        if (future) return future->cluster_tasks(node);
        CvCluster* cluster = CvConfig::this_cluster;
        if (!cluster) return kNoLimit;
        return scheduling::tasks_possible(cluster->resourceList(), node, scheduling::ResolveWhen::NOW, reserved);
    }
    // The same for a step drawing on no reservation.
    int clusterTasks() { return future ? future->cluster_tasks(node) : scheduling::floating_tasks_possible(node); }
    // Tasks of the node the reservation's free floating resources support.
    int reservationTasks(CvResourceList* reserved) {
        if (future) return future->reservation_tasks(node);
        return scheduling::tasks_possible(*reserved, node, scheduling::ResolveWhen::NOW);
    }

    // Tasks of the node the consumable resources leave room for now: the
    // machine's, and the floating ones (a reservation's and the cluster's
    // rest when the step draws on a reservation).
    int consumableSlots() {
        scheduling::FloatingReservation held(step, kFreeSlots);
        CvResourceList* reserved = held.resources();
        const int mach_resource_slots = machineTasks();
        if (!reserved) {
            const int float_resource_slots = clusterTasks();
            dprintfx(kFloating, "%s: cluster floating resource slots =%i \n", kFreeSlots, float_resource_slots);
            return std::min(float_resource_slots, mach_resource_slots);
        }
        const int reservation_float_resource_slots = reservationTasks(reserved);
        if (std::min(reservation_float_resource_slots, mach_resource_slots) <= 0) {
            dprintfx(kReservationFloating, "%s: Reservation not enough slots, rfr=%llu, mrs=%llu\n", kFreeSlots,
                     static_cast<unsigned long long>(reservation_float_resource_slots),
                     static_cast<unsigned long long>(mach_resource_slots));
            return 0;
        }
        // The reservation's share bounds the slots as the cluster's does: a
        // machine offering more would have its tasks draw more than the
        // reservation holds.
        return std::min({reservation_float_resource_slots, clusterTasksBeside(reserved), mach_resource_slots});
    }

    // Tasks of the node the machine's consumable resources take now;
    // 0x7fffffff when the node asks for none of them.
    int machineTasks() {
        long tasks = kNoLimit;
        CvResourceList& list = m->resources().resourceList();
        CvResourceList::cursor_t cursor{};
        for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
            unsigned long need = 0;
            if (CvResourceReq* rr = node->getResourceReq(r->name())) need += rr->amount();
            node->tasks().list.traverse([&](Task* t) {
                if (CvResourceReq* rr = t->getResourceReq(r->name()))
                    need += rr->amount() * static_cast<unsigned long>(t->numTasks());
            });
            if (need == 0) continue;
            tasks = std::min(tasks, static_cast<long>(r->availableVirtual() / need) * inits);
        }
        return static_cast<int>(std::min(tasks, static_cast<long>(kNoLimit)));
    }

    string classMissingReason() const {
        string reason;
        reason.sprintf("Machine %s does not support job class %s.\n", name,
                       step->class_rec ? step->class_rec->name : "");
        return reason;
    }

    cmStep* step;
    Node* node;
    cmMachine* m;
    const char* name;
    const char* id;
    int inits;
    // The step's future resolve, when its node selection has one open.
    scheduling::FloatingFuture* future;
    // The first of the machine's top dogs the last pass over them found in
    // the window (their count when none was); until a pass has run, the
    // first of them.
    size_t first_top_dog_in_window = 0;

private:
    string startersReason(bool dstg) const {
        return startersReason(dstg, (dstg ? m->dstg_tasks_running : m->tasks_running).getVirtual());
    }
    // Lists the (not data-staging) starters text. A machine whose text is
    // the one it listed last, while the reasons still know it, lists
    // nothing new: the text is neither composed nor looked up again; one
    // listed for an earlier report is listed by the line it keeps. The
    // trace shows every offer, so a traced walk always offers it.
    void offerStartersReason(int reserved) {
        const bool traced = dprintf_flag_is_set(D_SCHED);
        // Nothing to list nor to trace: nothing composed, and the offer
        // stays what was last listed.
        if (!traced && scheduling::UnlistedFitRefusals::active()) return;
        const int real = m->tasks_running.getReal();
        StartersOffer* last_offer = m->index_number >= 0 ? &startersOffer(m->index_number) : nullptr;
        const StartersFigures offer{m, SchedulingReasons::generation(), m->max_starters, real, reserved, inits};
        if (!traced && last_offer && last_offer->same(offer, name)) return;
        if (!traced && last_offer && last_offer->line_id && last_offer->sameText(offer, name)) {
            // Listed for an earlier report: listed again by its line.
            SchedulingReasons::addReasonLine(last_offer->line);
            last_offer->figures.generation = offer.generation;
            return;
        }
        const std::string_view text = composeStartersReason(false, reserved);
        if (!traced && last_offer) {
            last_offer->takeWithLine(offer, name, text);
            SchedulingReasons::addReasonLine(last_offer->line);
            return;
        }
        add_fit_reason_text(text);
        if (last_offer && !scheduling::UnlistedFitRefusals::active()) last_offer->take(offer, name);
    }

    // `reserved`: the tasks' virtual amount, when the caller has it.
    string startersReason(bool dstg, int reserved) const {
        const std::string_view text = composeStartersReason(dstg, reserved);
        return string(text.data(), static_cast<int>(text.size()));
    }
    // The same text in this thread's buffer, valid until the next call: per
    // machine and probe it is the walk's most common refusal, and composing
    // it by hand costs a fraction of formatting it.
    std::string_view composeStartersReason(bool dstg, int reserved) const {
        const ResourceAmount<int>& tasks = dstg ? m->dstg_tasks_running : m->tasks_running;
        thread_local std::string text;
        text.assign("Machine ");
        text.append(name);
        text.append(" cannot be used: MAX_STARTERS = ");
        append_decimal(text, dstg ? m->dstg_max_starters : m->max_starters);
        text.append(", ");
        append_decimal(text, tasks.getReal());
        text.append(" is in use, ");
        append_decimal(text, reserved);
        text.append(" is reserved, ");
        append_decimal(text, inits);
        text.append(" is needed\n");
        return text;
    }

    // `listed`: the caller has just listed the starters text. The busy
    // line's amounts are read only when it is traced, and a text already
    // listed is listed again only for its trace line (the list keeps each
    // text once): per machine and probe this is the walk's most common
    // refusal.
    void machineBusy(bool listed = false) {
        const bool traced = dprintf_flag_is_set(D_SCHED);
        if (traced)
            dprintfx(D_SCHED,
                     "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) max_starters=%d "
                     "dstg_tasks_running(r,v)=(%d, %d) dstg_max_starters=%d\n",
                     name, m->steps_running.getReal(), m->steps_running.getVirtual(), m->tasks_running.getReal(),
                     m->tasks_running.getVirtual(), m->max_starters, m->dstg_tasks_running.getReal(),
                     m->dstg_tasks_running.getVirtual(), m->dstg_max_starters);
        const bool dstg = dataStageClass(step->class_rec);
        if (!traced && ((!dstg && listed) || scheduling::UnlistedFitRefusals::active())) return;
        add_fit_reason(startersReason(dstg));
    }

    void classBusy(RunClassRec* rc) {
        if (dprintf_flag_is_set(D_SCHED))
            dprintfx(D_SCHED, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", step->class_rec->name,
                     rc->_count.getReal(), rc->_count.getVirtual(), rc->max_count);
        const bool dstg = dataStageClass(step->class_rec);
        string reason;
        reason.sprintf(
            "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved, "
            "%d is needed\n",
            name, dstg ? m->dstg_max_starters : rc->max_count, step->class_rec->name,
            dstg ? m->dstg_tasks_running.getReal() : rc->_count.getReal(),
            dstg ? m->dstg_tasks_running.getVirtual() : rc->_count.getVirtual(), inits);
        add_fit_reason(reason);
    }
};

cmStep* stepOf(Node* node) {
    auto* step = node ? exact_class_cast<cmStep>(node->step()) : nullptr;
    if (!step) cvexcept("A machine fit check was given a node of no step.");
    return step;
}

}  // namespace

namespace scheduling {

bool starters_leave_room(cmStep* step, cmMachine* m, int inits) { return StartersRoom(step, inits).leavesRoom(m); }

void add_consumables_refusal(cmReservation* reservation, const char* machine) {
    string reason;
    if (reservation)
        reason.sprintf("Reservation %s does not have enough floating resources (%s).\n",
                       reservation->getReservationID().data(), machine);
    else
        reason.sprintf("Machine %s does not have enough consumable resources.\n", machine);
    add_fit_reason(reason);
}

}  // namespace scheduling

int Scheduler::check_resources(Node* the_node, Machine_Allocation* mach_alloc, bool adpOnly) {
    dprintfx(D_FUNC_EXIT, "check_resources: Entered\n");
    auto exiting = [](int result, int line) {
        dprintfx(D_FUNC_EXIT, "check_resources: Exiting(%d)\n", line);
        return result;
    };
    cmStep* step = stepOf(the_node);
    cmMachine* m = mach_alloc->cm_machine;
    if (check_machine(step, m, adpOnly) == -1) return exiting(-2, __LINE__);
    NodeOnMachine fit(step, the_node, m);
    dprintfx(D_SCHED, "Checking resources on machine %s for step %s\n", fit.name, fit.id);
    if (!adpOnly) {
        if (!fit.startersFit() || !fit.topDogsAllow(false, nullptr)) return exiting(-1, __LINE__);
        RunClassRec* rc = fit.runClass();
        if (!rc || !fit.classInitiatorsFit(rc) || !fit.topDogsAllow(true, rc)) return exiting(-1, __LINE__);
    }
    int rset_result = 0, rset_instances = 0;
    if (!fit.resourceSetsFit(*this, mach_alloc, rset_result, rset_instances))
        // No instance fits: a check that answered 0 all the same refuses.
        return exiting(rset_result < 0 ? rset_result : -1, __LINE__);
    if (rset_instances == 0)
        dprintfx(D_SCHED,
                 "AFNT : RSET check fails on %s for %s, still returining success since affinity is requested as "
                 "preference\n",
                 fit.name, fit.id);
    bool adapters_passed = true;
    if (hasAdapterRequirements(step) && !requiresSniAffinity(step) &&
        check_adapter_usage(step, the_node, mach_alloc, CvAdapter::NOW, 2) == 0) {
        dprintfx(D_SCHED, "Machine %s does not have free adapter to run the job step %s\n", fit.name, fit.id);
        string reason;
        reason.sprintf("Machine %s cannot be used: cannot meet the adapter requirement.\n", fit.name);
        add_fit_reason(reason);
        adapters_passed = false;
    }
    if (adpOnly) {
        dprintfx(kFloating, "%s: Adapter Only (adpOnly) line(%i)\n", kCheckResources, __LINE__);
        if (adapters_passed) {
            dprintfx(kFloating,
                     "%s: Adapter passed. Reset resources NotScheduledBy to unknown if was set to NotScheduledBy "
                     "during initialization. Line(%i)\n",
                     kCheckResources, __LINE__);
            scheduling::initialize_resource_req_state(the_node);
        }
        return exiting(adapters_passed ? 0 : 1, __LINE__);
    }
    dprintfx(kFloating, "%s:Not adapter only(!adpOnly) (%i)\n", kCheckResources, __LINE__);
    if (!fit.consumablesFit()) return exiting(-1, __LINE__);
    return exiting(adapters_passed ? 0 : 1, __LINE__);
}

int Scheduler::get_free_machine_slots(cmStep* cm_step, Node* the_node, Machine_Allocation* mach_alloc,
                                      int& slots_available, bool adpOnly) {
    cmMachine* m = mach_alloc->cm_machine;
    if (check_machine(cm_step, m, adpOnly) == -1) return -2;
    NodeOnMachine fit(cm_step, the_node, m);
    slots_available = m->max_starters;
    string reason;
    RunClassRec* rc = runClassOf(m, cm_step);
    if (!rc) {
        dprintfx(D_SCHED, "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n",
                 fit.name, fit.id);
        add_fit_reason(fit.classMissingReason());
        return -1;
    }
    const char* class_name = cm_step->class_rec->name;
    if (rc->_count.getVirtual() >= rc->max_count) {
        dprintfx(D_SCHED,
                 "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n",
                 class_name, rc->_count.getReal(), rc->_count.getVirtual(), rc->max_count);
        reason.sprintf("Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is reserved.\n",
                       fit.name, rc->max_count, class_name, rc->_count.getReal(), rc->_count.getVirtual());
        add_fit_reason(reason);
        return -1;
    }
    slots_available = std::min(slots_available, rc->max_count - rc->_count.getVirtual());
    if (m->tasks_running.getVirtual() >= m->max_starters) {
        dprintfx(D_SCHED,
                 "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no machine slots "
                 "available\n",
                 fit.name, m->tasks_running.getReal(), m->tasks_running.getVirtual(), m->max_starters);
        reason.sprintf("Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n", fit.name,
                       m->max_starters, m->tasks_running.getReal(), m->tasks_running.getVirtual());
        add_fit_reason(reason);
        return -1;
    }
    slots_available = std::min(slots_available, m->max_starters - m->tasks_running.getVirtual());

    scheduling::initialize_resource_req_state(the_node);
    const int resource_slots = fit.consumableSlots();
    if (resource_slots <= 0) {
        dprintfx(D_SCHED,
                 "CONS: Consumable resource check failed in machine %s for step %s : "
                 "Scheduler::get_free_machine_slots().\n",
                 fit.name, fit.id);
        reason.sprintf("Machine %s does not have enough consumable resources.\n", fit.name);
        add_fit_reason(reason);
        return -1;
    }
    slots_available = std::min(slots_available, resource_slots);

    int rset_result = 0, max_mcm_tasks = kNoLimit;
    const bool rset_fits = fit.resourceSetsFit(*this, mach_alloc, rset_result, max_mcm_tasks);
    if (rset_fits && max_mcm_tasks <= 0)
        dprintfx(D_SCHED,
                 "AFNT : RSET check fails on %s for %s. still returining success since affinity is requested as "
                 "preference\n",
                 fit.name, fit.id);
    slots_available = std::min(slots_available, max_mcm_tasks);
    if (rset_result != 0) return rset_result;

    if (!hasAdapterRequirements(cm_step)) return 0;
    const int max_adapter_tasks = requiresSniAffinity(cm_step)
                                      ? max_mcm_tasks
                                      : check_adapter_usage(cm_step, the_node, mach_alloc, CvAdapter::NOW, 2);
    if (max_adapter_tasks <= 0) {
        dprintfx(D_SCHED, "Adapter check fails in machine %s for step %s\n", fit.name, fit.id);
        reason.sprintf("Machine %s cannot be used: adapter requirement cannot be met.\n", fit.name);
        add_fit_reason(reason);
        return 1;
    }
    slots_available = std::min(slots_available, max_adapter_tasks);
    return 0;
}
