// The external scheduler's start request: decode, the requester and the
// scheduler kind, the shape of the request, the step and its machines, the
// adapter usages and the network id of a single-network step, then the
// start or the resume (StartPlacement.cpp) and the one-integer answer.
#include "StartCommand.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
#include "sdo/CvStream.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "job/StartParms.h"
#include "machines/cmMachine.h"
#include "records/RunClassRec.h"
#include "base/SchedulingState.h"
#include "sdo/Element.h"
#include "steps/JobControlServices.h"
#include "steps/StepsState.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/PeerText.h"
#include "util/Printer.h"
#include "config/Expression.h"

namespace {

constexpr uint64_t kStartTrace = 0x20000;
constexpr uint64_t kFunctionEntry = 0x20000000000ULL;
const char* const kLockName = "StartCommand::do_command";

bool copies_steps_for_query() { return CvConfig::this_cluster && CvConfig::this_cluster->get_copy_step_for_query(); }

// Without a scheduling state the internal scheduler counts as on, so start requests are refused
// rather than let through.
bool internal_scheduler_on() {
    SchedulingState* s = scheduling::state();
    return !s || s->disable_internal_scheduler == 0;
}

bool paxel_security() {
    const CvCluster* cluster = CvConfig::this_cluster;
    return cluster && strcasecmp(cluster->get_sec_enablement().data(), "PAXEL") == 0;
}

// A decimal network id, the whole text.
bool parse_network_id(const string& text, uint64_t& id) {
    // strtoull accepts a minus sign and wraps the value, so "-1" would otherwise be read as
    // 18446744073709551615.
    if (text.length() == 0 || text.data()[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(text.data(), &end, 10);
    // errno catches a number too large for 64 bits, and the end test catches trailing text: "12x"
    // stops at the x and fails. On failure the caller's id is left as it was.
    if (errno != 0 || !end || *end != '\0') return false;
    id = value;
    return true;
}

// The lists of each group must be parallel: a request whose lists differ in
// length is refused before any entry is read.
int request_shape(StartParms& p) {
    // Network ids, when present, choose the form of the request: the other six network lists must
    // match them, and the devices are not looked at. Without ids the devices, protocols and
    // subsystems must be equally long, which three empty lists are. Returns 0 or -22.
    const int n = p.network_ids.size();
    if (n > 0) {
        const int sizes[] = {p.network_types.size(),        p.protocols.size(),          p.subsystems.size(),
                             p.windows_per_instance.size(), p.instances_per_task.size(), p.exclusive.size()};
        for (int size : sizes)
            if (size != n) {
                dprintfx(D_ALWAYS,
                         "Start request for step %s: its network usage lists differ in length (%d network ids, a list "
                         "of %d).\n",
                         peer_text(p.step_id.data()).data(), n, size);
                return -22;
            }
        for (int i = 0; i < n; ++i) {
            uint64_t id = 0;
            // Both counts are later narrowed to 16 bits in convert_network_usages, where 65536
            // would turn into 0.
            const bool counts_fit = p.windows_per_instance[i] >= 0 && p.windows_per_instance[i] <= 0xffff &&
                                    p.instances_per_task[i] >= 0 && p.instances_per_task[i] <= 0xffff;
            if (!parse_network_id(p.network_ids[i], id) || !counts_fit) {
                dprintfx(D_ALWAYS, "Start request for step %s: network usage %d is malformed.\n",
                         peer_text(p.step_id.data()).data(), i);
                return -22;
            }
        }
        return 0;
    }
    if (p.devices.size() != p.protocols.size() || p.devices.size() != p.subsystems.size()) {
        dprintfx(D_ALWAYS,
                 "Start request for step %s: its adapter usage lists differ in length (%d devices, %d protocols, %d "
                 "subsystems).\n",
                 peer_text(p.step_id.data()).data(), p.devices.size(), p.protocols.size(), p.subsystems.size());
        return -22;
    }
    return 0;
}

// Returns the first adapter with exactly this name, or null. The pointer carries no reference for
// the caller to give back.
CvAdapter* adapter_named(cmMachine* m, const string& name) {
    MachineResources::adapter_iterator it{};
    for (CvAdapter* a = m->resources().getFirstAdapter(it); a; a = m->resources().getNextAdapter(it))
        if (a->adapterName() == name) return a;
    return nullptr;
}

// True for "tro_single" in any case and for names of at least four characters that begin with
// "ib": "ib10" qualifies, "ib0" does not.
bool needs_network_id(const AdapterReq& req) {
    const string& n = req.name;
    return strcasecmp(n.data(), "tro_single") == 0 || (n.length() > 3 && strncasecmp(n.data(), "ib", 2) == 0);
}

// The index is also the slot in verifyUsage's arrays, where 2 and 3 are tested by number as
// MPI_FENRO and PVM. Reordering the names would break those tests.
int protocol_slot(const string& protocol) {
    static const char* const kProtocols[] = {"MPI", "FENRO", "MPI_FENRO", "PVM"};
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(protocol.data(), kProtocols[i]) == 0) return i;
    return -1;
}

// Every node's REQUIREMENTS on the machine.
bool requirements_met(cmStep* step, cmMachine* m) {
    Node* first = step->firstNode();
    if (!first || first->requirements().length() == 0) return true;
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link)) {
        string text;
        text.sprintf("REQUIREMENTS = %s", node->requirements().data());
        EXPR* expr = scan(text.data());
        int value = 0;
        // A text that does not parse counts as not met: expr is null and rc becomes -1.
        const int rc = expr ? evaluate_bool(expr, &value, step, m) : -1;
        // Freed before the verdict is looked at, so the early return leaks nothing.
        free_expr(expr);
        if (rc < 0 || !value) return false;
    }
    return true;
}

