#include <gtest/gtest.h>

#include "MachineReport.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigReader.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "config/StartdReport.h"
#include "sdo/CvStream.h"

namespace {

// The report's bytes read back the way the central manager's worker reads a
// forwarded record: the group's name, its machines into the machine table,
// then the end name.
TEST(MachineReportTest, TheRecordReadsBackAsAForwardedGroupOfThisMachine) {
    MachineFacts facts;
    facts.cpus = 7;
    facts.real_memory_mb = 4096;
    facts.state = "Idle";
    std::vector<unsigned char> bytes = machine_record(facts);
    ASSERT_FALSE(bytes.empty());
    CvStream in(reinterpret_cast<char*>(bytes.data()), bytes.size());
    string group, end;
    ASSERT_TRUE(in.route(group));
    EXPECT_STREQ(group.data(), kReportGroup);
    ASSERT_EQ(startd_report::decodeGroupRecord(in), 1);
    ASSERT_TRUE(in.route(end));
    EXPECT_STREQ(end.data(), startd_report::kEnd);
    Machine* found = Machine::find_machine(official_hostname().data());
    auto* m = dynamic_cast<CvMachine*>(found);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->get_cpus(), 7);
    EXPECT_EQ(m->get_real_memory(), 4096);
    found->rel_ref("test");
    Machine::clear_machine_table();
}

// The run policy comes from the machine's stanza: its classes with their
// initiators (MAX_STARTERS for a class without a count), the online
// processors without MAX_STARTERS, and the initiators in use per class.
TEST(MachineReportTest, TheRunPolicyTakesTheMachinesClassesAndStarters) {
    const struct {
        const char* stanza;
        const char* policy;
    } cases[] = {
        {"", "mode general\nstarters 8 0\ntasks -1 -1\nclass No_Class 0 8 1\nstart "},
        {"CLASS = small(2) No_Class\nMAX_STARTERS = 3\n",
         "mode general\nstarters 3 0\ntasks -1 -1\nclass small 0 2 0\nclass No_Class 0 3 1\nstart "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stanza);
        const std::string text = std::string("machine @local {\n") + c.stanza + "}\n";
        ConfigErrors errors;
        ASSERT_EQ(CvConfig::read_config_text(text.c_str(), "test", errors), 1);
        EXPECT_EQ(run_policy_text(official_hostname().data(), 8, {{"No_Class", 1}}), c.policy);
        CvConfig::clear_configuration();
    }
    Machine::clear_machine_table();
}

}  // namespace
