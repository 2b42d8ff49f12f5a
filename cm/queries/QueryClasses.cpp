// The class query: per class its free and maximum slots and the limits
// that hold them, over the machines that offer it.
#include "QueryClasses.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "util/Printer.h"
#include "thread/LockTrace.h"
#include "sdo/Element.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/QueryParms.h"
#include "QueryClusterFigures.h"
#include "machines/cmMachine.h"
#include "records/ClassRec.h"
#include "records/RunClassRec.h"
#include "scheduling/SchedulingServices.h"

namespace {

// A negative limit means none. INT_MAX lets the later comparisons and std::min work without a
// special case, while 0 stays 0 and makes a machine count as full even when idle.
int unlimited_below_zero(int v) { return v < 0 ? INT_MAX : v; }

bool drained_state(const char* state) {
    return strcasecmp(state, "Drain") == 0 || strcasecmp(state, "Suspend") == 0 || strcasecmp(state, "Flush") == 0;
}

// A class whose running steps reached its maximum (0 always has).
bool steps_limit_reached(const ClassRec& c) {
    // A negative maximum is never reached. With a maximum of 5, the fifth running step reaches it.
    return c.max_steps_running == 0 || (c.max_steps_running > 0 && c.steps_running.getReal() >= c.max_steps_running);
}

}  // namespace

void QueryClassesInboundTransaction::do_command() {
    dprintfx(D_CM, "Got Query classes command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ QueryClasses\n");
    QueryParms request(CMD_FROM_USER);
    stream->decode();
    Element* into = &request;
    Element::route_decode(*stream, into);
    CmdClassList = request.class_list;
    CmdT = request.getFlag();
    stream->encode();
    stream->set_route_flag(0x38000000u | QueryClassesCmd);
    CvCluster* cluster = CvConfig::this_cluster;
    if (cluster && cluster->isScaleAcrossMain()) {
        AddClusterClasses();
    } else {
        // The table comes with a reference on each machine, which keeps them valid while they are
        // read one by one; release gives the references back.
        std::vector<cmMachine*> machines = query_figures::machine_table();
        for (cmMachine* m : machines) {
            if (!m->isCurrent()) continue;
            LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
            // The contact flag is tested under the machine's read lock, which AddMachineClasses
            // also relies on for the policy and counters it reads.
            if (m->flagIsSet(cmMachine::COLLECTOR_CONTACT)) AddMachineClasses(m);
            LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
        }
        query_figures::release(machines);
    }
    send_answer();
    send_ending_integer();
    stream->set_route_flag(0);
}

bool QueryClassesInboundTransaction::wanted(const char* name) const {
    // Without the QUERY_CLASS bit the list is ignored and every class is wanted. With the bit set,
    // an empty list matches none.
    if (!(CmdT & QUERY_CLASS)) return true;
    for (int i = 0; i < CmdClassList.size(); ++i)
        if (strcmp(CmdClassList[i].data(), name) == 0) return true;
    return false;
}

int QueryClassesInboundTransaction::slot_of(const char* name, bool scale_across) {
    const auto found = index_of.find(name);
    if (found != index_of.end()) return found->second;
    // The size before the insert is the new index. The four vectors and the map must grow
    // together, as one index is used for all of them.
    const int at = class_names.size();
    class_names.insert(string(name));
    free_slots.insert(0);
    maximum_slots.insert(0);
    constraints.insert(0);
    index_of.emplace(name, at);
    if (scale_across)
        dprintfx(D_CM, "SA: QueryClasses: %s added to class_names\n", name);
    else
        dprintfx(D_ALWAYS, "QueryClasses: %s added to class_names\n", name);
    return at;
}

