// A step's network use on one machine given back.
#include "NotYetBuilt.h"
#include <strings.h>

#include "AuxClassRec.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "util/Printer.h"

namespace {
constexpr uint64_t kNetwork = 0x20000;

bool starts_with_ib(const string& name) {
    return name.length() > 3 && strncasecmp(name.data(), "ib", 2) == 0;
}

// Network id and type of a requirement's network name (letter case
// ignored): every switch network, the one given, or none.
void set_network_of(CvNetworkUsage& usage, const string& name, uint64_t fabric) {
    // The names are tried in this order and the first match wins. A name that matches none of them
    // is taken as Ethernet, outside the switch networks.
    if (strcasecmp(name.data(), "tro_all") == 0) {
        usage.setNetworkId(CvNetworkUsage::ALL_SWITCH_NETWORKS);
        usage.setNetworkType(SWITCH_NETWORK);
    } else if (strcasecmp(name.data(), "tro_single") == 0 || starts_with_ib(name)) {
        usage.setNetworkId(fabric);
        usage.setNetworkType(SWITCH_NETWORK);
    } else if (strcasecmp(name.data(), "multilink") == 0 || strcasecmp(name.data(), "ky0") == 0) {
        usage.setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        usage.setNetworkType(MULTILINK_NETWORK);
    } else {
        usage.setNetworkId(CvNetworkUsage::NO_SWITCH_NETWORK);
        usage.setNetworkType(ETHERNET_NETWORK);
    }
}

// The usage is allocated here and handed to the caller, who has to see that it is released;
// clearNetworkUsages() does so for those in network_usages.
CvNetworkUsage* usage_of(const AdapterReq& req, uint64_t fabric, int context) {
    auto* usage = new CvNetworkUsage;
    set_network_of(*usage, req.name, fabric);
    usage->setSubsystem(req._subsystem == AdapterReq::IP ? CvNetworkUsage::IP : CvNetworkUsage::US);
    usage->setProtocols(req.comm);
    // isUS() asks about the subsystem, so this must come after setSubsystem(). A user-space
    // requirement gets one window, an IP requirement none.
    usage->setNumberOfWindows(usage->isUS() ? 1 : 0);
    usage->setInstances(static_cast<uint16_t>(req.instances));
    usage->setAdapterMemory(0);
    usage->setExclusive(req._sharing == AdapterReq::NOT_SHARED);
    usage->collectiveGroups(req.collectiveGroups);
    usage->immediateSendBuffers(req.immediateSendBuffers);
    usage->immSndBuffSpec(static_cast<CvNetworkUsage::BuffSpec>(req.immedSendBuffSpec));
    usage->collectGrpsSpec(static_cast<CvNetworkUsage::GrpsSpec>(req.collGrpsSpec));
    usage->endPoints(req.endPoints);
    usage->setContextId(context);
    return usage;
}

}  // namespace

// Appends to networkUsages without clearing it and returns the same vector. Adapter requirements
// give one usage apiece; a parallel step without them gets a single default IP usage for "mpi". An
// MPICH job, or a step that is not parallel and has no requirement, adds nothing.
Vector<CvNetworkUsage*>& cmStep::buildNetworkUsage(cmStep* cm_step, Vector<CvNetworkUsage*>& networkUsages,
                                                   uint64_t fabric) {
    const bool mpich = cm_step->stepVars().mpichJob();
    if (cm_step->adapterReqCount() > 0 && !mpich) {
        // Context ids follow the order of the requirements from 0, so three requirements get
        // contexts 0, 1 and 2.
        int context = 0;
        int cursor = 0;
        for (const AdapterReq* req = cm_step->getFirstAdapterReq(cursor); req; req = cm_step->getNextAdapterReq(cursor)) {
            CvNetworkUsage* usage = usage_of(*req, fabric, context++);
            networkUsages[networkUsages.size()] = usage;
            dprintfx(kNetwork, "Step %s has adapter requirement. Build network usage, %s\n", cm_step->id().data(),
                     usage->to_string().data());
        }
    } else if (cm_step->mode() == Step::PARALLEL && !mpich) {
        auto* usage = new CvNetworkUsage;
        usage->setNetworkType(DEFAULT_NETWORK);
        usage->setSubsystem(CvNetworkUsage::IP);
        usage->setProtocols(string("mpi"));
        usage->setNumberOfWindows(0);
        usage->setInstances(1);
        usage->setContextId(0);
        networkUsages[networkUsages.size()] = usage;
        dprintfx(kNetwork, "Step %s no adapter requirement. Build network usage, %s\n", cm_step->id().data(),
                 usage->to_string().data());
    }
    return networkUsages;
}

