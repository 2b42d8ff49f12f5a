/*
 * Builds cmMachine objects from a short description and checks which of them a cmMachineGroup
 * accepts together. Each machine yields summaries of its resources, adapters, modules, pools,
 * classes and features, and canGroup compares a machine with the one the group was initialised
 * from. The fixture creates the daemon before any machine and holds a counted reference on what
 * its helpers make, which TearDown gives back, groups before machines. Summaries are kept once
 * made, so a test changes a machine before it first asks for them or cleans them afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineGroup.h"
#include "config/CvAdapterManager.h"
#include "config/CvConfig.h"
#include "sdo/CvStream.h"
#include "support/LogCapture.h"

namespace {

// What a startd reports, in the order it reports it.
struct Report {
    // Tests rely on these defaults: two resources, one plain adapter, a ready switch adapter on
    // network 1 and one that is not ready on network 2. A changed default changes the expected
    // counts below.
    std::vector<std::pair<std::string, unsigned long>> resources{{"ConsumableCpus", 8}, {"ConsumableMemory", 1024}};
    // name, network (0: not a switch adapter), ready
    std::vector<std::tuple<std::string, uint64_t, bool>> adapters{{"eth0", 0, true}, {"sn0", 1, true}, {"sn1", 2, false}};
    // CPUs of each module, and the network of its one port (0: none)
    std::vector<std::pair<int, uint64_t>> modules{{8, 1}, {8, 2}};
    // Deliberately not in ascending order, so that the expected {1, 2, 3} shows that the summary
    // sorts.
    std::vector<std::string> pools{"3", "1", "2"};
    std::vector<std::tuple<std::string, int, int>> classes{{"batch", 0, 4}, {"short", 2, 1}};
    std::vector<std::string> features{"fast", "gpu"};

    // The same things in the opposite order.
    Report reversed() const {
        Report r = *this;
        std::reverse(r.resources.begin(), r.resources.end());
        std::reverse(r.adapters.begin(), r.adapters.end());
        std::reverse(r.modules.begin(), r.modules.end());
        std::reverse(r.pools.begin(), r.pools.end());
        std::reverse(r.classes.begin(), r.classes.end());
        std::reverse(r.features.begin(), r.features.end());
        return r;
    }
};

// Holds one "test" reference on each machine and group in its lists. A group that a test lets end
// by itself must stay out of the groups list, or TearDown would use it after its end.
class MachineGroupTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_ALWAYS | D_CM);
        // Settings left from an earlier test are cleared before the daemon is constructed.
        CvConfig::clear_configuration();
        daemon = new cm;
    }
    void TearDown() override {
        for (cmMachineGroup* g : groups) {
            // The members are copied out first, because delMachine changes the list that the
            // iterator walks.
            std::vector<cmMachine*> members;
            cmMachineGroup::iterator it;
            for (cmMachine* m = g->getFirstMachine(it); m; m = g->getNextMachine(it)) members.push_back(m);
            g->get_ref("test");
            // Every member holds a reference to its group, so the count can reach zero only after
            // all of them have left.
            for (cmMachine* m : members) g->delMachine(m);
            g->rel_ref("test");  // the list's
            g->rel_ref("test");
        }
        for (cmMachine* m : machines) m->rel_ref("test");
        // This switch is static and outlives the fixture; left on, it would change what canGroup
        // answers in later tests.
        cmMachineGroup::setClusterEnforcesConsumables(false);
        delete daemon;
        CvConfig::clear_configuration();
        LogCaptureTest::TearDown();
    }

    // Makes a machine that matches the report and belongs to no group yet. Two calls with equal
    // reports give machines that differ only in name, which is the starting point for the tests
    // that change one attribute.
    cmMachine* machine(const char* name, const Report& r = Report()) {
        auto* m = new cmMachine;
        m->get_ref("test");
        m->init_default();
        m->name = name;
        m->set_startd_state("Idle");
        MachineResources& res = m->resources();
        for (auto& [rname, total] : r.resources) res.resourceList().addResource(rname.c_str(), total);
        // Remembers the switch adapters, since the modules below refer to them by network and
        // attach the same objects.
        std::vector<CvSwitchAdapter*> switches;
        for (auto& [aname, net, ready] : r.adapters) {
            CvAdapter* a;
            if (net == 0) {
                a = new CvAdapter;
            } else {
                auto* swa = new CvSwitchAdapter;
                swa->networkId(net);
                swa->isReady(ready);
                switches.push_back(swa);
                a = swa;
            }
            a->adapterName(aname.c_str());
            res.addAdapter(a);
        }
        // CPUs are numbered through the modules in report order: {8, 1}, {8, 2} gives CPUs 0-7 to
        // network 1 and 8-15 to network 2. In a reversed report network 2 gets 0-7 instead.
        int first_cpu = 0;
        for (auto& [ncpus, net] : r.modules) {
            CvMcm* mcm = CvMcm::allocate();
            BitArray set(0, 0);
            for (int k = 0; k < ncpus; k++) set += first_cpu + k;
            first_cpu += ncpus;
            mcm->cpus(set);
            // A module with network 0 gets no adapter, because plain adapters never enter this
            // list.
            for (CvSwitchAdapter* swa : switches)
                if (swa->networkId() == net) mcm->attachAdapter(swa);
            res.mcmManager()->addMcm(mcm);
        }
        // Starts from the machine's present keywords, so that setting the pool list leaves the
        // others as they are. The default report gives the text "3 1 2 ".
        KeywordValues values = m->keywords();
        string pools;
        for (auto& p : r.pools) (pools += p.c_str()) += " ";
        string why;
        values.set(CvMachine::keyword_table(), CvMachine::K_POOL_LIST, pools, why);
        m->set_keywords(values);
        auto* policy = new RunPolicy;
        for (auto& [cname, flags, count] : r.classes) policy->classes.push_back({cname.c_str(), flags, count, 0});
        res.setRunPolicy(policy);
        string features;
        for (auto& f : r.features) (features += f.c_str()) += " ";
        Element* list = Element::allocate_string(features);
        m->set_feature_list(list);
        list->deallocate();
        machines.push_back(m);
        return m;
    }

    // Initialises the group from the first machine and also makes it a member, so the count starts
    // at one. The group then has two references: the test's and the member's.
    cmMachineGroup* group(cmMachine* first) {
        auto* g = new cmMachineGroup;
        g->get_ref("test");
        g->init(*first);
        g->addMachine(first);
        groups.push_back(g);
        return g;
    }

    cm* daemon = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<cmMachineGroup*> groups;
};

// Runs first in this program: no group was named before it.
TEST_F(MachineGroupTest, GroupNumbersStartAtOneAndAreNeverReused) {
    cmMachineGroup* first = group(machine("a"));
    cmMachineGroup* second = group(machine("b"));
    EXPECT_EQ(first->getIndex(), 1);
    EXPECT_EQ(second->getIndex(), 2);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the name open.
    EXPECT_EQ(std::string(first->getName().data()).rfind("machGroup_1[", 0), 0u);
    EXPECT_TRUE(sink.contains("initialize cmMachineGroup machGroup_1["));
}

// The second machine lists everything backwards, which also swaps the CPU numbers of its two
// modules. Equal module summaries therefore show that neither the order nor the CPU numbers count.
TEST_F(MachineGroupTest, SummariesDoNotDependOnTheOrderOfTheReport) {
    Report report;
    cmMachine* a = machine("a", report);
    cmMachine* b = machine("b", report.reversed());
    EXPECT_EQ(a->getResourceListSummary(), b->getResourceListSummary());
    EXPECT_EQ(a->getAdapterSummary(), b->getAdapterSummary());
    EXPECT_EQ(a->getMcmMgrSummary(), b->getMcmMgrSummary());
    EXPECT_EQ(a->getPoolListSummary(), b->getPoolListSummary());
    EXPECT_EQ(a->getRunclassSummary(), b->getRunclassSummary());
    EXPECT_EQ(a->getFeatureListSummary(), b->getFeatureListSummary());
    EXPECT_EQ(a->getPoolListSummary(), (PoolListSummary_t{1, 2, 3}));
    const AdapterSummary& adapters = a->getAdapterSummary();
    EXPECT_EQ(adapters.nonSwitchSum, (std::vector<std::string>{"eth0"}));
    // The pair holds ready and not ready adapters of one network: sn0 is ready on network 1,
    // giving (1, 0), and sn1 is not on network 2, giving (0, 1).
    EXPECT_EQ(adapters.switchSum.at(1), std::make_pair(1, 0));
    EXPECT_EQ(adapters.switchSum.at(2), std::make_pair(0, 1));
    const McmMgrSummary_t& modules = a->getMcmMgrSummary();
    ASSERT_EQ(modules.size(), 2u);
    // Both modules have 8 CPUs, so their networks decide the order: network 1 comes before network
    // 2.
    EXPECT_EQ(modules[0].numCpus, 8);
    EXPECT_EQ(modules[0].fabrics, (std::map<uint64_t, int>{{1, 1}}));
    EXPECT_EQ(modules[1].fabrics, (std::map<uint64_t, int>{{2, 1}}));
    cmMachineGroup* g = group(a);
    // The names a and b differ, so a name does not keep machines apart.
    EXPECT_TRUE(g->canGroup(b));
}

TEST_F(MachineGroupTest, AdapterSummaryKinds) {
    Report report;
    // Without the default adapters, the summary holds only what is added below.
    report.adapters.clear();
    cmMachine* m = machine("m", report);
    auto* striped = new CvSwitchAdapter(true);
    striped->adapterName("striped0");
    // The network is set, yet 7 must not turn up among the switch networks; the size of 2 checked
    // below covers that.
    striped->networkId(7);
    m->resources().addAdapter(striped);
    auto* aggregate = new CvAdapterManager;
    aggregate->adapterName("agg0");
    for (uint64_t net : {4u, 5u}) {
        auto* member = new CvSwitchAdapter;
        // Both members share one name. They are still counted apart, since switch adapters are
        // counted by network.
        member->adapterName("member");
        member->networkId(net);
        member->isReady(true);
        aggregate->addMember(member);
    }
    m->resources().addAdapter(aggregate);
    // Asked for only after both adapters are in place, because the first call fixes the summary.
    const AdapterSummary& s = m->getAdapterSummary();
    EXPECT_EQ(s.nonSwitchSum, (std::vector<std::string>{"striped0"})) << "a striped adapter is no plain switch";
    EXPECT_EQ(s.switchSum.size(), 2u) << "the aggregate counts its members' networks, not itself";
    EXPECT_EQ(s.switchSum.at(4), std::make_pair(1, 0));
    EXPECT_EQ(s.switchSum.at(5), std::make_pair(1, 0));
}

TEST_F(MachineGroupTest, SmallSummaryCases) {
    // RDMA is left out of the resource summary, so a machine with nothing else has an empty one.
    Report rdma_only;
    rdma_only.resources = {{"RDMA", 4}};
    EXPECT_TRUE(machine("r", rdma_only)->getResourceListSummary().empty());

    // With equal CPU counts the networks decide. The last check, that nothing is less than itself,
    // is part of the strict ordering that sorting requires.
    CvMcmSummary bare, with_port;
    bare.numCpus = with_port.numCpus = 8;
    with_port.fabrics[1] = 1;
    EXPECT_TRUE(bare < with_port);
    EXPECT_FALSE(with_port < bare);
    EXPECT_FALSE(bare < bare);

    cmMachine* m = machine("s");
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), 0) << "no cores reported";
    // The answer changes without a call to cleanAllSummary, so this count is read afresh, unlike
    // the summaries below.
    m->resources().setPCoreManager(nullptr);
    EXPECT_EQ(m->getPCoreMgrSiblingCnt(), -1) << "no core manager";

    // Compares addresses, not contents: the second call must return the very same object.
    const ResourceListSummary_t* first = &m->getResourceListSummary();
    EXPECT_EQ(first, &m->getResourceListSummary()) << "kept until cleaned";
    // The two default resources are already in the kept summary. The third one shows only after
    // cleanAllSummary, when the count goes from 2 to 3.
    m->resources().resourceList().addResource("ConsumableLargePageMemory", 2);
    EXPECT_EQ(m->getResourceListSummary().size(), 2u) << "a kept summary is a snapshot";
    m->cleanAllSummary();
    EXPECT_EQ(m->getResourceListSummary().size(), 3u);
}

// One attribute differs from the group's first machine at a time.
TEST_F(MachineGroupTest, EveryAttributeThatCanDecideAPlacementSeparatesMachines) {
    // The change is applied to a machine equal to the group's first one, before canGroup looks at
    // it; groups is the answer expected of canGroup.
    struct Case {
        const char* what;
        std::function<void(cmMachine*)> change;
        bool groups;
    } cases[] = {
        {"nothing", [](cmMachine*) {}, true},
        {"custom metric", [](cmMachine* m) { m->set_custom_metric(9); }, true},
        {"a resource total", [](cmMachine* m) { m->resources().resourceList().addResource("Extra", 1); }, false},
        {"SMT state", [](cmMachine* m) { m->resources().smt_state = SMT_ENABLED; }, false},
        {"sibling count",
         [](cmMachine* m) {
             // Machines from the fixture report no cores, so a single core is enough to move the
             // sibling count away from the group's 0.
             CvPCore* core = CvPCore::allocate();
             core->cpus(BitArray(2, 1));
             m->getPCoreManager()->addPCore(core);
         },
         false},
        {"large pages", [](cmMachine* m) { m->resources().large_page_count = 4; }, false},
        {"total memory", [](cmMachine* m) { m->resources().total_real_memory = 4096; }, false},
        {"startd state", [](cmMachine* m) { m->set_startd_state("Down"); }, false},
        {"rset support", [](cmMachine* m) { m->resources().rset_support_type = RSET_MCM_AFFINITY; }, false},
        {"opsys", [](cmMachine* m) { m->set_opsys("other"); }, false},
        {"architecture", [](cmMachine* m) { m->set_architecture("other"); }, false},
        {"level", [](cmMachine* m) { m->resources().level = "2"; }, false},
        {"machine mode", [](cmMachine* m) { m->getRunPolicy()->machine_mode = "exclusive"; }, false},
        {"START expression", [](cmMachine* m) { m->getRunPolicy()->start_expr = "LoadAvg < 2"; }, false},
        {"task limit", [](cmMachine* m) { m->getRunPolicy()->max_tasks_per_machine = 3; }, false},
        {"data-staging task limit", [](cmMachine* m) { m->getRunPolicy()->dstg_max_tasks_per_machine = 3; }, false},
        {"class initiators", [](cmMachine* m) { m->getRunPolicy()->classes[0].max_count = 9; }, false},
        {"adapter readiness",
         [](cmMachine* m) {
             // Flips every switch adapter and passes over eth0. Network 1 goes from (1, 0) to (0,
             // 1) and network 2 the other way, while names and networks stay the same.
             MachineResources::adapter_iterator it;
             for (CvAdapter* a = m->resources().getFirstAdapter(it); a; a = m->resources().getNextAdapter(it))
                 if (auto* s = dynamic_cast<CvSwitchAdapter*>(a)) s->isReady(!s->isReady());
         },
         false},
        {"no run policy", [](cmMachine* m) { m->resources().setRunPolicy(nullptr); }, false},
    };
    // One group serves all cases: canGroup only asks and adds nobody, so each machine is compared
    // with the same first one.
    cmMachineGroup* g = group(machine("first"));
    for (const Case& c : cases) {
        cmMachine* m = machine("other");
        c.change(m);
        EXPECT_EQ(g->canGroup(m), c.groups) << c.what;
    }
    // The refused machine's value comes first in the message, then the group's; rc = 1 reports a
    // difference.
    EXPECT_TRUE(sink.contains("CMP_MACH_ATTR(\"get_opsys()\"),\t[other] vs. [],\trc = 1."));
    EXPECT_TRUE(sink.contains("CMP_MACH_SUMM(\"getRunclassSummary()\"),\trc = 1."));
}

// The same machine is accepted and then refused, with only the cluster's setting changed in
// between. The second half changes a machine that is already a member, and it stays in.
TEST_F(MachineGroupTest, EnforcementSettingsCountOnlyWhenTheClusterEnforcesAndOnlyOnJoining) {
    cmMachineGroup* g = group(machine("first"));
    cmMachine* other = machine("other");
    other->resources().enforce_cpu = true;
    EXPECT_TRUE(g->canGroup(other));
    cmMachineGroup::setClusterEnforcesConsumables(true);
    EXPECT_FALSE(g->canGroup(other));
    cmMachine* member = machine("member");
    g->addMachine(member);
    member->resources().enforce_memory = true;
    EXPECT_TRUE(g->isIn(member));
}

TEST_F(MachineGroupTest, MembershipIsCountedOnceAndPendingGoesWithIt) {
    cmMachine* first = machine("first");
    cmMachineGroup* g = group(first);
    cmMachine* m = machine("m");
    // Taken with the first machine already in, so only the references of m show in the comparisons
    // below.
    const int group_refs = g->display_ref();
    g->addMachine(m);
    // Adding twice must take just one reference, and removing twice must release just one;
    // otherwise the count would no longer match the members and the group could end too early or
    // never.
    g->addMachine(m);
    EXPECT_EQ(g->getCount(), 2);
    EXPECT_EQ(g->display_ref(), group_refs + 1);
    EXPECT_EQ(m->getMachineGroup(), g);
    g->setPending(m);
    EXPECT_TRUE(g->isPending(m));
    g->delMachine(m);
    g->delMachine(m);
    EXPECT_EQ(g->getCount(), 1);
    EXPECT_EQ(g->display_ref(), group_refs);
    EXPECT_EQ(m->getMachineGroup(), nullptr);
    EXPECT_FALSE(g->isPending(m));
    g->addMachine(m);
    EXPECT_FALSE(g->isPending(m)) << "a machine added again starts not pending";
    EXPECT_TRUE(g->isIn(m));
}

// Two startd reports of the same machine kind, listing adapters, modules,
// cores and classes in opposite orders, decode into machines of one group.
TEST_F(MachineGroupTest, DecodedReportsInAnotherOrderFallIntoOneGroup) {
    // In r1 the module with CPUs 0-7 is on sn0, in r2 the one with 8-15 is. Cores and classes swap
    // places too, so only the order and the CPU numbers differ.
    struct Sent {
        const char* name;
        const char* adapters;
        const char* processors;
        const char* policy;
    } sent[] = {
        {"r1", "A:eth0:ethernet:eth0:0:1:0 S:sn0:switch:sn0:1:1:16 S:sn1:switch:sn1:2:1:16",
         "C:0-15 M:0-7:sn0 M:8-15:sn1 P:0-1 P:2-3", "mode general\nstarters 2 0\ntasks -1 -1\nclass a 0 1 0\nclass b 0 2 0\nstart "},
        {"r2", "S:sn1:switch:sn1:2:1:16 S:sn0:switch:sn0:1:1:16 A:eth0:ethernet:eth0:0:1:0",
         "C:0-15 M:8-15:sn0 M:0-7:sn1 P:2-3 P:0-1", "mode general\nstarters 2 0\ntasks -1 -1\nclass b 0 2 0\nclass a 0 1 0\nstart "},
    };
    std::vector<cmMachine*> got;
    for (const Sent& m : sent) {
        CvMachine report;
        report.name = m.name;
        ASSERT_TRUE(report.set_adapter_list(m.adapters));
        ASSERT_TRUE(report.set_processors(m.processors));
        ASSERT_TRUE(report.set_run_policy(m.policy));
        report.set_startd_state("Idle");
        // One stream serves both directions: the report is encoded and its record ended, then
        // decode() turns the stream round to read it back.
        CvStream s(XDR_ENCODE);
        ASSERT_TRUE(report.route(s) && s.endofrecord(TRUE));
        s.decode();
        // Starts null, so that decoding has to create the object and thereby choose its type.
        Element* e = nullptr;
        ASSERT_EQ(Element::route_decode(s, e), 1);
        auto* machine = dynamic_cast<cmMachine*>(e);
        ASSERT_NE(machine, nullptr) << "the daemon makes every machine a cmMachine";
        // From here on TearDown releases the machine, just like those made by machine().
        machine->get_ref("test");
        machines.push_back(machine);
        got.push_back(machine);
    }
    EXPECT_EQ(got[0]->getAdapterSummary(), got[1]->getAdapterSummary());
    EXPECT_EQ(got[0]->getMcmMgrSummary(), got[1]->getMcmMgrSummary());
    EXPECT_EQ(got[0]->getRunclassSummary(), got[1]->getRunclassSummary());
    cmMachineGroup* g = group(got[0]);
    ASSERT_TRUE(g->canGroup(got[1]));
    g->addMachine(got[1]);
    EXPECT_EQ(g->getCount(), 2);
}

// The group's last reference is its member's: the member leaving ends it.
TEST_F(MachineGroupTest, AGroupEndsWhenItsLastMemberLeavesAndNobodyElseHoldsIt) {
    cmMachine* m = machine("only");
    // Made by hand instead of with group(), because the group ends within the test and TearDown
    // must not touch it.
    auto* g = new cmMachineGroup;
    g->get_ref("test");
    g->init(*m);
    g->addMachine(m);
    // rel_ref returns the references left: the one is the member's.
    EXPECT_EQ(g->rel_ref("test"), 1);
    // The group is gone after this call, so only the log and the machine are looked at.
    g->delMachine(m);
    EXPECT_TRUE(sink.contains("destroy cmMachineGroup machGroup_"));
    EXPECT_EQ(m->getMachineGroup(), nullptr);
}

}  // namespace
