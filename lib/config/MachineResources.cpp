// A machine's reported hardware: the managers come from the factories the
// program registered, so a central manager's machines carry its own.
#include "config/MachineResources.h"

#include <cstdlib>

#include "config/CvAdapterManager.h"
#include "config/CvMachine.h"

MachineResources::MachineResources()
    : cpu_mgr_(CpuManager::allocate()), mcm_mgr_(McmManager::allocate()), pcore_mgr_(PCoreManager::allocate()) {}

void MachineResources::setMcmManager(McmManager* m) {
    // The hold lets go of the previous manager here, so the renaming that follows reaches only the
    // new one and what it contains.
    mcm_mgr_.reset(m);
    nameManagers();
}

void MachineResources::setPCoreManager(PCoreManager* m) {
    pcore_mgr_.reset(m);
    nameManagers();
}

void MachineResources::nameAfter(const string& machine) {
    machine_name_ = machine;
    nameManagers();
}

// Runs again after every replacement as well as after a new name, which is how a manager set later
// still gets the machine's name. A manager that was dropped is null and is passed over.
void MachineResources::nameManagers() {
    if (cpu_mgr_) cpu_mgr_->init(machine_name_);
    if (mcm_mgr_) {
        mcm_mgr_->init(machine_name_);
        McmManager::iterator it;
        for (CvMcm* m = mcm_mgr_->getFirstMCM(it); m; m = mcm_mgr_->getNextMCM(it)) m->init(machine_name_);
    }
    if (pcore_mgr_) {
        pcore_mgr_->init(machine_name_);
        PCoreManager::iterator it;
        for (CvPCore* c = pcore_mgr_->getFirstPCore(it); c; c = pcore_mgr_->getNextPCore(it)) c->init(machine_name_);
    }
}

// Members are destroyed in reverse order of declaration, so the adapters are freed before the
// holds on the managers let go.
MachineResources::~MachineResources() = default;

// Members of an aggregate adapter are found by their own interface names.
CvAdapter* MachineResources::get_adapter_by_ifname(const string& ifname) const {
    struct Find : AdapterFunctor {
        explicit Find(const string& n) : AdapterFunctor("ifname"), wanted(n) {}
        int operator()(CvSwitchAdapter* a) override {
            if (a->interfaceName() == wanted) found = a;
            // Answers 0 once a member has matched and 1 until then.
            return found ? 0 : 1;
        }
        const string& wanted;
        CvAdapter* found = nullptr;
    };
    // Report order decides between equal names: an adapter's own interface name is compared before
    // the members it aggregates, and the first match ends the search.
    for (const auto& a : adapters_) {
        if (a->interfaceName() == ifname) return a.get();
        if (auto* agg = dynamic_cast<const CvAdapterManager*>(a.get())) {
            Find find(ifname);
            agg->traverse(find);
            if (find.found) return find.found;
        }
    }
    return nullptr;
}

std::vector<int> CvMachine::get_pool_numbers() const {
    std::vector<int> pools;
    const Vector<string>& names = get_pool_list();
    for (int i = 0; i < names.size(); i++) {
        char* end = nullptr;
        const long n = std::strtol(names[i].data(), &end, 10);
        // The whole text must be a number: "12" gives pool 12, while "12a" and a text without
        // digits are left out of the result.
        if (end != names[i].data() && *end == '\0') pools.push_back(static_cast<int>(n));
    }
    return pools;
}