void QueryClassesInboundTransaction::AddMachineClasses(cmMachine* machine) {
    // A machine that is down adds nothing, not even its maximum. A drained one goes on and still
    // counts towards the maximum.
    if (!machine || strcasecmp(machine->get_startd_state().data(), "Down") == 0) return;
    const RunPolicy* policy = machine->getRunPolicy();
    if (!policy || policy->classes.empty()) return;
    const bool drained = drained_state(machine->get_startd_state().data());
    CvCluster* cluster = CvConfig::this_cluster;
    // Without a cluster, or under the hold-and-defer scheduler, the startd's own running count is
    // used, and data staging tasks then count as 0.
    const bool own_counters = !cluster || cluster->get_scheduler_type() == HOLD_AND_DEFER_SCHEDULER;
    const int tasks = own_counters ? machine->get_startd_running() : machine->tasks_running.getReal();
    const int dstg_tasks = own_counters ? 0 : machine->dstg_tasks_running.getReal();
    const int max_tasks = unlimited_below_zero(policy->max_tasks_per_machine);
    const int dstg_max = unlimited_below_zero(policy->dstg_max_tasks_per_machine);
    SchedulingServices* daemon = SchedulingServices::current();
    for (const RunPolicy::RunClass& rc : policy->classes) {
        const char* name = rc.name.data();
        if (!wanted(name)) continue;
        const auto record = machine->runclasstree.find(name);
        const RunClassRec* run = record == machine->runclasstree.end() ? nullptr : record->second.get();
        const int used = run ? run->count() : 0;
        // A data staging class is measured against the staging counter and limit, others against
        // the ordinary ones. Without a run record the class counts as ordinary.
        const bool staging = run && run->class_rec && run->class_rec->data_stage;
        const int running = staging ? dstg_tasks : tasks;
        const int limit = staging ? dstg_max : max_tasks;
        const bool full = limit <= running;
        const int class_max = rc.max_count;
        const int max_slots = std::min(limit, class_max);
        // With a machine limit of 4 and a class maximum of 6, the machine offers at most 4 slots
        // and both starter bits are set, giving 0x3.
        int constraint = limit < class_max ? FREE_HELD_BY_STARTERS | MAX_HELD_BY_STARTERS : 0;
        int free = 0;
        // A drained class or machine has no free slots but keeps its maximum. The starter bit is
        // added only when the task limit is what stops it.
        if ((rc.flags & RunclassDrain) || drained || full) {
            if (full) constraint |= FREE_HELD_BY_STARTERS;
        } else {
            // With a class maximum of 6 and 1 in use, 5 are left to the class. A machine limit of
            // 8 with 5 running leaves 3, so 3 are free and the starter bit is set.
            const int class_free = std::max(0, class_max - used);
            const int machine_free = std::max(0, limit - running);
            if (machine_free == 0 || class_free > machine_free) constraint |= FREE_HELD_BY_STARTERS;
            free = std::min(class_free, machine_free);
        }
        if (daemon) {
            LOCK_TRACE(lockNamedRead, &daemon->classes().lock, "classpath");
            BT_Path::Cursor_t cursor(0, 5);
            if (ClassRec* c = daemon->classes().do_find(cursor, const_cast<char*>(name));
                c && steps_limit_reached(*c)) {
                // The limit is the class's own, not the machine's, so it cancels whatever this
                // machine had free; the maximum is left as it was.
                constraint |= FREE_HELD_BY_MAXJOBS;
                free = 0;
                dprintfx(D_ALWAYS, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n", name,
                         c->steps_running.getReal(), c->max_steps_running);
            }
            LOCK_TRACE(unlockNamed, &daemon->classes().lock, "classpath");
        }
        // Reached with no free slots too, so a class that is full everywhere is still listed with
        // its maximum and constraints.
        const int at = slot_of(name, false);
        free_slots[at] += free;
        maximum_slots[at] += max_slots;
        constraints[at] |= constraint;
    }
}

void QueryClassesInboundTransaction::AddClusterClasses() {
    SchedulingServices* daemon = SchedulingServices::current();
    if (!daemon) return;
    LOCK_TRACE(lockNamedRead, &daemon->classes().lock, "classpath");
    BT_Path::Cursor_t cursor(0, 5);
    struct Visit {
        QueryClassesInboundTransaction* self;
    } visit{this};
    // The callback captures nothing, so the transaction reaches it through the Visit argument. It
    // runs with the class path's read lock held.
    daemon->classes().do_scan(
        cursor,
        [](ClassRec* c, void* arg, void*) {
            auto* self = static_cast<Visit*>(arg)->self;
            if (!self->wanted(c->name)) return;
            int free = 0, constraint = 0;
            if (!steps_limit_reached(*c)) {
                // A task limit of 10 with 4 tasks in use leaves 6 free.
                free = c->max_total_tasks - c->cur_total_tasks.getReal();
            } else {
                constraint = FREE_HELD_BY_MAXJOBS;
                dprintfx(D_CM, "SA: QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n", c->name,
                         c->steps_running.getReal(), c->max_steps_running);
            }
            const int at = self->slot_of(c->name, true);
            // The figures are assigned, not added as for machines: one class record already covers
            // the whole cluster.
            self->maximum_slots[at] = c->max_total_tasks;
            self->free_slots[at] = free;
            self->constraints[at] = constraint;
        },
        &visit);
    LOCK_TRACE(unlockNamed, &daemon->classes().lock, "classpath");
}

void QueryClassesInboundTransaction::send_answer() {
    // The receiver has to read the vectors in this order and match them by index. A failure is
    // logged and the next vector is still tried.
    if (!class_names.route(*stream)) dprintfx(D_ALWAYS, "QueryClasses: failed to send class_names\n");
    if (!maximum_slots.route(*stream)) dprintfx(D_ALWAYS, "QueryClasses: failed to send maximum_slots\n");
    if (!free_slots.route(*stream)) dprintfx(D_ALWAYS, "QueryClasses: failed to send free_slots\n");
    if (!constraints.route(*stream)) dprintfx(D_ALWAYS, "QueryClasses: failed to send constraints\n");
}