// Gives back the one reference per usage that convert_network_usages or pick_network_id took, then
// empties the vector so that no stale pointer stays in it.
void release_usages(Vector<CvNetworkUsage*>& usages) {
    for (int i = 0; i < usages.size(); ++i) usages[i]->rel_ref(__func__);
    usages.clear();
}

}  // namespace

// Each test answers with its own code and ends the request, so the first one that fails is the one
// the requester hears of. The Queues and step locks are taken only after all of them have passed.
void StartCommand::do_command() {
    dprintfx(D_CM, "Got Start command\n");
    dprintfx(kFunctionEntry, "@@@ Start\n");
    StartParms parms(CMD_FROM_USER);
    stream->decode();
    Element* into = &parms;
    if (!Element::route_decode(*stream, into)) {
        dprintfx(D_ALWAYS, "Error found processing Start command\n");
        // Nothing usable was decoded, so this is the one failure that gets no answer.
        end_without_reply();
        return;
    }
    dprintfx(D_CM, "After route of StartParms\n");
    // Comes before the first send_reply, so refusals too go out only after the request has been
    // finished.
    finish_request();
    // The requester is the user the connection proved; a request in another
    // name is refused.
    if (!take_requester(parms.getName())) {
        dprintfx(D_ALWAYS, "Error found processing Start command\n");
        send_reply(-6);
        return;
    }
    if (internal_scheduler_on()) {
        dprintfx(D_ALWAYS, "Internal scheduler on, can't start job.\n");
        send_reply(-14);
        return;
    }
    if (!is_administrator(CmdUser)) {
        // Chooses only the wording of the log; the answer is -7 in both cases.
        if (paxel_security())
            dprintfx(D_ALWAYS, "PAXEL is enabled and %s is not an administrator, job start command rejected.\n",
                     CmdUser.data());
        else
            dprintfx(D_ALWAYS, "%s not an adminstrator, job start command rejected.\n", CmdUser.data());
        send_reply(-7);
        return;
    }
    if (const int shape = request_shape(parms)) {
        send_reply(shape);
        return;
    }
    const string id = parms.step_id;
    dprintfx(D_CM, "Received Start Command for step %s\n", peer_text(id.data()).data());
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", kLockName);
    string key = id;
    StepsState* steps_state = steps::state();
    // A missing steps state is treated like an unknown step and answered -5. A step that is found
    // comes with a reference, which keeps it alive until rel_ref below.
    cmStep* step = steps_state ? steps_state->global_steppath.find_r(&key) : nullptr;
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", kLockName);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", peer_text(id.data()).data());
        send_reply(-5);
        return;
    }
    JobControlServices* daemon = JobControlServices::current();
    // Queues, then the step, the same order as in a spool move; the machine locks come last,
    // inside accept_machines.
    daemon->lockQueues(kLockName);
    step->lock();
    const int code = serve(step, parms);
    step->unlock();
    daemon->unlockQueues(kLockName);
    // Runs after the step lock is given up but before the reference is, since the step is still
    // used here.
    if (copies_steps_for_query()) step->copyStepForQuery(0);
    step->rel_ref(kLockName);
    // The answer goes once the locks are given up: a slow requester holds
    // up nothing.
    if (!send_reply(code)) dprintfx(D_ALWAYS, "Error sending ack for Start command.\n");
    // Only a successful start marks the queues as changed; a refused one leaves the mark alone.
    if (code == 0) daemon->markQueuesChanged();
}

