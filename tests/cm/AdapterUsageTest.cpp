/*
 * Asks the scheduler how many tasks of a step one machine's adapters can serve, either through the
 * step's own network usages or through a list the caller hands in. A table pairs steps with such
 * lists, and the answer is sorted into unmet, met with a limit, or met without one. The log must
 * agree, with a failure line exactly when the answer is unmet. The fixture keeps a reference on
 * each usage it makes until teardown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HoldAndDeferFixture.h"
#include "scheduling/SchedStructs.h"
#include "scheduling/Scheduler.h"

namespace {

// The adapter check of one machine for a waiting step, against the step's
// own network usages or a list the caller gives: m0 has one ethernet
// adapter.
class AdapterUsageTest : public HoldAndDeferFixture {
protected:
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        m0 = addMachine({"m0", "S:2:0 C:batch:2:0:0", "", false, 10, "A:en0:ethernet:m0:0:1:0"});
    }
    void TearDown() override {
        // Gives back the one reference usage() took for each entry, before the base fixture is
        // torn down.
        for (CvNetworkUsage* u : lists) u->rel_ref(nullptr);
        HoldAndDeferFixture::TearDown();
    }
    // A usage of the ethernet network, or of a switch network no adapter
    // of m0 is on.
    CvNetworkUsage* usage(bool ethernet) {
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkType(ETHERNET_NETWORK);
        net->setNetworkId(ethernet ? CvNetworkUsage::NO_SWITCH_NETWORK : 77);
        net->setSubsystem(CvNetworkUsage::IP);
        lists.push_back(net);
        return net;
    }
    int check(cmStep* step, const std::vector<CvNetworkUsage*>* list) {
        Machine_Allocation alloc;
        alloc.cm_machine = m0;
        Scheduler* s = daemon->the_scheduler;
        // A null list picks the overload that reads the step's own usages. An empty list is still
        // a list and picks the other one, so it overrides a usage the step has.
        return list ? s->check_adapter_usage(step, step->firstNode(), &alloc, *list, CvAdapter::NOW, 2)
                    : s->check_adapter_usage(step, step->firstNode(), &alloc, CvAdapter::NOW, 2);
    }

    cmMachine* m0 = nullptr;
    std::vector<CvNetworkUsage*> lists;
};

constexpr int kNoLimit = 0x7fffffff;

TEST_F(AdapterUsageTest, TheCheckServesTheRequirementsItIsGiven) {
    StepSpec plain{"s0"};
    StepSpec on_ethernet{"s1"};
    on_ethernet.ethernet = true;
    cmStep* without = addStep(plain);
    cmStep* with = addStep(on_ethernet);
    const std::vector<CvNetworkUsage*> served{usage(true)};
    const std::vector<CvNetworkUsage*> unserved{usage(false)};
    const std::vector<CvNetworkUsage*> none;
    const struct {
        const char* name;
        cmStep* step;
        const std::vector<CvNetworkUsage*>* list;  // null: the step's own
        bool met;
        bool limited;
    } cases[] = {
        {"the step's own ethernet usage", with, nullptr, true, true},
        {"a step without usages", without, nullptr, true, false},
        {"the caller's ethernet usage for a step without usages", without, &served, true, true},
        {"the caller's empty list for a step with a usage", with, &none, true, false},
        {"the caller's usage of a network the machine is not on", with, &unserved, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        const int tasks = check(c.step, c.list);
        EXPECT_EQ(tasks > 0, c.met) << tasks;
        // The limit is compared only for a met requirement, since an unmet one answers 0 or less
        // and so cannot equal kNoLimit.
        if (c.met) {
            EXPECT_EQ(tasks == kNoLimit, !c.limited) << tasks;
        }
        EXPECT_EQ(sink.contains("check_adapter_usage FAILS"), !c.met) << sink.text();
    }
}

}  // namespace
