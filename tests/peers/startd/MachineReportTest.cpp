#include <gtest/gtest.h>

#include "MachineReport.h"
#include "config/ConfigKeywords.h"
#include "config/CvMachine.h"
#include "config/Machine.h"
#include "config/StartdReport.h"
#include "fwork/CvStream.h"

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

}  // namespace
