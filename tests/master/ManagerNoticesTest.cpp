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
#include "support/LogCapture.h"

namespace {

using Names = std::vector<std::string>;

// Records every notice; a notice of a batch is answered with the version
// the receiver is given in `versions` (-1 when it has none) and ends at once,
// or, with `answer_later`, on a thread of its own after the call returned.
class RecordingQueues : public NoticeQueues {
public:
    // A host missing here answers -1, which stands for no version learnt.
    std::map<std::string, int> versions;
    bool answer_later = false;
    // Makes startThread() fail without running the body.
    bool threads_fail = false;

    Names masters;      // every notice to a master, in order
    Names collecting;   // those of a batch
    int local = 0;
    int waits = 0;
    Names failed_threads;

    // A std::thread destroyed while still joinable ends the process, so late answers are joined
    // first.
    ~RecordingQueues() override { joinAnswers(); }

    // Every notice is compared with these two values; a test for another kind of notice or another
    // manager sets them before it sends.
    NoticeKind expected_kind = NoticeKind::CENTRAL_MANAGER;
    std::string expected_manager = "cm1";
    std::vector<NoticeKind> local_kinds;

    // Records the host in `masters`, and also in `collecting` when the notice belongs to a batch.
    // Without a batch there is nobody to answer, so it returns early.
    void toMaster(NoticeKind kind, const std::string& host, const std::string& manager,
                  std::shared_ptr<NoticeBatch> batch) override {
        EXPECT_EQ(kind, expected_kind);
        EXPECT_EQ(manager, expected_manager);
        std::lock_guard<std::mutex> g(mtx_);
        masters.push_back(host);
        if (!batch) return;
        collecting.push_back(host);
        // count() comes first because operator[] would insert a missing host with version 0
        // instead of reporting -1.
        const int version = versions.count(host) ? versions[host] : -1;
        // The batch is captured by value, so it stays alive until a late answer has run. The
        // version goes in before the part ends, because the last ended() may release the waiter,
        // which then reads the oldest version.
        auto answer = [batch, version] {
            batch->answered(version);
            batch->ended();
        };
        if (answer_later)
            answers_.emplace_back(answer);
        else
            answer();
    }
    void toLocalDaemons(NoticeKind kind, const std::string& manager) override {
        EXPECT_EQ(manager, expected_manager);
        local_kinds.push_back(kind);
        ++local;
    }
    // Runs the body on the caller's thread, so all region work is finished when root() or
    // forward() returns and the tests can check the lists straight away. On failure the body is
    // dropped and a negative code comes back.
    int startThread(const char* name, std::function<void()> body) override {
        if (threads_fail) {
            failed_threads.push_back(name);
            return -11;
        }
        body();
        return 0;
    }
    // Counts the wait and then really waits: with `answer_later` it blocks until the answering
    // threads have ended every part.
    void waitFor(NoticeBatch& batch) override {
        ++waits;
        batch.wait();
    }
    // Clearing the list lets the destructor call this again after a test did; joining the same
    // thread twice would throw.
    void joinAnswers() {
        for (std::thread& t : answers_) t.join();
        answers_.clear();
    }
    // Sorts a copy, since the order of notices is not under test. Duplicates stay in, so a machine
    // told twice makes the comparison fail.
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

// Builds a cluster as `self` sees it. The masters are the central managers, the resource managers
// and the others one after the other, with repeated names left in, so that the notices under test
// have to skip the repeats themselves.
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
        // Maps a machine to its region; a machine listed in two regions would end up in the later
        // one.
        for (const std::string& m : r.members) c->region_of[m] = r.name;
    }
    // An index keeps its default when `self` is not in the list, and the last match counts when it
    // is there twice.
    for (size_t i = 0; i < cms.size(); ++i)
        if (cms[i] == self) c->my_cm_index = static_cast<int>(i);
    for (size_t i = 0; i < rms.size(); ++i)
        if (rms[i] == self) c->my_resd_index = static_cast<int>(i);
    // Comes after the masters, the regions and the machine-to-region map are filled in, and before
    // this master's own region is looked up.
    c->groupByRegion();
    // The region is null when this master belongs to none, as in the tables' clusters without
    // regions; the region manager index then keeps its default.
    if (const NoticeCluster::Region* own = c->region(c->ownRegion()))
        for (size_t i = 0; i < own->managers.size(); ++i)
            if (own->managers[i] == self) c->my_regmgr_index = static_cast<int>(i);
    return c;
}