// Runs with the Queues and step locks held. A preempted step goes back to the machines it already
// has, while an idle step takes its machines from the request and its usages either from the
// network lists or from the device lists.
int StartCommand::serve(cmStep* step, StartParms& parms) {
    const Step::state_code state = step->state();
    const bool startable = step->isQueued() && (state == Step::STATE_IDLE || state == Step::STATE_PREEMPTED);
    if (!startable) {
        dprintfx(D_ALWAYS, "Step %s is not in a valid state to be started.\n", step->id().data());
        return -9;
    }
    Vector<cmMachine*> machines(0, 5);
    // Nothing is in usages yet, so leaving here has nothing to release.
    if (const int rc = accept_machines(step, parms, &machines)) return rc;
    Vector<CvNetworkUsage*> usages(0, 5);
    int code = 0;
    if (state == Step::STATE_PREEMPTED) {
        // usages is empty on this path: the network and device lists of the request play no part
        // in a resume.
        code = start_step_ext2(step, &machines, usages);
    } else if (parms.network_ids.size() == 0) {
        // A request with neither network ids nor devices starts with no usages, and verifyUsage
        // does not run for it.
        if (parms.devices.size() > 0) {
            code = verifyUsage(step, &machines, parms.devices, parms.protocols, parms.subsystems);
            // Runs only after verifyUsage has passed, because it indexes the device lists by each
            // machine's share.
            if (code == 0) code = pick_network_id(step, &machines, parms, usages);
        }
        if (code == 0) code = start_step_ext2(step, &machines, usages);
    } else {
        code = convert_network_usages(parms, usages);
        if (code == 0) code = start_step_ext2(step, &machines, usages);
    }
    // Reached on failures too: convert_network_usages can return an error with usages already in
    // the vector.
    release_usages(usages);
    return code;
}

// Fills the accepted list in the order of the request and keeps repeats: a machine named for two
// tasks appears twice. verifyUsage depends on both, as it reads the list as one entry per task
// slot. On a nonzero result the list may be partly filled, and the caller then drops it.
int StartCommand::accept_machines(cmStep* step, StartParms& parms, Vector<cmMachine*>* accepted) {
    std::vector<cmMachine*> machines;
    if (step->state() == Step::STATE_PREEMPTED) {
        // Nodes without a run machine are passed over, and the machine names in the request are
        // not read.
        for (int i = 0; i < step->num_nodes; ++i)
            if (cmMachine* m = step->runMachine(i)) machines.push_back(m);
    } else {
        // An idle step cannot start on no machines: nothing could be booked.
        if (parms.machines.size() == 0) {
            dprintfx(D_ALWAYS, "Start request for step %s names no machines.\n", step->id().data());
            return -13;
        }
        // All names are looked up before a machine is checked, so an unknown name is answered -10
        // even when an earlier machine would have failed its check.
        for (int i = 0; i < parms.machines.size(); ++i) {
            auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(parms.machines[i].data()));
            if (!m) {
                dprintfx(D_ALWAYS, "Cannot find machine %s.\n", peer_text(parms.machines[i].data()).data());
                return -10;
            }
            // The table keeps its machines for the daemon's life.
            m->rel_ref(kLockName);
            machines.push_back(m);
        }
    }
    // Each machine is locked just for its own check, so this loop does not hold two machine locks
    // at once.
    for (cmMachine* m : machines) {
        lockMachineWrite(m->machine_lock(), m->name.data(), kLockName, __LINE__);
        const int rc = check_mach(step, m, accepted);
        unlockMachine(m->machine_lock(), m->name.data(), kLockName, __LINE__);
        // The unlock has to come before this return, or a failed check would leave the machine
        // locked.
        if (rc != 0) return rc;
    }
    return 0;
}

