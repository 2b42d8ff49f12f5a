#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdo/CvStream.h"
#include "config/Machine.h"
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
    // The set's stream form, written with the refresh mode `mode` and the
    // locate setting `locate_setting`, read back into `into`.
    bool roundTrip(MachineStatusSet& set, MachineStatusSet& into, int mode = MachineStatusSet::CLEAR_LIST,
                   int locate_setting = 2) {
        CvStream out(XDR_ENCODE);
        out.setRefreshRoute(mode);
        out.setRouteListLocate(locate_setting);
        if (!out.route(static_cast<Element&>(set)) || !out.endofrecord(TRUE)) return false;
        CvStream in(out.memory_data(), out.memory_size());
        Element* e = &into;
        return Element::route_decode(in, e) == 1;
    }
    // The same in the fast form; `mode_after` is the reading stream's mode
    // once the set is read.
    bool fastRoundTrip(MachineStatusSet& set, MachineStatusSet& into, int mode, int* mode_after) {
        CvStream out(XDR_ENCODE);
        out.setRefreshRoute(mode);
        out.setRouteListLocate(2);
        if (!set.routeFastPath(out) || !out.endofrecord(TRUE)) return false;
        CvStream in(out.memory_data(), out.memory_size());
        in.setRefreshRoute(MachineStatusSet::UPDATE_OR_APPEND);
        const int ok = into.routeFastPath(in);
        *mode_after = in.refreshRoute();
        return ok == 1;
    }
    std::vector<Machine*> made;
};

TEST_F(MachineStatusSetTest, MachinesAndTheirStatusesTravelInOrder) {
    MachineStatusSet sent;
    sent.setLocate(0);
    add(sent, "m2", "RUNNING");
    add(sent, "m1", "SOME_RUNNING");
    MachineStatusSet got;
    add(got, "stale", "IDLE");  // CLEAR_LIST: the receiver's machines go first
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
    // A writer whose stream sends no locate flag makes the receiver build
    // its own machines.
    MachineStatusSet built;
    ASSERT_TRUE(roundTrip(sent, built, MachineStatusSet::CLEAR_LIST, 0));
    MachineStatusSet::cursor_t first = nullptr;
    EXPECT_NE(built.next(first), known);
    EXPECT_EQ(built.getLocate(), 0);
    EXPECT_NE(got.next(cur), nullptr);
    got.clear();
    known->rel_ref(__PRETTY_FUNCTION__);
}

// How a received set merges into the receiver's, by the mode it was sent
// in, in both forms: the receiver holds m1 and x, the sender m9 and m1.
TEST_F(MachineStatusSetTest, TheRefreshModeDecidesHowAReceivedSetMerges) {
    const struct {
        const char* what;
        int mode;
        std::vector<std::string> result;
    } cases[] = {
        {"clear list", MachineStatusSet::CLEAR_LIST, {"m9=RUNNING", "m1=RUNNING"}},
        {"update or append", MachineStatusSet::UPDATE_OR_APPEND, {"m1=RUNNING", "x=IDLE", "m9=RUNNING"}},
        // m9 is read whole and dropped; the entry after it is still read.
        {"update only", MachineStatusSet::UPDATE_ONLY, {"m1=RUNNING", "x=IDLE"}},
    };
    for (bool fast : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fast ? ", fast form" : ", field by field"));
            MachineStatusSet sent;
            sent.setLocate(0);
            add(sent, "m9", "RUNNING");
            add(sent, "m1", "RUNNING");
            MachineStatusSet got;
            add(got, "m1", "IDLE");
            add(got, "x", "IDLE");
            Machine* m1 = made[made.size() - 2];
            int mode_after = -1;
            ASSERT_TRUE(fast ? fastRoundTrip(sent, got, c.mode, &mode_after) : roundTrip(sent, got, c.mode));
            EXPECT_EQ(contents(got), c.result);
            if (c.mode != MachineStatusSet::CLEAR_LIST) {
                MachineStatusSet::cursor_t cur = nullptr;
                EXPECT_EQ(got.next(cur), m1);  // updated in place
            }
            // The fast form leaves the received mode on the stream.
            if (fast) {
                EXPECT_EQ(mode_after, c.mode);
            }
        }
    }
}

// An empty set travels as its framing alone and empties a receiver; the
// field-by-field form gives the reading stream its mode back; a new set's
// locate flag is 1.
TEST_F(MachineStatusSetTest, AnEmptySetAndTheStreamsMode) {
    MachineStatusSet empty;
    EXPECT_EQ(empty.getLocate(), 1);
    Element* flag = empty.fetch(CV_VarAttributedListLocate);
    ASSERT_NE(flag, nullptr);
    int value = 0;
    EXPECT_TRUE(flag->to_int(value));
    EXPECT_EQ(value, 1);
    flag->deallocate();
    EXPECT_EQ(empty.fetch(CV_VarAttributedListItems), nullptr);

    CvStream out(XDR_ENCODE);
    out.setRefreshRoute(MachineStatusSet::CLEAR_LIST);
    ASSERT_TRUE(out.route(static_cast<Element&>(empty)));
    ASSERT_TRUE(out.endofrecord(TRUE));
    MachineStatusSet got;
    add(got, "stale", "IDLE");
    CvStream in(out.memory_data(), out.memory_size());
    in.setRefreshRoute(MachineStatusSet::UPDATE_ONLY);
    Element* e = &got;
    ASSERT_EQ(Element::route_decode(in, e), 1);
    EXPECT_TRUE(contents(got).empty());
    EXPECT_EQ(in.refreshRoute(), MachineStatusSet::UPDATE_ONLY);

    // A stream that neither writes nor reads carries no fast form.
    CvStream neither(XDR_FREE);
    EXPECT_EQ(empty.routeFastPath(neither), 0);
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
