// What the scheduler writes to the log about its placements and the
// cluster's resources: candidate and machine-share texts, and the
// inventories of consumable resources, classes and islands.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "reservations/cmReservation.h"
#include "job/CvResourceReq.h"
#include "job/Task.h"
#include "SchedStructs.h"
#include "ClusterFloating.h"
#include "FloatingResolve.h"
#include "Scheduler.h"
#include "base/SchedulingState.h"
#include "records/RecordsState.h"
#include "machines/MachineServices.h"
#include "machines/cmIsland.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
#include "job/Node.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

// Mask for the consumable resource lines. The wider gates further down are built from it:
// 0x402020000 is kCons joined with kAdapters, and 0x400120000 is kCons with 0x100000 added. A
// change here has to be carried into those literals by hand.
constexpr uint64_t kCons = 0x400020000ULL;
constexpr uint64_t kAdapters = 0x2020000ULL;
constexpr uint64_t kFloatingLists = 0x500000000ULL;

// Looks the name up in the cluster's schedule-by list by linear search, ignoring letter case. With
// no cluster configured the answer is false, so the resource is logged as "(NOT scheduling by)".
bool scheduling_by(const string& name) {
    CvCluster* c = CvConfig::this_cluster;
    if (!c) return false;
    const Vector<string>& names = c->get_schedule_by_resources();
    for (int i = 0; i < names.size(); ++i)
        if (strcasecmp(names[i].data(), name.data()) == 0) return true;
    return false;
}

void log_resource(CvResource* r) {
    const unsigned long used = r->amount().getReal();
    const unsigned long total = r->initial();
    // The values are unsigned, so a plain subtraction would wrap to a huge number when more is in
    // use than the total. With total 10 and used 12 the line shows avail=0; with used 4 it shows
    // 6.
    const unsigned long avail = used > total ? 0 : total - used;
    dprintfx(kCons, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r->name().data(), static_cast<long long>(avail),
             static_cast<long long>(total), scheduling_by(r->name()) ? " " : "(NOT scheduling by)");
    // The amount's own text follows only when something is in use, which keeps idle resources to
    // one line each.
    if (used != 0) dprintfx(kCons, "CONS| %s\n", static_cast<string>(r->amount()).data());
}

// Both texts are used as formats: size_text must take one integer and name_text one string.
// name_of is called only for non-null entries and turns each into the string that is printed.
template <class List, class Name>
void log_list(Semaphore& lock, List& list, const char* size_text, const char* name_text, Name name_of) {
    // The lock is held from the size line to the last name, so the count and the names describe
    // the same list, and the text name_of points to is printed before the lock is given up.
    lock.pr();
    dprintfx(kFloatingLists, size_text, list.size());
    list.traverse([&](auto* e) {
        if (e) dprintfx(kFloatingLists, name_text, name_of(e));
    });
    lock.v();
}

}  // namespace

// Replaces whatever `out` held and returns it, so the call can be used inside a larger append. No
// newline is added; Machine_Allocation::format puts one after each adapter.
string& CvAdapter_Allocation::format(string& out, const string& prefix) const {
    out = prefix;
    string line;
    line.sprintf("%s tasks %d satisfies %d", adapter->adapterName().data(), tasks,
                 static_cast<int>(satisfiedAdpReqs.size()));
    out += line;
    return out;
}

string& Machine_Allocation::format(string& out, Node&, string& prefix) {
    // A prefix holding ">:" is one built for the compact form, such as ">>:" in
    // Accumulator::format. The multi-line text does not suit it, so `out` goes back untouched.
    if (strstr(prefix.data(), ">:")) return out;
    out = prefix;
    string line;
    line.sprintf("%s runs %d num_tasks\n", cm_machine ? cm_machine->name.data() : "", num_tasks);
    out += line;
    line.sprintf("%s\tAdapter Allocations number = %d\n", prefix.data(), adapterAllocationCount());
    out += line;
    // The table is unordered and keyed by adapter address, so the order of the adapter lines can
    // differ from one run to the next.
    for (auto& [adapter, alloc] : adpAllocations) {
        string text;
        // A copy is indented two tabs further, because the caller passes the same prefix again for
        // the next machine.
        string inner(prefix);
        inner += "\t\t";
        out += alloc->format(text, inner);
        out += "\n";
    }
    return out;
}