// The caller holds the machine's write lock. The tests go from the machine's presence to the run
// class, the requirements and the starter limits, and the machine is added to the list only after
// the last one. Nothing is booked here.
int StartCommand::check_mach(cmStep* step, cmMachine* machine, Vector<cmMachine*>* accepted) {
    const char* name = machine->name.data();
    if (!machine->flagIsSet(cmMachine::ON_SERVERPATH)) {
        dprintfx(D_ALWAYS, "Machine %s not available.\n", name);
        return -10;
    }
    const char* class_name = step->className();
    RunClassRec* rec = machine->find_runclass(class_name);
    if (!rec) {
        dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", class_name, name);
        return -11;
    }
    // A preempted step's own initiators are still counted: it takes them back.
    if (step->state() != Step::STATE_PREEMPTED && rec->count() >= rec->max_count) {
        // A count equal to the maximum already refuses: with max_count 4, a fourth running
        // initiator leaves no room for this step.
        dprintfx(D_ALWAYS, "count %d max_count %d.\n", rec->count(), rec->max_count);
        dprintfx(D_ALWAYS, "Initiator for class %s not available on machine %s.\n", class_name, name);
        return -11;
    }
    dprintfx(kStartTrace, "machine:%s class: %s starter_inuse=%d\n", name, class_name, rec->count());
    // A step with a host list is not tested against its requirements.
    if (step->host_list.empty() && !requirements_met(step, machine)) {
        dprintfx(D_ALWAYS, "Requirements not met on machine %s.\n", name);
        return -12;
    }
    // A preempted step is excused from the starter limits as well. For the others isDstgStep picks
    // the pair of numbers that applies, so a full machine of the one kind can still take a step of
    // the other.
    if (step->state() != Step::STATE_PREEMPTED) {
        if (!step->isDstgStep() && machine->tasks_running.getReal() >= machine->max_starters) {
            dprintfx(D_ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", name,
                     machine->tasks_running.getReal(), machine->max_starters);
            return -10;
        }
        if (step->isDstgStep() && machine->dstg_tasks_running.getReal() >= machine->dstg_max_starters) {
            dprintfx(D_ALWAYS, "Machine %s busy: total_dstg_starters_inuse=%d dstg_max_starters=%d\n", name,
                     machine->dstg_tasks_running.getReal(), machine->dstg_max_starters);
            return -10;
        }
    }
    accepted->insert(machine);
    return 0;
}

