// A preempted step that resumes takes back the windows it left free for
// its preemptor on the switch adapters of its machines.
#include "MachineChunks.h"
#include "config/CvSwitchAdapter.h"
#include "job/CvNetworkUsage.h"
#include "machines/cmMachine.h"
#include "sdo/CvType.h"
#include "steps/cmStep.h"
#include "util/Printer.h"

namespace {

// The switch adapters of the machine that the usage's windows go to: every
// aggregate switch adapter for any network, else the one of its network.
std::vector<CvSwitchAdapter*> window_adapters(cmMachine* m, const CvNetworkUsage& usage) {
    std::vector<CvSwitchAdapter*> out;
    MachineResources::adapter_iterator it{};
    for (CvAdapter* a = m->resources().getFirstAdapter(it); a; a = m->resources().getNextAdapter(it)) {
        if (!a->isType(CV_AggregateAdapterType)) continue;
        auto* sw = dynamic_cast<CvSwitchAdapter*>(a);
        if (!sw) continue;
        if (usage.getNetworkId() == CvNetworkUsage::ALL_SWITCH_NETWORKS) {
            out.push_back(sw);
        } else if (sw->networkId() == usage.getNetworkId()) {
            out.push_back(sw);
            break;
        }
    }
    return out;
}

}  // namespace

void cmStep::preemptedStepStarted() {
    UiLink<Node>* link = nullptr;
    for (Node* n = cmGetFirstNode(link); n; n = cmGetNextNode(link))
        for (const NodeMachine& nm : node_machines(n)) {
            const int tasks = nm.usage->count() * n->initiatorCount(0);
            for (CvNetworkUsage* usage : network_usages) {
                if (!usage->isUS() || usage->getNetworkId() == CvNetworkUsage::NO_SWITCH_NETWORK) continue;
                const int windows = tasks * usage->getNumberOfWindows();
                for (CvSwitchAdapter* sw : window_adapters(nm.machine, *usage)) {
                    sw->windowIds().preemptedStepStart(windows);
                    dprintfx(0x20000, "%s: step %s takes %d preempted windows of adapter %s on %s.\n",
                             __PRETTY_FUNCTION__, id().data(), windows, sw->adapterName().data(),
                             nm.machine->name.data());
                }
            }
        }
}
