// Machine assignment of the hold-and-defer scheduler: a step gets one
// machine per machine turn, waits on the assigned queue (below its minimum)
// or the minimum-machines queue (at least its minimum, below its maximum),
// and starts at its maximum. Machines that receive work get a higher load
// estimate and move on the server path.
#include <vector>

#include "records/ClassRec.h"
#include "SchedStructs.h"
#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineStarterRooms.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/Node.h"
#include "thread/LockTrace.h"
#include "util/ExactClassCast.h"
#include "util/Printer.h"

namespace {

const char* const kAssignSignature = "int cm::assign_step(Machine_Allocation*, cmStep*, Vector<cmMachine*>*)";

// Without a cluster record the answer is false, and assign_step() then books the machine as usual.
bool main_scale_across_cluster() {
    CvCluster* c = CvConfig::this_cluster;
    return c && c->isScaleAcrossMain();
}

// Needed at the turn that first makes the step startable: the turns before it put nothing in
// `loaded`, so all machines held so far go in together.
void append_all(Vector<cmMachine*>* loaded, cmStep* step) {
    for (int i = 0; i < step->num_nodes; ++i)
        if (cmMachine* m = step->runMachine(i)) loaded->insert(m);
}

// Reads index num_nodes - 1, so it may run only after assign_step() has counted the new machine.
void append_last(Vector<cmMachine*>* loaded, cmStep* step) {
    if (cmMachine* m = step->runMachine(step->num_nodes - 1)) loaded->insert(m);
}

// One line for each adapter requirement that an adapter allocation of the
// machine satisfied in the adapter check.
void log_adapter_allocations(Machine_Allocation* ma, cmStep* step) {
    if (step->networkUsages().empty()) return;
    MachineResources& res = ma->cm_machine->resources();
    MachineResources::adapter_iterator it{};
    for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it))
        for (const CvNetworkUsage* usage : ma->getAdapterAllocation(*a)->satisfiedAdpReqs)
            dprintfx(D_SCHED,
                     "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, protocol %s, tasks %d\n",
                     step->id().data(), usage->isExclusive() ? 1 : 0, usage->isUS() ? 1 : 0,
                     usage->getProtocols().data(), 1);
}

}  // namespace

// Returns 1 when the step needs no further turn here and 0 while it waits on a queue for more
// machines. With minimum 2 and maximum 4, turn 1 files it on the assigned queue, turn 2 moves it
// to the minimum queue and lists both machines, turn 3 lists the third, and turn 4 takes it off
// the queue, lists the fourth and returns 1.
int cm::assign_step(Machine_Allocation* ma, cmStep* step, Vector<cmMachine*>* loaded) {
    if (!ma || !ma->cm_machine) cvexcept("Invalid machine allocation for step %s in cm::assign_step.", step->id().data());
    cmMachine* m = ma->cm_machine;
    const bool main_sa = main_scale_across_cluster();
    Node* node = step->firstNode();
    if (!node) cvexcept("Step %s has no node to assign machine %s to.", step->id().data(), m->name.data());

    NodeMachineUsage* usage = node->addMachine(m->name);
    usage->keepMachine(m);
    m->setFlag(cmMachine::ASSIGNED_THIS_CYCLE, true);
    // The old count is the new machine's index, so this comes before the increment. The trace
    // below prints the count after it: index 0 is reported as processor 1.
    step->setRunMachine(step->num_nodes, m);
    if (step->num_nodes == 0) step->first_run_mach = m;
    ++step->num_nodes;
    dprintfx(0x120000, "Machine %s assigned to step %s as processor %d.\n", m->name.data(), step->id().data(),
             step->num_nodes);

    // On a main scale-across cluster the machine is recorded on the step, but no class is looked
    // up and nothing is booked.
    if (!main_sa) {
        const char* class_name = step->class_rec ? step->class_rec->name : step->className();
        if (m->runclasstree.find(class_name) == m->runclasstree.end())
            cvexcept("Server run class record not found for class %s on machine %s, for step %s", class_name,
                     m->name.data(), step->id().data());
        // What the release gives back is what is booked here, the windows
        // of the step's network statements among it.
        step->buildAssignedNetworkUsage();
        step->book_assigned_machine(m, node, usage);
        log_adapter_allocations(ma, step);
        dprintfx(0x400020000ULL, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
                 kAssignSignature, m->name.data(), step->id().data(), Step::stateName(step->state()), step->mplID());
    }
    // From here on only queues and `loaded` are concerned. These three early returns leave both
    // untouched, while the assignment and its booking above stand.
    if (disable_internal_scheduler) return 1;
    if (!loaded) {
        dprintfx(D_ALWAYS, "Start command in progress when internal scheduler enabled.\n");
        return 1;
    }
    if (step->scaleAcross()) {
        dprintfx(0x20000, "SA: %s, scale across step won't be in assignedqueue.\n", kAssignSignature);
        return 1;
    }

    const int n = step->num_nodes;
    const int min = node->minInstances();
    const int max = node->maxInstances();
    // The only turn is also the last, so such a step never enters either queue and there is
    // nothing to dequeue.
    if (max == 1) {
        append_last(loaded, step);
        return 1;
    }
    // Minimum and maximum are equal and above 1, so the step has waited on the assigned queue
    // since turn 1 and none of its machines is in `loaded` yet.
    if (n == max && min == max) {
        if (!assignedqueue.dequeue(step)) cvexcept("Step %s not in assigned servers queue.", step->id().data());
        append_all(loaded, step);
        return 1;
    }
    // The minimum was passed on an earlier turn, which moved the step to the minimum queue and
    // listed the machines held then. Only the newest is still to be listed.
    if (n == max) {
        if (!dequeue_minimum(step)) cvexcept("Step %s not in minimum servers queue.", step->id().data());
        append_last(loaded, step);
        return 1;
    }
    // A step whose minimum is 1 gets here on its first turn and was never on the assigned queue,
    // hence the test before the dequeue.
    if (n == min) {
        if (min != 1 && !assignedqueue.dequeue(step))
            cvexcept("Step %s not in assigned servers queue.", step->id().data());
        if (!enqueue_minimum(step)) cvexcept("Step %s already in minimum servers queue.", step->id().data());
        append_all(loaded, step);
        return 0;
    }
    // Tested after the minimum, so a step of minimum 1 has already left. A duplicate here is only
    // logged, unlike the queue mismatches above, which raise an exception.
    if (n == 1) {
        if (!assignedqueue.enqueue(step))
            dprintfx(D_ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n", __FILE__, __LINE__,
                     step->id().data());
        return 0;
    }
    // Between minimum and maximum each new machine is listed at once. Below the minimum nothing
    // is: with minimum 3, turn 2 only leaves the step waiting.
    if (n > min) append_last(loaded, step);
    return 0;
}

