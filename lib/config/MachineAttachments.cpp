// What a machine attaches to beside its reported state: the machine_group
// stanza that lists it, the consumable resources its stanza configures,
// and the scrubbing of the adapter list a report brought.
#include <set>
#include <string>

#include "config/CvAdapterManager.h"
#include "config/CvMachine.h"
#include "config/CvMachineGroup.h"
#include "util/Printer.h"

CvMachine::~CvMachine() {
    if (machine_group_instance) machine_group_instance->rel_ref(__PRETTY_FUNCTION__);
}

void CvMachine::attach_machine_group_instance() {
    const int generation = CvConfig::global_config_count;
    if (generation == machine_group_generation) return;
    machine_group_generation = generation;
    auto* group = static_cast<CvMachineGroup*>(CvConfig::find_machine_group_of(*this));
    if (group == machine_group_instance) {
        if (group) group->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    if (machine_group_instance) machine_group_instance->rel_ref(__PRETTY_FUNCTION__);
    machine_group_instance = group;
    dprintfx(D_MACHINE, "Machine %s is attached to machine group %s\n", name.data(),
             group ? group->name.data() : "(none)");
}

// The configured words are applied again only when they changed, so that a
// reconfiguration that keeps them keeps what is booked on the resources.
void CvMachine::apply_resources() {
    const Vector<string>& words = values.list(K_RESOURCES);
    bool same = words.size() == applied_resource_words.size();
    for (int i = 0; same && i < words.size(); i++) same = words[i] == applied_resource_words[i];
    if (same) return;
    applied_resource_words = words;
    CvResourceList& list = machine_resources.resourceList();
    list.clearResourceList();
    for (int i = 0; i < words.size(); i++) {
        CvResourceList::Word w;
        // The configuration reader refuses bad words; a machine built from
        // defaults alone has none.
        if (!CvResourceList::parseWord(words[i], true, w) || list.getResource(w.name, 0)) continue;
        list.addResource(w.name, w.total)->allWord(w.all);
    }
}

namespace {

// Drops the later of two members of one name.
struct MemberScrub : AdapterFunctor {
    MemberScrub() : AdapterFunctor("scrub") {}
    int operator()(CvSwitchAdapter* a) override {
        if (!seen.insert(a->adapterName().data()).second) dropped.push_back(a);
        return 1;
    }
    std::set<std::string> seen;
    std::vector<CvSwitchAdapter*> dropped;
};

}  // namespace

void CvMachine::scrubAdapterList() {
    std::set<std::string> seen;
    std::vector<CvAdapter*> dropped_top;
    std::vector<std::pair<CvAdapterManager*, CvSwitchAdapter*>> dropped_members;
    MachineResources::adapter_iterator it;
    for (CvAdapter* a = machine_resources.getFirstAdapter(it); a; a = machine_resources.getNextAdapter(it)) {
        if (!seen.insert(a->adapterName().data()).second) {
            dropped_top.push_back(a);
            continue;
        }
        if (auto* agg = dynamic_cast<CvAdapterManager*>(a)) {
            MemberScrub members;
            agg->traverse(members);
            for (CvSwitchAdapter* m : members.dropped) dropped_members.emplace_back(agg, m);
        }
    }
    for (CvAdapter* a : dropped_top)
        dprintfx(D_ALWAYS, "Machine %s reports adapter %s twice; the second is dropped.\n", name.data(),
                 a->adapterName().data());
    for (auto& [agg, m] : dropped_members)
        dprintfx(D_ALWAYS, "Machine %s reports adapter %s twice in %s; the second is dropped.\n", name.data(),
                 m->adapterName().data(), agg->adapterName().data());
    if (dropped_top.empty() && dropped_members.empty()) return;
    machine_resources.dropAdapters(dropped_top, dropped_members);
}
