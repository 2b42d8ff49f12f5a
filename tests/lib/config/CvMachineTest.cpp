/*
 * Tests a machine record from its setters to its place in the process-wide machine table. Setters
 * store a value and mark a bit in the machine's change set when the value differs, and the stream,
 * fetch and configuration tests read the stored values back. Machines are entered and found by
 * name in the table, where a look-up hands the caller a reference to give back. The last tests
 * cover the CPU, module and core managers, which carry the machine's name and may be replaced
 * while another thread holds one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "sdo/CvStream.h"
#include "sdo/StringElement.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

// The allocation hook and the machine table belong to the whole process, so both are reset after a
// test; a hook left in place would decide the class of machines made by later tests.
class CvMachineTest : public ::testing::Test {
protected:
    void TearDown() override {
        Machine::_allocFcn = nullptr;
        Machine::clear_machine_table();
    }
};

// A machine whose change set is narrower than its fields.
class NarrowMachine : public CvMachine {
public:
    explicit NarrowMachine(int bits) { change_bits.resize(bits); }
};

// One setter and the single change bit it may mark. The two functions let the same loop run over
// setters with different argument types.
struct SetterCase {
    const char* what;
    CV_Specification id;
    std::function<void(CvMachine&)> set_same;  // stores the value the machine starts with
    std::function<void(CvMachine&)> set_new;
};

// The "same" values follow the starting state: -1 for the super node, segments and sector, and 0
// for the counters. The level delay passes -2.5 because a negative delay is stored as 0, which
// equals its start, so nothing is marked. The new disk value, 1L << 40, doesn't fit in 32 bits and
// would show a narrowed field.
const SetterCase setter_cases[] = {
    {"architecture", CV_VarArchitecture, [](CvMachine& m) { m.set_architecture(""); },
     [](CvMachine& m) { m.set_architecture("x86_64"); }},
    {"custom metric", CV_VarCustomMetric, [](CvMachine& m) { m.set_custom_metric(0); },
     [](CvMachine& m) { m.set_custom_metric(3); }},
    {"disk", CV_VarDisk, [](CvMachine& m) { m.set_disk(0); }, [](CvMachine& m) { m.set_disk(1L << 40); }},
    {"keyboard idle", CV_VarKeyboardIdle, [](CvMachine& m) { m.set_keyboard_idle(0); },
     [](CvMachine& m) { m.set_keyboard_idle(9); }},
    {"load average", CV_VarLoadAverage, [](CvMachine& m) { m.set_load_average(0.0); },
     [](CvMachine& m) { m.set_load_average(1.5); }},
    {"tmp", CV_VarMachineTmp, [](CvMachine& m) { m.set_tmp(0); }, [](CvMachine& m) { m.set_tmp(7); }},
    {"master node exclusive", CV_VarMasterNodeExclusive, [](CvMachine& m) { m.set_master_node_exclusive(0); },
     [](CvMachine& m) { m.set_master_node_exclusive(1); }},
    {"opsys", CV_VarOpSys, [](CvMachine& m) { m.set_opsys(""); }, [](CvMachine& m) { m.set_opsys("Linux"); }},
    {"startd config time", CV_VarStartdConfigTime, [](CvMachine& m) { m.set_startd_configtime(0); },
     [](CvMachine& m) { m.set_startd_configtime(100); }},
    {"startd running", CV_VarStartdRunning, [](CvMachine& m) { m.set_startd_running(0); },
     [](CvMachine& m) { m.set_startd_running(1); }},
    {"startd entered state", CV_VarStartdEnteredCurrentState, [](CvMachine& m) { m.set_startd_enteredstate(0); },
     [](CvMachine& m) { m.set_startd_enteredstate(5); }},
    {"startd state", CV_VarStartdState, [](CvMachine& m) { m.set_startd_state(""); },
     [](CvMachine& m) { m.set_startd_state("Idle"); }},
    {"pages paged in", CV_VarPagesPagedIn, [](CvMachine& m) { m.set_pages_paged_in(0); },
     [](CvMachine& m) { m.set_pages_paged_in(2); }},
    {"pages paged out", CV_VarPagesPagedOut, [](CvMachine& m) { m.set_pages_paged_out(0); },
     [](CvMachine& m) { m.set_pages_paged_out(2); }},
    {"pages freed", CV_VarPagesFreed, [](CvMachine& m) { m.set_pages_freed(0); },
     [](CvMachine& m) { m.set_pages_freed(2); }},
    {"pages scanned", CV_VarPagesScanned, [](CvMachine& m) { m.set_pages_scanned(0); },
     [](CvMachine& m) { m.set_pages_scanned(2); }},
    {"free real memory", CV_VarFreeRealMemory, [](CvMachine& m) { m.set_free_real_memory(0); },
     [](CvMachine& m) { m.set_free_real_memory(2); }},
    {"level delay", CV_VarMachineLevelDelay, [](CvMachine& m) { m.set_hierarchical_level_delay(-2.5); },
     [](CvMachine& m) { m.set_hierarchical_level_delay(0.25); }},
    {"large page free", CV_VarLargePageFree, [](CvMachine& m) { m.set_large_page_free(0); },
     [](CvMachine& m) { m.set_large_page_free(2); }},
    {"startd microseconds", CV_VarStartdMicroSecTime, [](CvMachine& m) { m.set_startd_microsec_time(0); },
     [](CvMachine& m) { m.set_startd_microsec_time(2); }},
    {"super node", CV_VarSuperNode, [](CvMachine& m) { m.set_super_node(-1); },
     [](CvMachine& m) { m.set_super_node(3); }},
    {"super segment", CV_VarSuperSegment, [](CvMachine& m) { m.set_super_segment(-1); },
     [](CvMachine& m) { m.set_super_segment(3); }},
    {"shuffle segment", CV_VarShuffleExchangeSegment, [](CvMachine& m) { m.set_shuffle_exchange_segment(-1); },
     [](CvMachine& m) { m.set_shuffle_exchange_segment(3); }},
    {"sector", CV_VarSector, [](CvMachine& m) { m.set_sector(-1); }, [](CvMachine& m) { m.set_sector(3); }},
};

TEST_F(CvMachineTest, AnEqualValueLeavesTheChangeSetAloneANewOneSetsItsOwnBit) {
    for (const SetterCase& c : setter_cases) {
        SCOPED_TRACE(c.what);
        // A fresh machine for each row keeps the count down to this setter's own doing; a shared
        // one would carry bits over from the rows before.
        CvMachine m;
        c.set_same(m);
        EXPECT_EQ(m.changes().count(), 0);
        c.set_new(m);
        EXPECT_EQ(m.changes().count(), 1);
        EXPECT_TRUE(m.changes().isSet(c.id));
        // Storing the same new value again must not mark a second bit.
        c.set_new(m);
        EXPECT_EQ(m.changes().count(), 1);
    }
}

TEST_F(CvMachineTest, AnAttributeOutsideTheChangeSetIsStoredWithoutMarking) {
    NarrowMachine m(CV_VarLoadAverage - CV_VarMachineORIGIN - 1);  // bits below the load average's
    // There is no bit for this attribute, so the setter has to check the range before marking; the
    // value is stored all the same.
    m.set_load_average(2.0);
    EXPECT_DOUBLE_EQ(m.get_load_average(), 2.0);
    EXPECT_EQ(m.changes().count(), 0);
    m.set_disk(5);  // still inside
    EXPECT_TRUE(m.changes().isSet(CV_VarDisk));
}

TEST_F(CvMachineTest, ANegativeLevelDelayIsStoredAsZero) {
    CvMachine m;
    // The delay first moves away from 0 and the changes are cleared. The step from 1.0 to the
    // clamped 0.0 is then a real change and marks its bit, unlike a negative value given to a new
    // machine.
    m.set_hierarchical_level_delay(1.0);
    m.clear_changes();
    m.set_hierarchical_level_delay(-2.5);
    EXPECT_EQ(m.get_hierarchical_level_delay(), 0.0);
    EXPECT_TRUE(m.changes().isSet(CV_VarMachineLevelDelay));
}

TEST_F(CvMachineTest, FeatureAndStepLists) {
    CvMachine m;
    StringElement features("gpu fast");
    m.set_feature_list(&features);
    ASSERT_EQ(m.get_feature_list().size(), 2);
    // Setting the list also registers its names as features with the configuration, beyond storing
    // them on the machine.
    EXPECT_TRUE(CvConfig::is_registered_name("gpu", CV_FeatureType));
    m.clear_changes();
    // A null element empties the list and counts as a change, since two features were there
    // before.
    m.set_feature_list(nullptr);
    EXPECT_EQ(m.get_feature_list().size(), 0);
    EXPECT_TRUE(m.changes().isSet(CV_VarFeatureList));

    m.clear_changes();
    StringElement steps("s1 s2");
    m.set_step_list(&steps);
    m.append_step("s3");
    // Steps are appended without a check for duplicates: 2 set, 1 appended and the same 2 again
    // make 5. The element is passed a second time, so the machine must have left it intact. None
    // of the step calls marks a change, as the last check shows.
    m.append_step_list(&steps);
    EXPECT_EQ(m.get_step_list().size(), 5);
    m.set_step_list(nullptr);
    EXPECT_EQ(m.get_step_list().size(), 0);
    EXPECT_EQ(m.changes().count(), 0);
}

TEST_F(CvMachineTest, HeartbeatStatusLogsUnderItsCategories) {
    CaptureSink sink;
    Printer p;
    p.setSink(&sink);
    p.setFlags(D_CM | D_HEARTBEAT);
    Printer* old = Printer::setDefPrinter(&p);
    CvMachine m;
    m.name = "node1";
    m.setMachineHeartbeatStatusValue(HB_DOWN);
    EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_DOWN);
    // The default printer is put back before the checks, because p is local and must not stay the
    // default once the test returns.
    Printer::setDefPrinter(old);
    const std::string text = sink.text();
    EXPECT_NE(text.find("node1 heartbeat state is set to  2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("HB: "), std::string::npos) << text;
}

TEST_F(CvMachineTest, TheMachineTableIsInNameOrderAndCountsReferences) {
    // get_machine enters a machine that isn't there yet and returns it with a reference. Giving
    // that back at once leaves the table's alone, so looking alpha up again makes 2.
    for (const char* name : {"delta", "alpha", "charlie", "bravo"}) Machine::get_machine(name)->rel_ref(nullptr);
    Machine* again = Machine::get_machine("alpha");
    EXPECT_EQ(again->display_ref(), 2);  // the table's and ours
    again->rel_ref(nullptr);
    std::vector<std::string> names;
    // The table's lock is held over the whole walk: the cursor and the machines it yields are used
    // without a reference of their own, so the table must not change meanwhile.
    Machine::MachineSync.pr();
    BT_Path::Cursor_t cursor(0, 5);
    for (Machine* m = Machine::machineNamePath.first(cursor); m; m = Machine::machineNamePath.next(cursor))
        names.push_back(m->name.data());
    Machine::MachineSync.v();
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta"}));
    EXPECT_EQ(Machine::find_machine("echo"), nullptr);
    // The comparison ignores case and lets a short name equal a full one with the same host part.
    // node12 isn't node1, and two full names must agree in their domains as well: a.x differs from
    // a.y.
    EXPECT_EQ(Machine::nameCompare("node1.example.com", "NODE1"), 0);
    EXPECT_NE(Machine::nameCompare("node1.example.com", "node12"), 0);
    EXPECT_NE(Machine::nameCompare("a.x", "a.y"), 0);
}

// A machine is listed from its entry into the table until the table is
// emptied: one made outside the table never is, one found again stays
// listed, and a machine of the same name entered after the emptying is
// listed while the old one is not.
TEST_F(CvMachineTest, AMachineIsListedFromItsEntryUntilTheTableIsEmptied) {
    Machine* loose = Machine::allocate();
    loose->name = "alpha";
    // This machine isn't in the table, so the test's reference is what keeps it alive until the
    // end.
    loose->get_ref(nullptr);
    Machine* entered = Machine::get_machine("alpha");
    Machine* found = Machine::find_machine("ALPHA");
    struct Case {
        const char* what;
        const Machine* machine;
        bool listed;
    };
    const Case before[] = {
        {"made outside the table", loose, false},
        {"entered", entered, true},
        {"found again", found, true},
    };
    for (const Case& c : before) EXPECT_EQ(c.machine->listed(), c.listed) << c.what;
    found->rel_ref(nullptr);

    // Emptying the table gives up its reference, but entered lives on through the test's. That
    // lets its listed state still be read, and it also means the new alpha can't be given the same
    // address.
    Machine::clear_machine_table();
    Machine* again = Machine::get_machine("alpha");
    const Case after[] = {
        {"made outside the table", loose, false},
        {"let go by the emptied table", entered, false},
        {"entered after the emptying", again, true},
    };
    for (const Case& c : after) EXPECT_EQ(c.machine->listed(), c.listed) << c.what;
    EXPECT_NE(again, entered);
    again->rel_ref(nullptr);
    entered->rel_ref(nullptr);
    loose->rel_ref(nullptr);
}

// A look-up by name answers as the table's case-blind order does, hands a
// reference to the caller, answers by a machine's present name, and knows
// no machine once the table was emptied.
TEST_F(CvMachineTest, AMachineIsFoundByItsNameInAnyCaseUntilTheTableIsEmptied) {
    // The references are dropped at once, so a later look-up must find a count of exactly 2: the
    // table's and its own.
    for (const char* name : {"Alpha", "node01.example.com", "beta"}) Machine::get_machine(name)->rel_ref(nullptr);
    struct Case {
        const char* looked_up;
        const char* found;   // null: no machine
    };
    const Case cases[] = {
        {"Alpha", "Alpha"},
        {"alpha", "Alpha"},
        {"ALPHA", "Alpha"},
        {"NODE01.Example.COM", "node01.example.com"},
        {"node01", nullptr},   // a short name is not the table's name
        {"alph", nullptr},
        {"betas", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const char* what = c.looked_up ? c.looked_up : "(null)";
        Machine* m = Machine::find_machine(c.looked_up);
        if (!c.found) {
            EXPECT_EQ(m, nullptr) << what;
            // A miss carries no reference, so there is nothing to give back.
            continue;
        }
        ASSERT_NE(m, nullptr) << what;
        EXPECT_STREQ(m->name.data(), c.found) << what;
        EXPECT_EQ(m->display_ref(), 2) << what;   // the table's and the caller's
        m->rel_ref(nullptr);
    }

    Machine* beta = Machine::find_machine("beta");
    ASSERT_NE(beta, nullptr);
    // The name changes in place while the machine stays in the table. gamma still sorts between
    // Alpha and node01.example.com, so the table's order holds; the look-up for BETA fails because
    // the present name is compared.
    beta->name = "gamma";
    EXPECT_EQ(Machine::find_machine("BETA"), nullptr);
    // The old name returns before the reference is dropped, so the table is left as it was
    // entered.
    beta->name = "beta";
    beta->rel_ref(nullptr);

    Machine::clear_machine_table();
    EXPECT_EQ(Machine::find_machine("alpha"), nullptr);
    Machine* fresh = Machine::get_machine("alpha");
    Machine* found = Machine::find_machine("ALPHA");
    EXPECT_EQ(found, fresh);
    fresh->rel_ref(nullptr);
    // The check above doesn't stop the test when it fails, so found may be null here.
    if (found) found->rel_ref(nullptr);
}

TEST_F(CvMachineTest, AttributesAreFetchedByTheirExpressionNames) {
    CvMachine m;
    m.name = "node7";
    m.set_load_average(0.75);
    m.set_architecture("x86_64");
    m.set_disk(123);
    struct Case {
        const char* name;
        const char* text;
    };
    // The names are those used in expressions, not the setters' names. SuperNode was not set and
    // shows its starting value of -1.
    for (const Case& c : {Case{"LoadAvg", "0.75"}, Case{"arch", "x86_64"}, Case{"Machine", "node7"},
                          Case{"Disk", "123"}, Case{"SuperNode", "-1"}}) {
        SCOPED_TRACE(c.name);
        Element* e = m.fetch(c.name);
        ASSERT_NE(e, nullptr);
        string text;
        e->to_string(text);
        // rfind from position 0 tests for a prefix, so a number printed with more digits, such as
        // 0.750000, still matches 0.75.
        EXPECT_EQ(std::string(text.data()).rfind(c.text, 0), 0u) << text.data();
        // fetch hands over an element that the caller must deallocate; a name it doesn't know
        // gives null.
        e->deallocate();
    }
    EXPECT_EQ(m.fetch("NoSuchAttribute"), nullptr);
}

// A subclass with nothing of its own, there so that a decoded object can be told apart by class.
// make has the form of the allocation hook.
class OwnMachine : public CvMachine {
public:
    static Machine* make() { return new OwnMachine; }
};

TEST_F(CvMachineTest, AMachineRoundTripsAsTheClassOfTheAllocationHook) {
    Machine::_allocFcn = OwnMachine::make;
    CvMachine sent;
    sent.name = "node3";
    sent.set_architecture("aarch64");
    sent.set_load_average(2.5);
    // A value above 32 bits shows that the disk size crosses the stream at full width.
    sent.set_disk(1L << 36);
    sent.set_super_node(4);
    StringElement features("gpu");
    sent.set_feature_list(&features);
    sent.append_step("node3.1.0");
    sent.setMachineHeartbeatStatusValue(HB_UP);

    CvStream s(XDR_ENCODE);
    ASSERT_TRUE(sent.route(s) && s.endofrecord(TRUE));
    // The same stream is turned round to read what was just written; the record had to be ended
    // first so that it is complete.
    s.decode();
    // With a null element, route_decode creates the object itself, and for a machine that goes
    // through the allocation hook. The dynamic_cast below fails if the hook was passed over.
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(s, e), 1);
    auto* got = dynamic_cast<OwnMachine*>(e);
    ASSERT_NE(got, nullptr);
    // The decoded object gets its first reference here, and the release at the end of the test
    // lets it go.
    got->get_ref(nullptr);
    EXPECT_STREQ(got->name.data(), "node3");
    EXPECT_STREQ(got->get_architecture().data(), "aarch64");
    EXPECT_DOUBLE_EQ(got->get_load_average(), 2.5);
    EXPECT_EQ(got->get_disk(), 1L << 36);
    EXPECT_EQ(got->get_super_node(), 4);
    ASSERT_EQ(got->get_feature_list().size(), 1);
    EXPECT_STREQ(got->get_feature_list()[0].data(), "gpu");
    ASSERT_EQ(got->get_step_list().size(), 1);
    EXPECT_EQ(got->machineHeartbeatStatusValue(), HB_UP);
    got->rel_ref(nullptr);
}

TEST_F(CvMachineTest, ProtocolVersionKeepsTheLowestKnown) {
    CvMachine m;
    EXPECT_EQ(m.getLastKnownVersion(), -1);
    m.setLastKnownVersion(200);
    // -1 stands for no known version, so it must not displace 200, although it is lower.
    // Afterwards 150 replaces 200, and 180 is ignored because it is higher than 150.
    m.setLastKnownVersion(-1);
    EXPECT_EQ(m.getLastKnownVersion(), 200);
    m.setLastKnownVersion(150);
    m.setLastKnownVersion(180);
    EXPECT_EQ(m.getLastKnownVersion(), 150);
}

TEST_F(CvMachineTest, ReInitTakesTheConfigurationAgain) {
    CvMachine m;
    EXPECT_EQ(m.reInit(), 0);  // no configuration read yet
    ConfigErrors errors;
    ASSERT_EQ(CvConfig::read_config_text("machine m1 {\n SECTOR = 6\n}\n", "inline", errors), 1)
        << errors.text().data();
    // The name has to be set before reInit, since it selects the machine stanza: with m1 the
    // sector becomes 6.
    m.name = "m1";
    EXPECT_EQ(m.reInit(), 1);
    EXPECT_EQ(m.get_sector(), 6);
    EXPECT_TRUE(m.isCurrent());
    // The configuration is process-wide and the fixture doesn't clear it, so the test does.
    CvConfig::clear_configuration();
}

}  // namespace

// The CPU, module and core managers of a machine, its modules and its cores
// are configuration objects named after the machine; the CPU and core
// managers are found under the machine's name, and a manager found that way
// outlives its replacement until the finder lets go.
TEST_F(CvMachineTest, ItsResourceManagersAreConfigurationObjectsFoundByItsName) {
    // The table hands out Machine pointers; the cast reaches the managers, and a null from it
    // stops the test before use.
    CvMachine* m1 = dynamic_cast<CvMachine*>(Machine::get_machine("m1"));
    CvMachine* m2 = dynamic_cast<CvMachine*>(Machine::get_machine("m2"));
    ASSERT_TRUE(m1 && m2);
    bool changed = false;
    string why;
    // The layout gives m1 CPUs 0 to 3, two modules of two CPUs and two cores of two CPUs, so a
    // first and a second module and a first core exist for the table below.
    ASSERT_TRUE(m1->resources().decodeProcessors("C:0-3 M:0-1: M:2-3: P:0-1 P:2-3", changed, why)) << why.data();

    McmManager::iterator mit;
    PCoreManager::iterator pit;
    // The rows are evaluated from top to bottom, as a braced list guarantees. The second module
    // depends on that: getNextMCM goes on from where getFirstMCM left the iterator. The module
    // manager reports the CPU manager's type, and type_name tells the two apart.
    const struct {
        const char* what;
        ConfigContext* object;
        CV_Type type;
        const char* type_name;
    } objects[] = {
        {"CPU manager", m1->getCpuManager(), CV_CpuManagerType, "CpuManager"},
        {"module manager", m1->getMcmManager(), CV_CpuManagerType, "McmManager"},
        {"first module", m1->getMcmManager()->getFirstMCM(mit), CV_McmType, "CvMcm"},
        {"second module", m1->getMcmManager()->getNextMCM(mit), CV_McmType, "CvMcm"},
        {"core manager", m1->getPCoreManager(), CV_PCoreManagerType, "PCoreManager"},
        {"first core", m1->getPCoreManager()->getFirstPCore(pit), CV_CvPCoreType, "CvPCore"},
    };
    for (const auto& o : objects) {
        ASSERT_NE(o.object, nullptr) << o.what;
        EXPECT_EQ(o.object->sub_type(), o.type) << o.what;
        EXPECT_STREQ(o.object->type_name(), o.type_name) << o.what;
        EXPECT_STREQ(o.object->getMyName().data(), "m1") << o.what;
    }

    // The first row must give the CPU manager, though the module manager has the same name and
    // type. Modules and cores also bear the name m1, yet they can't be found by it, so those rows
    // expect null.
    const struct {
        const char* name;
        CV_Type type;
        ConfigContext* expected;
    } lookups[] = {
        {"m1", CV_CpuManagerType, m1->getCpuManager()},
        {"m2", CV_CpuManagerType, m2->getCpuManager()},
        {"m1", CV_PCoreManagerType, m1->getPCoreManager()},
        {"nosuch", CV_CpuManagerType, nullptr},
        {"nosuch", CV_PCoreManagerType, nullptr},
        {"m1", CV_McmType, nullptr},
        {"m1", CV_CvPCoreType, nullptr},
    };
    for (const auto& l : lookups) {
        CvConfig* found = CvConfig::find_stanza(string(l.name), l.type);
        EXPECT_EQ(found, l.expected) << l.name << " " << l.type;
        if (!found) continue;
        EXPECT_EQ(found->display_ref(), 2) << "the machine's and ours";
        found->rel_ref(nullptr);
        // Back at 1, the manager is still alive, because the machine keeps its own reference.
        EXPECT_EQ(found->display_ref(), 1) << "the machine's";
    }

    CvConfig* held = CvConfig::find_stanza(string("m1"), CV_PCoreManagerType);
    ASSERT_NE(held, nullptr);
    // The new manager is given no name here; the machine passes on its own when it takes it. The
    // replaced one loses the machine's reference and is left with the finder's.
    m1->resources().setPCoreManager(PCoreManager::allocate());
    EXPECT_NE(m1->getPCoreManager(), held);
    EXPECT_STREQ(m1->getPCoreManager()->getMyName().data(), "m1");
    EXPECT_EQ(held->sub_type(), CV_PCoreManagerType);  // still alive: ours
    // A result of 0 proves that the finder had the last reference and that the machine kept none
    // on the manager it replaced.
    EXPECT_EQ(held->rel_ref(nullptr), 0);

    // A machine received from a peer takes its name, and so do its managers.
    CvMachine received;
    // The name arrives as an attribute, the way a decoded machine gets it, and must be passed on
    // to managers that already exist.
    received.insert(CV_VarMachineName, new StringElement("m3"));
    EXPECT_STREQ(received.getCpuManager()->getMyName().data(), "m3");
    EXPECT_STREQ(received.getPCoreManager()->getMyName().data(), "m3");
    EXPECT_EQ(m1->display_ref(), 2) << "the table's and ours: a look-up keeps none";
    EXPECT_EQ(m2->display_ref(), 2);
    m1->rel_ref(nullptr);
    m2->rel_ref(nullptr);
}

// A startd report replaces the core manager under the machine's lock while
// another thread looks the manager up and reads it outside that lock: what
// it found stays whole until it lets go (the sanitizer builds see a use
// after free otherwise).
TEST_F(CvMachineTest, AManagerFoundByNameSurvivesAReportReplacingIt) {
    CvMachine* m = dynamic_cast<CvMachine*>(Machine::get_machine("m1"));
    ASSERT_NE(m, nullptr);
    // The two layouts alternate, so successive reports differ: cores of 2 CPUs in one, of 4 in the
    // other. A whole manager therefore shows 2 or 4 siblings.
    const char* layouts[] = {"C:0-3 P:0-1 P:2-3", "C:0-7 P:0-3 P:4-7"};
    constexpr int kRounds = 300;
    std::thread reporter([&] {
        for (int i = 0; i < kRounds; ++i) {
            bool changed = false;
            string why;
            // Reports change the managers under the machine's write lock. The reader below doesn't
            // take that lock and relies on the reference that find_stanza gives it.
            lockMachineWrite(m->machine_lock(), "m1", __func__, __LINE__);
            m->resources().decodeProcessors(layouts[i % 2], changed, why);
            unlockMachine(m->machine_lock(), "m1", __func__, __LINE__);
        }
    });
    int seen = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto* cores = dynamic_cast<PCoreManager*>(CvConfig::find_stanza(string("m1"), CV_PCoreManagerType));
        ASSERT_NE(cores, nullptr);
        const int siblings = cores->getSiblingCnt();
        // 0 is allowed just until a filled manager has been seen, since the reader may run before
        // the first report. After that it would mean that a manager became visible before its
        // cores were filled in.
        EXPECT_TRUE(siblings == 2 || siblings == 4 || (siblings == 0 && seen == 0)) << siblings;
        EXPECT_STREQ(cores->getMyName().data(), "m1");
        if (siblings) ++seen;
        // If a report has replaced the manager meanwhile, this may be its last reference, so cores
        // must not be used after it.
        cores->rel_ref(nullptr);
    }
    // The reporter works on m, so it has to finish before the test gives up its reference to the
    // machine.
    reporter.join();
    m->rel_ref(nullptr);
}