// `starts` runs parallel to `machines`, entry i belonging to machine i. When it is null, each
// machine counts as given one start.
void cm::adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* starts) {
    const bool dump = dprintf_flag_is_set(0x10000);
    if (dump) {
        dprintfx(0x10000, "\n");
        dprintfx(0x10000, "Server list order before update\n");
        serverpath.do_scan();
    }
    for (int i = 0; i < machines->size(); ++i) {
        cmMachine* m = (*machines)[i];
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        // A machine that left the server path meanwhile only gets its new
        // estimate; one that is to leave it (change pending) leaves here.
        const bool listed = m->flagIsSet(cmMachine::ON_SERVERPATH);
        // Read before the dequeue, so that pathRefiled() gets the stamps from both sides of the
        // whole move.
        const uint64_t path_before = serverpath.stamp();
        // The machine is off the path while its estimate changes and is filed anew afterwards with
        // the new one.
        if (listed) dequeue_serverpath(m);
        m->adjust_loadavg(starts ? (*starts)[i] : 1);
        // The pending change is fulfilled by not filing the machine again, so the flag is cleared
        // with it.
        if (listed && m->flagIsSet(cmMachine::SERVERPATH_CHANGE_PENDING))
            m->setFlag(cmMachine::SERVERPATH_CHANGE_PENDING, false);
        else if (listed) {
            enqueue_serverpath(m);
            machine_starter_rooms().pathRefiled(path_before, serverpath.stamp());
        }
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    }
    if (dump) {
        dprintfx(0x10000, "Server list order after update\n");
        serverpath.do_scan();
        dprintfx(0x10000, "\n");
    }
}

// A machine that serves two nodes of the step is entered twice and adjusted once for each entry.
void cm::adjust_loadavg(cmStep* step) {
    Vector<cmMachine*> machines;
    Vector<int> starts;
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link)) {
        for (NodeMachineUsage* usage : node->machineUsages()) {
            auto* m = exact_class_cast<cmMachine>(usage->machine(__PRETTY_FUNCTION__));
            // Skipped before either insert, so the two lists keep the same length and order.
            if (!m) continue;
            machines.insert(m);
            // Initiators per instance times instances: 4 initiators with a usage count of 2 make 8
            // starts.
            starts.insert(node->initiatorCount(0) * usage->count());
        }
    }
    adjust_loadavg_machs(&machines, &starts);
}

// The scan runs under the assigned queue's own lock, which comes after a
// step's lock: it only collects the steps (each with a reference); their
// machines are read afterwards under each step's lock.
void cm::check_machine_assigned(Context* ctx, void* out, void* machine) {
    if (!ctx || !out || !machine)
        cvexcept("Invalid entry to check_machine_assigned (%p %p %p).", static_cast<void*>(ctx), out, machine);
    auto* step = static_cast<cmStep*>(ctx);
    // Keeps the step alive after the scan has ended; release_assigned() drops the reference once
    // it is done with the step.
    step->get_ref("static void cm::check_machine_assigned(Context*, void*, void*)");
    // Every scanned step is collected, whichever machines it holds. `machine` is only checked for
    // null here, and the choice is left to holds_machine().
    static_cast<std::vector<cmStep*>*>(out)->push_back(step);
}

namespace {

// The caller holds the step's lock, as num_nodes and the run machines must not change during the
// walk.
bool holds_machine(cmStep* step, cmMachine* m) {
    for (int i = 0; i < step->num_nodes; ++i)
        if (step->runMachine(i) == m) return true;
    return false;
}

}  // namespace

// Files anew each assigned step that holds `m`. The queues stay locked from the scan to the last
// step, so the dequeue and enqueue of a step appear as one change to others that take this lock.
void cm::release_assigned(cmMachine* m) {
    lockQueues("cm::release_assigned");
    std::vector<cmStep*> assigned;
    assignedqueue.scan(check_machine_assigned, &assigned, m);
    for (cmStep* step : assigned) {
        step->lock();
        const bool holding = holds_machine(step, m);
        if (holding) {
            // Taken off and put back, not merely marked; the new stamp and the class flag are set
            // under the same hold of the step's lock.
            dequeue_step(step);
            enqueue_step(step);
            step->step_stamp = get_based_time();
            if (step->class_rec) step->class_rec->flags |= ClassRec::RESCAN_NEEDED;
        }
        step->unlock();
        // `holding` was found under the lock and is kept in a local, as the lock is given up
        // before the cluster is asked and taken again for the copy.
        if (holding && CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query()) {
            step->lock();
            step->copyStepForQuery(0);
            step->unlock();
        }
        step->rel_ref("void cm::release_assigned(cmMachine*)");
    }
    unlockQueues("cm::release_assigned");
}