// Takes this step out of a preemption chain and joins the two ends. If C preempted this step B,
// and B had preempted A, then C's list changes from B to A and A names C as its preempting step.
// If C is not found, or does not list B, A is left with an empty preempting step id.
void cmStep::hand_over_preempted_windows() {
    const string self = id();
    cmStep* preemptor = nullptr;
    if (cm::thecm && preemptingStepId().length() > 0) {
        string key = preemptingStepId();
        // find_r() returns the step with a reference, which the rel_ref() at the end of the method
        // gives back.
        preemptor = cm::thecm->global_steppath.find_r(&key);
    }
    string new_owner;
    bool listed = false;
    if (preemptor) {
        const int at = preemptor->preempted_step_ids.locate(self);
        if (at >= 0) {
            preemptor->preempted_step_ids.fast_remove(at);
            new_owner = preemptingStepId();
            listed = true;
        }
    }
    // This pass reads preempted_step_ids, so it has to run before the list is moved to the
    // preemptor and cleared below.
    for (int i = 0; i < preempted_step_ids.size(); ++i) {
        string key = preempted_step_ids[i];
        if (!cm::thecm) break;
        if (cmStep* preempted = cm::thecm->global_steppath.find_r(&key)) {
            preempted->preemptingStepId(new_owner);
            preempted->rel_ref(__PRETTY_FUNCTION__);
        }
    }
    if (preemptor) {
        // The ids move on only if the preemptor really listed this step; otherwise the steps above
        // were given no new owner, and adding them would make the two sides disagree.
        if (listed && preempted_step_ids.size() > 0) {
            for (int i = 0; i < preempted_step_ids.size(); ++i)
                preemptor->preempted_step_ids[preemptor->preempted_step_ids.size()] = preempted_step_ids[i];
            preempted_step_ids.clear();
        }
        // With no preempted step left, the preemptor has no preempted windows to draw on, so its
        // flag goes too.
        if (preemptor->preempted_step_ids.size() == 0) preemptor->using_preempted_window_resources = false;
        preemptor->rel_ref(__PRETTY_FUNCTION__);
    }
}

// Takes one running step off the class-user record under the backfill scheduler. counts_skipped
// must be true for a step that was not counted there, or the count drops too low.
void cmStep::release_class_user_running(bool counts_skipped) {
    if (!cm::thecm || !cm::thecm->backfillScheduling() || counts_skipped || !uclass_rec) return;
    uclass_rec->steps_running.decreaseReal(1);
}

void cmStep::releaseNetwork(cmMachine* machine, int task_num, bool exclusive_release) {
    dprintfx(kNetwork, "cmStep::releaseNetwork step(%s) on machine(%s) release task num(%d), exclusive_release(%d) \n",
             id().data(), machine->name.data(), task_num, exclusive_release ? 1 : 0);
    for (CvNetworkUsage* usage : network_usages)
        dprintfx(kNetwork, "cmStep::releaseNetwork protocols(%s) network ID(%llu)\n", usage->getProtocols().data(),
                 static_cast<unsigned long long>(usage->getNetworkId()));
    auto found = machine_bookings.find(machine);
    // A machine without a booking passes null, and its adapters are then left as they are. The
    // booking is read here and stays in machine_bookings.
    release_network_on(id().data(), machine, task_num, exclusive_release,
                       found == machine_bookings.end() ? nullptr : &found->second, holds_adapter_resources);
    // The preempted-window books change only for steps in a preemption
    // chain, which adapter preemption (off in this build) makes.
    if (update_window_resources && (preempted_step_ids.size() > 0 || preemptingStepId().length() > 0)) {
        static NotYetBuilt windows{"Preempted adapter-window settlement of cmStep::releaseNetwork"};
        note_not_yet_built(windows);
    }
}

// Gives back one reference per usage, then empties the vector so that no released pointer stays in
// it and a second call does nothing.
void cmStep::clearNetworkUsages() {
    for (CvNetworkUsage* u : network_usages) u->rel_ref(__PRETTY_FUNCTION__);
    network_usages.clear();
}

// What the booking charged on this machine's adapters comes back, and only
// that.
void cmStep::release_network_on(const char*, cmMachine* machine, int, bool exclusive_release, const MachineBooking* b,
                                bool holds_adapters) {
    // An exclusive release, a step that holds no adapter resources and a machine without a booking
    // all leave the adapters untouched.
    if (exclusive_release || !holds_adapters || !b) return;
    MachineResources& res = machine->resources();
    // The amounts come from the booking, not from the caller's task number: a charge of 4 tasks
    // gives back 4 even when the caller passes 2.
    for (const MachineBooking::AdapterCharge& c : b->adapters) {
        MachineResources::adapter_iterator it{};
        for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
            if (a->adapterName() != c.adapter) continue;
            a->release(c.req, c.tasks);
            dprintfx(kNetwork, "cmStep::releaseNetwork on adapter(%s) release task num(%d)\n", a->adapterName().data(),
                     c.tasks);
            // The first adapter of that name takes the charge, so it is given back once. A charge
            // whose adapter is no longer on the machine is passed over.
            break;
        }
    }
}
