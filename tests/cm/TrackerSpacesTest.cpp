/*
 * Checks how one virtual space is started from its predecessor, across a wide set of counters at
 * once. The fixture builds two machines, a step's accounting records and a top dog, then wraps
 * each counter in a pair of closures, one reading it and one changing it in a single space. The
 * test gives the spaces differing values, takes a table of them, has the tracker start one space,
 * and compares a second table with the first. The closures refer to live objects, so both tables
 * must be taken while the fixture is up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BookingFixture.h"
#include "booking/PreemptResourcesTracker.h"
#include "machines/cmCpuManager.h"
#include "machines/cmIsland.h"
#include "machines/cmMcmManager.h"
#include "scheduling/Hard.h"
#include "scheduling/SchedWindow.h"
#include "scheduling/Scheduler.h"
#include "scheduling/TopDog.h"
#include "config/CvMcm.h"
#include "thread/LockTrace.h"
#include "util/VirtualSpaces.h"

namespace {

using Tracker = PreemptResourcesTracker;

// One tracked counter: how to read it (the real amount at -1, else one
// space) and how to give one space of it a value of its own.
struct Probe {
    std::string name;
    std::function<std::string(int)> read;
    std::function<void(int)> disturb;
};

// The parameterless base holds the whole setup; the table test below adds only the space number to
// it.
class TrackerSpacesTest : public StepBookingTest {
protected:
    static constexpr int kReal = -1;
    static constexpr int kSpaces = 4;

    void SetUp() override {
        StepBookingTest::SetUp();
        // The backfill scheduler is needed because the cast to Hard below must succeed.
        start("BACKFILL", 2);
        VirtualSpaces& vs = virtual_spaces();
        vs.initialize();
        vs.setNumberVirtualSpaces(kSpaces);
        // The spaces lie a minute apart, at 1000, 1060, 1120 and 1180.
        for (int v = 0; v < kSpaces; v++) vs.setTimeAtVirtualSpace(v, 1000 + 60 * v);
        // The server path is changed under its write lock, which is held until both machines are
        // on it.
        lockNamedWrite(&daemon->serverpath.lock, "serverpath", "TrackerSpacesTest", __LINE__);
        for (int i = 0; i < 2; ++i) {
            cmMachine* m = machine(i);
            m->get_runclass(cls);
            // Both machines name the same island, so addProbes can expect exactly one in the list.
            m->set_island("isl");
            daemon->enqueue_serverpath(m);
        }
        unlockNamed(&daemon->serverpath.lock, "serverpath", "TrackerSpacesTest", __LINE__);
        // The cycle's allocations: a staging window's, an empty entry and a
        // top dog registered as the top-dog search registers it.
        hard = dynamic_cast<Hard*>(daemon->the_scheduler);
        // A failure here leaves SetUp early and skips the test body, but TearDown still runs, with
        // no top dog yet.
        ASSERT_NE(hard, nullptr);
        daemon->resource_allocation_list.insert(&window_allocation);
        daemon->resource_allocation_list.insert(nullptr);
        top_dog = std::make_unique<TopDog>(runningStep("td.1", 1, Step::STATE_IDLE));
        top_dog->virtual_space = 2;
        top_dog->recordUsage(*hard);
        addProbes();
    }
    void TearDown() override {
        // The top dog must be unregistered while it and the scheduler still exist, hence before
        // the reset and the base teardown.
        if (top_dog) top_dog->removeUsage(*hard);
        top_dog.reset();
        // The list was given the address of a fixture member, so it is emptied before that member
        // goes away.
        daemon->resource_allocation_list.clear();
        StepBookingTest::TearDown();
    }

    // A planned change at space `space` alone, through the requirement as
    // the tracker books.
    static void atSpace(int space, const std::function<void()>& book) {
        VirtualSpaces& vs = virtual_spaces();
        // Current and last are the same, which makes the window exactly one space wide. The window
        // is not put back afterwards.
        vs.setCurrentVirtualSpace(space);
        vs.setLastInterferingVirtualSpace(space);
        book();
    }

    template <class T>
    void add(const std::string& name, ResourceAmount<T>& a) {
        // The closures capture the counter by reference and read it at each call, so the counter
        // must outlive the probe's last use.
        probes.push_back(Probe{
            name,
            [&a](int v) { return std::to_string(v == kReal ? a.getReal() : a.getVirtual(v)); },
            [&a](int v) {
                atSpace(v, [&a, v] {
                    // The amount differs by space, 2, 3, 4 and 5 for spaces 0 to 3, so
                    // neighbouring spaces end up apart and space 0 leaves the real amount.
                    a.increaseRequirement(static_cast<T>(v + 2));
                    a.decreaseVirtualResourcesByRequirements();
                    // Without the reset the requirement would carry into the next space: space 1
                    // would move by 2 + 3 = 5 instead of 3.
                    a.resetRequirement();
                });
            }});
    }

    void addProbes() {
        add("user steps", user->steps_running);
        add("user tasks", user->cur_total_tasks);
        add("class-user steps", uclass->steps_running);
        add("class-user tasks", uclass->cur_total_tasks);
        add("group steps", group->steps_running);
        add("group tasks", group->cur_total_tasks);
        add("class steps", cls->steps_running);
        add("class initiators", cls->num_init_avail);
        add("class nodes", cls->num_node_avail);
        add("class tasks", cls->cur_total_tasks);
        add("idle machines", daemon->the_scheduler->num_idle_machines_avail);
        add("licence", CvConfig::this_cluster->getResource("licence", 0)->amount());
        // A failure returns from addProbes alone, yet googletest still skips the test body because
        // it happened during SetUp.
        ASSERT_EQ(daemon->island_list.size(), 1u);
        add("island idle machines", daemon->island_list[0]->_num_idle_machines_avail);
        add("top dog instances", top_dog->instances);
        for (int i = 0; i < 2; ++i) {
            cmMachine* m = machine(i);
            const std::string at = " of " + std::string(m->name.data());
            add("steps running" + at, m->steps_running);
            add("tasks running" + at, m->tasks_running);
            add("staging tasks" + at, m->dstg_tasks_running);
            add("exclusive use" + at, m->exclusive_use);
            add("steps scheduled" + at, m->steps_scheduled);
            add("reserved" + at, m->reserved);
            add("run class" + at, m->runclasstree.at("batch")->_count);
            add("scratch" + at, m->resources().resourceList().getResource("scratch", 0)->amount());
            MachineResources::adapter_iterator it{};
            CvAdapter* adapter = m->resources().getFirstAdapter(it);
            // The adapter is booked through its own requirement calls rather than through its use
            // count, so add() does not fit. Spaces 0 to 3 move by 1 to 4.
            probes.push_back(Probe{
                "adapter" + at,
                [adapter](int v) {
                    return std::to_string(v == kReal ? adapter->useCount().getReal() : adapter->useCount().getVirtual(v));
                },
                [adapter](int v) {
                    atSpace(v, [adapter, v] {
                        AdapterUse use;
                        adapter->increaseRequirement(use, v + 1);
                        adapter->decreaseVirtualResourcesByRequirements();
                        adapter->resetRequirement();
                    });
                }});
            auto* cpus = dynamic_cast<cmCpuManager*>(m->getCpuManager());
            probes.push_back(Probe{
                "cpus" + at,
                [cpus](int v) { return std::string((v == kReal ? cpus->realUsed() : cpus->virtualUsed(v)).output_vector().data()); },
                [cpus](int v) {
                    atSpace(v, [cpus, v] {
                        // The usage is reference counted: the reference taken here keeps it alive
                        // through the three manager calls and is dropped after them.
                        auto* usage = new CpuUsage;
                        usage->get_ref();
                        // With four spaces this picks CPU 0, 1, 2 or 3, so no two spaces have the
                        // same CPU added.
                        usage->cpuBArray += v % 4;
                        cpus->increaseRequirementsOnResources(usage);
                        cpus->decreaseVirtualResourcesByRequirements();
                        cpus->initializeRequirementsOnResources();
                        usage->rel_ref();
                    });
                }});
            McmManager::iterator mit{};
            add("module" + at, m->getMcmManager()->getFirstMCM(mit)->tasks());
        }
    }

    // Every probe at the real amount and every space.
    std::vector<std::vector<std::string>> values() {
        std::vector<std::vector<std::string>> all;
        for (const Probe& p : probes) {
            std::vector<std::string> row;
            // Starting at kReal puts the real amount in column 0 and shifts space v to column v +
            // 1, giving five columns.
            for (int v = kReal; v < kSpaces; v++) row.push_back(p.read(v));
            all.push_back(row);
        }
        return all;
    }

    // One probe refers to the top dog's instances, so none may be used once TearDown has reset it.
    std::vector<Probe> probes;
    Hard* hard = nullptr;
    SchedWindowAllocation window_allocation{nullptr};
    std::unique_ptr<TopDog> top_dog;
};

class TrackerSpacesTableTest : public TrackerSpacesTest, public ::testing::WithParamInterface<int> {};

// A space that joins the line takes every tracked amount of the space before
// it (space 0: the real amount), a top dog's among the cycle's allocations
// too; the real amounts, every other space and the class-group records stay
// as they were.
TEST_P(TrackerSpacesTableTest, ANewSpaceStartsFromTheSpaceBeforeItInEveryTrackedCounter) {
    const int space = GetParam();
    // Every space of every counter, and the class-group record, a value of
    // its own; the real amounts their own as well.
    for (Probe& p : probes)
        for (int v = 0; v < kSpaces; v++) p.disturb(v);
    // The class-group record has no probe, since it must not follow the others; it is changed
    // directly and compared on its own at the end.
    for (int v = 0; v < kSpaces; v++) atSpace(v, [this, v] { gclass->steps_running.decreaseVirtual(v + 7); });
    user->steps_running.increaseReal(5, -1);
    machine(0)->tasks_running.increaseReal(3, -1);
    const auto before = values();
    std::vector<int> class_group_before;
    for (int v = 0; v < kSpaces; v++) class_group_before.push_back(gclass->steps_running.getVirtual(v));

    Tracker::initializeVirtualResourcesFromVirtualSpace(space);

    const auto after = values();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE(probes[i].name);
        // Column 0 is the real amount, column v + 1 space v.
        const std::string& from = before[i][space == 0 ? 0 : space];
        // If the two were equal beforehand, the next check would pass even when nothing had been
        // copied.
        ASSERT_NE(before[i][space + 1], from) << "the fixture gave the space no value of its own";
        // For space 3, column 4 must now hold what column 3, that is space 2, held before.
        EXPECT_EQ(after[i][space + 1], from);
        // The bound is inclusive because the real amount takes a column besides the four spaces.
        for (int col = 0; col <= kSpaces; col++) {
            if (col == space + 1) continue;
            EXPECT_EQ(after[i][col], before[i][col]) << "column " << col;
        }
    }
    for (int v = 0; v < kSpaces; v++) EXPECT_EQ(gclass->steps_running.getVirtual(v), class_group_before[v]) << v;
}

// Space 0 covers starting from the real amount, 1 the first start from another space, and 3 the
// end of the line.
INSTANTIATE_TEST_SUITE_P(Spaces, TrackerSpacesTableTest, ::testing::Values(0, 1, 3),
                         [](const auto& info) { return "space" + std::to_string(info.param); });

}  // namespace
