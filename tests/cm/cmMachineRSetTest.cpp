/*
 * Asks a machine whether it can place a step's tasks on its CPUs, modules and cores, and checks
 * the reason code, the number of tasks and the recorded usages. Requests go through check(), which
 * collects usages and refusal messages in the fixture. A code of 0 means the tasks can be placed,
 * -1 that they cannot now and -2 that they never can. The planning spaces are shared by the whole
 * process, so SetUp and TearDown set them explicitly.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "machines/StepScheduleResult.h"
#include "daemon/cm.h"
#include "machines/cmCpuManager.h"
#include "machines/cmMachine.h"
#include "config/CvConfig.h"
#include "support/LogCapture.h"
#include "util/VirtualSpaces.h"

namespace {

// A module manager that records the request it was asked about and places
// every task.
class RecordingMcmManager : public McmManager {
public:
    // Answers that all max_ins tasks fit, without recording a usage. If a test sees fewer tasks or
    // a refusal, it came from the checks made before the modules were asked.
    int check_usage(const McmReq& req, int, int max_ins, std::vector<RSetUsage*>&, const CvMcm*,
                    CvAdapter::_can_service_when, const CpuManager*, int& ins_met, int&) const override {
        asked = req;
        calls++;
        ins_met = max_ins;
        return 0;
    }
    // Mutable because check_usage is const and still has to record what it was asked.
    mutable McmReq asked;
    mutable int calls = 0;
};

// Owns the usages that the checks hand back, and holds one "test" reference on each machine.
class RSetCheckTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_ALWAYS | D_SCHED);
        CvConfig::clear_configuration();
        daemon = new cm;
        // Two spaces with space 1 as the current one, so that checks for NOW look at a planned
        // space, which the IDEAL test depends on.
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setNumberVirtualSpaces(2);
        vs.setCurrentVirtualSpace(1);
        vs.setLastInterferingVirtualSpace(1);
    }
    void TearDown() override {
        for (RSetUsage* u : usages) delete u;
        for (cmMachine* m : machines) m->rel_ref("test");
        delete daemon;
        // virtual_spaces() hands out shared state, so the current and last interfering spaces go
        // back to 0 for the tests that follow.
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setCurrentVirtualSpace(0);
        vs.setLastInterferingVirtualSpace(0);
        CvConfig::clear_configuration();
        LogCaptureTest::TearDown();
    }

    // Makes a machine whose single module covers all its CPUs, with no cores reported. Every
    // machine is called node1, the name that the expected log messages contain.
    cmMachine* machine(RSetSupportType support, int cpus, bool consumable_cpus = false,
                       SmtStateType smt = SMT_ENABLED) {
        auto* m = new cmMachine;
        m->get_ref("test");
        m->name = "node1";
        m->resources().rset_support_type = support;
        m->resources().consumable_cpus_enabled = consumable_cpus;
        m->resources().smt_state = smt;
        m->getCpuManager()->setCpus(BitArray(cpus, 1));
        CvMcm* mcm = CvMcm::allocate();
        mcm->cpus(BitArray(cpus, 1));
        m->getMcmManager()->addMcm(mcm);
        machines.push_back(m);
        return m;
    }

    int check(cmMachine* m, const RSetReq& req, int min_ins, int max_ins, CvAdapter::_can_service_when when,
              int& ins_met) {
        int pref = 0;
        // While the scope lives, refusal messages are collected in result, where the tests read
        // them after the call.
        StepScheduleResult::Scope scope(result);
        // New usages are appended to the fixture's list, so a test that counts them over several
        // checks must empty it in between. The preference value is not looked at.
        return m->checkRSetUsage(req, min_ins, max_ins, usages, when, ins_met, pref);
    }

    // A core type other than 0 asks for one core per request; 0 asks for no core affinity.
    static RSetReq request(RSetSupportType type, int cpus_per_task, int core_type = 0) {
        RSetReq r;
        r.rsetType = type;
        r.cpusPerTask = cpus_per_task;
        r.pcoreReq.coreType = core_type;
        r.pcoreReq.pcoreCnt = core_type ? 1 : 0;
        return r;
    }

    cm* daemon = nullptr;
    std::vector<cmMachine*> machines;
    std::vector<RSetUsage*> usages;
    StepScheduleResult result;
};

// Each case pairs a request type with a machine's support type. Every -2 here comes with a message
// id; the -1 for too few CPUs comes without one. Where no CPU check applies, the number of tasks
// is 2147483647, the largest int, and no usage is recorded.
TEST_F(RSetCheckTest, TheRequestAndTheMachineDecideTheCheckAndItsAnswer) {
    struct Case {
        const char* what;
        RSetSupportType request, support;
        int core_type;
        bool consumable_cpus;
        int expected_reason, expected_tasks, expected_result_id;
        size_t expected_usages;
    } cases[] = {
        {"consumable CPUs asked of a module machine without core affinity", RSET_CONS_CPUS, RSET_MCM_AFFINITY, 0,
         false, -2, 0, 723, 0},
        {"no type on a module machine without ConsumableCpus", RSET_NONE, RSET_MCM_AFFINITY, 0, false, 0, 2147483647,
         0, 0},
        {"no type on a module machine with ConsumableCpus: the CPU check", RSET_NONE, RSET_MCM_AFFINITY, 0, true, 0, 2,
         0, 2},
        {"no type on a consumable-CPU machine: the CPU check", RSET_NONE, RSET_CONS_CPUS, 0, false, 0, 2, 0, 2},
        {"core affinity on a consumable-CPU machine", RSET_NONE, RSET_CONS_CPUS, 1, false, -2, 0, 818, 0},
        {"core affinity of another type on a consumable-CPU machine", RSET_MCM_AFFINITY, RSET_CONS_CPUS, 1, false, -2,
         0, 818, 0},
        {"a user-defined set", RSET_USER_DEFINED, RSET_USER_DEFINED, 0, false, 0, 2147483647, 0, 0},
        {"no type on a user-defined machine", RSET_NONE, RSET_USER_DEFINED, 0, false, 0, 2147483647, 0, 0},
        {"core affinity on a module machine without ConsumableCpus", RSET_MCM_AFFINITY, RSET_MCM_AFFINITY, 1, false,
         -2, 0, 799, 0},
        {"consumable CPUs on a consumable-CPU machine too small for the tasks", RSET_CONS_CPUS, RSET_CONS_CPUS, 0,
         false, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Messages and usages pile up across checks, so both are emptied before the next case
        // counts them.
        result = StepScheduleResult();
        for (RSetUsage* u : usages) delete u;
        usages.clear();
        cmMachine* m = machine(c.support, 8, c.consumable_cpus);
        RSetReq req = request(c.request, 4, c.core_type);
        // At 4 CPUs per task, 2 tasks need exactly the machine's 8 CPUs. 3 tasks need 12 and fail,
        // yet one alone would fit, hence -1 and not -2.
        const int tasks_asked = c.expected_reason == -1 ? 3 : 2;
        // Starts at -1, so that an expected 0 must have been written by the check.
        int ins_met = -1;
        EXPECT_EQ(check(m, req, tasks_asked, tasks_asked, CvAdapter::NOW, ins_met), c.expected_reason) << c.what;
        EXPECT_EQ(ins_met, c.expected_tasks) << c.what;
        EXPECT_EQ(usages.size(), c.expected_usages) << c.what;
        if (c.expected_result_id) {
            ASSERT_EQ(result.results().size(), 1u) << c.what;
            EXPECT_EQ(result.results()[0].id, c.expected_result_id) << c.what;
        } else {
            EXPECT_TRUE(result.results().empty()) << c.what;
        }
    }
}

TEST_F(RSetCheckTest, TheRefusalsExplainThemselves) {
    cmMachine* m = machine(RSET_MCM_AFFINITY, 8);
    int ins_met = 0;
    check(m, request(RSET_CONS_CPUS, 1), 2, 2, CvAdapter::NOW, ins_met);
    ASSERT_EQ(result.results().size(), 1u);
    EXPECT_EQ(result.results()[0].text,
              "This step cannot run on this machine since the step's rset request type RSET_CONSUMABLE_CPUS does not "
              "match with this machine's rset support type RSET_MCM_AFFINITY\n");
    EXPECT_TRUE(sink.contains("AFNT:#cmMachine# checking RSET resources failed since jobs rset request type"));
    int tasks = 0;
    // The same machine accepts a request without a type, since ConsumableCpus is off and no CPU
    // check applies.
    check(m, request(RSET_NONE, 1), 2, 2, CvAdapter::NOW, tasks);
    EXPECT_TRUE(sink.contains("AFNT:#Machine# finished checking RSET resources on node1, rc_usage=2147483647, reason code=0."));
}

// Free CPUs against the CPUs the tasks need in the module check: one task
// would fit (-1, not now) or none would (-2, never).
TEST_F(RSetCheckTest, TooFewFreeCpusForTheModuleCheckSayWhetherOneTaskWouldFit) {
    // Three tasks of 3 CPUs need 9. With 8 CPUs one task would still fit, giving -1; with 2 not
    // even one does, giving -2.
    struct Case {
        int cpus, expected;
    } cases[] = {{8, -1}, {2, -2}};
    for (const Case& c : cases) {
        cmMachine* m = machine(RSET_MCM_AFFINITY, c.cpus);
        int ins_met = -1;
        EXPECT_EQ(check(m, request(RSET_MCM_AFFINITY, 3), 3, 3, CvAdapter::NOW, ins_met), c.expected) << c.cpus;
        EXPECT_EQ(ins_met, 0);
    }
    // Tasks times CPUs per task past the int range (2^12 x 2^20 wraps to
    // 0) is still far more than the machine has: the modules, which would
    // place anything, are never asked.
    cmMachine* m = machine(RSET_MCM_AFFINITY, 8);
    auto* recording = new RecordingMcmManager;
    m->resources().setMcmManager(recording);
    int ins_met = -1;
    // A single task already asks for 1048576 CPUs of a machine with 8, so the answer is never and
    // not just later.
    EXPECT_EQ(check(m, request(RSET_MCM_AFFINITY, 1 << 20), 1 << 12, 1 << 12, CvAdapter::NOW, ins_met), -2);
    EXPECT_EQ(ins_met, 0);
    EXPECT_EQ(recording->calls, 0);
}

TEST_F(RSetCheckTest, TheIdealMomentDoesNotCountCpusUsedInThePlannedSpaces) {
    cmMachine* m = machine(RSET_MCM_AFFINITY, 8);
    auto* cpus = static_cast<cmCpuManager*>(m->getCpuManager());
    // Six of the 8 CPUs are planned for use, which leaves 2 in the planned space. A task of 3 CPUs
    // is refused for NOW but fits for IDEAL, which sees all 8.
    auto* planned = new CpuUsage(BitArray(6, 1));
    planned->get_ref();
    cpus->increaseRequirementsOnResources(planned);
    // The requirements have to be entered first; this step then takes them off the virtual
    // resources.
    cpus->decreaseVirtualResourcesByRequirements();
    planned->rel_ref();
    int ins_met = 0;
    EXPECT_EQ(check(m, request(RSET_MCM_AFFINITY, 3), 1, 1, CvAdapter::NOW, ins_met), -2);
    EXPECT_EQ(check(m, request(RSET_MCM_AFFINITY, 3), 1, 1, CvAdapter::IDEAL, ins_met), 0);
    EXPECT_EQ(ins_met, 1);
    // Only the second check records a usage; the refused one leaves the list empty.
    ASSERT_EQ(usages.size(), 1u);
    EXPECT_EQ(usages[0]->cpuUsage()->cpuBArray.ones(), 3);
}

// In the third case two adjustments follow each other: dropping the adapter affinity leaves no
// affinity at all, and then memory becomes preferred as in the first case. In the fourth the
// adapter affinity stays, so memory is left alone.
TEST_F(RSetCheckTest, TheModuleRequestIsAdjustedBeforeTheModulesAreAsked) {
    struct Case {
        const char* what;
        AffinityOption_t mem, sni, placement;
        int adapter_instances;
        AffinityOption_t expected_mem, expected_sni;
    } cases[] = {
        {"no affinity, distributed tasks: memory preferred", MCM_MEM_NONE, MCM_SNI_NONE, MCM_DISTRIBUTE, 0,
         MCM_MEM_PREF, MCM_SNI_NONE},
        {"no affinity, placement not set: unchanged", MCM_MEM_NONE, MCM_SNI_NONE, MCM_NOT_SET, 0, MCM_MEM_NONE,
         MCM_SNI_NONE},
        {"adapter affinity over two instances is dropped", MCM_MEM_NONE, MCM_SNI_REQ, MCM_ACCUMULATE, 2, MCM_MEM_PREF,
         MCM_SNI_NONE},
        {"adapter affinity over one instance stays", MCM_MEM_NONE, MCM_SNI_REQ, MCM_ACCUMULATE, 1, MCM_MEM_NONE,
         MCM_SNI_REQ},
    };
    for (const Case& c : cases) {
        cmMachine* m = machine(RSET_MCM_AFFINITY, 8);
        auto* recording = new RecordingMcmManager;
        m->resources().setMcmManager(recording);
        McmAdapterReq adapter;
        adapter.instances = c.adapter_instances;
        // Two tasks of one CPU fit easily into 8, so the free CPU check passes and the request
        // reaches the recording manager.
        RSetReq req = request(RSET_MCM_AFFINITY, 1);
        // The request points to the local adapter, which therefore has to outlive the check. With
        // 0 instances there is no adapter request at all.
        req.mcmReq = {c.mem, c.sni, c.placement, c.adapter_instances ? &adapter : nullptr, 1};
        int ins_met = 0;
        EXPECT_EQ(check(m, req, 1, 2, CvAdapter::NOW, ins_met), 0) << c.what;
        ASSERT_EQ(recording->calls, 1) << c.what;
        EXPECT_EQ(recording->asked.memAffinity, c.expected_mem) << c.what;
        EXPECT_EQ(recording->asked.sniAffinity, c.expected_sni) << c.what;
        EXPECT_EQ(ins_met, 2) << c.what;
    }
}

TEST_F(RSetCheckTest, WithoutSmtTheCoreCountMustCoverTheParallelThreads) {
    // ConsumableCpus is on because without it core affinity is refused earlier, for another
    // reason. With SMT off the one core asked for gives one CPU, too few to bind 2 threads.
    cmMachine* m = machine(RSET_MCM_AFFINITY, 8, true, SMT_DISABLED);
    RSetReq req = request(RSET_MCM_AFFINITY, 1, 1);
    req.pcoreReq.pcoreCnt = 1;
    req.pcoreReq.parallelThreads = 2;
    int ins_met = -1;
    EXPECT_EQ(check(m, req, 1, 1, CvAdapter::NOW, ins_met), -2);
    EXPECT_EQ(ins_met, 0);
    EXPECT_TRUE(sink.contains("Machine node1 has 1 cpu required, Not enough cpus to bind 2 Parallel Threads."));
}

}  // namespace
