// The notices that name the central manager, as this master sends them: the
// configuration read into the cluster the notice travels, the queues to the
// other masters and to the local daemons, and the inbound notices from
// other masters handed to the central manager's failover.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "CMnotifyStreamCommandOut.h"
#include "ManagerFailover.h"
#include "ManagerNotices.h"
#include "Master.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvMachine.h"
#include "config/CvRegion.h"
#include "config/Machine.h"
#include "thread/Thread.h"
#include "util/OfficialHostname.h"
#include "util/Printer.h"

namespace {

// The machine a listed name stands for, by the machine table's name ("@local"
// is this host), so that two spellings of one machine are one machine.
std::string machineName(const string& listed) {
    const string host = resolve_host_token(listed);
    if (host.length() == 0) return "";
    Machine* m = Machine::get_machine(host.data());
    if (!m) return host.data();
    std::string name = m->name.data();
    m->rel_ref(__PRETTY_FUNCTION__);
    return name;
}

std::vector<std::string> machineNames(const Vector<string>& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.size(); ++i) {
        std::string name = machineName(list[i]);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

std::string regionOf(const string& machine) {
    KeywordValues values;
    CvConfig::machine_keywords(machine, values);
    return values.text(CvMachine::K_REGION).data();
}

std::vector<std::string> regionManagers(const std::string& region) {
    auto* stanza = dynamic_cast<CvRegion*>(CvConfig::find_stanza(region.c_str(), CV_RegionType));
    if (!stanza) return {};
    std::vector<std::string> managers = machineNames(stanza->get_region_mgr_list());
    stanza->rel_ref(__PRETTY_FUNCTION__);
    return managers;
}

OutboundTransAction* noticeOf(NoticeKind kind, const string& manager, std::shared_ptr<NoticeBatch> batch) {
    switch (kind) {
        case NoticeKind::CENTRAL_MANAGER: return new CMnotifyStreamCommandOut(manager, std::move(batch));
        case NoticeKind::RESOURCE_MANAGER: return new RESDnotifyStreamCommandOut(manager, std::move(batch));
        case NoticeKind::REGION_MANAGER: break;
    }
    return new RegMgrnotifyStreamCommandOut(manager);
}

void runBody(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
}

class MasterNoticeQueues : public NoticeQueues {
public:
    explicit MasterNoticeQueues(Master& master) : master_(master) {}

    void toMaster(NoticeKind kind, const std::string& host, const std::string& manager,
                  std::shared_ptr<NoticeBatch> batch) override {
        OutboundTransAction* t = noticeOf(kind, manager.c_str(), std::move(batch));
        Machine* m = Machine::get_machine(host.c_str());
        auto* machine = dynamic_cast<CvMachine*>(m);
        if (machine)
            machine->queueStreamMaster(t);
        else
            delete t;
        if (m) m->rel_ref(__PRETTY_FUNCTION__);
    }

    void toLocalDaemons(NoticeKind kind, const std::string&) override {
        switch (kind) {
            case NoticeKind::CENTRAL_MANAGER: master_.sendLocalCMnotifications(); break;
            case NoticeKind::RESOURCE_MANAGER: master_.sendLocalRESDnotifications(); break;
            case NoticeKind::REGION_MANAGER: master_.sendLocalRegMgrnotifications(); break;
        }
    }

    int startThread(const char* name, std::function<void()> body) override {
        auto* arg = new std::function<void()>(std::move(body));
        const int rc = Thread::start(Thread::default_attrs, runBody, arg, name);
        if (rc < 0) delete arg;
        return rc;
    }

    // The notices give the control up as they run; the waiting thread does
    // too, so that the failover's and the control's transactions go on.
    void waitFor(NoticeBatch& batch) override {
        const bool held = Thread::hasControl();
        if (held) Thread::loseControl();
        batch.wait();
        if (held) Thread::gainControl();
    }

private:
    Master& master_;
};

// This machine's position in `list` (the last one when it is listed twice),
// 0 when it is not listed.
int ownIndexIn(const std::vector<std::string>& list, const std::string& self) {
    int index = 0;
    for (size_t i = 0; i < list.size(); ++i)
        if (Machine::nameCompare(list[i].c_str(), self.c_str()) == 0) index = static_cast<int>(i);
    return index;
}

}  // namespace

std::unique_ptr<NoticeQueues> makeNoticeQueues(Master& master) { return std::make_unique<MasterNoticeQueues>(master); }

std::shared_ptr<const NoticeCluster> Master::noticeCluster() {
    auto c = std::make_shared<NoticeCluster>();
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return c;
    c->self = machineName(official_hostname());
    c->central_managers = machineNames(cluster->get_central_manager_list());
    c->resource_managers = machineNames(cluster->get_resource_manager_list());
    c->my_cm_index = ownIndexIn(c->central_managers, c->self);
    c->my_resd_index = ownIndexIn(c->resource_managers, c->self);
    for (const string& name : CvConfig::machine_names()) {
        const std::string machine = machineName(name);
        if (machine.empty()) continue;
        c->masters.push_back(machine);
        const std::string region = regionOf(name);
        if (region.empty()) continue;
        c->region_of[machine] = region;
        if (!c->region(region)) c->regions.push_back({region, regionManagers(region)});
    }
    if (c->region_of.find(c->self) == c->region_of.end()) {
        const std::string own = regionOf(official_hostname());
        if (!own.empty()) c->region_of[c->self] = own;
    }
    if (const NoticeCluster::Region* own = c->region(c->ownRegion()))
        c->my_regmgr_index = ownIndexIn(own->managers, c->self);
    c->resd_active = resd_failover_->active();
    c->regmgr_active = regmgr_failover_->active();
    const char* simulator = std::getenv("CV_SIMULATOR");
    c->simulator = simulator && std::strcmp(simulator, "1") == 0;
    c->groupByRegion();
    return c;
}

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

// Run when the central manager of this machine has come up, on the thread
// of its notice.
void Master::sendCMnotifications() { notices_->central.root(noticeCluster(), lastKnownCM().data()); }

// A notice from another master, recorded: passed on as this master's roles
// ask.
void Master::forwardCMnotifications(const string& central_manager) {
    notices_->central.forward(noticeCluster(), central_manager.data());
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
    if (daemon_processes[RESD]) {
        dprintfx(D_CM, "Notifying the local %s, that central manager is %s\n", "Corv_resource_mgr",
                 central_manager.data());
        queueResourceManager(new CMnotifyStreamCommandOut(central_manager));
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

void Master::sendRESDnotifications() { notices_->resource.root(noticeCluster(), lastKnown(RESD).data()); }

void Master::forwardRESDnotifications(const string& resource_manager) {
    notices_->resource.forward(noticeCluster(), resource_manager.data());
}

void Master::sendRegMgrnotifications() { notices_->region.root(noticeCluster(), lastKnown(REGMGR).data()); }

// The startd, the schedd and the region manager of this machine, each when
// its slot holds a daemon.
void Master::sendLocalRESDnotifications() {
    const string resource_manager = lastKnown(RESD);
    Machine* own = Machine::get_machine(official_hostname().data());
    auto* machine = dynamic_cast<CvMachine*>(own);
    daemon_list_lock.pr();
    if (machine && daemon_processes[STARTD]) {
        dprintfx(D_CM, "Notifying the local %s, that resource manager is %s\n", "Corv_startd", resource_manager.data());
        machine->queueStartd(new RESDnotifyStreamCommandOut(resource_manager));
    }
    if (machine && daemon_processes[SCHEDD]) {
        dprintfx(D_CM, "Notifying the local %s, that resource manager is %s\n", "Corv_schedd", resource_manager.data());
        machine->queueSchedd(new RESDnotifyStreamCommandOut(resource_manager));
    }
    if (daemon_processes[REGMGR]) {
        dprintfx(D_CM, "Notifying the local %s, that resource manager is %s\n", "Corv_region_mgr",
                 resource_manager.data());
        queueRegionalManager(new RESDnotifyStreamCommandOut(resource_manager));
    }
    daemon_list_lock.v();
    if (own) own->rel_ref(__PRETTY_FUNCTION__);
}

// The startd of this machine, when its slot holds one.
void Master::sendLocalRegMgrnotifications() {
    const string region_manager = lastKnown(REGMGR);
    Machine* own = Machine::get_machine(official_hostname().data());
    auto* machine = dynamic_cast<CvMachine*>(own);
    daemon_list_lock.pr();
    if (machine && daemon_processes[STARTD]) {
        dprintfx(D_CM, "Notifying the local %s, that region manager is %s\n", "Corv_startd", region_manager.data());
        machine->queueStartd(new RegMgrnotifyStreamCommandOut(region_manager));
    }
    daemon_list_lock.v();
    if (own) own->rel_ref(__PRETTY_FUNCTION__);
}

void Master::changeLastKnown(daemon_index slot, const string& manager) {
    if (slot == CM) {
        changeLastKnownCM(manager);
        return;
    }
    std::lock_guard<std::mutex> g(notify_mtx_);
    (slot == RESD ? Last_known_RESD : Last_known_RegMgr) = manager;
}

string Master::lastKnown(daemon_index slot) {
    if (slot == CM) return lastKnownCM();
    std::lock_guard<std::mutex> g(notify_mtx_);
    return slot == RESD ? Last_known_RESD : Last_known_RegMgr;
}
