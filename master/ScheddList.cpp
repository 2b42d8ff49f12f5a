// The master's active schedd list: the queue to the resource manager of
// this machine that the schedd-host timer asks, the list its answers set,
// and the public schedds handed to requesters.
#include <string>
#include <vector>

#include "Master.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "config/MachineQueue.h"

namespace {

bool isPublicSchedd(const std::string& host) {
    KeywordValues values;
    CvConfig::machine_keywords(host.c_str(), values);
    return values.number(CvMachine::K_PUBLIC_SCHEDD) != 0;
}

}  // namespace

// The resource manager listens on its Unix socket in the communication
// directory.
void Master::queueResourceManager(OutboundTransAction* t) {
    std::lock_guard<std::mutex> g(resd_queue_mtx_);
    if (!resd_queue_) {
        resd_queue_ = std::make_unique<MachineQueue>(MachineQueue::CM_QUEUE, nullptr, "resource manager");
        string path = commDirectory();
        path += "/Corv_resource_mgr_stream";
        resd_queue_->setTarget({}, 0, path);
        resd_queue_->setTimeout(10000);
    }
    resd_queue_->enQueue(t);
}

// The region manager listens on its Unix socket in the communication
// directory.
void Master::queueRegionalManager(OutboundTransAction* t) {
    std::lock_guard<std::mutex> g(regmgr_queue_mtx_);
    if (!regmgr_queue_) {
        regmgr_queue_ = std::make_unique<MachineQueue>(MachineQueue::CM_QUEUE, nullptr, "region manager");
        string path = commDirectory();
        path += "/Corv_region_mgr_stream";
        regmgr_queue_->setTarget({}, 0, path);
        regmgr_queue_->setTimeout(10000);
    }
    regmgr_queue_->enQueue(t);
}

void Master::setActiveSchedds(const std::vector<std::string>& hosts) { active_schedds_.set(hosts); }

std::vector<std::string> Master::getActivePublicSchedds() { return active_schedds_.nextPublic(isPublicSchedd); }

void Master::setScheddHostTimer(int ms) { theScheddHostTimer.update_interval(ms); }
