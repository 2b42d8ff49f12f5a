#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/Machine.h"
#include "fwork/CvStream.h"
#include "job/MachineStatusSet.h"

namespace {

Machine* machine(const char* name) {
    Machine* m = Machine::allocate();
    m->name = name;
    m->get_ref(__PRETTY_FUNCTION__);
    return m;
}

std::vector<std::string> contents(MachineStatusSet& set) {
    std::vector<std::string> out;
    MachineStatusSet::cursor_t cur = nullptr;
    for (Machine* m = set.next(cur); m; m = set.next(cur)) {
        MachineStatusSet::cursor_t at = nullptr;
        out.push_back(std::string(m->name.data()) + "=" + set.attribute(*m, at)->stateName().data());
    }
    return out;
}

class MachineStatusSetTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (Machine* m : made) m->rel_ref(__PRETTY_FUNCTION__);
        Machine::clear_machine_table();
    }
    void add(MachineStatusSet& set, const char* name, const char* state) {
        Machine* m = machine(name);
        made.push_back(m);
        MachineStatusSet::cursor_t cur = nullptr;
        set.insert_last(*m, cur);
        set.attribute(*m, cur)->stateName(string(state));
    }
    // The set's stream form, read back into `into`.
    bool roundTrip(MachineStatusSet& set, MachineStatusSet& into) {
        CvStream out(XDR_ENCODE);
        if (!out.route(static_cast<Element&>(set)) || !out.endofrecord(TRUE)) return false;
        CvStream in(out.memory_data(), out.memory_size());
        Element* e = &into;
        return Element::route_decode(in, e) == 1;
    }
    std::vector<Machine*> made;
};

TEST_F(MachineStatusSetTest, MachinesAndTheirStatusesTravelInOrder) {
    MachineStatusSet sent;
    sent.setLocate(0);
    add(sent, "m2", "RUNNING");
    add(sent, "m1", "SOME_RUNNING");
    MachineStatusSet got;
    add(got, "stale", "IDLE");   // CLEAR_LIST: the receiver's machines go first
    ASSERT_TRUE(roundTrip(sent, got));
    EXPECT_EQ(contents(got), (std::vector<std::string>{"m2=RUNNING", "m1=SOME_RUNNING"}));
    EXPECT_EQ(got.getLocate(), 0);
    ASSERT_NE(got.statusOf("m1"), nullptr);
    EXPECT_STREQ(got.statusOf("m1")->stateName().data(), "SOME_RUNNING");
    EXPECT_EQ(got.statusOf("nowhere"), nullptr);
}

// With locate set a received machine is the one the process knows.
TEST_F(MachineStatusSetTest, LocateFindsTheKnownMachine) {
    Machine* known = Machine::get_machine("known1");
    ASSERT_NE(known, nullptr);
    MachineStatusSet sent;
    add(sent, "known1", "RUNNING");
    add(sent, "fresh1", "IDLE");
    MachineStatusSet got;
    ASSERT_TRUE(roundTrip(sent, got));
    MachineStatusSet::cursor_t cur = nullptr;
    EXPECT_EQ(got.next(cur), known);
    EXPECT_NE(got.next(cur), nullptr);
    got.clear();
    known->rel_ref(__PRETTY_FUNCTION__);
}

TEST_F(MachineStatusSetTest, ACutStreamFailsTheDecoding) {
    MachineStatusSet sent;
    add(sent, "m1", "RUNNING");
    CvStream out(XDR_ENCODE);
    ASSERT_TRUE(out.route(static_cast<Element&>(sent)));
    ASSERT_TRUE(out.endofrecord(TRUE));
    // Everything but the end marker and the context's end.
    CvStream in(out.memory_data(), out.memory_size() - 40);
    MachineStatusSet got;
    Element* e = &got;
    EXPECT_EQ(Element::route_decode(in, e), 0);
}

}  // namespace