// Checks the machine list against the step's task counts and node layout, then the adapter usages
// against the machine list. The list holds one entry per task, and the usage lists are divided
// evenly over it: 4 entries and 8 protocols make two windows per task. Returns 0 or the code of
// the first mismatch, and changes nothing.
int StartCommand::verifyUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                              Vector<string>& protocols, Vector<string>& subsystems) {
    const char* id = step->id().data();
    const int M = machines->size();
    // The division rounds down: 2 protocols on 3 machines give 0. M is guarded because an empty
    // list is refused only further down.
    const int Wp = M > 0 ? protocols.size() / M : 0;
    const int Wd = M > 0 ? devices.size() / M : 0;
    int min_tasks = 0, max_tasks = 0, min_nodes = 0, max_nodes = 0;
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link)) {
        // A node of 1 to 3 instances with 4 initiators adds 4 to min_tasks, 12 to max_tasks, 1 to
        // min_nodes and 3 to max_nodes.
        const int t = node->initiatorCount(0);
        min_tasks += node->minInstances() * t;
        max_tasks += node->maxInstances() * t;
        min_nodes += node->minInstances();
        max_nodes += node->maxInstances();
    }
    // The bounds are inclusive. For the node above, a list of 4 to 12 entries passes and one of 3
    // is answered -13.
    if (M == 0 || M < min_tasks || M > max_tasks) {
        dprintfx(D_ALWAYS, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", id, min_tasks, M, max_tasks);
        return -13;
    }
    auto entry = [&](int i) { return (*machines)[i]; };
    // The devices of task slot e: one, or Wp when a task has several windows.
    auto devices_found = [&](int e) {
        const int per_slot = Wp > 1 ? Wp : 1;
        for (int w = 0; w < per_slot; ++w) {
            // With two windows per slot, slot 3 owns devices 6 and 7.
            const int d = e * per_slot + w;
            // Keeps a short device list from being read past its end: three machines with two
            // devices give one device per slot, and slot 2 then asks for device 2, which is not
            // there.
            if (d >= devices.size()) {
                dprintfx(D_ALWAYS, "%s: No adapter usage for task slot %d (the request has %d).\n", id, e,
                         devices.size());
                return -22;
            }
            if (!adapter_named(entry(e), devices[d])) {
                dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n",
                         peer_text(devices[d].data()).data(), entry(e)->name.data());
                return -21;
            }
        }
        return 0;
    };
    const int kind = step->stepVars().blockingKind;
    // Unlimited blocking prescribes no grouping, so the order, the node count and the devices of
    // each slot go unchecked for it.
    if (kind != StepVars::BLOCKING_UNLIMITED) {
        if (kind == StepVars::BLOCKING_UNSPECIFIED) {
            std::set<cmMachine*> seen;
            for (int i = 0; i < M; ++i) {
                // Entries of one machine must stand together: A A B passes, while A B A is
                // answered -15 at the second A. At i = 0 the set is empty, so entry(i - 1) is not
                // evaluated.
                if (seen.count(entry(i)) && entry(i) != entry(i - 1)) {
                    dprintfx(D_ALWAYS, "%s: Out of order node %s (follows %s)\n", id, entry(i)->name.data(),
                             entry(i - 1)->name.data());
                    return -15;
                }
                seen.insert(entry(i));
            }
            // The node count is the number of different machines, so A A B B counts as two.
            const int distinct = static_cast<int>(seen.size());
            if (distinct < min_nodes || distinct > max_nodes) {
                dprintfx(D_ALWAYS, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", id,
                         min_nodes, distinct, max_nodes);
                return -13;
            }
        }
        // 0 stands for "no blocking given" in the walk below, where each node's initiator count
        // then sets the length of a run.
        const int factor = kind == StepVars::BLOCKING_UNSPECIFIED ? 0 : step->stepVars().blocking;
        // A given factor of 0 would be taken for the unspecified case below, so it is refused
        // before the walk.
        if (kind != StepVars::BLOCKING_UNSPECIFIED && factor <= 0) {
            dprintfx(D_ALWAYS, "%s: Blocking factor %d cannot lay out a machine list.\n", id, factor);
            return -13;
        }
        // Marks the start of the next run and carries on from node to node. With two slots, A A B
        // B is taken as A A for the first instance and B B for the second, and the walk ends at 4.
        int at = 0;
        link = nullptr;
        for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link)) {
            const int slots = factor > 0 ? factor : node->initiatorCount(0);
            // Starts again at null for each node, so this test does not stop a node from beginning
            // on the machine where the one before it ended.
            cmMachine* previous = nullptr;
            for (int instance = 0; instance < node->maxInstances() && at < M; ++instance) {
                cmMachine* first = entry(at);
                // Without blocking each instance of a node needs a machine of its own: A A A A
                // with two slots fails at the second pair. With a factor, successive blocks may
                // share a machine.
                if (factor == 0 && first == previous) {
                    dprintfx(D_ALWAYS, "%s: Machine %s assigned to node after  %s\n", id, first->name.data(),
                             previous->name.data());
                    return -13;
                }
                for (int k = 0; k < slots; ++k) {
                    // The bounds test has to come first, since the last run may be short: A A B
                    // with two slots is refused at the missing fourth entry.
                    if (at + k >= M || entry(at + k) != first) {
                        dprintfx(D_ALWAYS, "%s: Found Machine %s instead of %d occurances of %s\n", id,
                                 at + k < M ? entry(at + k)->name.data() : "(none)", slots, first->name.data());
                        return -13;
                    }
                    if (const int rc = devices_found(at + k)) return rc;
                }
                at += slots;
                previous = first;
            }
        }
    }
    if (protocols.size() == 0) {
        dprintfx(D_ALWAYS, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n", id);
        return 0;
    }
    dprintfx(D_ALWAYS, "%s: Protocols = %d, Machines = %d\n", id, protocols.size(), M);
    // Fewer adapter usages than machines leave no windows per task.
    if (Wd == 0 || protocols.size() % Wd != 0) {
        dprintfx(D_ALWAYS, "%s: %d protocols do not fit %d windows per task.\n", id, protocols.size(), Wd);
        return -22;
    }
    // Task 0 sets the pattern, and window w of each later task must name the same protocol. With
    // two windows per task, entries 4 and 5 of task 2 are compared with entries 0 and 1.
    for (int k = 1; k < M; ++k)
        for (int w = 0; w < Wp; ++w)
            if (strcmpx(protocols[k * Wp + w].data(), protocols[w].data()) != 0) {
                dprintfx(D_ALWAYS, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n", w, k,
                         peer_text(protocols[k * Wp + w].data()).data(), peer_text(protocols[w].data()).data());
                return -1;
            }
    // Remembers for each protocol slot the subsystem it was first seen with. MPI listed once with
    // US and later with IP is answered -23, while MPI with US beside FENRO with IP passes this
    // test.
    bool used[4] = {false, false, false, false};
    string subsystem_of[4];
    for (int i = 0; i < protocols.size(); ++i) {
        const int slot = protocol_slot(protocols[i]);
        if (slot < 0) {
            dprintfx(D_ALWAYS, "%s: unknown protocol %s.\n", id, peer_text(protocols[i].data()).data());
            return -24;
        }
        if (!used[slot]) {
            used[slot] = true;
            subsystem_of[slot] = subsystems[i];
        } else if (strcmpx(subsystem_of[slot].data(), subsystems[i].data()) != 0) {
            dprintfx(D_ALWAYS, "The protocol for %s communication is specified as both IP and User\n",
                     peer_text(protocols[i].data()).data());
            return -23;
        }
    }
    // Each flag adds 0 or 1, so this is the number of different protocols. MPI together with FENRO
    // gives 2 and is allowed; MPI_FENRO and PVM each have to stand alone.
    const int kinds = used[0] + used[1] + used[2] + used[3];
    if (used[2] && kinds > 1) {
        dprintfx(D_ALWAYS, "MPI_FENRO cannot be specified with any other protocol\n");
        return -25;
    }
    if (used[3] && kinds > 1) {
        dprintfx(D_ALWAYS, "PVM cannot be specified with any other protocol\n");
        return -25;
    }
    for (int slot = 0; slot < 4; ++slot) {
        const string& s = subsystem_of[slot];
        // An empty subsystem is let through, and US and IP are accepted in any case. Slots that
        // were not used are skipped.
        if (used[slot] && s.length() > 0 && strcasecmp(s.data(), "US") != 0 && strcasecmp(s.data(), "IP") != 0) {
            dprintfx(D_ALWAYS, "%s is an unrecognized protocol\n", peer_text(s.data()).data());
            return -26;
        }
    }
    dprintfx(D_ALWAYS, "%s successful\n", "StartCommand::verifyUsage");
    return 0;
}

