// Who a central manager's notice reaches, as a table over a recording set of
// queues: the root's version batch of the resource managers, the alternates,
// the forwarding of active resource and region managers with their region
// batches, and the direct fan-out where the forwarders are too old.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CMnotifyStreamCommandOut.h"
#include "ManagerNotices.h"
#include "support/Bounds.h"

namespace {

using Names = std::vector<std::string>;

// Records every notice; a notice of a batch is answered with the version
// the receiver is given in `versions` (-1 when it has none) and ends at once,
// or, with `answer_later`, on a thread of its own after the call returned.
class RecordingQueues : public NoticeQueues {
public:
    std::map<std::string, int> versions;
    bool answer_later = false;
    bool threads_fail = false;

    Names masters;      // every notice to a master, in order
    Names collecting;   // those of a batch
    int local = 0;
    int waits = 0;
    Names failed_threads;

    ~RecordingQueues() override { joinAnswers(); }

    void toMaster(const std::string& host, const std::string& central_manager,
                  std::shared_ptr<NoticeBatch> batch) override {
        EXPECT_EQ(central_manager, "cm1");
        std::lock_guard<std::mutex> g(mtx_);
        masters.push_back(host);
        if (!batch) return;
        collecting.push_back(host);
        const int version = versions.count(host) ? versions[host] : -1;
        auto answer = [batch, version] {
            batch->answered(version);
            batch->ended();
        };
        if (answer_later)
            answers_.emplace_back(answer);
        else
            answer();
    }
    void toLocalDaemons(const std::string&) override { ++local; }
    int startThread(const char* name, std::function<void()> body) override {
        if (threads_fail) {
            failed_threads.push_back(name);
            return -11;
        }
        body();
        return 0;
    }
    void waitFor(NoticeBatch& batch) override {
        ++waits;
        batch.wait();
    }
    void joinAnswers() {
        for (std::thread& t : answers_) t.join();
        answers_.clear();
    }
    Names sortedMasters() const {
        Names all = masters;
        std::sort(all.begin(), all.end());
        return all;
    }

private:
    std::mutex mtx_;
    std::vector<std::thread> answers_;
};

struct Region {
    std::string name;
    Names managers;
    Names members;
};

std::shared_ptr<NoticeCluster> cluster(const std::string& self, Names cms, Names rms, Names others,
                                       std::vector<Region> regions = {}) {
    auto c = std::make_shared<NoticeCluster>();
    c->self = self;
    c->central_managers = cms;
    c->resource_managers = rms;
    c->masters = cms;
    c->masters.insert(c->masters.end(), rms.begin(), rms.end());
    c->masters.insert(c->masters.end(), others.begin(), others.end());
    for (const Region& r : regions) {
        c->regions.push_back({r.name, r.managers});
        for (const std::string& m : r.members) c->region_of[m] = r.name;
    }
    for (size_t i = 0; i < cms.size(); ++i)
        if (cms[i] == self) c->my_cm_index = static_cast<int>(i);
    c->groupByRegion();
    return c;
}

struct RootCase {
    const char* what;
    std::shared_ptr<NoticeCluster> cluster;
    std::map<std::string, int> versions;
    Names told;        // sorted
    Names collecting;  // in order
    int version_after;
    bool resd_active = false;
    bool simulator = false;
};

TEST(CentralManagerNotices, RootTellsTheMachinesItsVersionsAndListsAsk) {
    const std::vector<RootCase> cases = {
        {"the only resource manager is the central manager's machine: no wait, 231, forwarded to all",
         cluster("cm1", {"cm1"}, {"cm1"}, {"a", "b"}), {}, {"a", "b"}, {}, 231, true},
        {"a central manager entry that is a resource manager is told once, with the batch",
         cluster("cm1", {"cm1", "cm2"}, {"cm2"}, {"x"}), {{"cm2", 231}}, {"cm2"}, {"cm2"}, 231},
        {"duplicate names: one notice per machine, also in the fan-out",
         cluster("cm1", {"cm1", "cm2", "cm2"}, {"r1", "r1"}, {"x", "x"}), {{"r1", 219}}, {"cm2", "r1", "x"},
         {"r1"}, 219},
        {"entries before this master's own are not told",
         cluster("cm1", {"cm0", "cm1", "cm2"}, {"r1"}, {"m1"}), {{"r1", 219}}, {"cm2", "m1", "r1"}, {"r1"}, 219},
        {"version 220: the resource managers forward", cluster("cm1", {"cm1", "cm2"}, {"r1"}, {"m1"}),
         {{"r1", 220}}, {"cm2", "r1"}, {"r1"}, 220},
        {"no version learnt: as for a current one", cluster("cm1", {"cm1", "cm2"}, {"r1"}, {"m1"}), {},
         {"cm2", "r1"}, {"r1"}, -1},
        {"the lowest version of several decides", cluster("cm1", {"cm1"}, {"r1", "r2"}, {"m1"}),
         {{"r1", 231}, {"r2", 219}}, {"m1", "r1", "r2"}, {"r1", "r2"}, 219},
        {"no resource manager configured: the root tells every machine itself",
         cluster("cm1", {"cm1", "cm2"}, {}, {"m1", "m2"}), {}, {"cm2", "m1", "m2"}, {}, 231},
        {"simulation: no fan-out after the direct notices", cluster("cm1", {"cm1", "cm2"}, {"r1"}, {"m1"}),
         {{"r1", 219}}, {"cm2", "r1"}, {"r1"}, 219, false, true},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingQueues q;
        q.versions = c.versions;
        c.cluster->resd_active = c.resd_active;
        c.cluster->simulator = c.simulator;
        CentralManagerNotices notices(q);
        notices.root(c.cluster, "cm1");
        EXPECT_EQ(q.sortedMasters(), c.told);
        EXPECT_EQ(q.collecting, c.collecting);
        EXPECT_EQ(q.local, 1);
        EXPECT_EQ(q.waits, c.collecting.empty() || c.simulator ? 0 : 1);
        EXPECT_EQ(notices.oldestResdVersion(), c.version_after);
    }
}

TEST(CentralManagerNotices, ASecondNoticeIsDecidedByTheKnownVersion) {
    RecordingQueues q;
    q.versions = {{"r1", 219}};
    CentralManagerNotices notices(q);
    const auto c = cluster("cm1", {"cm1"}, {"r1"}, {"m1"});
    notices.root(c, "cm1");
    ASSERT_EQ(notices.oldestResdVersion(), 219);

    q.masters.clear();
    q.collecting.clear();
    q.versions = {{"r1", 231}};
    notices.root(c, "cm1");
    EXPECT_TRUE(q.collecting.empty());
    EXPECT_EQ(q.waits, 1);
    EXPECT_EQ(notices.oldestResdVersion(), 219);
    EXPECT_EQ(q.sortedMasters(), (Names{"m1", "r1"}));
}

// The versions come in after the root queued its batch: it waits for them
// before it decides, so an old resource manager still leads to the fan-out.
TEST(CentralManagerNotices, RootDecidesOnlyOnceEveryNoticeOfItsBatchEnded) {
    RecordingQueues q;
    q.answer_later = true;
    q.versions = {{"r1", 219}, {"r2", 231}};
    CentralManagerNotices notices(q);
    notices.root(cluster("cm1", {"cm1"}, {"r1", "r2"}, {"m1"}), "cm1");
    q.joinAnswers();
    EXPECT_EQ(notices.oldestResdVersion(), 219);
    EXPECT_EQ(q.sortedMasters(), (Names{"m1", "r1", "r2"}));
}

struct ForwardCase {
    const char* what;
    std::shared_ptr<NoticeCluster> cluster;
    bool resd_active;
    bool regmgr_active;
    std::map<std::string, int> versions;
    Names told;  // sorted
    std::map<std::string, int> region_versions;
};

TEST(CentralManagerNotices, ActiveManagersForwardDownTheirRegions) {
    const std::vector<ForwardCase> cases = {
        {"no regions: the active resource manager tells every machine but the managers",
         cluster("r1", {"cm1", "cm2"}, {"r1", "r2"}, {"m1", "m2"}), true, false, {}, {"m1", "m2"}, {}},
        {"regions without region managers of their own: nothing queued, nothing waits, 231",
         cluster("r1", {"cm1"}, {"r1"}, {"a1", "b1"},
                 {{"A", {}, {"r1", "a1"}}, {"B", {"cm1", "r1"}, {"cm1", "b1"}}}),
         true, false, {}, {}, {{"A", 231}, {"B", 231}}},
        {"a region at 215: its machines are told by the region's thread",
         cluster("r1", {"cm1"}, {"r1"}, {"g1", "a1", "a2", "b1"},
                 {{"A", {"g1"}, {"r1", "g1", "a1", "a2"}}, {"B", {"b1"}, {"b1"}}}),
         true, false, {{"g1", 215}}, {"a1", "a2", "b1", "g1"}, {{"A", 215}, {"B", -1}}},
        {"a region of version 220: its managers forward",
         cluster("r1", {"cm1"}, {"r1"}, {"g1", "a1"}, {{"A", {"g1"}, {"r1", "g1", "a1"}}}), true, false,
         {{"g1", 220}}, {"g1"}, {{"A", 220}}},
        {"an active region manager tells the machines of its region only",
         cluster("g1", {"cm1"}, {"r1"}, {"g1", "g2", "a1", "b1"},
                 {{"A", {"g1", "g2"}, {"g1", "g2", "a1"}}, {"B", {"b1"}, {"b1"}}}),
         false, true, {}, {"a1"}, {}},
        {"both roles on one master: the region threads and its own region's machines",
         cluster("r1", {"cm1"}, {"r1"}, {"g2", "g3", "a1", "a2", "b1"},
                 {{"A", {"r1", "g2"}, {"r1", "g2", "a1", "a2"}}, {"B", {"g3"}, {"g3", "b1"}}}),
         true, true, {}, {"a1", "a2", "g2", "g3"}, {}},
        {"a master with neither role passes nothing on", cluster("m1", {"cm1"}, {"r1"}, {"m1", "m2"}), false,
         false, {}, {}, {}},
    };
    for (const ForwardCase& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingQueues q;
        q.versions = c.versions;
        c.cluster->resd_active = c.resd_active;
        c.cluster->regmgr_active = c.regmgr_active;
        CentralManagerNotices notices(q);
        notices.forward(c.cluster, "cm1");
        EXPECT_EQ(q.sortedMasters(), c.told);
        for (const auto& [region, version] : c.region_versions)
            EXPECT_EQ(notices.oldestRegionVersion(region), version) << region;
    }
}

TEST(CentralManagerNotices, ARegionBatchCollectsVersionsOnlyTheFirstTime) {
    RecordingQueues q;
    q.versions = {{"g1", 215}};
    CentralManagerNotices notices(q);
    const auto c = cluster("r1", {"cm1"}, {"r1"}, {"g1", "a1"}, {{"A", {"g1"}, {"r1", "g1", "a1"}}});
    c->resd_active = true;
    notices.forward(c, "cm1");
    EXPECT_EQ(q.collecting, (Names{"g1"}));
    q.masters.clear();
    q.collecting.clear();
    q.versions = {{"g1", 231}};
    notices.forward(c, "cm1");
    EXPECT_TRUE(q.collecting.empty());
    EXPECT_EQ(notices.oldestRegionVersion("A"), 215);
    EXPECT_EQ(q.sortedMasters(), (Names{"a1", "g1"}));
}

TEST(CentralManagerNotices, ARegionWhoseThreadCannotStartGetsNoBatch) {
    RecordingQueues q;
    q.threads_fail = true;
    CentralManagerNotices notices(q);
    const auto c = cluster("r1", {"cm1"}, {"r1"}, {"g1", "g2"},
                           {{"A", {"g1"}, {"r1", "g1"}}, {"B", {"g2"}, {"g2"}}});
    c->resd_active = true;
    notices.forward(c, "cm1");
    EXPECT_TRUE(q.masters.empty());
    EXPECT_EQ(q.failed_threads, (Names{"Master::startFwdCMNotifytoRegion", "Master::startFwdCMNotifytoRegion"}));
    EXPECT_EQ(notices.oldestRegionVersion("A"), -1);
}

// A notice of a batch that never reached its master (dropped after its
// attempts, or refused by a full queue) still ends its part of the batch,
// so the root never waits for ever.
TEST(CentralManagerNotices, ANoticeOfABatchEndsItsPartWhenItGoesUndelivered) {
    OldestVersion record;
    auto batch = std::make_shared<NoticeBatch>(record, 2);
    delete new CMnotifyVersionOut("cm1", batch);
    delete new CMnotifyVersionOut("cm1", batch);
    // Detached: a batch left open must fail the test, not hang it.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> waited = ended->get_future();
    std::thread([batch, ended] {
        batch->wait();
        ended->set_value();
    }).detach();
    EXPECT_EQ(waited.wait_for(test_support::scaledBound(std::chrono::seconds(10))), std::future_status::ready);
    EXPECT_EQ(record.get(), -1);
}

}  // namespace
