#ifndef MASTER_MANAGERNOTICES_H
#define MASTER_MANAGERNOTICES_H

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The cluster as a central manager's notice travels it, read once per
// notice: the manager lists in their order, the regions with their managers,
// every machine that runs a master (in the configuration's order) grouped by
// region, this master's place and roles. Names are machine identities: two
// equal strings are one machine.
struct NoticeCluster {
    struct Region {
        std::string name;
        std::vector<std::string> managers;
    };

    std::string self;
    std::vector<std::string> central_managers;
    std::vector<std::string> resource_managers;
    std::vector<Region> regions;
    std::vector<std::string> masters;
    std::map<std::string, std::string> region_of;  // machine -> region; absent: none
    // This master's position in the central manager list, in the resource
    // manager list and in its region's manager list (the last one when
    // listed twice), 0 when it is not listed.
    int my_cm_index = 0;
    int my_resd_index = 0;
    int my_regmgr_index = 0;
    bool resd_active = false;
    bool regmgr_active = false;
    bool simulator = false;

    // Groups `masters` by region (once, after the fields above are set), so
    // that a notice costs one pass over the masters however many regions.
    void groupByRegion();
    const std::vector<std::string>& mastersOf(const std::string& region) const;
    std::string ownRegion() const;
    const Region* region(const std::string& name) const;

private:
    std::map<std::string, std::vector<std::string>> by_region_;
};

// The lowest protocol version peers reported; -1 while none is known.
class OldestVersion {
public:
    int get() const;
    // Stores `v` when no version is known or `v` is lower; -1 is ignored.
    void lower(int v);

private:
    mutable std::mutex mtx_;
    int version_ = -1;
};

// The notices of one batch still on their way: each one reports the
// receiver's version (when it learnt one) and ends, delivered or dropped,
// exactly once; the notifier waits until all have ended.
class NoticeBatch {
public:
    NoticeBatch(OldestVersion& record, int notices) : record_(record), open_(notices) {}
    void answered(int version) { record_.lower(version); }
    void ended();
    void wait();

private:
    OldestVersion& record_;
    std::mutex mtx_;
    std::condition_variable done_;
    int open_;
};

// The oldest region-manager version of each region, shared by the central
// and resource managers' region batches: whichever learns it first tells
// the other.
class RegionVersions {
public:
    OldestVersion& of(const std::string& region);

private:
    std::mutex mtx_;
    std::map<std::string, OldestVersion> versions_;  // nodes never erased
};

// The manager a notice names.
enum class NoticeKind { CENTRAL_MANAGER, RESOURCE_MANAGER, REGION_MANAGER };

// Where the notices go. The master queues them to the other masters and its
// local daemons; tests record them.
class NoticeQueues {
public:
    virtual ~NoticeQueues() = default;
    // A notice naming the `manager` of `kind` to the master of `host`. With
    // a batch, the notice reports the receiver's version to it and calls its
    // ended() once when it leaves its queue, delivered or not.
    virtual void toMaster(NoticeKind kind, const std::string& host, const std::string& manager,
                          std::shared_ptr<NoticeBatch> batch) = 0;
    virtual void toLocalDaemons(NoticeKind kind, const std::string& manager) = 0;
    // Runs `body` on a thread of its own; a negative answer when none started.
    virtual int startThread(const char* name, std::function<void()> body) = 0;
    // Waits for a batch; the master gives its process-wide control up meanwhile.
    virtual void waitFor(NoticeBatch& batch) { batch.wait(); }
};

// The distribution of a central manager's notice down the tree of masters.
// The root (the master of the machine whose central manager came up) tells
// the resource manager machines, collecting their versions the first time,
// the alternates after its own entry and its local daemons. Masters of
// version 220 or later forward: the active resource manager's master tells
// each region's managers (one thread per region, collecting their versions
// the first time) or, without regions, every machine; an active region
// manager's master tells its region. Where the forwarders are older the
// sender tells the machines itself, as the root does in a cluster without
// resource managers, where nobody would. The versions learnt are kept for the
// life of the master.
class CentralManagerNotices {
public:
    static constexpr int kThisVersion = 231;
    static constexpr int kFirstForwardingVersion = 220;

    CentralManagerNotices(NoticeQueues& queues, RegionVersions& regions) : queues_(queues), regions_(regions) {}

    // The central manager of this machine came up.
    void root(const std::shared_ptr<const NoticeCluster>& c, const std::string& central_manager);
    // This master's part as an active resource or region manager, on the
    // root and on every master that gets a notice from another.
    void forward(const std::shared_ptr<const NoticeCluster>& c, const std::string& central_manager);

    int oldestResdVersion() const { return resd_version_.get(); }

private:
    using Names = std::vector<std::string>;
    void toAllRegions(const std::shared_ptr<const NoticeCluster>& c, const std::string& central_manager);
    void toRegion(const NoticeCluster& c, const NoticeCluster::Region& region, const std::string& central_manager);

    NoticeQueues& queues_;
    RegionVersions& regions_;
    OldestVersion resd_version_;
};

// The distribution of a resource manager's notice. The root tells the
// alternates after its own entry and its local daemons; then, with regions,
// one thread per region tells that region's managers (collecting their
// versions the first time) and, where they are older than 220, the region's
// machines; without regions it tells every machine but the resource managers
// itself. An active region manager's master passes the notice on to its
// region.
class ResourceManagerNotices {
public:
    ResourceManagerNotices(NoticeQueues& queues, RegionVersions& regions) : queues_(queues), regions_(regions) {}

    // The resource manager of this machine came up.
    void root(const std::shared_ptr<const NoticeCluster>& c, const std::string& resource_manager);
    // This master's part as an active region manager, on the root and on
    // every master that gets a notice from another.
    void forward(const std::shared_ptr<const NoticeCluster>& c, const std::string& resource_manager);

private:
    void toRegion(const NoticeCluster& c, const NoticeCluster::Region& region, const std::string& resource_manager);

    NoticeQueues& queues_;
    RegionVersions& regions_;
};

// The distribution of a region manager's notice, inside its region only: the
// alternates after this master's own entry, the local startd, and every
// other machine of the region. No versions, no threads, no forwarding.
class RegionManagerNotices {
public:
    explicit RegionManagerNotices(NoticeQueues& queues) : queues_(queues) {}

    // The region manager of this machine came up; this machine manages its
    // own region (the caller checked).
    void root(const std::shared_ptr<const NoticeCluster>& c, const std::string& region_manager);

private:
    NoticeQueues& queues_;
};

// The three distributions a master runs, sharing the regions' versions.
struct ManagerNoticeSet {
    explicit ManagerNoticeSet(NoticeQueues& queues) : central(queues, regions), resource(queues, regions), region(queues) {}

    RegionVersions regions;
    CentralManagerNotices central;
    ResourceManagerNotices resource;
    RegionManagerNotices region;
};

#endif
