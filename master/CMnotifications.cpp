#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CMnotifyStreamCommandOut.h"
#include "ManagerFailover.h"
#include "Master.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "util/Printer.h"

namespace {

// Machines of the cluster by identity, each held with a reference while the
// set lives: sorted, without duplicates, searched by binary search.
class MachineSet {
public:
    MachineSet() = default;
    MachineSet(const MachineSet&) = delete;
    MachineSet& operator=(const MachineSet&) = delete;
    ~MachineSet() {
        for (Machine* m : machines_) m->rel_ref(__PRETTY_FUNCTION__);
    }

    // Adds the machine of every name of `list` ("@local" is this host).
    void addNames(const Vector<string>& list) {
        for (int i = 0; i < list.size(); ++i) addName(list[i]);
    }
    void addName(const string& name) {
        const string host = resolve_host_token(name);
        if (host.length() == 0) return;
        if (Machine* m = Machine::get_machine(host.data())) add(m);
    }
    // Takes over the caller's reference on `m`.
    void add(Machine* m) {
        auto at = std::lower_bound(machines_.begin(), machines_.end(), m);
        if (at != machines_.end() && *at == m) {
            m->rel_ref(__PRETTY_FUNCTION__);
            return;
        }
        machines_.insert(at, m);
    }
    void addAll(const MachineSet& other) {
        for (Machine* m : other.machines_) {
            m->get_ref(__PRETTY_FUNCTION__);
            add(m);
        }
    }
    bool contains(Machine* m) const { return std::binary_search(machines_.begin(), machines_.end(), m); }
    void remove(Machine* m) {
        auto at = std::lower_bound(machines_.begin(), machines_.end(), m);
        if (at == machines_.end() || *at != m) return;
        (*at)->rel_ref(__PRETTY_FUNCTION__);
        machines_.erase(at);
    }
    const std::vector<Machine*>& machines() const { return machines_; }

private:
    std::vector<Machine*> machines_;
};

bool isThisMachine(const string& name) {
    const string host = resolve_host_token(name);
    return Machine::nameCompare(host.data(), official_hostname().data()) == 0;
}

// This machine's position in `list` (the last one when it is listed twice),
// 0 when it is not listed.
int ownIndexIn(const Vector<string>& list) {
    int index = 0;
    for (int i = 0; i < list.size(); ++i)
        if (isThisMachine(list[i])) index = i;
    return index;
}

void notifyMaster(Machine* machine, const string& central_manager) {
    auto* m = dynamic_cast<CvMachine*>(machine);
    if (!m) return;
    dprintfx(D_CM, "Notifying %s, that central manager is %s\n", machine->name.data(), central_manager.data());
    m->queueStreamMaster(new CMnotifyStreamCommandOut(central_manager));
}

}  // namespace

bool Master::shuttingDown() {
    shutting_down_lock.pr();
    const bool active = shutting_down != SHUTDOWN_NOT_ACTIVE;
    shutting_down_lock.v();
    return active;
}

string Master::lastKnownCM() {
    std::lock_guard<std::mutex> g(notify_mtx_);
    return Last_known_CM;
}

// Run when the central manager of this machine has come up. The resource
// manager machines and the alternate central managers after this one are
// told first, then the local daemons. Their masters would pass the notice on
// to the machines as active resource or region managers; this build has
// neither, so the root tells every other machine itself, as it does when the
// resource managers are too old to forward.
void Master::sendCMnotifications() {
    CvCluster* c = CvConfig::this_cluster;
    if (!c) return;
    const string central_manager = lastKnownCM();
    MachineSet resource_managers;
    resource_managers.addNames(c->get_resource_manager_list());
    Machine* own = Machine::get_machine(official_hostname().data());
    resource_managers.remove(own);
    for (Machine* m : resource_managers.machines()) notifyMaster(m, central_manager);

    const Vector<string>& cm_list = c->get_central_manager_list();
    const int my_index = ownIndexIn(cm_list);
    MachineSet alternates, excluded;
    for (int i = 0; i < cm_list.size(); ++i) {
        const string host = resolve_host_token(cm_list[i]);
        Machine* m = Machine::get_machine(host.data());
        if (!m) continue;
        if (resource_managers.contains(m)) {
            m->rel_ref(__PRETTY_FUNCTION__);
            continue;
        }
        if (i > my_index)
            alternates.add(m);
        else
            excluded.add(m);
    }
    alternates.remove(own);
    for (Machine* m : alternates.machines()) notifyMaster(m, central_manager);
    sendLocalCMnotifications();
    const char* simulator = std::getenv("CV_SIMULATOR");
    if (simulator && std::strcmp(simulator, "1") == 0) {
        if (own) own->rel_ref(__PRETTY_FUNCTION__);
        return;
    }
    excluded.addAll(resource_managers);
    excluded.addAll(alternates);
    if (own) excluded.add(own);
    sendCMnotifyToMachines(excluded.machines(), central_manager);
}

// Every machine of the configuration but those excluded, in the order of
// the configuration's machine stanzas.
void Master::sendCMnotifyToMachines(const std::vector<Machine*>& excluded, const string& central_manager) {
    for (const string& name : CvConfig::machine_names()) {
        Machine* m = Machine::get_machine(name.data());
        if (!m) continue;
        if (!std::binary_search(excluded.begin(), excluded.end(), m)) notifyMaster(m, central_manager);
        m->rel_ref(__PRETTY_FUNCTION__);
    }
}

// The startd, the schedd and the resource manager of this machine, each
// when its slot holds a daemon.
void Master::sendLocalCMnotifications() {
    const string central_manager = lastKnownCM();
    Machine* own = Machine::get_machine(official_hostname().data());
    auto* machine = dynamic_cast<CvMachine*>(own);
    daemon_list_lock.pr();
    if (machine) {
        if (daemon_processes[STARTD]) {
            dprintfx(D_CM, "Notifying the local %s, that central manager is %s\n", "Corv_startd",
                     central_manager.data());
            machine->queueStartd(new CMnotifyStreamCommandOut(central_manager));
        }
        if (daemon_processes[SCHEDD]) {
            dprintfx(D_CM, "Notifying the local %s, that central manager is %s\n", "Corv_schedd",
                     central_manager.data());
            machine->queueSchedd(new CMnotifyStreamCommandOut(central_manager));
        }
    }
    daemon_list_lock.v();
    if (own) own->rel_ref(__PRETTY_FUNCTION__);
}

// A notice that names the central manager, from another master: the
// central manager's failover decides (the primary keeps its own, an
// alternate yields to or watches a higher-priority machine) and records the
// name and tells the local daemons.
void Master::cm_notify(const string& central_manager) { cm_failover_->notice(central_manager); }

// The failover logs the switch.
void Master::changeLastKnownCM(const string& central_manager) {
    std::lock_guard<std::mutex> g(notify_mtx_);
    Last_known_CM = central_manager;
}
