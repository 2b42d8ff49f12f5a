#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
#include "machines/cmMachine.h"
#include "scheduling/Scheduler.h"
#include "support/LogCapture.h"

namespace {

// A use of `windows` windows per task on switch network 12 (none: a use
// any adapter serves).
AdapterUse use(int windows, bool exclusive) {
    AdapterUse u;
    u.network_id = windows ? 12 : 0;
    u.windows_per_task = windows;
    u.user_space = windows > 0;
    u.exclusive = exclusive;
    return u;
}

struct InventoryCase {
    const char* what;
    const char* adapter;  // the startd's record of the machine's one adapter
    int tasks;            // booked on it now
    int windows_per_task;
    bool exclusive;
    bool reconfigured;  // the configuration changed since the report
    const char* line;
};

void PrintTo(const InventoryCase& c, std::ostream* os) { *os << c.what; }

class AdapterInventoryTest : public LogCaptureTest, public ::testing::WithParamInterface<InventoryCase> {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(0x402020000ULL);
        generation = CvConfig::global_config_count;
    }
    void TearDown() override {
        CvConfig::set_config_count(generation);
        LogCaptureTest::TearDown();
    }
    int generation = 0;
};

// Each adapter's line shows its own use count, exclusive use (x), whether
// it was reported under the configuration in force and, for a switch
// adapter, the windows in use and the adapter memory its startd reported.
TEST_P(AdapterInventoryTest, TheAdapterLineShowsTheAdaptersOwnValues) {
    const InventoryCase& c = GetParam();
    auto* m = new cmMachine;
    m->get_ref(nullptr);
    m->name = "node1";
    string why;
    ASSERT_TRUE(m->resources().decodeAdapters(c.adapter, why)) << why.data();
    MachineResources::adapter_iterator it{};
    if (c.tasks > 0) {
        ASSERT_TRUE(m->resources().getFirstAdapter(it)->charge(use(c.windows_per_task, c.exclusive), c.tasks));
    }
    if (c.reconfigured) CvConfig::set_config_count(generation + 1);
    Scheduler::printResourceInventoryForMachine(m);
    EXPECT_EQ(sink.count("adapter list size is 1"), 1) << sink.text();
    EXPECT_EQ(sink.count(c.line), 1) << sink.text();
    m->rel_ref(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, AdapterInventoryTest,
    ::testing::Values(
        InventoryCase{"plain, shared", "A:en0:ethernet:en0:0:1:0", 3, 0, false, false,
                      "adapter_name en0, type ethernet, use count=3, x=0, isCurrent=1\n"},
        InventoryCase{"plain, exclusive", "A:en0:ethernet:en0:0:1:0", 2, 0, true, false,
                      "adapter_name en0, type ethernet, use count=2, x=1, isCurrent=1\n"},
        InventoryCase{"plain, reported before a reconfiguration", "A:en0:ethernet:en0:0:1:0", 0, 0, false, true,
                      "adapter_name en0, type ethernet, use count=0, x=0, isCurrent=0\n"},
        InventoryCase{
            "switch with memory", "S:sn0:switch:sn0:12:1:16:268435456", 2, 2, false, false,
            "adapter_name sn0, type switch, use count=2, x=0, isCurrent=1, windows = 4, memory = 268435456.\n"},
        InventoryCase{"switch, exclusive, stale", "S:sn0:switch:sn0:12:1:16:1024", 1, 1, true, true,
                      "adapter_name sn0, type switch, use count=1, x=1, isCurrent=0, windows = 1, memory = 1024.\n"},
        InventoryCase{"switch reporting no memory", "T:ml0:switch:ml0:12:1:8", 0, 1, false, false,
                      "adapter_name ml0, type switch, use count=0, x=0, isCurrent=1, windows = 0, memory = 0.\n"}),
    [](const ::testing::TestParamInfo<InventoryCase>& info) { return std::to_string(info.index); });

}  // namespace
