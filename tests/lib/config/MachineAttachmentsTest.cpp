/*
 * Checks how a machine picks up what the configuration and its own reports give it: resources, its
 * machine group, and adapters with the modules that use them. The tests feed configuration text to
 * CvConfig::read_config_text, often twice, and then see whether the machine kept or replaced the
 * objects it held. Pointer identity and reference counts serve as evidence, so the order of
 * attaching, reconfiguring and releasing matters. The fixture holds one machine reference and
 * clears the global configuration and machine table after each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "config/CvMachineGroup.h"
#include "config/CvSwitchAdapter.h"

namespace {

class MachineAttachmentsTest : public ::testing::Test {
protected:
    void TearDown() override {
        // A test that never asked for a machine leaves m null. The reference is given back before
        // the tables are cleared.
        if (m) m->rel_ref("test");
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
    }
    CvMachine* machine() {
        // The lookup happens once and the pointer is kept, so the single rel_ref in TearDown
        // matches it.
        if (!m) m = dynamic_cast<CvMachine*>(Machine::get_machine("node1"));
        return m;
    }
    CvResource* resource(const char* name) {
        // Null when the machine has no resource of that name; callers assert on it before using
        // it.
        return machine()->resources().resourceList().getResource(string(name), 0);
    }
    CvMachine* m = nullptr;
};

TEST_F(MachineAttachmentsTest, TheReaderRefusesBadResourceWords) {
    struct Row {
        const char* value;
        const char* message;  // empty: accepted
    } rows[] = {
        {"ConsumableCpus(ALL) ConsumableMemory(10)", ""},
        {"ConsumableCpus(all)", ""},
        {"ConsumableMemory(ALL)", "only ConsumableCpus takes ALL"},
        {"ConsumableMemory", "expected name(total)"},
        {"ConsumableMemory(-1)", "expected name(total)"},
        {"ConsumableMemory(12x)", "expected name(total)"},
        {"(12)", "expected name(total)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        // Each row starts from an empty configuration, so what an earlier row set up cannot affect
        // the verdict.
        CvConfig::clear_configuration();
        ConfigErrors errors;
        const std::string text = std::string("machine node1 {\n RESOURCES = ") + r.value + "\n}\n";
        const int ok = CvConfig::read_config_text(text.c_str(), "test", errors);
        // The reader returns 1 when it accepts the text and 0 when it refuses it.
        EXPECT_EQ(ok, *r.message ? 0 : 1);
        if (*r.message) {
            EXPECT_NE(std::string(errors.text().data()).find(r.message), std::string::npos);
        }
    }
}

// A reconfiguration that keeps the words keeps the resources (and what is
// booked on them); other words build new ones.
TEST_F(MachineAttachmentsTest, UnchangedResourceWordsKeepTheResources) {
    ConfigErrors errors;
    ASSERT_EQ(CvConfig::read_config_text("machine node1 {\n RESOURCES = ConsumableMemory(10)\n}\n", "t", errors), 1);
    CvResource* before = resource("ConsumableMemory");
    ASSERT_NE(before, nullptr);
    // Books 3 of the 10 so that the 7 still available after rereading shows the booking survived,
    // not merely the name and total.
    before->consume(3);
    ASSERT_EQ(CvConfig::read_config_text("machine node1 {\n RESOURCES = ConsumableMemory(10)\n}\n", "t", errors), 1);
    EXPECT_EQ(resource("ConsumableMemory"), before);
    EXPECT_EQ(before->availableReal(), 7u);
    ASSERT_EQ(CvConfig::read_config_text("machine node1 {\n RESOURCES = ConsumableMemory(20)\n}\n", "t", errors), 1);
    // The changed total builds a new resource, so it is looked up again and the old pointer is not
    // used from here on.
    ASSERT_NE(resource("ConsumableMemory"), nullptr);
    EXPECT_EQ(resource("ConsumableMemory")->initial(), 20u);
}

// The group stanza the machine holds outlives a reconfiguration that drops
// it until the machine is attached again.
TEST_F(MachineAttachmentsTest, TheAttachedGroupIsHeldUntilTheNextAttach) {
    ConfigErrors errors;
    ASSERT_EQ(CvConfig::read_config_text("machine node1 {\n}\nmachine_group g {\n MACHINE_LIST = node1 node2\n}\n",
                                         "t", errors),
              1);
    // Reading the configuration does not by itself move the machine to its group; this call does.
    machine()->attach_machine_group_instance();
    CvMachineGroup* group = machine()->get_machine_group();
    ASSERT_NE(group, nullptr);
    // The test's own reference keeps the group valid for the last check, after the machine has let
    // go of it.
    group->get_ref("test");
    ASSERT_EQ(CvConfig::read_config_text("machine node1 {\n}\n", "t", errors), 1);
    EXPECT_EQ(machine()->get_machine_group(), group);
    // The stanza is no longer part of the configuration, yet the machine still points to it.
    EXPECT_FALSE(group->isCurrent());
    machine()->attach_machine_group_instance();
    EXPECT_EQ(machine()->get_machine_group(), nullptr);
    // The count drops to 0, so the test held the last reference and the machine had given up its
    // own.
    EXPECT_EQ(group->rel_ref("test"), 0);
}

// Duplicates go, members included, and modules let go of what went.
TEST_F(MachineAttachmentsTest, ScrubbingDropsAdaptersNamedTwice) {
    CvMachine& mach = *machine();
    // The list repeats sw0 within net1 and then repeats net1 itself. The M entries after a G entry
    // are its members, so sw2 goes with the second net1 although its own name occurs once.
    ASSERT_TRUE(mach.set_adapter_list(string(
        "G:net1:switch:-:1:1:0 M:sw0:switch:sw0:1:1:4 M:sw0:switch:sw0:1:1:4 M:sw1:switch:sw1:1:1:4 "
        "G:net1:switch:-:1:1:0 M:sw2:switch:sw2:1:1:4 A:en0:ethernet:en0:0:0:0")));
    // The module covers processors 0 to 3 and names sw0 and sw1 from the list just set.
    ASSERT_TRUE(mach.set_processors(string("C:0-3 M:0-3:sw0,sw1")));
    mach.scrubAdapterList();
    EXPECT_EQ(std::string(mach.resources().encodeAdapters().data()),
              "G:net1:switch:-:1:1:0 M:sw0:switch:sw0:1:1:4 M:sw1:switch:sw1:1:1:4 A:en0:ethernet:en0:0:0:0");
    McmManager::iterator it;
    CvMcm* mcm = mach.getMcmManager()->getFirstMCM(it);
    ASSERT_NE(mcm, nullptr);
    // One entry per name is left in the module, in the order they were named.
    ASSERT_EQ(mcm->adapters().size(), 2u);
    EXPECT_STREQ(mcm->adapters()[0]->adapterName().data(), "sw0");
    EXPECT_STREQ(mcm->adapters()[1]->adapterName().data(), "sw1");
    // The duplicate report again changes nothing.
    mach.clear_changes();
    ASSERT_TRUE(mach.set_adapter_list(string(
        "G:net1:switch:-:1:1:0 M:sw0:switch:sw0:1:1:4 M:sw0:switch:sw0:1:1:4 M:sw1:switch:sw1:1:1:4 "
        "G:net1:switch:-:1:1:0 M:sw2:switch:sw2:1:1:4 A:en0:ethernet:en0:0:0:0")));
    // The repeated words still contain the duplicates that scrubbing removed, but this must not
    // count as a changed adapter list.
    EXPECT_FALSE(mach.changes().isSet(CV_VarAdapterList));
    EXPECT_EQ(mcm->adapters().size(), 2u);
}

}  // namespace

namespace {

// A machine the configuration names only in a group (no machine stanza, so
// not known when the group was resolved) is found by its listed name, a
// short name included.
TEST_F(MachineAttachmentsTest, AMachineKnownOnlyByItsListedNameIsAttached) {
    ConfigErrors errors;
    ASSERT_EQ(CvConfig::read_config_text("machine_group g {\n MACHINE_LIST = node1\n}\n", "t", errors), 1);
    // The group lists node1 while the machine is called node1.example, so the match has to go
    // through the short name. Storing the pointer in m leaves its release to TearDown.
    m = dynamic_cast<CvMachine*>(Machine::get_machine("node1.example"));
    ASSERT_NE(m, nullptr);
    m->attach_machine_group_instance();
    ASSERT_NE(m->get_machine_group(), nullptr);
    EXPECT_STREQ(m->get_machine_group()->name.data(), "g");
    CvMachine* other = dynamic_cast<CvMachine*>(Machine::get_machine("node2"));
    other->attach_machine_group_instance();
    EXPECT_EQ(other->get_machine_group(), nullptr);
    // TearDown releases m alone, so this second machine is given back by hand.
    other->rel_ref("test");
}

}  // namespace