// The two flags come last and have defaults, so a row names them only when it needs them.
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
    // The turning point lies between 219 and 220: with 219 the root tells m1 itself, with 220 it
    // leaves m1 to r1. Two managers at 231 and 219 give 219, so m1 is told directly. In the row
    // with cm0, the root's own entry is the second, so cm2 is told and cm0 is not, not even by the
    // fan-out. With nobody to ask, the version becomes 231; with nobody answering, it stays -1 and
    // counts as current.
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
        // The row is const but the cluster it points to is not, so the flags can be set here.
        c.cluster->resd_active = c.resd_active;
        c.cluster->simulator = c.simulator;
        // Fresh records for each row, because a version learnt earlier would stop the next row
        // from asking.
        RegionVersions regions;
        CentralManagerNotices notices(q, regions);
        notices.root(c.cluster, "cm1");
        EXPECT_EQ(q.sortedMasters(), c.told);
        EXPECT_EQ(q.collecting, c.collecting);
        EXPECT_EQ(q.local, 1);
        // The condition reads as (empty or simulator) ? 0 : 1. In a simulation r1 still gets its
        // notice with a batch, but the root does not wait for it.
        EXPECT_EQ(q.waits, c.collecting.empty() || c.simulator ? 0 : 1);
        EXPECT_EQ(notices.oldestResdVersion(), c.version_after);
    }
}

TEST(CentralManagerNotices, ASecondNoticeIsDecidedByTheKnownVersion) {
    RecordingQueues q;
    q.versions = {{"r1", 219}};
    RegionVersions regions;
    CentralManagerNotices notices(q, regions);
    const auto c = cluster("cm1", {"cm1"}, {"r1"}, {"m1"});
    notices.root(c, "cm1");
    ASSERT_EQ(notices.oldestResdVersion(), 219);

    q.masters.clear();
    q.collecting.clear();
    // The new answer of 231 must not be seen: the version is known, so no batch is sent and nobody
    // is asked.
    q.versions = {{"r1", 231}};
    notices.root(c, "cm1");
    EXPECT_TRUE(q.collecting.empty());
    // This is the wait of the first notice; the second adds none.
    EXPECT_EQ(q.waits, 1);
    EXPECT_EQ(notices.oldestResdVersion(), 219);
    // r1 is told as a resource manager, and m1 directly because 219 is still the version on
    // record.
    EXPECT_EQ(q.sortedMasters(), (Names{"m1", "r1"}));
}

// The versions come in after the root queued its batch: it waits for them
// before it decides, so an old resource manager still leads to the fan-out.
TEST(CentralManagerNotices, RootDecidesOnlyOnceEveryNoticeOfItsBatchEnded) {
    RecordingQueues q;
    q.answer_later = true;
    q.versions = {{"r1", 219}, {"r2", 231}};
    RegionVersions regions;
    CentralManagerNotices notices(q, regions);
    // Both answers arrive from other threads, and the lower of 219 and 231 has to win whichever
    // comes first.
    notices.root(cluster("cm1", {"cm1"}, {"r1", "r2"}, {"m1"}), "cm1");
    q.joinAnswers();
    EXPECT_EQ(notices.oldestResdVersion(), 219);
    // A root that decided before any answer would see -1, take it for a current version and leave
    // m1 out.
    EXPECT_EQ(q.sortedMasters(), (Names{"m1", "r1", "r2"}));
}

struct ForwardCase {
    const char* what;
    std::shared_ptr<NoticeCluster> cluster;
    bool resd_active;
    bool regmgr_active;
    std::map<std::string, int> versions;
    Names told;  // sorted
    // Regions left out of this map are not checked.
    std::map<std::string, int> region_versions;
};

TEST(CentralManagerNotices, ActiveManagersForwardDownTheirRegions) {
    // In the row at 215, g1 answers with an old version, so the region's thread also tells a1 and
    // a2, while r1, the sender, is skipped. Region B learns no version, stays at -1 and counts as
    // current. In the row with both roles, r1 tells g2 and g3 as resource manager and a1 and a2 as
    // manager of region A; b1 is left to g3.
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
        // Both flags are set for every row, since the cluster helper does not set them.
        c.cluster->resd_active = c.resd_active;
        c.cluster->regmgr_active = c.regmgr_active;
        RegionVersions regions;
        CentralManagerNotices notices(q, regions);
        notices.forward(c.cluster, "cm1");
        // Central and resource managers are not told again here: the root's own notices deal with
        // them.
        EXPECT_EQ(q.sortedMasters(), c.told);
        for (const auto& [region, version] : c.region_versions)
            EXPECT_EQ(regions.of(region).get(), version) << region;
    }
}

