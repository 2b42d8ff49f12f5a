/*
 * Tests how CPU sets, modules and cores keep count of real use and of planned use per virtual
 * space. A CpuUsage is booked with the decrease calls and freed with the increase calls, since the
 * names speak of resources left, not of use. Requirements are gathered first and then applied to
 * the spaces in one step. The tests depend on the global virtual space settings and the registered
 * allocators, which the fixture sets before a test and puts back afterwards.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "machines/cmCpuManager.h"
#include "machines/cmMcmManager.h"
#include "machines/cmPCoreManager.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "util/VirtualSpaces.h"

namespace {

BitArray cpus(std::initializer_list<int> list) {
    // The set starts with size 0 and relies on += to make room, so cpus({70}) yields a set
    // reaching CPU 70.
    BitArray set(0, 0);
    for (int c : list) set += c;
    return set;
}

CpuUsage* usage(std::initializer_list<int> list) {
    auto* u = new CpuUsage(cpus(list));
    // The caller owns this reference and must end it with rel_ref(), either by hand or through
    // UsageRef.
    u->get_ref();
    return u;
}

// Holds a usage for the length of a scope, so that a failed assertion or an early return still
// releases it.
struct UsageRef {
    explicit UsageRef(std::initializer_list<int> list) : u(usage(list)) {}
    ~UsageRef() { u->rel_ref(); }
    CpuUsage* u;
};

// Four virtual spaces: the current one is 1 and the last interfering 2, so
// space 3 is neither booked nor planned.
class ProcessorManagersTest : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setNumberVirtualSpaces(4);
        vs.setCurrentVirtualSpace(1);
        vs.setLastInterferingVirtualSpace(2);
        // With these allocators CvMcm::allocate() and CvPCore::allocate() build the daemon's own
        // classes. The cast to cmMcm in the last test is valid only because of this.
        CvMcm::registerAlloc(cmMcm::allocMcm);
        CvPCore::registerAlloc(cmPCore::allocPCore);
    }
    void TearDown() override {
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
        CvMcm::registerAlloc(nullptr);
        CvPCore::registerAlloc(nullptr);
    }
    static bool inSpace(const cmCpuManager& m, int space, int cpu) { return m.usedInSpace(space).test(cpu); }
};

TEST_F(ProcessorManagersTest, AUsagePastTheSetsGrowsThemAndLeavesTheNewCpusFree) {
    cmCpuManager mgr;
    mgr.setCpus(BitArray(64, 1));
    UsageRef u({70});
    mgr.decreaseRealResources(u.u);
    // CPU 70 needs at least 71 positions, while the manager was set up with 64. CPUs 64 to 69 come
    // into being through the growth and must not appear as used.
    EXPECT_GE(mgr.realUsed().size(), 71);
    for (int cpu = 64; cpu < 70; cpu++) EXPECT_FALSE(mgr.realUsed().test(cpu)) << cpu;
    EXPECT_TRUE(mgr.realUsed().test(70));
    // A real booking also marks the spaces from 0 up to the last interfering one, here 2, which
    // leaves space 3 untouched.
    for (int s = 0; s <= 2; s++) EXPECT_TRUE(inSpace(mgr, s, 70)) << s;
    EXPECT_FALSE(inSpace(mgr, 3, 70));
}

TEST_F(ProcessorManagersTest, FreeingAUsageSetsTheLastFreedCpuAndFreesOnlyTheBookedSpaces) {
    cmCpuManager mgr;
    mgr.setCpus(BitArray(8, 1));
    UsageRef u({3, 5});
    // The limit is 3 while booking and 2 while freeing, so the two calls cover different spaces.
    // Freeing clears spaces 0 to 2, and the marks for CPUs 3 and 5 in space 3 stay behind, which
    // shows that freeing goes by the limit in force at that moment.
    virtual_spaces().setLastInterferingVirtualSpace(3);
    mgr.decreaseRealResources(u.u);  // booked in real and spaces 0 .. 3
    virtual_spaces().setLastInterferingVirtualSpace(2);
    mgr.increaseRealResources(u.u);
    EXPECT_EQ(mgr.lastFreedCpu(), 5);
    EXPECT_FALSE(mgr.realUsed().test(3));
    EXPECT_FALSE(mgr.realUsed().test(5));
    for (int s = 0; s <= 2; s++) EXPECT_FALSE(inSpace(mgr, s, 3) || inSpace(mgr, s, 5)) << s;
    EXPECT_TRUE(inSpace(mgr, 3, 3) && inSpace(mgr, 3, 5));
}

// The requirement family on the CPU sets: which sets hold CPU 2 afterwards.
TEST_F(ProcessorManagersTest, RequirementOperationsMoveTheRequiredCpusBetweenTheSets) {
    enum Op { VIRTUAL_DOWN, VIRTUAL_UP_AFTER_DOWN, REAL_DOWN, REAL_UP_AFTER_DOWN };
    struct Case {
        Op op;
        // The expected state of CPU 2 in the real set and in spaces 0 to 3. A virtual booking runs
        // from the current space 1 to the last interfering space 2, so space 0 stays free; a real
        // booking adds the real set and space 0.
        bool real, s0, s1, s2, s3;
    } cases[] = {
        {VIRTUAL_DOWN, false, false, true, true, false},
        {VIRTUAL_UP_AFTER_DOWN, false, false, false, false, false},
        {REAL_DOWN, true, true, true, true, false},
        {REAL_UP_AFTER_DOWN, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        cmCpuManager mgr;
        mgr.setCpus(BitArray(4, 1));
        UsageRef u({2});
        mgr.initializeRequirementsOnResources();
        // This only gathers CPU 2 as required. The sets change when one of the ByRequirements
        // calls below applies what was gathered.
        mgr.increaseRequirementsOnResources(u.u);
        switch (c.op) {
            case VIRTUAL_DOWN: mgr.decreaseVirtualResourcesByRequirements(); break;
            case VIRTUAL_UP_AFTER_DOWN:
                mgr.decreaseVirtualResourcesByRequirements();
                mgr.increaseVirtualResourcesByRequirements();
                break;
            case REAL_DOWN: mgr.decreaseRealResourcesByRequirements(); break;
            case REAL_UP_AFTER_DOWN:
                mgr.decreaseRealResourcesByRequirements();
                mgr.increaseRealResourcesByRequirements();
                break;
        }
        EXPECT_EQ(mgr.realUsed().test(2), c.real) << c.op;
        EXPECT_EQ(inSpace(mgr, 0, 2), c.s0) << c.op;
        EXPECT_EQ(inSpace(mgr, 1, 2), c.s1) << c.op;
        EXPECT_EQ(inSpace(mgr, 2, 2), c.s2) << c.op;
        EXPECT_EQ(inSpace(mgr, 3, 2), c.s3) << c.op;
        EXPECT_TRUE(mgr.requirement().test(2)) << "the requirement stays until the next initialisation";
    }
}

TEST_F(ProcessorManagersTest, ANewVirtualSpaceStartsFromTheOneBeforeIt) {
    cmCpuManager mgr;
    mgr.setCpus(BitArray(4, 1));
    UsageRef u({1});
    mgr.decreaseRealResources(u.u);
    // The booking reached spaces 0 to 2. Initialising space 3 takes over the state of space 2, and
    // so CPU 1 shows up there without being booked again.
    mgr.initializeVirtualResources(3);
    EXPECT_TRUE(inSpace(mgr, 3, 1));
    mgr.resetResources();
    EXPECT_FALSE(mgr.realUsed().anySet());
    for (int s = 0; s <= 3; s++) EXPECT_FALSE(mgr.usedInSpace(s).anySet()) << s;
}

TEST_F(ProcessorManagersTest, TheScheduleTestRefusesUsedRequiredAndOverlappingCpus) {
    struct Case {
        const char* what;
        // The CPUs booked in the plan beforehand, those gathered as the requirement, and those of
        // the usage being tested.
        std::initializer_list<int> used_in_plan, required, usage;
        bool fits;
    } cases[] = {
        {"nothing in use, no overlap", {}, {0}, {1}, true},
        {"usage overlaps the requirement though nothing is used", {}, {1}, {1}, false},
        {"a required CPU is in use in a planned space", {0}, {0}, {1}, false},
        {"a CPU of the usage is in use in a planned space", {1}, {0}, {1}, false},
    };
    for (const Case& c : cases) {
        cmCpuManager mgr;
        mgr.setCpus(BitArray(4, 1));
        CpuUsage* planned = usage(c.used_in_plan);
        CpuUsage* required = usage(c.required);
        CpuUsage* candidate = usage(c.usage);
        // The planned CPUs reach spaces 1 and 2 by way of the requirement, which must then be
        // emptied. Otherwise they would still count as required: in the last row the requirement
        // would be {0, 1}, and the usage {1} would be refused for overlapping it instead of for
        // the use in the plan.
        mgr.increaseRequirementsOnResources(planned);
        mgr.decreaseVirtualResourcesByRequirements();
        mgr.initializeRequirementsOnResources();
        mgr.increaseRequirementsOnResources(required);
        EXPECT_EQ(mgr.test_schedule_with_requirements(candidate), c.fits) << c.what;
        for (CpuUsage* u : {planned, required, candidate}) u->rel_ref();
    }
}

TEST_F(ProcessorManagersTest, ModulesCountOnlyTheUsagesThatTouchThem) {
    cmMcmManager mgr;
    for (auto set : {cpus({0, 1}), cpus({2, 3})}) {
        CvMcm* m = CvMcm::allocate();
        m->cpus(set);
        mgr.addMcm(m);
    }
    // Booked one after another, {1} touches the first module, {1, 2} touches both and {7} touches
    // none. That gives real counts of 2 and 1: a usage adds one task to a module however many of
    // its CPUs it shares.
    UsageRef first_module({1}), both({1, 2}), neither({7});
    mgr.decreaseRealResources(first_module.u);
    mgr.decreaseRealResources(both.u);
    mgr.decreaseRealResources(neither.u);
    McmManager::iterator it;
    CvMcm* a = mgr.getFirstMCM(it);
    CvMcm* b = mgr.getNextMCM(it);
    EXPECT_EQ(a->tasks().getReal(), 2);
    EXPECT_EQ(b->tasks().getReal(), 1);
    EXPECT_EQ(a->tasks().getVirtual(2), 2);
    // Space 3 lies past the last interfering space, so real bookings do not count there.
    EXPECT_EQ(a->tasks().getVirtual(3), 0);
    mgr.increaseRealResources(both.u);
    EXPECT_EQ(a->tasks().getReal(), 1);
    EXPECT_EQ(b->tasks().getReal(), 0);
    mgr.increaseRequirementsOnResources(first_module.u);
    mgr.decreaseVirtualResourcesByRequirements();
    // One task is left from the real booking of {1}, and the requirement adds another in space 1,
    // which makes 2.
    EXPECT_EQ(a->tasks().getVirtual(1), 2);
    EXPECT_EQ(b->tasks().getVirtual(1), 0);
    mgr.resetResources();
    EXPECT_EQ(a->tasks().getReal(), 0);
}

TEST_F(ProcessorManagersTest, CoresCountOnlyCoreRequestsThatCountOnCores) {
    struct Case {
        PCoreReq req;
        int expected;
    } cases[] = {
        {{1, 1, 0, 0}, 1},  // core type set, no CPUs per core
        {{0, 1, 0, 0}, 0},  // core type 0 never counts
        {{1, 1, 2, 0}, 0},  // CPUs per core given
    };
    for (const Case& c : cases) {
        cmPCoreManager mgr;
        for (auto set : {cpus({0, 1}), cpus({2, 3})}) {
            CvPCore* core = CvPCore::allocate();
            core->cpus(set);
            mgr.addPCore(core);
        }
        UsageRef u({0});
        // Booking and freeing get the same request, because the request decides whether the core
        // is counted at all. A usage freed with a different request could leave the count off by
        // one.
        mgr.decreaseRealResources(u.u, c.req);
        PCoreManager::iterator it;
        CvPCore* first = mgr.getFirstPCore(it);
        CvPCore* second = mgr.getNextPCore(it);
        EXPECT_EQ(first->tasks().getReal(), c.expected);
        EXPECT_EQ(second->tasks().getReal(), 0) << "an untouched core";
        mgr.increaseRealResources(u.u, c.req);
        EXPECT_EQ(first->tasks().getReal(), 0);
    }
}

TEST_F(ProcessorManagersTest, TheSiblingCountIsTheCpusOfTheFirstCoreThatHasAny) {
    cmPCoreManager mgr;
    EXPECT_EQ(mgr.getSiblingCnt(), 0);
    // The empty first core is skipped, {4, 5} gives the answer 2, and the later core with a single
    // CPU is not consulted. Without any core the answer is 0.
    for (auto set : {BitArray(0, 0), cpus({4, 5}), cpus({6})}) {
        CvPCore* core = CvPCore::allocate();
        core->cpus(set);
        mgr.addPCore(core);
    }
    EXPECT_EQ(mgr.getSiblingCnt(), 2);
}

// A module shows its running tasks when the cluster schedules by
// ConsumableCpus (spelled exactly so), else its CPUs in use.
TEST_F(ProcessorManagersTest, AModuleShowsTasksOrCpusInUse) {
    // The allocator is needed only while the machine is constructed, since that is when the
    // machine gets the CPU manager cast to cmCpuManager below.
    CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
    CvMachine machine;
    CpuManager::registerAlloc(nullptr);
    auto* cpu_mgr = static_cast<cmCpuManager*>(machine.getCpuManager());
    cpu_mgr->setCpus(BitArray(8, 1));
    UsageRef u({5, 6});
    cpu_mgr->decreaseRealResources(u.u);
    auto* mcm = static_cast<cmMcm*>(CvMcm::allocate());
    // No manager takes this module, so the test owns it. Being declared after the machine, it is
    // destroyed before the machine it points to.
    std::unique_ptr<CvMcm> owner(mcm);
    mcm->cpus(cpus({4, 5, 6, 7}));
    mcm->machine(&machine);
    // The module is booked apart from the CPU manager: this call makes its task count 1, while the
    // text "[5-6]" comes from the CPUs booked in the machine's manager.
    mcm->decreaseRealResources(u.u);
    struct Case {
        const char* config;
        const char* shown;
    } cases[] = {
        {"SCHEDULE_BY_RESOURCES = ConsumableCpus", "Tasks Running = 1"},
        {"SCHEDULE_BY_RESOURCES = consumablecpus", "[5-6]"},
        {"", "[5-6]"},
    };
    for (const Case& c : cases) {
        // Clearing first keeps the last row, whose text is empty, from being judged by the setting
        // of a row before it.
        CvConfig::clear_configuration();
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text(c.config, "test", errors), 1) << c.config;
        EXPECT_STREQ(static_cast<string>(*mcm).data(), c.shown) << c.config;
    }
    CvConfig::clear_configuration();
}

}  // namespace