// Looks only at the first machine's share of the usages, entries 0 to W - 1, and uses the id found
// there for the whole step. If no adapter request needs an id, 0 is passed on.
int StartCommand::pick_network_id(cmStep* step, Vector<cmMachine*>* machines, StartParms& parms,
                                  Vector<CvNetworkUsage*>& usages) {
    const int M = machines->size();
    const int W = M > 0 ? parms.protocols.size() / M : 0;
    cmMachine* first = M > 0 ? (*machines)[0] : nullptr;
    uint64_t network_id = 0;
    bool found = false;
    int cursor = 0;
    for (const AdapterReq* req = step->getFirstAdapterReq(cursor); req; req = step->getNextAdapterReq(cursor)) {
        dprintfx(kStartTrace, "processing adapter request [%s %s] and pick up network id from input adapter usages.\n",
                 req->name.data(), req->comm.data());
        if (!needs_network_id(*req)) continue;
        // Once an id is found, later requests reuse it and the loop is not entered again. Without
        // a machine it is not entered at all.
        for (int i = 0; i < W && !found && first; ++i) {
            dprintfx(kStartTrace, "Device = %s, Protocol = %s, Subsystem = %s\n", peer_text(parms.devices[i].data()).data(),
                     peer_text(parms.protocols[i].data()).data(), peer_text(parms.subsystems[i].data()).data());
            if (strcasecmp(req->comm.data(), parms.protocols[i].data()) != 0) continue;
            // A missing adapter and one that is no switch adapter both give null here, and the
            // search goes on with the next usage.
            auto* sw = dynamic_cast<CvSwitchAdapter*>(adapter_named(first, parms.devices[i]));
            if (!sw) continue;
            network_id = sw->networkId();
            found = true;
            dprintfx(kStartTrace, "The network id of adapter %s on machine %s is %llu.\n", sw->adapterName().data(),
                     first->name.data(), static_cast<unsigned long long>(network_id));
        }
        // Returns before any usage is built, so the vector is still empty on this failure.
        if (!found) {
            dprintfx(D_ALWAYS,
                     "Invalid input adapter usage! Could not find valid network id for tro_single job on machine "
                     "%s.\n",
                     first ? first->name.data() : "");
            return -20;
        }
    }
    cmStep::buildNetworkUsage(step, usages, network_id);
    // One reference for each usage, the same as convert_network_usages takes, so that serve can
    // release both kinds alike.
    for (int i = 0; i < usages.size(); ++i) usages[i]->get_ref(__func__);
    return 0;
}

