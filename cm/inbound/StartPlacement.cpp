// The external scheduler's start after its checks: the network check or
// choice of an idle step, its booking on the accepted machines (the booking
// the internal assignment makes) and its start through the one start path;
// or, for a step a preemption suspended, the return of its preempted
// initiators and the resume order to its schedd.
#include <strings.h>

#include <algorithm>
#include <vector>

#include "StartCommand.h"
#include "config/CvSwitchAdapter.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "machines/cmMachine.h"
#include "outbound/StepOrders.h"
#include "records/RunClassRec.h"
#include "scheduling/SchedulerRequests.h"
#include "scheduling/SchedulingServices.h"
#include "steps/JobControlServices.h"
#include "steps/cmStep.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kStartTrace = 0x20000;
constexpr uint64_t kBooking = 0x120000;
constexpr uint64_t kNetworkChoice = 0x2020000;
const char* const kPlacement = "StartCommand::start_step_ext2";

// One machine entry of a node instance: node instance j of a node with
// initiator count t starts t entries after instance j - 1.
struct InstanceEntry {
    Node* node;
    cmMachine* machine;
    int index;
};

std::vector<InstanceEntry> instance_entries(cmStep* step, Vector<cmMachine*>* machines) {
    std::vector<InstanceEntry> entries;
    int at = 0;
    UiLink<Node>* link = nullptr;
    for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link)) {
        const int t = std::max(1, node->initiatorCount(0));
        for (int instance = 0; instance < node->maxInstances() && at < machines->size(); ++instance) {
            entries.push_back({node, (*machines)[at], at});
            at += t;
        }
    }
    return entries;
}

// The switch networks of the cluster: those of the machines' switch
// adapters, each once, in machine-name order.
std::vector<uint64_t> cluster_networks() {
    std::vector<uint64_t> ids;
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    BTreeManager<Machine, char>::Cursor_t cursor(0, 5);
    for (Machine* entry = Machine::machineNamePath.first(cursor); entry; entry = Machine::machineNamePath.next(cursor)) {
        auto* m = dynamic_cast<cmMachine*>(entry);
        if (!m) continue;
        MachineResources::adapter_iterator it{};
        for (CvAdapter* a = m->resources().getFirstAdapter(it); a; a = m->resources().getNextAdapter(it)) {
            auto* sw = dynamic_cast<CvSwitchAdapter*>(a);
            if (sw && sw->networkId() != 0 && std::find(ids.begin(), ids.end(), sw->networkId()) == ids.end())
                ids.push_back(sw->networkId());
        }
    }
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
    return ids;
}

// The scheduler's adapter check of the step's node on one machine, against
// `usages`; the caller holds the machine's lock.
bool adapters_serve(cmStep* step, Node* node, cmMachine* m, const std::vector<CvNetworkUsage*>& usages) {
    return scheduling::adaptersServeNow(step, node, m, usages, kPlacement);
}

// Whether every instance's machine can serve the step's requirements bound
// to `network`.
bool network_satisfies(cmStep* step, Vector<cmMachine*>* machines, uint64_t network) {
    Vector<CvNetworkUsage*> built(0, 5);
    cmStep::buildNetworkUsage(step, built, network);
    std::vector<CvNetworkUsage*> usages;
    for (int i = 0; i < built.size(); ++i) {
        built[i]->get_ref(kPlacement);
        usages.push_back(built[i]);
    }
    bool satisfied = true;
    for (const InstanceEntry& e : instance_entries(step, machines)) {
        cmMachine* m = e.machine;
        dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", kPlacement, m->name.data());
        lockMachineRead(m->machine_lock(), m->name.data(), kPlacement, __LINE__);
        dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", kPlacement, m->name.data());
        satisfied = adapters_serve(step, e.node, m, usages);
        unlockMachine(m->machine_lock(), m->name.data(), kPlacement, __LINE__);
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", kPlacement, m->name.data());
        if (!satisfied) break;
    }
    for (CvNetworkUsage* u : usages) u->rel_ref(kPlacement);
    return satisfied;
}

}  // namespace

