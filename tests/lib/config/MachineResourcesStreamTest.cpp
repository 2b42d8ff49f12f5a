/*
 * Checks that a machine's adapters, processor layout, run policy and processor facts survive their
 * two text or stream forms. A machine is filled, then either routed through an encoding stream and
 * rebuilt from it, or given a text by one of its setters, and the encode functions turn the result
 * back into text for comparison. The setters share one contract: a bad text is refused whole and
 * leaves the machine as it was, while a text equal to the present state is accepted without
 * replacing objects or setting a change mark. Processor modules point at adapters by name, so a
 * layout that names an adapter needs the adapter list set first.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "config/CvAdapterManager.h"
#include "config/CvMachine.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {

// Every adapter of `r` in list order, each aggregate's members after it.
std::vector<CvAdapter*> allAdapters(const MachineResources& r) {
    // Collects an aggregate's members through the visitor interface of traverse. It writes
    // straight into the caller's vector, so members land right behind the aggregate that was
    // pushed just before the traversal.
    struct Members : AdapterFunctor {
        explicit Members(std::vector<CvAdapter*>& o) : AdapterFunctor("members"), out(o) {}
        int operator()(CvSwitchAdapter* a) override {
            out.push_back(a);
            return 1;
        }
        std::vector<CvAdapter*>& out;
    };
    std::vector<CvAdapter*> out;
    Members members(out);
    MachineResources::adapter_iterator it;
    for (CvAdapter* a = r.getFirstAdapter(it); a; a = r.getNextAdapter(it)) {
        // For the adapters of addAdapters the result is eth0, sn_all, sn0, sn1, ml0: five entries,
        // although the machine itself lists three.
        out.push_back(a);
        if (auto* agg = dynamic_cast<CvAdapterManager*>(a)) agg->traverse(members);
    }
    return out;
}

// The adapter memory of each adapter of `r` (allAdapters order), 0 for a
// plain adapter.
std::vector<unsigned long long> memories(const MachineResources& r) {
    std::vector<unsigned long long> out;
    for (CvAdapter* a : allAdapters(r)) {
        // An aggregate passes this cast too and reports a memory of its own, so a 0 stands either
        // for a plain adapter or for a switch adapter that reported none.
        auto* swa = dynamic_cast<CvSwitchAdapter*>(a);
        out.push_back(swa ? swa->adapterMemory() : 0);
    }
    return out;
}

// Gives each test the same mixed set of adapters through addAdapters and empties the static
// machine table afterwards, so that machines entered by one test are not found by the next.
class MachineResourcesStreamTest : public ::testing::Test {
protected:
    void TearDown() override { Machine::clear_machine_table(); }

    // Builds one adapter of each shape: a plain one, an aggregate with two members, and a striped
    // one. Each object is handed over as soon as it is filled, members to the aggregate and the
    // rest to the machine's resources, so nothing is deleted here.
    static void addAdapters(CvMachine& m) {
        auto* eth = new CvAdapter;
        eth->adapterName("eth0");
        eth->networkType("ethernet");
        eth->interfaceName("eth0");
        m.resources().addAdapter(eth);
        auto* agg = new CvAdapterManager;
        agg->adapterName("sn_all");
        agg->networkType("switch");
        agg->networkId(12);
        agg->isReady(true);
        for (int k = 0; k < 2; k++) {
            auto* member = new CvSwitchAdapter;
            member->adapterName(k ? "sn1" : "sn0");
            member->networkType("switch");
            member->interfaceName(k ? "sn1" : "sn0");
            member->networkId(12);
            // The two members differ on purpose: sn0 is ready and has 1 << 26 = 67108864 of
            // memory, sn1 is not ready and has none. A mix-up of members or a lost field then
            // shows in the comparison.
            member->isReady(k == 0);
            member->windowIds().setTotalWindows(16);
            member->adapterMemory(k ? 0 : 1u << 26);
            agg->addMember(member);
        }
        m.resources().addAdapter(agg);
        // The constructor argument makes this adapter the striped type that the round trip looks
        // for. Its network type and interface name are not set here, so sparsely filled adapters
        // are covered as well.
        auto* striped = new CvSwitchAdapter(true);
        striped->adapterName("ml0");
        striped->networkId(13);
        m.resources().addAdapter(striped);
    }
};

TEST_F(MachineResourcesStreamTest, TheAdaptersTravelWithTheMachine) {
    CvMachine sent;
    sent.name = "node7";
    addAdapters(sent);
    CvStream s(XDR_ENCODE);
    // The record has to be closed with endofrecord before the same stream is switched to decoding,
    // or the reader would have no complete record to take.
    ASSERT_TRUE(sent.route(s) && s.endofrecord(TRUE));
    s.decode();
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(s, e), 1);
    auto* got = dynamic_cast<CvMachine*>(e);
    ASSERT_NE(got, nullptr);
    // The test takes its own reference for as long as it looks at the decoded machine; the rel_ref
    // at the end gives it back.
    got->get_ref(nullptr);
    const MachineResources& r = got->resources();
    // Members are not counted: sn0 and sn1 belong to the aggregate, which counts as one.
    ASSERT_EQ(r.adapterCount(), 3);
    EXPECT_TRUE(got->changes().isSet(CV_VarAdapterList));
    MachineResources::adapter_iterator it;
    CvAdapter* eth = r.getFirstAdapter(it);
    EXPECT_STREQ(eth->adapterName().data(), "eth0");
    EXPECT_FALSE(eth->isType(CV_SwitchAdapterType));
    auto* agg = dynamic_cast<CvAdapterManager*>(r.getNextAdapter(it));
    ASSERT_NE(agg, nullptr);
    EXPECT_EQ(agg->memberCount(), 2);
    EXPECT_EQ(agg->networkId(), 12u);
    // The helper walks the list with an iterator of its own, so `it` still stands on the aggregate
    // and the next step yields the striped adapter.
    EXPECT_EQ(memories(r), (std::vector<unsigned long long>{0, 0, 1u << 26, 0, 0}));
    CvAdapter* striped = r.getNextAdapter(it);
    EXPECT_TRUE(striped->isType(CV_AsymmetricStripedAdapterType));
    EXPECT_EQ(r.get_adapter_by_ifname("eth0"), eth);
    // Comparing the whole encoded text also covers the fields that have no check of their own
    // above, such as the window totals and ready flags.
    EXPECT_STREQ(r.encodeAdapters().data(), sent.resources().encodeAdapters().data());
    got->rel_ref(nullptr);
}

TEST_F(MachineResourcesStreamTest, ABadListIsRefusedWholeAndChangesNothing) {
    // A record is a kind letter followed by name, network type, interface, network id, ready flag
    // and window total, with adapter memory as an optional eighth field for switch adapters. Each
    // text breaks one rule of that form.
    struct Case {
        const char* what;
        const char* text;
    } cases[] = {
        {"too few fields", "A:eth0:ethernet:eth0:0:1"},
        {"unknown kind", "X:eth0:ethernet:eth0:0:1:0"},
        {"network id not a number", "S:sn0:switch:sn0:12x:1:16"},
        {"ready out of range", "S:sn0:switch:sn0:12:2:16"},
        {"windows out of range", "S:sn0:switch:sn0:12:1:99999999"},
        {"member without an aggregate", "A:eth0:ethernet:eth0:0:1:0 M:sn0:switch:sn0:12:1:16"},
        {"empty name", "A::ethernet:eth0:0:1:0"},
        {"adapter memory not a number", "S:sn0:switch:sn0:12:1:16:64k"},
        {"adapter memory on a plain adapter", "A:eth0:ethernet:eth0:0:1:0:64"},
        {"too many fields", "S:sn0:switch:sn0:12:1:16:64:1"},
    };
    for (const Case& c : cases) {
        // A new machine for each case keeps a wrongly accepted text from spoiling the cases after
        // it.
        CvMachine m;
        m.name = "node8";
        addAdapters(m);
        const string before = m.resources().encodeAdapters();
        // Marks left by the set-up are wiped first, so a mark found below can only come from the
        // refused call.
        m.clear_changes();
        EXPECT_FALSE(m.set_adapter_list(c.text)) << c.what;
        EXPECT_STREQ(m.resources().encodeAdapters().data(), before.data()) << c.what;
        EXPECT_FALSE(m.changes().isSet(CV_VarAdapterList)) << c.what;
    }
    CvMachine m;
    std::string many;
    // The loop runs to kMaxAdapters inclusive and so writes one record too many: with a limit of 3
    // it would write 4. Each record has the seven fields of a plain adapter.
    for (int k = 0; k <= MachineResources::kMaxAdapters; k++) many += "A:a:e:i:0:0:0 ";
    EXPECT_FALSE(m.set_adapter_list(many.c_str())) << "more adapters than a machine may have";
    // An empty text is a valid list of no adapters, not an error.
    EXPECT_TRUE(m.set_adapter_list("")) << "no adapters";
    EXPECT_EQ(m.resources().adapterCount(), 0);
}

TEST_F(MachineResourcesStreamTest, ASameListLeavesTheChangeMarkAlone) {
    CvMachine m;
    addAdapters(m);
    const string text = m.resources().encodeAdapters();
    m.clear_changes();
    // A true result means that the text was accepted, not that anything changed; the change mark
    // alone tells the two apart, as the different list below shows.
    ASSERT_TRUE(m.set_adapter_list(text));
    EXPECT_FALSE(m.changes().isSet(CV_VarAdapterList));
    ASSERT_TRUE(m.set_adapter_list("A:eth9:ethernet:eth9:0:0:0"));
    EXPECT_TRUE(m.changes().isSet(CV_VarAdapterList));
}

// A switch adapter's memory comes with its record; a record without one
// reports none, and a record naming 0 is the same list as one without.
TEST_F(MachineResourcesStreamTest, TheAdapterMemoryTravelsWithItsRecord) {
    struct Case {
        const char* what;
        const char* text;
        // What the encoder writes after the text was taken. It differs from the input only where a
        // memory of 0 was spelled out, because the encoder leaves a zero memory off.
        const char* encoded;
        std::vector<unsigned long long> memory;  // per adapter, members after their aggregate
    } cases[] = {
        {"switch", "S:sn0:switch:sn0:12:1:16:268435456", "S:sn0:switch:sn0:12:1:16:268435456", {268435456}},
        {"none reported", "S:sn0:switch:sn0:12:1:16", "S:sn0:switch:sn0:12:1:16", {0}},
        {"0 reported", "S:sn0:switch:sn0:12:1:16:0", "S:sn0:switch:sn0:12:1:16", {0}},
        {"aggregate and members",
         "G:net:switch:-:12:1:0:4096 M:sn0:switch:sn0:12:1:8:1024 M:sn1:switch:sn1:12:1:8",
         "G:net:switch:-:12:1:0:4096 M:sn0:switch:sn0:12:1:8:1024 M:sn1:switch:sn1:12:1:8",
         {4096, 1024, 0}},
        {"largest",
         "T:ml0:switch:ml0:13:1:4:18446744073709551615",
         "T:ml0:switch:ml0:13:1:4:18446744073709551615",
         {18446744073709551615ull}},
    };
    for (const Case& c : cases) {
        CvMachine m;
        ASSERT_TRUE(m.set_adapter_list(c.text)) << c.what;
        EXPECT_STREQ(m.resources().encodeAdapters().data(), c.encoded) << c.what;
        // An aggregate reports the memory of its own record, not a sum: 4096 stays 4096 beside
        // members with 1024 and 0. The largest value is 2^64 - 1, which would not survive a signed
        // or narrower type on the way.
        EXPECT_EQ(memories(m.resources()), c.memory) << c.what;
    }
}

// A switch adapter's bookings stay when its startd reports the same list
// with an explicit adapter memory of 0.
TEST_F(MachineResourcesStreamTest, AnExplicitZeroMemoryIsTheSameListAgain) {
    CvMachine m;
    ASSERT_TRUE(m.set_adapter_list("S:sn0:switch:sn0:12:1:16"));
    MachineResources::adapter_iterator it;
    CvAdapter* before = m.resources().getFirstAdapter(it);
    AdapterUse use;
    use.network_id = 12;
    use.windows_per_task = 1;
    // Books two uses on the adapter object itself. They are not part of the list text, so they
    // last only as long as this object is kept.
    ASSERT_TRUE(before->charge(use, 2));
    m.clear_changes();
    ASSERT_TRUE(m.set_adapter_list("S:sn0:switch:sn0:12:1:16:0"));
    EXPECT_FALSE(m.changes().isSet(CV_VarAdapterList));
    // The same address shows that the adapter was kept rather than rebuilt from the text, which is
    // why the two uses are still counted.
    EXPECT_EQ(m.resources().getFirstAdapter(it), before);
    EXPECT_EQ(before->useCount().getReal(), 2);
}

// An adapter is current while it was reported under the configuration in
// force: a reconfiguration makes it stale until its startd reports again,
// whether the list is the same one or a new one.
TEST_F(MachineResourcesStreamTest, AnAdapterIsCurrentOnceReportedUnderTheConfigurationInForce) {
    // The configuration count is shared by the whole process. Restoring it in a destructor also
    // covers the early return of a failed ASSERT, so later tests do not see a shifted count.
    struct Restore {
        int count = CvConfig::global_config_count;
        ~Restore() { CvConfig::set_config_count(count); }
    } restore;
    const char* list = "A:eth0:ethernet:eth0:0:1:0 G:net:switch:-:12:1:0 M:sn0:switch:sn0:12:1:8";
    CvMachine m;
    ASSERT_TRUE(m.set_adapter_list(list));
    // Walks the machine's list afresh on each call, because a new list replaces the adapter
    // objects and kept pointers would dangle.
    auto currents = [&m] {
        std::vector<bool> out;
        for (CvAdapter* a : allAdapters(m.resources())) out.push_back(a->isCurrent());
        return out;
    };
    EXPECT_EQ(currents(), (std::vector<bool>{true, true, true}));
    // Nothing on the machine is touched here: raising the count is enough to make all three
    // adapters stale, the member sn0 included.
    CvConfig::set_config_count(restore.count + 1);
    EXPECT_EQ(currents(), (std::vector<bool>{false, false, false})) << "reported before the reconfiguration";
    // An unchanged list keeps its adapters but must still renew the configuration they were
    // reported under, so the shortcut for equal lists cannot simply return.
    ASSERT_TRUE(m.set_adapter_list(list));
    EXPECT_EQ(currents(), (std::vector<bool>{true, true, true})) << "the same list reported again";
    // Raised again before the new list, so that eth1 counts as current only if it takes the count
    // in force now and not the one of the adapters it replaces.
    CvConfig::set_config_count(restore.count + 2);
    ASSERT_TRUE(m.set_adapter_list("A:eth1:ethernet:eth1:0:1:0"));
    EXPECT_EQ(currents(), (std::vector<bool>{true})) << "a new list";
}

// Two modules, the second with the port sn1; two cores.
void addProcessors(CvMachine& m) {
    // C gives the machine's CPUs, each M a module's CPUs and after the colon its adapters, each P
    // the CPUs of one core. Call addAdapters first: sn1 must already exist, since a layout naming
    // an unknown adapter is refused. A failed ASSERT here leaves only this helper, not the calling
    // test.
    ASSERT_TRUE(m.set_processors("C:0-7 M:0-3: M:4-7:sn1 P:0-1 P:2-3"));
}

TEST_F(MachineResourcesStreamTest, TheProcessorLayoutTravelsWithTheMachine) {
    CvMachine sent;
    sent.name = "node9";
    addAdapters(sent);
    addProcessors(sent);
    CvStream s(XDR_ENCODE);
    ASSERT_TRUE(sent.route(s) && s.endofrecord(TRUE));
    s.decode();
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(s, e), 1);
    auto* got = dynamic_cast<CvMachine*>(e);
    ASSERT_NE(got, nullptr);
    got->get_ref(nullptr);
    EXPECT_STREQ(got->resources().encodeProcessors().data(), "C:0-7 M:0-3: M:4-7:sn1 P:0-1 P:2-3");
    EXPECT_EQ(got->getCpuManager()->cpus().ones(), 8);
    McmManager::iterator it;
    // Called just to place the iterator; the module with the adapter is the second one.
    got->getMcmManager()->getFirstMCM(it);
    CvMcm* second = got->getMcmManager()->getNextMCM(it);
    ASSERT_EQ(second->adapters().size(), 1u);
    EXPECT_EQ(second->machine(), got);
    // The module and the resources share one adapter object, and the lookup by interface name
    // finds it although sn1 is a member inside an aggregate.
    EXPECT_EQ(got->resources().get_adapter_by_ifname("sn1"), second->adapters()[0]);
    // Two siblings per core, from P:0-1 and P:2-3.
    EXPECT_EQ(got->getPCoreManager()->getSiblingCnt(), 2);
    got->rel_ref(nullptr);
}

TEST_F(MachineResourcesStreamTest, TheSameLayoutKeepsTheBookingsAndABadOneIsRefused) {
    CvMachine m;
    addAdapters(m);
    addProcessors(m);
    CpuManager* cpus = m.getCpuManager();
    m.clear_changes();
    ASSERT_TRUE(m.set_processors(m.resources().encodeProcessors()));
    // The same CpuManager object means that the layout was recognised as unchanged; a rebuilt one
    // would have lost its bookings.
    EXPECT_EQ(m.getCpuManager(), cpus);
    EXPECT_FALSE(m.changes().isSet(CV_VarMachineProcessors));
    // The first text starts with a valid CPU set and fails only at its module, so it shows that
    // nothing is applied before the whole text has been read. Others have a reversed range, a CPU
    // number too large, a non-number, an unknown letter and an empty list item.
    const char* bad[] = {"C:0-7 M:0-3:nosuch", "C:7-0", "C:0-99999", "C:x", "Q:0", "M:0-3", "C:0,,1"};
    for (const char* text : bad) {
        EXPECT_FALSE(m.set_processors(text)) << text;
        EXPECT_EQ(m.getCpuManager(), cpus) << text;
    }
    ASSERT_TRUE(m.set_processors("C:0-3 M:0-3:"));
    EXPECT_TRUE(m.changes().isSet(CV_VarMachineProcessors));
    // One module, not three: an accepted layout replaces the old modules instead of adding to
    // them.
    EXPECT_EQ(m.getMcmManager()->mcmCount(), 1);
}

// A new adapter list frees the old adapters: modules hold the new ones of
// the same names, and lose those that are gone.
TEST_F(MachineResourcesStreamTest, ModulesFollowTheAdaptersOfANewList) {
    CvMachine m;
    addAdapters(m);
    addProcessors(m);
    // In this list sn1 stands by itself and no longer inside an aggregate. The module finds it
    // again all the same, because the link is made by name and not by place.
    ASSERT_TRUE(m.set_adapter_list("S:sn1:switch:sn1:12:1:16 A:eth0:ethernet:eth0:0:1:0"));
    McmManager::iterator it;
    m.getMcmManager()->getFirstMCM(it);
    CvMcm* second = m.getMcmManager()->getNextMCM(it);
    ASSERT_EQ(second->adapters().size(), 1u);
    EXPECT_EQ(m.resources().get_adapter_by_ifname("sn1"), second->adapters()[0]);
    ASSERT_TRUE(m.set_adapter_list("A:eth0:ethernet:eth0:0:1:0"));
    // `second` is still valid here: a new adapter list changes what the modules point to but does
    // not rebuild the modules.
    EXPECT_TRUE(second->adapters().empty());
}

TEST_F(MachineResourcesStreamTest, TheRunPolicyAndTheProcessorFactsTravelWithTheMachine) {
    CvMachine sent;
    sent.name = "node10";
    // One setting per line, with the start line last. Everything after the word start is the
    // expression, so its spaces and parentheses must come through unchanged.
    ASSERT_TRUE(sent.set_run_policy(
        "mode exclusive\nstarters 4 1\ntasks 8 2\nclass batch 0 4 1\nclass short 2 1 0\nstart (LoadAvg < 2) && Memory > 10"));
    MachineResources& r = sent.resources();
    r.smt_state = SMT_SMT2;
    r.rset_support_type = RSET_MCM_AFFINITY;
    r.consumable_cpus_enabled = true;
    r.large_page_size = 16 << 20;
    r.large_page_count = 12;
    // 2^35 = 34359738368 does not fit in 32 bits, so a narrower type anywhere on the way would
    // show.
    r.total_real_memory = 1L << 35;
    r.level = "3.1";
    r.enforce_cpu = r.enforce_large_page_memory = true;
    CvStream s(XDR_ENCODE);
    ASSERT_TRUE(sent.route(s) && s.endofrecord(TRUE));
    s.decode();
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(s, e), 1);
    auto* got = dynamic_cast<CvMachine*>(e);
    ASSERT_NE(got, nullptr);
    got->get_ref(nullptr);
    const RunPolicy* p = got->getRunPolicy();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->isExclusive());
    EXPECT_EQ(p->max_starters, 4);
    EXPECT_EQ(p->dstg_max_tasks_per_machine, 2);
    ASSERT_EQ(p->classes.size(), 2u);
    EXPECT_STREQ(p->classes[1].name.data(), "short");
    // The flags are the first number after the class name: "class short 2 1 0" gives 2.
    EXPECT_EQ(p->classes[1].flags, 2);
    EXPECT_STREQ(p->start_expr.data(), "(LoadAvg < 2) && Memory > 10");
    EXPECT_TRUE(got->isSmtEnabled());
    EXPECT_EQ(got->get_rset_support_type_const(), RSET_MCM_AFFINITY);
    EXPECT_TRUE(got->isConsumableCpusEnabled());
    EXPECT_EQ(got->get_large_page_size(), 16 << 20);
    EXPECT_EQ(got->get_large_page_count(), 12);
    EXPECT_EQ(got->get_total_real_memory(), 1L << 35);
    EXPECT_STREQ(got->level().data(), "3.1");
    // The enforcement flags travel packed in one word. Two of them were set above, and 0x12 = 0x10
    // + 0x02 has exactly two bits set.
    EXPECT_EQ(got->resources().enforcementWord(), 0x12);
    got->rel_ref(nullptr);
}

TEST_F(MachineResourcesStreamTest, ABadRunPolicyIsRefusedWhole) {
    const char* bad[] = {
        "starters 1 1\nstart x",                       // no mode
        "mode general\nstarters 1\nstart x",          // a number short
        "mode general\nstarters 1 z\nstart x",        // not a number
        "mode general\nclass a b 1 1\nstart x",       // flags not a number
        "mode general\nstart x\nclass a 0 1 0",       // text after START
        "mode general\ntasks 99999999999 1\nstart x", // out of range
        "mode general",                                 // no START line
        "mode general\nlimit 3\nstart x",             // unknown line
    };
    CvMachine m;
    // The policy to be preserved also fixes what is valid at the edges: limits of -1, no class
    // lines and an empty start expression.
    ASSERT_TRUE(m.set_run_policy("mode general\nstarters 1 0\ntasks -1 -1\nstart "));
    const string before = m.resources().encodeRunPolicy();
    for (const char* text : bad) {
        EXPECT_FALSE(m.set_run_policy(text)) << text;
        EXPECT_STREQ(m.resources().encodeRunPolicy().data(), before.data()) << text;
    }
    // Unlike the texts above, an empty one is accepted and removes the policy.
    EXPECT_TRUE(m.set_run_policy(""));
    EXPECT_EQ(m.getRunPolicy(), nullptr) << "an empty text: no run policy";
}

// Damaged texts from a peer: each decoder either takes the text or refuses
// it and keeps what it had; nothing crashes (run under the sanitizers).
TEST_F(MachineResourcesStreamTest, DamagedTextsAreTakenOrRefusedNeverMisread) {
    CvMachine m;
    addAdapters(m);
    addProcessors(m);
    ASSERT_TRUE(m.set_run_policy("mode general\nstarters 1 0\ntasks 2 -1\nclass a 0 1 0\nstart x < 1"));
    const std::string texts[] = {m.resources().encodeAdapters().data(), m.resources().encodeProcessors().data(),
                                 m.resources().encodeRunPolicy().data()};
    // Digits, separators and record letters: damage made of these often stays close to a valid
    // text and so gets deep into the decoders, where random bytes would mostly fail at the first
    // field.
    const char alphabet[] = "0123456789:,- \nAMSGTCPx";
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(12);
    for (int round = 0; round < 3000; round++) {
        // The rounds take turns: 1000 each for adapters, processors and run policy.
        const int which = round % 3;
        std::string text = texts[which];
        const int edits = 1 + static_cast<int>(random() % 3);
        // One to three characters are overwritten and the length stays the same. An edit may hit
        // the same place twice or write the character already there, so a text can come out
        // undamaged. The array size is reduced by one to leave out the terminating null.
        for (int k = 0; k < edits; k++)
            text[random() % text.size()] = alphabet[random() % (sizeof alphabet - 1)];
        const string before = which == 0   ? m.resources().encodeAdapters()
                              : which == 1 ? m.resources().encodeProcessors()
                                           : m.resources().encodeRunPolicy();
        const bool taken = which == 0   ? m.set_adapter_list(text.c_str())
                           : which == 1 ? m.set_processors(text.c_str())
                                        : m.set_run_policy(text.c_str());
        const string after = which == 0   ? m.resources().encodeAdapters()
                             : which == 1 ? m.resources().encodeProcessors()
                                          : m.resources().encodeRunPolicy();
        // Whether a damaged text is still valid is not known here, so a taken one is not judged; a
        // refused one must have left the encoded state as it was.
        if (!taken) {
            EXPECT_STREQ(after.data(), before.data()) << text;
        }
        // Put the good layout back for the next round.
        ASSERT_TRUE(m.set_adapter_list(texts[0].c_str()));
        // Must follow the adapter list: the good layout names sn1, which a damaged but accepted
        // list may have dropped or renamed, and without it the layout would be refused.
        ASSERT_TRUE(m.set_processors(texts[1].c_str()));
        ASSERT_TRUE(m.set_run_policy(texts[2].c_str()));
    }
    std::string huge = "C:0-65535";
    // Each range names 65536 CPUs, so the CPU line and eight cores come to 9 * 65536 = 589824 from
    // a text of under a hundred characters. The limit has to hold for the sum over all records,
    // not just for each range.
    for (int k = 0; k < 8; k++) huge += " P:0-65535";
    EXPECT_FALSE(m.set_processors(huge.c_str())) << "more CPUs than a layout may name";
}

}  // namespace