namespace {

// The number of node slots a candidate text shows: the step's max_nodes,
// computed (and kept) from its node requirements' task counts when unset.
int candidate_slots(cmStep& step) {
    // Zero means unset. Nodes with initiator counts 4 and 2 give 6, which later calls then read
    // straight from the step. A sum of zero leaves the field looking unset, so the next call adds
    // up again.
    if (step.max_nodes == 0) {
        int total = 0;
        step.nodes().list.traverse([&total](Node* n) { total += n->initiatorCount(0); });
        step.max_nodes = total;
    }
    return step.max_nodes;
}

}  // namespace

// Builds one of two layouts from the same code: an indented text over many lines, or a compact
// text on one line when the prefix contains "8T3". P, A, B and E carry the whole difference
// between the layouts, so a new line of output should be built from them as well.
string& Accumulator::format(string& out, cmStep& step, string& prefix) {
    const bool compact = strstr(prefix.data(), "8T3") != nullptr;
    // In the compact form the prefix serves only as the switch and is not printed.
    const string P = compact ? string("") : prefix;
    const char* A = compact ? ">" : "\t";
    const char* B = compact ? ":" : "";
    const char* E = compact ? "" : "\n";
    string head;
    head.sprintf("%s%s%sResult for step%s%s", P.data(), A, B, step.id().data(), E);
    out = head;
    string line;
    line.sprintf("%s%s%stask_count = %d%s", P.data(), A, B, task_count, E);
    out += line;
    // Copied to a vector so that slot n of the run lists can be paired with the step's n-th node
    // by index.
    std::vector<Node*> nodes;
    step.nodes().list.traverse([&nodes](Node* n) { nodes.push_back(n); });
    // A negative slot count is raised to zero before the cast; as a size_t it would become a huge
    // bound, and only the table sizes would then end the loops.
    const size_t slots = static_cast<size_t>(std::max(candidate_slots(step), 0));
    // In the compact form the entries add only their machine numbers.
    string machines_seen;
    // There can be more slots than nodes, since the slot count may come from a sum of tasks. A
    // slot past the last node gets no min/max text.
    auto node_text = [&](size_t n) {
        if (n >= nodes.size()) return;
        string text;
        text.sprintf(" min %d max %d tasks %d%s", nodes[n]->minInstances(), nodes[n]->maxInstances(),
                     nodes[n]->initiatorCount(0), E);
        out += text;
    };
    // The full form writes one block per machine through Machine_Allocation::format, and only for
    // slots that have a node. The compact form collects the index numbers, separated by commas,
    // and skips entries without a machine.
    auto entries = [&](UiList<Machine_Allocation>& list, size_t n, const string& inner) {
        list.traverse([&](Machine_Allocation* ma) {
            if (compact) {
                if (ma->cm_machine) {
                    machines_seen += machines_seen.length() ? "," : "";
                    machines_seen += string(ma->cm_machine->index_number);
                }
            } else if (n < nodes.size()) {
                string text;
                // The cast only fits the parameter type: the called format reads the prefix and
                // copies it before adding to it, so `inner` is not changed.
                out += ma->format(text, *nodes[n], const_cast<string&>(inner));
            }
        });
        if (compact) out += machines_seen;
    };
    // Indentation for second-level lines. The compact form gives ">>:", the full form the prefix
    // and two tabs; `three` below goes one step deeper, giving ">>>:" or three tabs.
    string two;
    two.sprintf("%s%s%s%s", P.data(), A, A, B);
    string three;
    three.sprintf("%s%s%s%s%s", P.data(), A, A, A, B);
    // Bounded by both the table and the slot count, since the candidate may have been made for a
    // different number of slots than the step now shows.
    for (size_t n = 0; n < run_list.size() && n < slots; ++n) {
        if (run_list[n].size() == 0) continue;
        const int count = run_list[n].size();
        line.sprintf("%s%s%sNode Type %d has %d%s%s", P.data(), A, B, static_cast<int>(n), count,
                     count == 1 ? " machine" : " machines", E);
        out += line;
        line.sprintf("%s%s%sNode Information", P.data(), A, B);
        out += line;
        node_text(n);
        line.sprintf("%sMachines:", two.data());
        out += line;
        entries(run_list[n], n, two);
    }
    out += E;
    // Emptied so that the non-preferred machines start a list of their own and do not follow the
    // run list's numbers.
    machines_seen = "";
    for (size_t n = 0; n < non_pref_list.size() && n < slots; ++n) {
        if (non_pref_list[n].size() == 0) continue;
        line.sprintf("%s%s%snon_pref_list[%d]%s", P.data(), A, B, static_cast<int>(n), E);
        out += line;
        line.sprintf("%ssize = %d%s", two.data(), non_pref_list[n].size(), E);
        out += line;
        out += two;
        node_text(n);
        entries(non_pref_list[n], n, three);
    }
    return out;
}