TEST(CentralManagerNotices, ARegionBatchCollectsVersionsOnlyTheFirstTime) {
    RecordingQueues q;
    q.versions = {{"g1", 215}};
    RegionVersions regions;
    CentralManagerNotices notices(q, regions);
    const auto c = cluster("r1", {"cm1"}, {"r1"}, {"g1", "a1"}, {{"A", {"g1"}, {"r1", "g1", "a1"}}});
    c->resd_active = true;
    notices.forward(c, "cm1");
    // The first round asks g1, the one manager of region A, and 215 goes on record.
    EXPECT_EQ(q.collecting, (Names{"g1"}));
    q.masters.clear();
    q.collecting.clear();
    q.versions = {{"g1", 231}};
    notices.forward(c, "cm1");
    EXPECT_TRUE(q.collecting.empty());
    // The 231 that g1 would answer now is never asked for, so the region keeps 215.
    EXPECT_EQ(regions.of("A").get(), 215);
    // g1 is told again, this time without a batch, and a1 directly because 215 is below 220.
    EXPECT_EQ(q.sortedMasters(), (Names{"a1", "g1"}));
}

TEST(CentralManagerNotices, ARegionWhoseThreadCannotStartGetsNoBatch) {
    RecordingQueues q;
    q.threads_fail = true;
    RegionVersions regions;
    CentralManagerNotices notices(q, regions);
    const auto c = cluster("r1", {"cm1"}, {"r1"}, {"g1", "g2"},
                           {{"A", {"g1"}, {"r1", "g1"}}, {"B", {"g2"}, {"g2"}}});
    c->resd_active = true;
    notices.forward(c, "cm1");
    // The notices of a region go out from its thread, so a thread that did not start leaves
    // nothing queued and no batch open.
    EXPECT_TRUE(q.masters.empty());
    // Two entries, one per region: the failure for A does not keep B from being tried.
    EXPECT_EQ(q.failed_threads, (Names{"Master::startFwdCMNotifytoRegion", "Master::startFwdCMNotifytoRegion"}));
    // Nobody was asked, so the region still has no version and a later notice can ask.
    EXPECT_EQ(regions.of("A").get(), -1);
}

// A notice of a batch that never reached its master (dropped after its
// attempts, or refused by a full queue) still ends its part of the batch,
// so the root never waits for ever.
TEST(CentralManagerNotices, ANoticeOfABatchEndsItsPartWhenItGoesUndelivered) {
    OldestVersion record;
    // The batch expects two parts, so wait() returns only after both notices below are gone.
    auto batch = std::make_shared<NoticeBatch>(record, 2);
    // Destroying a notice that was never sent is what ends its part; without that the wait below
    // would not return.
    delete new CMnotifyStreamCommandOut("cm1", batch);
    delete new CMnotifyStreamCommandOut("cm1", batch);
    // Detached: a batch left open must fail the test, not hang it.
    auto ended = std::make_shared<std::promise<void>>();
    // A future taken from a promise does not block when it is destroyed, so the test can end even
    // if the thread still waits. The thread shares ownership of the promise and the batch for the
    // same reason.
    std::future<void> waited = ended->get_future();
    std::thread([batch, ended] {
        batch->wait();
        ended->set_value();
    }).detach();
    EXPECT_EQ(waited.wait_for(test_support::scaledBound(std::chrono::seconds(10))), std::future_status::ready);
    // No receiver answered, so ending the parts must leave the version unknown.
    EXPECT_EQ(record.get(), -1);
}

struct ResourceRootCase {
    const char* what;
    std::shared_ptr<NoticeCluster> cluster;
    std::map<std::string, int> versions;
    Names told;        // sorted
    Names collecting;  // sorted
    std::map<std::string, int> region_versions;
    bool regmgr_active = false;
    bool simulator = false;
};

