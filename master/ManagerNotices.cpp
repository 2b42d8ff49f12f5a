// Who tells whom that a central manager became active. The sets are sorted
// names searched by binary search; each fan-out is one pass over the masters
// of the cluster or of one region. Waiting for a batch's versions is the
// queues' business (the master gives its control up), and a region's batch
// runs on a thread of its own, so no region waits for another.
#include "ManagerNotices.h"

#include <algorithm>
#include <unordered_set>

#include "util/Printer.h"

namespace {

using Names = std::vector<std::string>;

void sortUnique(Names& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

Names sorted(Names names) {
    sortUnique(names);
    return names;
}

Names joined(const Names& a, const Names& b) {
    Names all = a;
    all.insert(all.end(), b.begin(), b.end());
    sortUnique(all);
    return all;
}

bool contains(const Names& set, const std::string& name) { return std::binary_search(set.begin(), set.end(), name); }

const Names kNone;

}  // namespace

void NoticeCluster::groupByRegion() {
    by_region_.clear();
    for (const std::string& m : masters) {
        auto at = region_of.find(m);
        if (at != region_of.end() && !at->second.empty()) by_region_[at->second].push_back(m);
    }
}

const std::vector<std::string>& NoticeCluster::mastersOf(const std::string& region) const {
    auto at = by_region_.find(region);
    return at == by_region_.end() ? kNone : at->second;
}

std::string NoticeCluster::ownRegion() const {
    auto at = region_of.find(self);
    return at == region_of.end() ? std::string() : at->second;
}

const NoticeCluster::Region* NoticeCluster::region(const std::string& name) const {
    for (const Region& r : regions)
        if (r.name == name) return &r;
    return nullptr;
}

int OldestVersion::get() const {
    std::lock_guard<std::mutex> g(mtx_);
    return version_;
}

void OldestVersion::lower(int v) {
    if (v == -1) return;
    std::lock_guard<std::mutex> g(mtx_);
    if (version_ == -1 || version_ > v) version_ = v;
}

void NoticeBatch::ended() {
    std::lock_guard<std::mutex> g(mtx_);
    if (--open_ <= 0) done_.notify_all();
}

void NoticeBatch::wait() {
    std::unique_lock<std::mutex> g(mtx_);
    done_.wait(g, [this] { return open_ <= 0; });
}

OldestVersion& RegionVersions::of(const std::string& region) {
    std::lock_guard<std::mutex> g(mtx_);
    return versions_[region];
}

namespace {

const char* const kThatCentralManager = "Notifying %s, that central manager is %s\n";
const char* const kThatResourceManager = "Notifying %s, that resource manager is %s\n";
const char* const kThatRegionManager = "Notifying %s, that region manager is %s\n";

void notify(NoticeQueues& queues, NoticeKind kind, const char* line, const std::string& host,
            const std::string& manager, std::shared_ptr<NoticeBatch> batch = nullptr) {
    dprintfx(D_CM, line, host.c_str(), manager.c_str());
    queues.toMaster(kind, host, manager, std::move(batch));
}

const char* thatLine(NoticeKind kind) {
    switch (kind) {
        case NoticeKind::CENTRAL_MANAGER: return kThatCentralManager;
        case NoticeKind::RESOURCE_MANAGER: return kThatResourceManager;
        case NoticeKind::REGION_MANAGER: break;
    }
    return kThatRegionManager;
}

// Tells each of `candidates` (in their order) that is not in the sorted
// `excluded`, once.
void fanOut(NoticeQueues& queues, NoticeKind kind, const Names& candidates, const Names& excluded,
            const std::string& manager) {
    std::unordered_set<std::string> told;
    for (const std::string& m : candidates)
        if (!contains(excluded, m) && told.insert(m).second) notify(queues, kind, thatLine(kind), m, manager);
}

// The entries of `list` after this master's own (index `mine`), itself left
// out, sorted and once each.
Names alternatesAfter(const Names& list, int mine, const std::string& self) {
    Names alternates;
    for (size_t i = 0; i < list.size(); ++i)
        if (static_cast<int>(i) > mine && list[i] != self) alternates.push_back(list[i]);
    sortUnique(alternates);
    return alternates;
}

// A region's batch: its managers outside `excluded` are told, collecting
// their versions the first time; where the region's managers are older than
// 220, its other machines are told from here. Answers the excluded set of
// that fan-out.
void regionBatch(NoticeQueues& queues, NoticeKind kind, const NoticeCluster& c, const NoticeCluster::Region& region,
                 Names excluded, OldestVersion& version, const std::string& manager, const char* signature) {
    const Names managers = sorted(region.managers);
    Names told;
    for (const std::string& m : managers)
        if (!contains(excluded, m)) told.push_back(m);

    const bool collects = version.get() == -1;
    std::shared_ptr<NoticeBatch> batch;
    if (collects && !told.empty()) batch = std::make_shared<NoticeBatch>(version, static_cast<int>(told.size()));
    for (const std::string& m : told) notify(queues, kind, thatLine(kind), m, manager, batch);
    if (batch)
        queues.waitFor(*batch);
    else if (collects)
        version.lower(CentralManagerNotices::kThisVersion);

    const int v = version.get();
    if (v == -1 || v >= CentralManagerNotices::kFirstForwardingVersion) return;
    dprintfx(D_ALWAYS, "%s: oldest regmgr version, %d, is less than bravik, %d.\n", signature, v,
             CentralManagerNotices::kFirstForwardingVersion);
    fanOut(queues, kind, c.mastersOf(region.name), joined(excluded, managers), manager);
}

}  // namespace

void CentralManagerNotices::root(const std::shared_ptr<const NoticeCluster>& c, const std::string& central_manager) {
    // The resource manager machines first: they are told once, with the
    // notice that learns their version.
    Names resource_managers = sorted(c->resource_managers);
    resource_managers.erase(std::remove(resource_managers.begin(), resource_managers.end(), c->self),
                            resource_managers.end());
    std::shared_ptr<NoticeBatch> batch;
    if (resd_version_.get() == -1) {
        if (resource_managers.empty())
            resd_version_.lower(kThisVersion);
        else
            batch = std::make_shared<NoticeBatch>(resd_version_, static_cast<int>(resource_managers.size()));
    }
    for (const std::string& m : resource_managers)
        notify(queues_, NoticeKind::CENTRAL_MANAGER, kThatCentralManager, m, central_manager, batch);

    Names alternates, excluded;
    for (size_t i = 0; i < c->central_managers.size(); ++i) {
        const std::string& m = c->central_managers[i];
        if (contains(resource_managers, m)) continue;
        if (static_cast<int>(i) > c->my_cm_index && m != c->self)
            alternates.push_back(m);
        else
            excluded.push_back(m);
    }
    sortUnique(alternates);
    for (const std::string& m : alternates)
        notify(queues_, NoticeKind::CENTRAL_MANAGER, kThatCentralManager, m, central_manager);
    queues_.toLocalDaemons(NoticeKind::CENTRAL_MANAGER, central_manager);
    if (c->simulator) return;
    if (batch) queues_.waitFor(*batch);

    const int version = resd_version_.get();
    if (c->resource_managers.empty()) {
        // Without a resource manager nobody would pass the notice on.
        dprintfx(D_CM, "No resource manager is configured: every machine is told directly.\n");
    } else if (version == -1 || version >= kFirstForwardingVersion) {
        forward(c, central_manager);
        return;
    } else {
        dprintfx(D_ALWAYS, "%s: oldest resd version, %d, is less than bravik, %d.\n",
                 "void Master::sendCMnotifications()", version, kFirstForwardingVersion);
    }
    excluded.push_back(c->self);
    fanOut(queues_, NoticeKind::CENTRAL_MANAGER, c->masters, joined(joined(excluded, resource_managers), alternates),
           central_manager);
}

void CentralManagerNotices::forward(const std::shared_ptr<const NoticeCluster>& c,
                                    const std::string& central_manager) {
    if (c->resd_active) toAllRegions(c, central_manager);
    if (!c->regmgr_active) return;
    const NoticeCluster::Region* own = c->region(c->ownRegion());
    if (!own) return;
    const Names excluded = joined(joined(own->managers, c->resource_managers), c->central_managers);
    fanOut(queues_, NoticeKind::CENTRAL_MANAGER, c->mastersOf(own->name), excluded, central_manager);
}

void CentralManagerNotices::toAllRegions(const std::shared_ptr<const NoticeCluster>& c,
                                         const std::string& central_manager) {
    if (c->ownRegion().empty()) {
        fanOut(queues_, NoticeKind::CENTRAL_MANAGER, c->masters, joined(c->resource_managers, c->central_managers),
               central_manager);
        return;
    }
    for (const NoticeCluster::Region& r : c->regions) {
        // The thread keeps the cluster it reads alive.
        std::shared_ptr<const NoticeCluster> keep = c;
        const std::string region = r.name;
        const int rc = queues_.startThread("Master::startFwdCMNotifytoRegion", [this, keep, region, central_manager] {
            if (const NoticeCluster::Region* at = keep->region(region)) toRegion(*keep, *at, central_manager);
        });
        if (rc < 0)
            dprintfx(D_ALWAYS, "%s: Cannot start thread to forward CM notifications to region %s.  rc = %d\n",
                     "void Master::forwardCMnotifyToAllRegions()", region.c_str(), rc);
    }
}

void CentralManagerNotices::toRegion(const NoticeCluster& c, const NoticeCluster::Region& region,
                                     const std::string& central_manager) {
    regionBatch(queues_, NoticeKind::CENTRAL_MANAGER, c, region, joined(c.resource_managers, c.central_managers),
                regions_.of(region.name), central_manager, "void Master::forwardCMnotifyToRegion(CvRegion*)");
}

void ResourceManagerNotices::root(const std::shared_ptr<const NoticeCluster>& c,
                                  const std::string& resource_manager) {
    const Names alternates = alternatesAfter(c->resource_managers, c->my_resd_index, c->self);
    for (const std::string& m : alternates)
        notify(queues_, NoticeKind::RESOURCE_MANAGER, " Notifying %s, resource manager is %s\n", m, resource_manager);
    queues_.toLocalDaemons(NoticeKind::RESOURCE_MANAGER, resource_manager);
    if (c->simulator) return;

    if (c->ownRegion().empty()) {
        // Every machine but the resource managers; central managers too.
        fanOut(queues_, NoticeKind::RESOURCE_MANAGER, c->masters, sorted(c->resource_managers), resource_manager);
    } else {
        for (const NoticeCluster::Region& r : c->regions) {
            std::shared_ptr<const NoticeCluster> keep = c;
            const std::string region = r.name;
            const int rc = queues_.startThread("Master::startSendRESDNotifytoRegion", [this, keep, region,
                                                                                      resource_manager] {
                if (const NoticeCluster::Region* at = keep->region(region)) toRegion(*keep, *at, resource_manager);
            });
            if (rc < 0)
                dprintfx(D_ALWAYS,
                         "%s: Cannot start thread to forward resource manager notifications to region %s.  rc = %d\n",
                         "void Master::sendRESDnotifications()", region.c_str(), rc);
        }
        forward(c, resource_manager);
    }
    dprintfx(D_CM, "sendRESDnotifications end\n");
}

void ResourceManagerNotices::forward(const std::shared_ptr<const NoticeCluster>& c,
                                     const std::string& resource_manager) {
    if (!c->regmgr_active) return;
    const NoticeCluster::Region* own = c->region(c->ownRegion());
    if (!own) return;
    fanOut(queues_, NoticeKind::RESOURCE_MANAGER, c->mastersOf(own->name), joined(own->managers, c->resource_managers),
           resource_manager);
}

void ResourceManagerNotices::toRegion(const NoticeCluster& c, const NoticeCluster::Region& region,
                                      const std::string& resource_manager) {
    regionBatch(queues_, NoticeKind::RESOURCE_MANAGER, c, region, sorted(c.resource_managers),
                regions_.of(region.name), resource_manager, "void Master::sendRESDNotifyToRegion(CvRegion*)");
}

void RegionManagerNotices::root(const std::shared_ptr<const NoticeCluster>& c, const std::string& region_manager) {
    const NoticeCluster::Region* own = c->region(c->ownRegion());
    if (!own) return;
    const Names& managers = own->managers;
    for (const std::string& m : alternatesAfter(managers, c->my_regmgr_index, c->self))
        notify(queues_, NoticeKind::REGION_MANAGER, "Notifying %s, region manager is %s\n", m, region_manager);
    queues_.toLocalDaemons(NoticeKind::REGION_MANAGER, region_manager);
    if (c->simulator) return;

    std::string machine_list;
    for (const std::string& m : managers) machine_list += (machine_list.empty() ? "" : ",") + m;
    const std::string manager_list = machine_list;
    const Names excluded = sorted(managers);
    std::unordered_set<std::string> told;
    for (const std::string& m : c->mastersOf(own->name)) {
        if (contains(excluded, m) || !told.insert(m).second) continue;
        notify(queues_, NoticeKind::REGION_MANAGER, kThatRegionManager, m, region_manager);
        machine_list += "," + m;
    }
    dprintfx(D_CM, "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
             own->name.c_str(), region_manager.c_str(), manager_list.c_str(), machine_list.c_str());
}