void Scheduler::consumableResourceInventoryForMachine(cmMachine* m) {
    // Tested before the walk, so that with the flag off the resource list is not visited at all.
    // The machine is used unchecked after this and must not be null.
    if (!dprintf_flag_is_set(kCons)) return;
    dprintfx(kCons, "CONS| Consumable Resource inventory for machine %s: \n", m->name.data());
    CvResourceList& list = m->resources().resourceList();
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) log_resource(r);
}

void Scheduler::printResourceInventoryForMachine(cmMachine* m) {
    // The mask joins the bits of kCons and kAdapters because lines of both kinds follow; each line
    // is still written under its own mask.
    if (!dprintf_flag_is_set(0x402020000ULL)) return;
    MachineResources& res = m->resources();
    if (res.adapterCount() > 0) {
        dprintfx(kAdapters, "adapter list size is %d\n", res.adapterCount());
        MachineResources::adapter_iterator it{};
        for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
            // x is the adapter's exclusive use.
            const int exclusive = a->exclusiveUse().getReal();
            const int current = a->isCurrent() ? 1 : 0;
            // Window and memory figures exist only on switch adapters, so the cast chooses between
            // the longer line and the common one.
            if (auto* sw = dynamic_cast<CvSwitchAdapter*>(a))
                dprintfx(kAdapters,
                         "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = %llu.\n",
                         a->adapterName().data(), a->networkType().data(), a->useCount().getReal(), exclusive, current,
                         sw->windowsUsed().getReal(), static_cast<unsigned long long>(sw->adapterMemory()));
            else
                dprintfx(kAdapters, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n",
                         a->adapterName().data(), a->networkType().data(), a->useCount().getReal(), exclusive, current);
        }
    }
    // Exclusive use is held as a counter and shown as a letter: 0 gives F, 1 or more gives T.
    dprintfx(kCons, "Running steps = %d, Running tasks/dstg = %d/%d, exclusiveUse = %c\n", m->steps_running.getReal(),
             m->tasks_running.getReal(), m->dstg_tasks_running.getReal(), m->exclusive_use.getReal() >= 1 ? 'T' : 'F');
    // Comes last and tests kCons again for itself, so it can also be called on its own.
    consumableResourceInventoryForMachine(m);
}

// The argument is unnamed and has no effect. The resources are logged first, then the three
// floating resource lists of the scheduler.
void Scheduler::consumableResourceInventoryForCluster(int) {
    if (!dprintf_flag_is_set(kCons)) return;
    dprintfx(kCons, "CONS| Consumable Resource inventory for cluster:\n");
    // A missing cluster skips only the resources; the scheduler's lists are still written.
    if (CvCluster* c = CvConfig::this_cluster) {
        CvResourceList::cursor_t cursor{};
        for (CvResource* r = c->resourceList().getFirstResource(cursor); r; r = c->resourceList().getNextResource(cursor))
            log_resource(r);
    }
    SchedulingState* scheduling_state = scheduling::state();
    Scheduler* s = scheduling_state ? scheduling_state->the_scheduler : nullptr;
    // The lists belong to the scheduler object, so before one is registered in the scheduling
    // state there is nothing more to write.
    if (!s) return;
    // Each call takes and releases its own list's lock before the next begins. No two are held
    // together, so the three lists are not one common snapshot.
    log_list(s->reservation_FR_list_lock, s->reservation_FR_list, "Current reservation_FR_list.size(%i) \n",
             "reservationFRlist name(%s) \n", [](cmReservation* r) { return r->getReservationID().data(); });
    log_list(s->step_FR_list_lock, s->step_FR_list, "Current step_FR_list.size(%i) \n", "stepFRlist name(%s) \n",
             [](cmStep* st) { return st->id().data(); });
    log_list(s->preemptor_step_FR_list_lock, s->preemptor_step_FR_list, "Current preemptor_step_FR_list.size(%i) \n",
             "preemptor_stepFRlist name(%s) \n", [](cmStep* st) { return st->id().data(); });
}