// Turns entry i of the parallel lists into one usage. It relies on request_shape having checked
// the list lengths, the ids and the 16-bit counts, and does not test them again.
int StartCommand::convert_network_usages(StartParms& p, Vector<CvNetworkUsage*>& usages) {
    for (int i = 0; i < p.network_ids.size(); ++i) {
        uint64_t id = 0;
        parse_network_id(p.network_ids[i], id);   // its form was checked with the request's shape
        dprintfx(D_ALWAYS,
                 "NetworkId = %llu, NetworkType = %s, Protocol = %s, Subsystem = %s, WindowPerInstance = %d, "
                 "InstancePerTask = %d, exclusive = %d\n",
                 static_cast<unsigned long long>(id), peer_text(p.network_types[i].data()).data(),
                 peer_text(p.protocols[i].data()).data(), peer_text(p.subsystems[i].data()).data(),
                 p.windows_per_instance[i], p.instances_per_task[i], p.exclusive[i]);
        auto* usage = new CvNetworkUsage;
        usage->get_ref(__func__);
        // Inserted before its fields are checked, so that after an error return below the caller
        // still finds it in the vector and releases it.
        usages.insert(usage);
        const char* type = p.network_types[i].data();
        if (strcmpx(type, "switch") == 0) {
            usage->setNetworkType(SWITCH_NETWORK);
            // Only a switch usage keeps the id from the request; the other two types get
            // NO_SWITCH_NETWORK whatever id came with them.
            usage->setNetworkId(id);
        } else if (strcmpx(type, "multilink") == 0) {
            usage->setNetworkType(MULTILINK_NETWORK);
            usage->setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        } else if (strcmpx(type, "ethernet") == 0) {
            usage->setNetworkType(ETHERNET_NETWORK);
            usage->setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        } else {
            dprintfx(D_ALWAYS, "Network usage %d has the unknown network type %s.\n", i, peer_text(type).data());
            return -48;
        }
        const char* subsystem = p.subsystems[i].data();
        if (strcasecmp(subsystem, "ip") == 0) {
            usage->setSubsystem(CvNetworkUsage::IP);
        } else if (strcasecmp(subsystem, "us") == 0) {
            usage->setSubsystem(CvNetworkUsage::US);
        } else {
            dprintfx(D_ALWAYS, "Network usage %d has the unknown subsystem %s.\n", i, peer_text(subsystem).data());
            return -26;
        }
        usage->setProtocols(p.protocols[i]);
        usage->setNumberOfWindows(static_cast<uint16_t>(p.windows_per_instance[i]));
        usage->setInstances(static_cast<uint16_t>(p.instances_per_task[i]));
        usage->setAdapterMemory(0);
        usage->setExclusive(p.exclusive[i] != 0);
        // The position in the list serves as the context id, which makes it different for each
        // usage of the request.
        usage->setContextId(i);
        string text;
        dprintfx(D_ALWAYS, "convert No.[%d] CV_NETWORK_USAGE into CvNetworkUsage object:\n%s\n\n", i,
                 usage->to_string(text).data());
    }
    return 0;
}
