#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config/CpuManager.h"
#include "config/CvSwitchAdapter.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "util/VirtualSpaces.h"

namespace {

BitArray range(int first, int count) {
    BitArray set(0, 0);
    for (int k = 0; k < count; k++) set += first + k;
    return set;
}

// A CPU manager of 8 free CPUs.
class ProcessorChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        virtual_spaces().initialize();
        cpus.setCpus(BitArray(8, 1));
    }
    void TearDown() override {
        for (CpuUsage* u : list) u->rel_ref();
        for (RSetUsage* u : rset) delete u;
    }

    CpuManager cpus;
    std::vector<CpuUsage*> list;
    std::vector<RSetUsage*> rset;
};

TEST_F(ProcessorChoiceTest, TheCpuChoiceTakesTheLowestFreeCpusPerTask) {
    struct Case {
        int per_task, min_ins, max_ins, expected;
    } cases[] = {{2, 1, 3, 3}, {2, 1, 9, 4}, {3, 3, 3, 0}, {0, 1, 5, 5}};
    for (const Case& c : cases) {
        for (CpuUsage* u : list) u->rel_ref();
        list.clear();
        EXPECT_EQ(cpus.check_usage(c.per_task, c.min_ins, c.max_ins, list, nullptr, CvAdapter::NOW), c.expected)
            << c.per_task << " " << c.max_ins;
        EXPECT_EQ(static_cast<int>(list.size()), c.per_task ? c.expected : 0);
    }
    for (CpuUsage* u : list) u->rel_ref();
    list.clear();
    BitArray mask(0, 0);
    mask += 0;
    ASSERT_EQ(cpus.check_usage(2, 1, 1, list, &mask, CvAdapter::NOW), 1);
    EXPECT_EQ(list[0]->cpuBArray.output_vector(), string("[1 2]")) << "the mask is left out";
}

TEST_F(ProcessorChoiceTest, ModulesAccumulateOrDistributeAndHonourRequiredAffinity) {
    CvSwitchAdapter adapter;
    adapter.isReady(true);
    adapter.networkId(5);
    McmManager modules;
    for (int m = 0; m < 2; m++) {
        CvMcm* mcm = CvMcm::allocate();
        mcm->cpus(range(4 * m, 4));
        if (m == 1) mcm->attachAdapter(&adapter);
        modules.addMcm(mcm);
    }
    struct Case {
        const char* what;
        AffinityOption_t mem, sni, placement;
        int per_task, min_ins, max_ins;
        int reason, placed;
        const char* first_usage;
    } cases[] = {
        {"accumulate fills the first module", MCM_MEM_REQ, MCM_SNI_NONE, MCM_ACCUMULATE, 2, 2, 2, 0, 2, "[0 1]"},
        {"distribute spreads the tasks", MCM_MEM_REQ, MCM_SNI_NONE, MCM_DISTRIBUTE, 1, 2, 2, 0, 2, "[0]"},
        {"a required adapter keeps to its module", MCM_MEM_REQ, MCM_SNI_REQ, MCM_ACCUMULATE, 2, 2, 2, 0, 2, "[4 5]"},
        {"required memory never spans modules", MCM_MEM_REQ, MCM_SNI_NONE, MCM_ACCUMULATE, 3, 3, 3, -2, 0, nullptr},
        {"preferred memory may span them", MCM_MEM_PREF, MCM_SNI_NONE, MCM_ACCUMULATE, 3, 2, 2, 0, 2, "[0 1 2]"},
    };
    for (const Case& c : cases) {
        for (RSetUsage* u : rset) delete u;
        rset.clear();
        McmReq req;
        req.memAffinity = c.mem;
        req.sniAffinity = c.sni;
        req.taskPlacement = c.placement;
        req.cpusPerTask = c.per_task;
        int ins_met = -1, pref = -1;
        EXPECT_EQ(modules.check_usage(req, c.min_ins, c.max_ins, rset, nullptr, CvAdapter::NOW, &cpus, ins_met, pref),
                  c.reason)
            << c.what;
        EXPECT_EQ(ins_met, c.placed) << c.what;
        if (c.first_usage) {
            ASSERT_FALSE(rset.empty()) << c.what;
            EXPECT_EQ(rset[0]->cpuUsage()->cpuBArray.output_vector(), string(c.first_usage)) << c.what;
        }
    }
}

TEST_F(ProcessorChoiceTest, CoresAreGivenWholeAndOnlyWhenNoTaskUsesThem) {
    PCoreManager cores;
    for (int c = 0; c < 4; c++) {
        CvPCore* core = CvPCore::allocate();
        core->cpus(range(2 * c, 2));
        cores.addPCore(core);
    }
    PCoreManager::iterator it;
    cores.getFirstPCore(it)->tasks().increaseReal(1);
    PCoreReq req{1, 1, 0, 0};
    int pref = -1;
    EXPECT_EQ(cores.check_usage(req, 1, 4, list, nullptr, CvAdapter::NOW, pref), 3);
    EXPECT_EQ(list[0]->cpuBArray.output_vector(), string("[2 3]"));
    EXPECT_EQ(cores.check_usage(req, 1, 4, list, nullptr, CvAdapter::IDEAL, pref), 4);
    req.pcoreCnt = 2;
    EXPECT_EQ(cores.check_usage(req, 2, 2, list, nullptr, CvAdapter::NOW, pref), 0) << "3 free cores hold one task";
}

}  // namespace