void Scheduler::printResourceInventoryForCluster() {
    // This gate is wider than kCons, so the consumable part below may still decide by its own test
    // to write nothing.
    if (!dprintf_flag_is_set(0x400120000ULL)) return;
    consumableResourceInventoryForCluster(0);
    dprintfx(D_ALWAYS, "CV: Resource inventory: \n");
    RecordsState* records_state = records::state();
    if (!records_state) return;
    // Held over the whole scan, so the class counters are printed while the class path is locked.
    // The unlock after the scan must be reached, so an early return must not be put between the
    // two.
    LOCK_TRACE(lockNamedWrite, &records_state->classpath.lock, "classpath");
    records_state->classpath.do_scan([](ClassRec* rec, void*, void*) {
        dprintfx(D_SCHED, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", rec->name, rec->num_node_avail.getReal(),
                 rec->num_init_avail.getReal());
    });
    LOCK_TRACE(unlockNamed, &records_state->classpath.lock, "classpath");
}

void Scheduler::printResourceInventoryForAllIslands() {
    MachineServices* daemon = MachineServices::current();
    // An empty island list counts as nothing to report, so the heading does not appear alone.
    if (!daemon || !dprintf_flag_is_set(0x130000) || daemon->islands().empty()) return;
    dprintfx(0x130000, "Island inventory:\n");
    for (cmIsland* island : daemon->islands())
        dprintfx(0x130000, "\t\t%s: Total: %d    Idle: %s\n", island->_island_name.data(),
                 island->_island_serverpath.count(), static_cast<string>(island->_num_idle_machines_avail).data());
}

namespace {

// Appends one line to the step's reasons; the callers' texts bring their own newline. The format
// must take the integer first and then as many strings as are passed: limit 8 for user "u" becomes
// "max_total_tasks = 8 for user u".
void record_reason(cmStep* step, const char* fmt, int value, const char* a = nullptr, const char* b = nullptr) {
    string reason;
    reason.sprintf(fmt, value, a, b);
    step->static_reasons += reason;
}

}  // namespace

namespace scheduling {

// Sets up the requirement state of `node` for the cluster's resources: each
// resource at its first context, and the node's and its tasks' requirements
// of it at level 0 and not yet resolved, so that the count reads one level
// of both, whatever an earlier evaluation left selected.
void initialize_resource_req_state(Node* node) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || !node) return;
    // Written only when they differ: others read the cluster's resources
    // while the scheduler counts.
    auto unresolved = [](CvResourceReq* rr) {
        // A null requirement is passed over, so a node or task need not ask for every resource of
        // the cluster.
        if (rr && rr->state() != CvResourceReq::REQ_NOT_RESOLVED) rr->state(CvResourceReq::REQ_NOT_RESOLVED);
    };
    // The walk follows the cluster's resources, not the node's requirements. A requirement for a
    // resource the cluster does not list keeps the state it had.
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = cluster->resourceList().getFirstResource(cursor); r;
         r = cluster->resourceList().getNextResource(cursor)) {
        if (r->mpl_id() != 0) r->set_mpl_id(0);
        unresolved(node->getResourceReq(r->name(), 0));
        node->tasks().list.traverse([&](Task* t) { unresolved(t->getResourceReq(r->name(), 0)); });
    }
}

// Tasks of the first node the cluster's free floating resources support;
// 0x7fffffff when the node asks for none.
int floating_tasks_possible(Node* node) {
    CvCluster* cluster = CvConfig::this_cluster;
    // The largest int stands for "no bound": it drops out of any std::min with a real count and is
    // never below the wanted number.
    if (!cluster || !node) return 0x7fffffff;
    return tasks_possible(cluster->resourceList(), node, ResolveWhen::NOW);
}

}  // namespace scheduling

namespace {

// Tasks of the step's first node the floating resources support: the
// reservation's it draws on first, then the cluster's rest; each shortfall
// is a reason of the step.
int floatingTasksPossible(cmStep* step, int wanted) {
    Node* first = step->firstNode();
    // `reserved` is obtained from this object, so it has to stay in scope until both counts are
    // done.
    scheduling::FloatingReservation held(step, __PRETTY_FUNCTION__);
    CvResourceList* reserved = held.resources();
    // Stays at the largest int when the step has no reserved resources, so the final minimum is
    // then the cluster's count alone.
    int in_reservation = 0x7fffffff;
    if (reserved) {
        in_reservation = scheduling::tasks_possible(*reserved, first, scheduling::ResolveWhen::NOW);
        // A reservation that falls short settles the answer: the cluster is not counted and one
        // reason is recorded. With 8 wanted and 4 in the reservation, 4 is returned.
        if (in_reservation < wanted) {
            record_reason(step, "Reservation Floating consumable resources can only support %d tasks\n",
                          in_reservation);
            return in_reservation;
        }
    }
    // With 8 wanted, 10 possible in the reservation and 6 from the cluster, the reason names 6 and
    // 6 is returned. Without a cluster or a first node this part sets no bound.
    CvCluster* cluster = CvConfig::this_cluster;
    const int possible = cluster && first ? scheduling::tasks_possible(cluster->resourceList(), first,
                                                                       scheduling::ResolveWhen::NOW, reserved)
                                          : 0x7fffffff;
    if (possible < wanted) record_reason(step, "Floating consumable resources can only support %d tasks\n", possible);
    // The reservation's share bounds the step as the cluster's does.
    return std::min(possible, in_reservation);
}

}  // namespace