int StartCommand::start_step_ext2(cmStep* step, Vector<cmMachine*>* machines, Vector<CvNetworkUsage*>& usages) {
    if (dprintf_flag_is_set(kStartTrace)) {
        dprintfx(kStartTrace, "%s: %s\n", __func__, step->id().data());
        dprintfx(kStartTrace, "network usage size is %d\n", usages.size());
        for (int i = 0; i < machines->size(); ++i)
            dprintfx(kStartTrace, "mach_list[%d] = %s\n", i, (*machines)[i]->name.data());
    }
    if (step->state() == Step::STATE_PREEMPTED) {
        const int code = reassign_step(step);
        if (code == 0 && step->cm_machine) {
            auto* order = new ResumeJobOutboundTransaction;
            order->resume_stepid = step->id();
            step->cm_machine->queueSchedd(order);
        }
        return code;
    }
    if (!step->firstNode()) return 0;
    uint64_t network_id = 0;
    if (const int code = verifyNetworkUsage(step, machines, usages, network_id)) return code;
    if (usages.size() == 0) {
        cmStep::buildNetworkUsage(step, usages, network_id);
        for (int i = 0; i < usages.size(); ++i) usages[i]->get_ref(__func__);
    }
    // A run-class record can go between the check and the booking (a
    // reconfiguration): the whole request is refused and nothing booked.
    for (int i = 0; i < machines->size(); ++i) {
        cmMachine* m = (*machines)[i];
        lockMachineRead(m->machine_lock(), m->name.data(), kPlacement, __LINE__);
        const bool has_class = m->find_runclass(step->className()) != nullptr;
        unlockMachine(m->machine_lock(), m->name.data(), kPlacement, __LINE__);
        if (!has_class) {
            dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", step->className(), m->name.data());
            return -11;
        }
    }
    book_and_start(step, machines, usages);
    return 0;
}

void StartCommand::book_and_start(cmStep* step, Vector<cmMachine*>* machines, Vector<CvNetworkUsage*>& usages) {
    for (int i = 0; i < usages.size(); ++i) {
        usages[i]->get_ref(__func__);   // the step's list holds it
        step->runningForWrite().network_usages.push_back(usages[i]);
    }
    std::vector<std::pair<Node*, cmMachine*>> booked;
    for (const InstanceEntry& e : instance_entries(step, machines)) {
        cmMachine* m = e.machine;
        lockMachineWrite(m->machine_lock(), m->name.data(), kPlacement, __LINE__);
        NodeMachineUsage* usage = e.node->addMachine(m->name);
        step->setRunMachine(step->num_nodes, m);
        ++step->num_nodes;
        dprintfx(kBooking | 0x2, "mach_list[%d] = %s added to node\n", e.index, m->name.data());
        dprintfx(kBooking, "(%d) %s (%s)\n", e.index, m->name.data(), step->isNotShared() ? "NOT SHARED" : "SHARED");
        // A second instance of the node on the same machine books that
        // instance alone: the node's record now counts both.
        const bool again = std::find(booked.begin(), booked.end(), std::make_pair(e.node, m)) != booked.end();
        NodeMachineUsage one_instance(m->name, 1);
        step->book_assigned_machine(m, e.node, again ? &one_instance : usage);
        booked.emplace_back(e.node, m);
        RunClassRec* rec = m->find_runclass(step->className());
        dprintfx(kBooking, "Runclass count %d, machine steps running %d, machine tasks running %d\n",
                 rec ? rec->count() : 0, m->steps_running.getReal(), m->tasks_running.getReal());
        unlockMachine(m->machine_lock(), m->name.data(), kPlacement, __LINE__);
    }
    step->first_run_mach = (*machines)[0];
    SchedulingServices::current()->startStep(step);
    dprintfx(D_ALWAYS, "Started step %s\n", step->id().data());
}

namespace {

const char* service_class_name(AdapterReq::ServiceClass c) {
    switch (c) {
    case AdapterReq::LOW: return "Low";
    case AdapterReq::AVERAGE: return "Average";
    case AdapterReq::HIGH: return "High";
    default: return "Unknown";
    }
}

}  // namespace

// The external scheduler does not plan communication levels: while the
// networks are tried, every user-space statement asks for AVERAGE, and
// each gets its own class back afterwards.
StartCommand::ServiceClassesForced::ServiceClassesForced(cmStep* step) : step_(step) {
    bool changed = false;
    for (AdapterReq& req : step->adapterReqs()) {
        dprintfx(kNetworkChoice, "Service Class = %s\n", service_class_name(req.serviceClass()));
        kept_.push_back(req.serviceClass());
        if (req._subsystem == AdapterReq::US && req.serviceClass() != AdapterReq::AVERAGE) {
            req._service_class = AdapterReq::AVERAGE;
            changed = true;
        }
    }
    if (!changed) {
        kept_.clear();
        return;
    }
    dprintfx(kNetworkChoice, "One or more network statements was changed to AVERAGE\n");
}

StartCommand::ServiceClassesForced::~ServiceClassesForced() {
    if (kept_.empty()) return;
    dprintfx(D_ALWAYS,
             "COMM_LEVEL of network statements in %s was forced to AVERAGE because external scheduler is active\n",
             step_->id().data());
    std::vector<AdapterReq>& reqs = step_->adapterReqs();
    for (size_t i = 0; i < reqs.size() && i < kept_.size(); ++i) reqs[i]._service_class = kept_[i];
}

