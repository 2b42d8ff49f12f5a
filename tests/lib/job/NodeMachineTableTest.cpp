#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "config/CpuUsage.h"
#include "config/Machine.h"
#include "job/Node.h"
#include "job/NodeMachineTable.h"
#include "util/Hashtable.h"
#include "util/string.h"

namespace {

// The chained table a node's usage records have always been listed by:
// machine names, equal when they name one host, made with one bucket asked
// for. A node must list its records as this table lists the same names
// after the same additions and removals.
struct SameHost {
    bool operator()(const string& a, const string& b) const { return Machine::nameCompare(a.data(), b.data()) == 0; }
};
using ChainedTable = Hashtable<string, int, hashfunction<string>, SameHost>;

std::vector<std::string> chainedOrder(const ChainedTable& table) {
    std::vector<std::string> names;
    for (auto it = table.begin(); it != table.end(); ++it) names.emplace_back(it.key().data());
    return names;
}

std::vector<std::string> nodeOrder(const Node& node) {
    std::vector<std::string> names;
    for (NodeMachineUsage* usage : node.machineUsages()) names.emplace_back(usage->machineName().data());
    return names;
}

enum class Op { Add, Remove, Clear };
struct Change {
    Op op;
    std::string machine;
};

// Drives a node and the chained table alike and compares, after each change,
// the order of the records and what the change's name finds.
void runBoth(const std::vector<Change>& changes, const char* label) {
    Node node;
    ChainedTable chained(1);
    size_t n = 0;
    for (const Change& change : changes) {
        const string machine(change.machine.c_str());
        switch (change.op) {
        case Op::Add:
            node.addMachine(machine);
            if (!chained.find(machine)) chained.insert(machine, 0);
            break;
        case Op::Remove:
            node.removeMachine(machine);
            chained.erase(machine);
            break;
        case Op::Clear:
            node.removeMachines();
            chained.clear();
            break;
        }
        ASSERT_EQ(nodeOrder(node), chainedOrder(chained)) << label << ", after change " << n << " (" << change.machine
                                                          << ")";
        ASSERT_EQ(node.machineUsage(machine) != nullptr, chained.find(machine) != nullptr) << label << ", change " << n;
        ++n;
    }
}

std::string machineName(int i) { return "c" + std::to_string(i); }

std::vector<Change> addRange(int from, int to) {
    std::vector<Change> changes;
    for (int i = from; i < to; ++i) changes.push_back({Op::Add, machineName(i)});
    return changes;
}

std::vector<Change> joined(std::initializer_list<std::vector<Change>> parts) {
    std::vector<Change> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Removals from the front, the middle and the end of the order, each of
// which also moves another record's place in the flat form.
std::vector<Change> removeEach(std::initializer_list<int> machines) {
    std::vector<Change> changes;
    for (int i : machines) changes.push_back({Op::Remove, machineName(i)});
    return changes;
}

TEST(NodeMachineOrder, FollowsTheChainedTableThroughGrowthRemovalAndRefill) {
    struct Case {
        const char* label;
        std::vector<Change> changes;
    };
    const Case cases[] = {
        {"grows through three bucket counts", addRange(0, 400)},
        {"emptied, keeps its grown bucket count", joined({addRange(0, 60), {{Op::Clear, ""}}, addRange(100, 110)})},
        {"removals anywhere, then additions in the holes",
         joined({addRange(0, 30), removeEach({0, 29, 14, 15, 3, 28, 1}), addRange(25, 40), removeEach({39, 30})})},
        {"removing what is absent, on an empty and a full table",
         joined({removeEach({5}), addRange(0, 3), removeEach({7, 1, 1})})},
        {"one host under several spellings",
         {{Op::Add, "node1"}, {Op::Add, "NODE1"}, {Op::Add, "node1.dom"}, {Op::Add, "Node1"}, {Op::Remove, "nOdE1"},
          {Op::Add, "node1.DOM"}, {Op::Remove, "node1"}, {Op::Add, "node2.dom"}, {Op::Add, "node2"}}},
    };
    for (const Case& c : cases) runBoth(c.changes, c.label);
}

TEST(NodeMachineOrder, FollowsTheChainedTableOverALongMixedRun) {
    std::mt19937 random(20270101);
    std::vector<Change> changes;
    for (int i = 0; i < 6000; ++i) {
        const unsigned roll = random() % 100;
        const int machine = static_cast<int>(random() % 500);
        // Some names spelled as the same host another way.
        std::string name = machineName(machine);
        if (machine % 7 == 0) name = "C" + name.substr(1);
        if (machine % 11 == 0) name += ".dom";
        if (roll < 70)
            changes.push_back({Op::Add, name});
        else if (roll < 99)
            changes.push_back({Op::Remove, name});
        else
            changes.push_back({Op::Clear, ""});
    }
    runBoth(changes, "mixed run");
}

TEST(NodeMachineTable, GrowsAtTheChainedTablesPointsAndNeverShrinks) {
    NodeMachineTable table;
    ChainedTable chained(1);
    ASSERT_EQ(table.bucketCount(), chained.bucket_count());
    for (int i = 0; i < 300; ++i) {
        const string machine(machineName(i).c_str());
        bool made = false;
        table.add(machine, 1, made);
        ASSERT_TRUE(made) << i;
        chained.insert(machine, 0);
        ASSERT_EQ(table.bucketCount(), chained.bucket_count()) << i;
    }
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.bucketCount(), chained.bucket_count());
}

// A record made again in the room of a destroyed one starts as a new one,
// and the destroyed one gave back its CPU usages when it went.
TEST(NodeMachineUsages, ARefilledNodeHasFreshRecordsAndTheOldOnesGaveBackTheirCpus) {
    Node node;
    auto* whole = new CpuUsage;
    auto* task = new CpuUsage;
    whole->get_ref();
    task->get_ref();
    NodeMachineUsage* first = node.addMachine("m1", 3);
    first->machineCpuUsage(whole);
    first->assignAffinityUsages({task});
    node.addMachine("m2");

    const uint64_t stamp = node.usageStamp();
    node.removeMachines();
    EXPECT_NE(node.usageStamp(), stamp);
    EXPECT_EQ(node.machineCount(), 0);
    // Only the test's references are left.
    EXPECT_EQ(whole->get_ref(), 2);
    EXPECT_EQ(task->get_ref(), 2);

    NodeMachineUsage* again = node.addMachine("m3", 2);
    EXPECT_EQ(again->machineName(), "m3");
    EXPECT_EQ(again->count(), 2);
    EXPECT_EQ(again->machineCpuUsage(), nullptr);
    EXPECT_TRUE(again->affinityUsages().empty());
    EXPECT_EQ(node.machineUsage("m1"), nullptr);
    EXPECT_EQ(node.machineUsage("m3"), again);
    EXPECT_EQ(node.machinesText(), "m3=2");

    for (CpuUsage* u : {whole, task}) {
        u->rel_ref();
        u->rel_ref();
    }
}

}  // namespace
