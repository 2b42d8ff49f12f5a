// A step's network use on one machine given back.
#include "NotYetBuilt.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "util/Printer.h"

namespace {
constexpr uint64_t kNetwork = 0x20000;
}  // namespace

void cmStep::releaseNetwork(cmMachine* machine, int task_num, bool exclusive_release) {
    dprintfx(kNetwork, "cmStep::releaseNetwork step(%s) on machine(%s) release task num(%d), exclusive_release(%d) \n",
             id().data(), machine->name.data(), task_num, exclusive_release ? 1 : 0);
    for (CvNetworkUsage* usage : network_usages)
        dprintfx(kNetwork, "cmStep::releaseNetwork protocols(%s) network ID(%llu)\n", usage->getProtocols().data(),
                 static_cast<unsigned long long>(usage->getNetworkId()));
    auto found = machine_bookings.find(machine);
    release_network_on(id().data(), machine, task_num, exclusive_release,
                       found == machine_bookings.end() ? nullptr : &found->second, holds_adapter_resources);
    // The preempted-window books change only for steps in a preemption
    // chain, which adapter preemption (off in this build) makes.
    if (update_window_resources && (preempted_step_ids.size() > 0 || preemptingStepId().length() > 0)) {
        static NotYetBuilt windows{"Preempted adapter-window settlement of cmStep::releaseNetwork"};
        note_not_yet_built(windows);
    }
}

void cmStep::clearNetworkUsages() {
    for (CvNetworkUsage* u : network_usages) u->rel_ref(__PRETTY_FUNCTION__);
    network_usages.clear();
}

// What the booking charged on this machine's adapters comes back, and only
// that.
void cmStep::release_network_on(const char*, cmMachine* machine, int, bool exclusive_release, const MachineBooking* b,
                                bool holds_adapters) {
    if (exclusive_release || !holds_adapters || !b) return;
    MachineResources& res = machine->resources();
    for (const MachineBooking::AdapterCharge& c : b->adapters) {
        MachineResources::adapter_iterator it{};
        for (CvAdapter* a = res.getFirstAdapter(it); a; a = res.getNextAdapter(it)) {
            if (a->adapterName() != c.adapter) continue;
            a->release(c.req, c.tasks);
            dprintfx(kNetwork, "cmStep::releaseNetwork on adapter(%s) release task num(%d)\n", a->adapterName().data(),
                     c.tasks);
            break;
        }
    }
}