// A resource manager's notice: the alternates after the root's own entry,
// the local daemons, then the regions' managers from one thread per region
// (or, without regions, every machine but the resource managers).
TEST(ResourceManagerNotices, RootTellsTheAlternatesTheLocalDaemonsAndTheRegions) {
    // In the first row r2 is the root: r1 stands before it and is not told, r3 is listed twice and
    // told once. In the second, A answers 231, so a1 is left to g1, while B answers 215, so b1 and
    // b2 are told directly. Where r2 manages region A, it has its notice as an alternate already,
    // so nobody is asked and the region becomes 231. The active region manager row tells a1 and
    // a2, but not b1, whose region has no manager.
    const std::vector<ResourceRootCase> cases = {
        {"no regions: every machine but the resource managers, central managers too",
         cluster("r2", {"cm1"}, {"r1", "r2", "r3", "r3"}, {"m1", "m2", "m2"}), {}, {"cm1", "m1", "m2", "r3"}, {}, {}},
        {"regions: each region's managers are told, collecting versions; an old region's machines too",
         cluster("r1", {"cm1"}, {"r1"}, {"g1", "a1", "g2", "b1", "b2"},
                 {{"A", {"g1"}, {"r1", "g1", "a1"}}, {"B", {"g2"}, {"g2", "b1", "b2"}}}),
         {{"g1", 231}, {"g2", 215}}, {"b1", "b2", "g1", "g2"}, {"g1", "g2"}, {{"A", 231}, {"B", 215}}},
        {"a region whose managers are resource managers gets no notice and becomes 231",
         cluster("r1", {"cm1"}, {"r1", "r2"}, {"a1"}, {{"A", {"r2"}, {"r1", "r2", "a1"}}}), {}, {"r2"}, {},
         {{"A", 231}}},
        {"the root as the active region manager also tells its own region's machines",
         cluster("r1", {"cm1"}, {"r1"}, {"a1", "a2", "b1"}, {{"A", {"r1"}, {"r1", "a1", "a2"}}, {"B", {}, {"b1"}}}),
         {}, {"a1", "a2"}, {}, {{"A", 231}, {"B", 231}}, true},
        {"simulation: only the alternates and the local daemons",
         cluster("r1", {"cm1"}, {"r1", "r2"}, {"m1"}), {}, {"r2"}, {}, {}, false, true},
    };
    for (const ResourceRootCase& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingQueues q;
        q.expected_kind = NoticeKind::RESOURCE_MANAGER;
        // In these cases the root announces itself, so the manager named in the notices is the
        // cluster's own machine.
        q.expected_manager = c.cluster->self;
        q.versions = c.versions;
        c.cluster->regmgr_active = c.regmgr_active;
        c.cluster->simulator = c.simulator;
        RegionVersions regions;
        ResourceManagerNotices notices(q, regions);
        notices.root(c.cluster, c.cluster->self);
        EXPECT_EQ(q.sortedMasters(), c.told);
        // Sorted because the order in which the regions' batches go out is not under test.
        Names collecting = q.collecting;
        std::sort(collecting.begin(), collecting.end());
        EXPECT_EQ(collecting, c.collecting);
        // Exactly one notice to the local daemons, in a simulation as well.
        EXPECT_EQ(q.local_kinds, std::vector<NoticeKind>{NoticeKind::RESOURCE_MANAGER});
        for (const auto& [region, version] : c.region_versions)
            EXPECT_EQ(regions.of(region).get(), version) << region;
    }
}

// The regions' versions are one record for both kinds of notice: a region
// the central manager's notice found old is told directly by the resource
// manager's too, without asking again.
TEST(ResourceManagerNotices, ARegionVersionLearntByOneKindOfNoticeServesTheOther) {
    RecordingQueues q;
    q.versions = {{"g1", 215}};
    // Both notice objects below refer to this one record, which is how the version gets from one
    // to the other.
    RegionVersions regions;
    CentralManagerNotices central(q, regions);
    const auto c = cluster("r1", {"cm1"}, {"r1"}, {"g1", "a1"}, {{"A", {"g1"}, {"r1", "g1", "a1"}}});
    c->resd_active = true;
    central.forward(c, "cm1");
    ASSERT_EQ(regions.of("A").get(), 215);

    // A second recorder, because the kind and the manager it expects differ from those of the
    // first.
    RecordingQueues rq;
    rq.expected_kind = NoticeKind::RESOURCE_MANAGER;
    rq.expected_manager = "r1";
    ResourceManagerNotices resource(rq, regions);
    resource.root(c, "r1");
    // An empty list shows that g1 was told without a batch, so its version was not asked for
    // again.
    EXPECT_TRUE(rq.collecting.empty());
    // a1 is told directly because region A is on record with 215; a current version would have
    // left it to g1.
    EXPECT_EQ(rq.sortedMasters(), (Names{"a1", "g1"}));
}