// Starts from what the floating resources support and lowers that by the task limits of the user,
// group, class and class-user records. Every limit is looked at even after one has failed, so the
// step collects all the reasons that apply.
int Scheduler::getMaxTasksPossibleOnCluster(cmStep* step) {
    int wanted = 0;
    // The least the step needs over all its nodes: 2 instances of 4 tasks and 1 instance of 3
    // tasks make 11.
    step->nodes().list.traverse([&wanted](Node* n) { wanted += n->minInstances() * n->initiatorCount(0); });
    // Has to come before the count, which reads the context and requirement states this call sets.
    scheduling::initialize_resource_req_state(step->firstNode());
    int possible = floatingTasksPossible(step, wanted);

    // The limits of the class-user record are applied only under HARD_ALGO; they are logged below
    // in either case.
    const bool backfill = internal_scheduler == HARD_ALGO;
    UserRec* user = step->user_rec;
    GroupRec* group = step->group_rec;
    ClassRec* cls = step->class_rec;
    AuxClassRec* uclass = step->uclass_rec;
    const char* user_name = user ? user->name : "";
    const char* group_name = group ? group->name : "";
    const char* class_name = cls ? cls->name : "";
    // A negative limit means unlimited. Any other lowers `possible`, but becomes a reason only
    // below `wanted`: with 11 wanted, limit 8 gives at most 8 and a reason, while limit 20 gives
    // at most 20 and none.
    auto bound = [&](int limit, const char* fmt, const char* a, const char* b = nullptr) {
        if (limit < 0) return;
        possible = std::min(possible, limit);
        if (limit < wanted) record_reason(step, fmt, limit, a, b);
    };
    if (user) bound(user->max_total_tasks, "max_total_tasks = %d for user %s\n", user_name);
    if (group) bound(group->max_total_tasks, "max_total_tasks = %d for group %s\n", group_name);
    if (cls) bound(cls->max_total_tasks, "max_total_tasks = %d for class %s\n", class_name);
    if (backfill && uclass)
        bound(uclass->max_total_tasks, "max_total_tasks = %d for class %s and user %s\n", class_name, user_name);
    // Only a limit of exactly zero rules the step out. A positive one is not compared with the
    // steps already running, and a negative one has no effect.
    auto no_steps = [&](int limit, const char* fmt, const char* a, const char* b = nullptr) {
        if (limit != 0) return;
        record_reason(step, fmt, limit, a, b);
        possible = 0;
    };
    if (user) no_steps(user->max_steps_running, "maxjob = %d for user %s\n", user_name);
    if (group) no_steps(group->max_steps_running, "maxjob = %d for group %s\n", group_name);
    if (cls) no_steps(cls->max_steps_running, "maxjob = %d for class %s\n", class_name);
    if (backfill && uclass)
        no_steps(uclass->max_steps_running, "maxjob = %d for class %s and user %s\n", class_name, user_name);
    // An absent record is shown as -1, which reads the same as an unlimited one.
    dprintfx(0x100100000ULL,
             "AR: %s: step %s: max_total_tasks=%d/%d/%d/%d(user/group/class/uclass), "
             "maxjobs=%d/%d/%d/%d(user/group/class/uclass)\n",
             __PRETTY_FUNCTION__, step->id().data(), user ? user->max_total_tasks : -1,
             group ? group->max_total_tasks : -1, cls ? cls->max_total_tasks : -1,
             uclass ? uclass->max_total_tasks : -1, user ? user->max_steps_running : -1,
             group ? group->max_steps_running : -1, cls ? cls->max_steps_running : -1,
             uclass ? uclass->max_steps_running : -1);
    // May be more than `wanted`, up to the largest int when nothing bounds the step, so it is a
    // ceiling and not a count of tasks to start.
    return possible;
}
