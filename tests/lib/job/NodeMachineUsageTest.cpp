#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/Machine.h"
#include "job/NodeMachineUsage.h"
#include "support/LogCapture.h"
#include "util/Printer.h"

namespace {

const char* const kLabel = "NodeMachineUsageTest";

class NodeMachineUsageTest : public LogCaptureTest {
protected:
    void TearDown() override {
        for (Machine* m : held) m->rel_ref("test");
        Machine::clear_machine_table();
        LogCaptureTest::TearDown();
    }

    // A machine of the table, held by the test as well so that it stays
    // where it is after the table lets it go.
    Machine* listed(const char* name) {
        Machine* m = Machine::get_machine(name);
        held.push_back(m);
        return m;
    }

    std::vector<Machine*> held;
};

// The machine a usage gives is the one the table answers for its name, asked
// again and again while the table changes under it: a kept machine is never
// given once the table was emptied, or the machine renamed, and every look-up
// gives its reference back.
TEST_F(NodeMachineUsageTest, TheMachineIsTheOneTheTableAnswersForTheName) {
    NodeMachineUsage usage(string("node1"));
    Machine* first = nullptr;
    Machine* second = nullptr;
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<Machine*()> expected;
    };
    const Case cases[] = {
        {"no machine of the name yet", [] {}, [] { return nullptr; }},
        {"the machine entered", [&] { first = listed("node1"); }, [&] { return first; }},
        {"asked again", [] {}, [&] { return first; }},
        {"another machine entered", [&] { listed("node2"); }, [&] { return first; }},
        {"renamed away", [&] { first->name = "other"; }, [] { return nullptr; }},
        {"named so again", [&] { first->name = "node1"; }, [&] { return first; }},
        {"the table emptied", [] { Machine::clear_machine_table(); }, [] { return nullptr; }},
        {"a new machine of the name", [&] { second = listed("node1"); }, [&] { return second; }},
        {"the new one asked again", [] {}, [&] { return second; }},
        {"emptied and filled again", [&] {
             Machine::clear_machine_table();
             listed("node0");
             second = listed("node1");
         },
         [&] { return second; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        Machine* expected = c.expected();
        EXPECT_EQ(usage.machine(kLabel), expected);
        EXPECT_EQ(usage.machine(kLabel), expected);
        if (expected) {
            EXPECT_EQ(expected->display_ref(), 2);   // the table's and the test's
        }
    }
    EXPECT_NE(first, second);
}

// A machine handed to the usage is kept only where it is the table's answer
// for the usage's name: a machine outside the table, one of another name
// and one the table let go are left for the look-up, and a kept machine is dropped when the table is emptied or the
// machine renamed.
TEST_F(NodeMachineUsageTest, AHandedMachineIsKeptOnlyWhereTheTableAnswersWithIt) {
    Machine* node1 = listed("node1");
    Machine* node2 = listed("node2");
    Machine* loose = Machine::allocate();
    loose->name = "node1";
    loose->get_ref("test");
    held.push_back(loose);
    struct Case {
        const char* what;
        const char* usage_name;
        std::function<Machine*()> handed;
        std::function<void()> then;   // after the machine was handed
        std::function<Machine*()> expected;
    };
    const Case cases[] = {
        {"the table's machine of the name", "node1", [&] { return node1; }, [] {}, [&] { return node1; }},
        {"a machine outside the table", "node1", [&] { return loose; }, [] {}, [&] { return node1; }},
        {"a machine outside the table, none of the name listed", "node3", [&] {
             loose->name = "node3";
             return loose;
         },
         [&] { loose->name = "node1"; }, [] { return nullptr; }},
        {"the table's machine of another name", "node1", [&] { return node2; }, [] {}, [&] { return node1; }},
        {"none", "node1", [] { return nullptr; }, [] {}, [&] { return node1; }},
        {"kept, then the machine renamed", "node2", [&] { return node2; }, [&] { node2->name = "node9"; },
         [] { return nullptr; }},
        {"kept, then the table emptied", "node1", [&] { return node1; }, [] { Machine::clear_machine_table(); },
         [] { return nullptr; }},
        {"a machine the emptied table let go", "node1", [&] { return node1; }, [] {}, [] { return nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeMachineUsage usage{string(c.usage_name)};
        usage.keepMachine(c.handed());
        c.then();
        EXPECT_EQ(usage.machine(kLabel), c.expected());
        EXPECT_EQ(usage.machine(kLabel), c.expected());
    }
}

// A name the table finds without regard to case is the machine's too.
TEST_F(NodeMachineUsageTest, ANameInAnotherCaseGivesTheSameMachine) {
    Machine* m = listed("node1");
    NodeMachineUsage usage(string("NODE1"));
    EXPECT_EQ(usage.machine(kLabel), m);
    EXPECT_EQ(usage.machine(kLabel), m);
    EXPECT_EQ(m->display_ref(), 2);
}

// With machine references traced, each call looks the machine up and the
// trace shows each look-up's reference given back under the caller's label.
TEST_F(NodeMachineUsageTest, TracedReferencesShowEveryLookUp) {
    listed("node1");
    NodeMachineUsage usage(string("node1"));
    ASSERT_NE(usage.machine(kLabel), nullptr);
    printer.setFlags(D_ALWAYS | D_REFCOUNT | D_MACHINE);
    for (int i = 0; i < 3; ++i) ASSERT_NE(usage.machine(kLabel), nullptr);
    EXPECT_EQ(sink.count("label NodeMachineUsageTest"), 3) << sink.text();
}

}  // namespace