TEST(ResourceManagerNotices, OnlyAnActiveRegionManagerForwardsAndOnlyToItsRegion) {
    const auto c = cluster("g1", {"cm1"}, {"r1"}, {"g1", "g2", "a1", "b1"},
                           {{"A", {"g1", "g2"}, {"g1", "g2", "a1", "r1"}}, {"B", {"b1"}, {"b1"}}});
    for (const bool regmgr_active : {false, true}) {
        SCOPED_TRACE(regmgr_active ? "active region manager" : "active resource manager only");
        RecordingQueues q;
        q.expected_kind = NoticeKind::RESOURCE_MANAGER;
        q.expected_manager = "r1";
        // Exactly one of the two roles is active in a pass, so the notices can be put down to that
        // role.
        c->resd_active = !regmgr_active;
        c->regmgr_active = regmgr_active;
        RegionVersions regions;
        ResourceManagerNotices notices(q, regions);
        notices.forward(c, "r1");
        // g1 is the sender, g2 another manager of the region, r1 a resource manager and b1 in
        // another region, which leaves a1.
        EXPECT_EQ(q.sortedMasters(), regmgr_active ? Names{"a1"} : Names{});
    }
}

// The base class supplies the captured log, which the test reads through `sink`.
class RegionManagerNoticesTest : public LogCaptureTest {};

// A region manager's notice stays in its region: the alternates after the
// root's own entry, the local startd, and every other machine of the region
// once, with the summary line of who was told.
TEST_F(RegionManagerNoticesTest, RootTellsItsOwnRegionOnly) {
    printer.setFlags(D_ALWAYS | D_CM);
    // a1 stands twice among the masters, so the lists below also show that a repeated name is told
    // and printed once.
    const auto c = cluster("g1", {"cm1"}, {"r1"}, {"g0", "g1", "g2", "a1", "a2", "a1", "b1"},
                           {{"A", {"g0", "g1", "g2"}, {"g0", "g1", "g2", "a1", "a2"}}, {"B", {"b1"}, {"b1"}}});
    for (const bool simulator : {false, true}) {
        SCOPED_TRACE(simulator ? "simulation" : "real");
        sink.clear();
        RecordingQueues q;
        q.expected_kind = NoticeKind::REGION_MANAGER;
        q.expected_manager = "g1";
        // The cluster is shared by both passes, so the flag is set anew in each.
        c->simulator = simulator;
        RegionManagerNotices notices(q);
        notices.root(c, "g1");
        // g0 stands before the root's own entry and is not told. A simulation stops after the
        // alternates, which leaves g2.
        EXPECT_EQ(q.sortedMasters(), simulator ? Names{"g2"} : (Names{"a1", "a2", "g2"}));
        // A region manager's notice asks for no versions, so none of its notices belongs to a
        // batch.
        EXPECT_TRUE(q.collecting.empty());
        EXPECT_EQ(q.local_kinds, std::vector<NoticeKind>{NoticeKind::REGION_MANAGER});
        EXPECT_EQ(sink.count("Notifying g2, region manager is g1"), 1);
        // The machine list names the whole region, including the root and g0, which got no notice.
        // In a simulation the line is not written.
        EXPECT_EQ(sink.count("REGION: region=A,active_region_manager=g1,region_manager_list=[g0,g1,g2],"
                             "machine_list=[g0,g1,g2,a1,a2]"),
                  simulator ? 0 : 1)
            << sink.text();
    }
}

// A resource or region manager's notice that never reached its receiver
// still ends its part of the batch, as the central manager's does.
TEST(ResourceManagerNotices, ANoticeOfARegionBatchEndsItsPartWhenItGoesUndelivered) {
    OldestVersion record;
    // With a single part, destroying the one notice below must be enough to release the waiter.
    auto batch = std::make_shared<NoticeBatch>(record, 1);
    delete new RESDnotifyStreamCommandOut("r1", batch);
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> waited = ended->get_future();
    // The wait runs on a detached thread that shares the batch and the promise, so a part left
    // open shows up as a timeout below.
    std::thread([batch, ended] {
        batch->wait();
        ended->set_value();
    }).detach();
    EXPECT_EQ(waited.wait_for(test_support::scaledBound(std::chrono::seconds(10))), std::future_status::ready);
}

}  // namespace