int StartCommand::verifyNetworkUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<CvNetworkUsage*>& usages,
                                     uint64_t& networkId) {
    const std::vector<uint64_t> networks = cluster_networks();
    const int R = step->adapterReqCount();
    const int U = usages.size();
    const bool parallel = step->mode() == Step::PARALLEL;
    if (U == 0) {
        if (R == 0 && !parallel) return 0;
        int cursor = 0;
        const AdapterReq* first = step->getFirstAdapterReq(cursor);
        std::vector<uint64_t> to_try = networks;
        if (first && strcmpx(first->name.data(), "tro_all") == 0 && !to_try.empty()) to_try.resize(1);
        const ServiceClassesForced forced(step);
        int code = 0;
        for (uint64_t network : to_try) {
            if (!network_satisfies(step, machines, network)) {
                code = -12;
                continue;
            }
            dprintfx(kNetworkChoice, "%s: network %llu could satisfy.\n", step->id().data(),
                     static_cast<unsigned long long>(network));
            networkId = network;
            code = 0;
            break;
        }
        return code;
    }
    if (R == 0) {
        if (!parallel) return 0;
        if (U != 1) {
            dprintfx(D_ALWAYS,
                     "rc = %d, Input network usages are not sufficient: has %d, requires 1 for implicit parallel IP.\n",
                     -45, U);
            return -45;
        }
        if (!usages[0]->isIP()) {
            dprintfx(D_ALWAYS, "rc = %d, Input network usages for implicit parallel IP are not correct.\n", -46);
            return -46;
        }
        return 0;
    }
    if (U != R) {
        dprintfx(D_ALWAYS, "rc = %d, Input network usages are not sufficient. has %d, requires %d\n", -45, U, R);
        return -45;
    }
    for (int i = 0; i < U; ++i) {
        const CvNetworkUsage* u = usages[i];
        const uint64_t id = u->getNetworkId();
        if (u->getNetworkType() != SWITCH_NETWORK || id == CvNetworkUsage::ALL_SWITCH_NETWORKS) continue;
        if (std::find(networks.begin(), networks.end(), id) == networks.end()) {
            dprintfx(D_ALWAYS, "rc = %d. Do not find required fabric %llu in this cluster.\n", -47,
                     static_cast<unsigned long long>(id));
            return -47;
        }
    }
    return 0;
}

// Every test comes first: the queue membership and the adapters. Only then
// do the preempted initiators come back, the step leave the
// system-preempted queue and become RESUME_PENDING; a refused request
// leaves the step PREEMPTED on its queue with its counters as they were, so
// a retried request changes nothing twice. What the preemption gave back
// is booked again when the schedd reports the step resumed.
int StartCommand::reassign_step(cmStep* step) {
    JobControlServices* daemon = JobControlServices::current();
    if (!daemon->systemPreempted(step)) {
        dprintfx(D_ALWAYS,
                 " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
                 step->id().data());
        return -5;
    }
    if (step->adapterReqCount() == 0) {
        dprintfx(D_ALWAYS, "%s: No adapter resources need to be assigned. \n", __func__);
    } else {
        UiLink<Node>* link = nullptr;
        for (Node* node = step->cmGetFirstNode(link); node; node = step->cmGetNextNode(link)) {
            for (int i = 0; i < step->num_nodes; ++i) {
                cmMachine* m = step->runMachine(i);
                if (!m || !node->machineUsage(m->name)) continue;
                dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", __func__, m->name.data());
                lockMachineWrite(m->machine_lock(), m->name.data(), __func__, __LINE__);
                dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", __func__, m->name.data());
                const bool served = adapters_serve(step, node, m, step->networkUsages());
                unlockMachine(m->machine_lock(), m->name.data(), __func__, __LINE__);
                dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", __func__, m->name.data());
                if (!served) {
                    dprintfx(D_ALWAYS, "Step %s: the adapters of machine %s cannot serve it again.\n",
                             step->id().data(), m->name.data());
                    return -12;
                }
            }
        }
    }
    // Leaving the preempted queues gives the preempted initiators back.
    daemon->leaveStateQueues(step);
    step->preemptingStepId(string("user unknown"));
    const Step::state_code old = step->state();
    dprintfx(D_ALWAYS, "CV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", step->id().data(),
             Step::stateName(step->lastState()), Step::stateName(old), Step::stateName(Step::STATE_RESUME_PENDING));
    step->state(Step::STATE_RESUME_PENDING);
    daemon->enterStateQueues(step);
    step->mplID(0);
    return 0;
}
